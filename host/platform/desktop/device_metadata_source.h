#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace nuvrel::host {

// The machine facts the device-metadata channel reports, as the kernel names them.
enum class DeviceMetadataValue { kHardwareModel, kProcessorName };

// Where the device facts come from. Every read asks again; nothing is cached.
class DeviceMetadataSource {
 public:
  virtual ~DeviceMetadataSource() = default;
  // The value's text, or none when it cannot be read or is not 1 to 256 bytes long.
  virtual std::optional<QString> readTextValue(DeviceMetadataValue value) const = 0;
  // The VERSION_ID of the running system, as written (none when absent).
  virtual std::optional<QString> osVersionId() const = 0;
};

// The Linux files under `root` ("/" in production, a fixture folder in tests): the model from
// sys/class/dmi/id/product_name, the processor from the first "model name" of proc/cpuinfo,
// the version from os-release.
class LinuxDeviceMetadataSource final : public DeviceMetadataSource {
 public:
  explicit LinuxDeviceMetadataSource(QString root = QStringLiteral("/")) : root_(std::move(root)) {}

  std::optional<QString> readTextValue(DeviceMetadataValue value) const override;
  std::optional<QString> osVersionId() const override;

 private:
  QString root_;
};

// A kernel text value: none unless 1 to 256 bytes; cut at the first NUL, one trailing line
// feed dropped, decoded as UTF-8 with invalid sequences replaced.
std::optional<QString> kernelTextValue(const QByteArray& raw);

}  // namespace nuvrel::host
