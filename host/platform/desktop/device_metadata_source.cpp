/*
 * Reads the hardware model, processor name and system version from text files under a configurable
 * root. Reads for the first two are bounded, and their values pass through kernelTextValue, which
 * limits and decodes them; a file that cannot be read or a value outside the limits gives none.
 */
#include "host/platform/desktop/device_metadata_source.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include "host/platform/desktop/os_release.h"

namespace nuvrel::host {
namespace {

constexpr qsizetype kMaxValueBytes = 256;
// The first processor's block is a few hundred bytes; the scan stops well before a file of
// hundreds of cores ends.
constexpr qint64 kMaxCpuinfoBytes = 64 * 1024;

std::optional<QByteArray> readAtMost(const QString& path, qint64 maxBytes) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  // Files under /proc and /sys report no size; read until the end or the bound.
  QByteArray data;
  while (data.size() < maxBytes) {
    const QByteArray chunk = file.read(maxBytes - data.size());
    if (chunk.isEmpty()) break;
    data.append(chunk);
  }
  // An empty chunk means end or error alike, so the error is tested after the loop.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return data;
}

std::optional<QString> processorName(const QString& path) {
  // One byte more than the limit is asked for, so that a longer file shows: 65537 bytes read means
  // it was cut.
  const std::optional<QByteArray> data = readAtMost(path, kMaxCpuinfoBytes + 1);
  if (!data) return std::nullopt;
  const bool truncated = data->size() > kMaxCpuinfoBytes;
  const QList<QByteArray> lines = data->left(kMaxCpuinfoBytes).split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QByteArray& line = lines.at(i);
    const qsizetype colon = line.indexOf(':');
    // With "model name : X 2" the key trims to "model name" and the value to "X 2".
    if (colon < 0 || line.left(colon).trimmed() != "model name") continue;
    // A line cut by the bound is not a value.
    if (truncated && i == lines.size() - 1) return std::nullopt;
    return kernelTextValue(line.mid(colon + 1).trimmed());
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> kernelTextValue(const QByteArray& raw) {
  // The limit applies to the raw bytes, before anything is cut: 256 ASCII letters plus a line feed
  // make 257 and give none. A lone line feed gives an empty text, not none.
  if (raw.isEmpty() || raw.size() > kMaxValueBytes) return std::nullopt;
  QByteArray bytes = raw;
  // The NUL goes first, so that a line feed just before it is then last and gets dropped.
  const qsizetype nul = bytes.indexOf('\0');
  if (nul >= 0) bytes.truncate(nul);
  if (bytes.endsWith('\n')) bytes.chop(1);
  QStringDecoder decode(QStringDecoder::Utf8);
  return QString(decode(bytes));
}

std::optional<QString> LinuxDeviceMetadataSource::readTextValue(DeviceMetadataValue value) const {
  const QDir root(root_);
  switch (value) {
    case DeviceMetadataValue::kHardwareModel: {
      const std::optional<QByteArray> raw = readAtMost(
          root.filePath(QStringLiteral("sys/class/dmi/id/product_name")), kMaxValueBytes + 1);
      return raw ? kernelTextValue(*raw) : std::nullopt;
    }
    case DeviceMetadataValue::kProcessorName:
      return processorName(root.filePath(QStringLiteral("proc/cpuinfo")));
  }
  return std::nullopt;
}

std::optional<QString> LinuxDeviceMetadataSource::osVersionId() const {
  const std::map<QString, QString> fields = readOsRelease(root_);
  const auto found = fields.find(QStringLiteral("VERSION_ID"));
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

}  // namespace nuvrel::host
