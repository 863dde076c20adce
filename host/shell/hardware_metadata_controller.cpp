/*
 * Answers the device metadata call with a map of text values taken from the metadata source.
 * metadata() reads each fact, and the operating system version passes through a strict parser and
 * a formatter before it is put in.
 */
#include "host/shell/hardware_metadata_controller.h"

#include <QRegularExpression>
#include <array>

namespace nuvrel::host {

QString HardwareMetadataController::osVersionString(unsigned major, unsigned minor,
                                                    unsigned patch) {
  // 14, 2 and 0 give "14.2"; 14, 2 and 1 give "14.2.1".
  QString text = QStringLiteral("%1.%2").arg(major).arg(minor);
  if (patch >= 1) text += QStringLiteral(".%1").arg(patch);
  return text;
}

std::optional<QString> HardwareMetadataController::osVersionFromVersionId(
    const QString& versionId) {
  // Nine digits at most per part keep every number inside unsigned.
  static const QRegularExpression numeric(QStringLiteral("\\A[0-9]{1,9}(\\.[0-9]{1,9}){0,2}\\z"));
  if (!numeric.match(versionId).hasMatch()) return std::nullopt;
  std::array<unsigned, 3> parts{0, 0, 0};
  const QStringList fields = versionId.split(u'.');
  // Leading zeros are lost in the conversion: "24.04" becomes 24 and 4, and is shown as "24.4".
  for (qsizetype i = 0; i < fields.size(); ++i) parts.at(i) = fields.at(i).toUInt();
  return osVersionString(parts[0], parts[1], parts[2]);
}

ValueMap HardwareMetadataController::metadata() const {
  const auto text = [this](DeviceMetadataValue value) {
    return source_->readTextValue(value).value_or(QString()).toStdString();
  };
  const std::optional<QString> versionId = source_->osVersionId();
  // A version id that is missing or malformed ends up as "0.0" in the map, not as an empty text.
  const std::optional<QString> version =
      versionId ? osVersionFromVersionId(*versionId) : std::nullopt;
  return ValueMap{
      {"hardwareIdentifier", text(DeviceMetadataValue::kHardwareModel)},
      {"modelFamily", "Mac"},
      {"chip", text(DeviceMetadataValue::kProcessorName)},
      {"osVersion", version.value_or(osVersionString(0, 0, 0)).toStdString()},
  };
}

void HardwareMetadataController::handle(const MethodCall& call, const MethodResult& result) const {
  if (call.method != "readMetadata") {
    result.notImplemented();
    return;
  }
  // Even an empty map is refused: the call takes null and nothing else.
  if (!call.arguments.isNull()) {
    result.error("device_metadata.invalid_arguments");
    return;
  }
  result.success(metadata());
}

}  // namespace nuvrel::host
