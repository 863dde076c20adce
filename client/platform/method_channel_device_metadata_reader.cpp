/*
 * Asks the host for four text fields in one call and turns the reply into DeviceMetadata. The
 * reply is judged in two stages: first its shape as a whole, where one mistake empties the entire
 * result, then each text by itself, where a bad one empties just its own field.
 */
#include "client/platform/method_channel_device_metadata_reader.h"

#include <QList>
#include <array>
#include <string_view>

namespace nuvrel::app {
namespace {

// The limits of the account's device list: the model and the system version.
constexpr qsizetype kMaxModelChars = 128;
constexpr qsizetype kMaxOsVersionChars = 64;

std::optional<QString> usable(const Value& value, qsizetype maxChars) {
  QString text = QString::fromStdString(value.asString()).trimmed();
  // Length is counted in code points, so a character that takes two QChars counts once; exactly
  // maxChars still passes.
  if (text.isEmpty() || text.toUcs4().size() > maxChars) return std::nullopt;
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return std::nullopt;
  }
  return text;
}

// The channel is taken by value: the coroutine keeps its own copy and can outlive the reader that
// started it.
Future<DeviceMetadata> readFrom(MethodChannel channel) {
  Value answer;
  try {
    answer = co_await channel.invoke("readMetadata", Value());
  } catch (...) {
    co_return DeviceMetadata{};
  }
  constexpr std::array<std::string_view, 4> keys{"hardwareIdentifier", "modelFamily", "chip",
                                                 "osVersion"};
  // Four entries here and four keys found below together rule out extra keys.
  if (!answer.isMap() || answer.asMap().size() != keys.size()) co_return DeviceMetadata{};
  for (const std::string_view key : keys) {
    const Value* value = answer.get(key);
    if (!value || !value->isString()) co_return DeviceMetadata{};
  }
  co_return DeviceMetadata{
      .hardwareIdentifier = usable(answer.asMap().at("hardwareIdentifier"), kMaxModelChars),
      .modelFamily = usable(answer.asMap().at("modelFamily"), kMaxModelChars),
      .chip = usable(answer.asMap().at("chip"), kMaxModelChars),
      .osVersion = usable(answer.asMap().at("osVersion"), kMaxOsVersionChars),
  };
}

}  // namespace

Future<DeviceMetadata> MethodChannelDeviceMetadataReader::read() const {
  return readFrom(channel_);
}

}  // namespace nuvrel::app
