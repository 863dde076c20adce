/*
 * Encodes the tunnel material as JSON bytes, decodes it back and derives the reference that names
 * it. Parse, write and decode failures all leave as the invalid kind, so callers handle one error.
 * Decoding tests only the size and the field types; the record rules hold only after validate().
 */
#include "host/native_runtime/native_stored_tunnel_configuration.h"

#include <exception>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"
#include "host/secure_storage/connection_journal_file.h"

namespace nuvrel::host {
namespace {

constexpr std::int64_t kMaxGeneration = 2147483647;

void require(bool condition) {
  if (!condition) throw NativeTunnelConfigurationError::invalid();
}

const StrictDecoder& materialDecoder() {
  static const StrictDecoder decoder(
      [](const QString&, const QString&) { throw NativeTunnelConfigurationError::invalid(); });
  return decoder;
}

}  // namespace

bool isNativeMaterialReference(const QString& text) { return isMaterialReferenceText(text); }

QString NativeStoredTunnelConfiguration::materialReference() const {
  // The line feed keeps the two parts apart: generation 1 with "2{}" and generation 12 with "{}"
  // would otherwise both hash "12{}".
  const std::string hashed = std::to_string(generation) + '\n' + configJSON;
  return operationId + QLatin1Char('.') + QString::fromStdString(sha256Hex(hashed));
}

void NativeStoredTunnelConfiguration::validate() const {
  require(version == 1);
  require(isCanonicalUuid(operationId));
  require(generation >= 1 && generation <= kMaxGeneration);
  require(!configJSON.empty() && configJSON.size() <= kMaxConfigBytes);
  try {
    // An array or a bare number parses but is still refused, because the configuration has to be a
    // JSON object.
    require(parseJson(configJSON).isMap());
  } catch (const NativeTunnelConfigurationError&) {
    throw;
  } catch (const std::exception&) {
    throw NativeTunnelConfigurationError::invalid();
  }
}

Bytes NativeStoredTunnelConfiguration::storedForm() const {
  const Value record = ValueMap{{"configJSON", configJSON},
                                {"generation", generation},
                                {"operationId", operationId.toStdString()},
                                {"version", version}};
  try {
    const std::string text = writeJson(record, JsonStyle::SortedKeys);
    return Bytes(text.begin(), text.end());
  } catch (const std::exception&) {
    throw NativeTunnelConfigurationError::invalid();
  }
}

NativeStoredTunnelConfiguration NativeStoredTunnelConfiguration::fromStoredForm(
    const Bytes& bytes) {
  // The size is tested before parsing, so 131073 bytes are refused without being read as JSON.
  require(bytes.size() <= kMaxStoredBytes);
  Value root;
  try {
    root = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    throw NativeTunnelConfigurationError::invalid();
  }
  const StrictMap map = materialDecoder().map(root);
  // The values follow the struct's member order; moving a member there would need the same move
  // here.
  return {map.integer("version"), map.string("operationId"), map.integer("generation"),
          map.string("configJSON").toStdString()};
}

}  // namespace nuvrel::host
