/*
 * Derives a fingerprint of the installed bundle from its file attributes and compares it, with the
 * build, to the receipt of the previous run. The caller obtains the marker first and passes it to
 * reconcile with functions that read and write the receipt, so no store is touched directly here.
 */
#include "host/secure_storage/macos_installation_guard.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <bit>
#include <charconv>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/json.h"

namespace nuvrel::host::MacosInstallationGuard {
namespace {

[[noreturn]] void invalid() { throw Failure(Failure::Kind::kInvalid); }

// QDir::cleanPath also folds "." and ".." components, as standardising a file URL does.
QString standardized(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

}  // namespace

Record Record::fromJson(const Bytes& bytes) {
  const Value value =
      parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const StrictDecoder decoder([](const QString& field, const QString& reason) {
    throw FormatError(field + QStringLiteral(": ") + reason, "installation.receipt_undecodable");
  });
  const StrictMap map = decoder.map(value);
  return {map.string("marker"), map.string("build"), map.boolean("pendingReset")};
}

Bytes Record::toJson() const {
  const std::string text = writeJson(ValueMap{{"marker", marker.toStdString()},
                                              {"build", build.toStdString()},
                                              {"pendingReset", pendingReset}});
  return Bytes(text.begin(), text.end());
}

std::optional<QString> marker(const QString& appPath, const QString& expectedParent,
                              const FileAttributesReader& attributes) {
  const QString app = standardized(appPath);
  // Only a direct child counts: with /Applications expected, /Applications/Tools/X.app has no
  // marker.
  if (QFileInfo(app).path() != standardized(expectedParent)) return std::nullopt;
  if (QFileInfo(app).suffix() != QLatin1String("app") || !app.endsWith(QLatin1String(".app"))) {
    return std::nullopt;
  }
  const FileAttributes read = attributes.read(app);
  if (!read.creationTime) invalid();
  // Taking the raw 64 bits avoids rounding in a text form, so the smallest change in creation time
  // gives another marker.
  const auto creationBits = std::bit_cast<std::uint64_t>(*read.creationTime);
  const std::string text = std::to_string(read.fileSystemNumber) + ":" +
                           std::to_string(read.fileNumber) + ":" + std::to_string(creationBits);
  return QString::fromStdString(sha256Hex(text));
}

std::uint64_t validate(const QString& marker, const QString& build) {
  static const QRegularExpression kMarker = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  static const QRegularExpression kBuild = anchoredRegex(QStringLiteral("[1-9][0-9]{0,19}"));
  if (!kMarker.match(marker).hasMatch() || !kBuild.match(build).hasMatch()) invalid();
  const std::string digits = build.toStdString();
  std::uint64_t number = 0;
  // The pattern admits 20 digits, but the largest 64-bit value is 18446744073709551615. A build of
  // 99999999999999999999 therefore matches and is refused here as out of range.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) invalid();
  return number;
}

// Bad arguments or an unusable receipt throw before the write, so the old receipt stays in place.
// With no receipt the answer is false.
bool reconcile(const QString& marker, const QString& build, const ReadReceipt& read,
               const WriteReceipt& write) {
  validate(marker, build);
  bool pending = false;
  if (const std::optional<Bytes> bytes = read()) {
    const Record receipt = Record::fromJson(*bytes);
    validate(receipt.marker, receipt.build);
    // A receipt with marker A and build 41 gives true for a copy with marker B and build 41, and
    // false for marker B and build 42. A flag already set is carried over by each later call,
    // whatever the marker or build. Comparing builds as text is enough because validate refuses
    // leading zeros.
    pending = receipt.pendingReset || (receipt.marker != marker && receipt.build == build);
  }
  // The flag is stored before it is returned, so a reset interrupted afterwards is still reported
  // next time.
  write(Record{marker, build, pending}.toJson());
  return pending;
}

}  // namespace nuvrel::host::MacosInstallationGuard
