/*
 * Turns the JSON bytes of a tunnel install into a checked record and ties that record to the name
 * it is stored under. Stored and transferred bytes share one path: size limit, JSON parse, strict
 * field decoding, then the record rules. Loading adds the link to the keychain, recomputing the
 * reference from what was read and comparing it with the name asked for. Refusals raised here are
 * a FormatError with one material code, while an absent item is an empty result.
 */
#include "host/platform/vpn/packet_tunnel/packet_tunnel_material.h"

#include <unistd.h>
#include <QRegularExpression>

#include "base/crypto.h"
#include "base/decoding.h"
#include "base/encoding.h"
#include "base/json.h"

namespace nuvrel::host {
namespace {

constexpr std::int64_t kMaxGeneration = 2147483647;

[[noreturn]] void invalid(const QString& what) {
  throw FormatError(QStringLiteral("Tunnel material: %1").arg(what), "tunnel.material_invalid");
}

StrictDecoder materialDecoder() {
  return StrictDecoder([](const QString& field, const QString& reason) {
    invalid(field + QStringLiteral(" ") + reason);
  });
}

void checkRecord(const PacketTunnelMaterial& record) {
  if (record.version != 1) invalid(QStringLiteral("version is not supported."));
  if (!isCanonicalUuid(record.operationId)) invalid(QStringLiteral("operationId is malformed."));
  if (record.generation < 1 || record.generation > kMaxGeneration) {
    invalid(QStringLiteral("generation is out of range."));
  }
  // The size limit counts the bytes of the unescaped text; inside the stored record the same text
  // is a JSON string, so its quotes take more room there.
  if (record.configJSON.empty() ||
      record.configJSON.size() > PacketTunnelMaterial::kMaxConfigBytes) {
    invalid(QStringLiteral("configJSON has the wrong size."));
  }
  try {
    if (!parseJson(record.configJSON).isMap()) invalid(QStringLiteral("configJSON is no object."));
  } catch (const FormatError&) {
    invalid(QStringLiteral("configJSON is not JSON."));
  }
}

// The size limit comes before the parse, so oversized input costs no parsing. `exactKeys` is the
// one difference between the two sources: a transfer may carry no key beyond the four.
PacketTunnelMaterial decode(const Bytes& bytes, bool exactKeys) {
  if (bytes.size() > PacketTunnelMaterial::kMaxStoredBytes) invalid(QStringLiteral("too large."));
  Value root;
  try {
    root = parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const FormatError&) {
    // Replaces the parser's own error, so broken JSON carries the material code too.
    invalid(QStringLiteral("not JSON."));
  }
  const StrictDecoder decoder = materialDecoder();
  StrictMap map = decoder.map(root, "material");
  if (exactKeys) {
    map.exactKeys({"configJSON", "generation", "operationId", "version"});
  } else {
    map.requireKeys({"configJSON", "generation", "operationId", "version"});
  }
  PacketTunnelMaterial record{map.integer("version"), map.string("operationId"),
                              map.integer("generation"), map.string("configJSON").toStdString()};
  checkRecord(record);
  return record;
}

}  // namespace

// The line feed cannot occur in the decimal number, so generation and configuration cannot run
// into each other. Generation 1 with "{}" hashes the four bytes 31 0A 7B 7D.
QString PacketTunnelMaterial::materialReference() const {
  const std::string hashed = std::to_string(generation) + "\n" + configJSON;
  return operationId + QStringLiteral(".") + QString::fromStdString(sha256Hex(hashed));
}

PacketTunnelMaterial PacketTunnelMaterial::fromStored(const Bytes& bytes) {
  return decode(bytes, false);
}

PacketTunnelMaterial PacketTunnelMaterial::fromTransfer(const Bytes& bytes) {
  return decode(bytes, true);
}

// The whole text must match, in lowercase: 36 characters, a dot and 64 digits, 101 in all.
bool isMaterialReference(const QString& text) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.[0-9a-f]{64}")));
  return pattern.match(text).hasMatch();
}

KeychainItemKey packetTunnelMaterialKey(const PacketTunnelEdition& edition,
                                        const QString& reference) {
  return KeychainItemKey{
      edition.materialService(), reference,
      ::geteuid() == 0 ? std::nullopt : std::optional(edition.materialAccessGroup())};
}

std::optional<PacketTunnelMaterial> loadPacketTunnelMaterial(Keychain& keychain,
                                                             const PacketTunnelEdition& edition,
                                                             const QString& reference,
                                                             const QString& operationId,
                                                             std::int64_t generation) {
  if (!isMaterialReference(reference)) invalid(QStringLiteral("the reference is malformed."));
  const std::optional<Bytes> stored = keychain.read(packetTunnelMaterialKey(edition, reference));
  if (!stored) return std::nullopt;
  PacketTunnelMaterial record = PacketTunnelMaterial::fromStored(*stored);
  // The reference proves the content: a record under another name is not this install's.
  if (record.materialReference() != reference) invalid(QStringLiteral("the reference differs."));
  // A matching reference does not cover this: a record of generation 7 under its proper name still
  // fails when the caller expects 8.
  if (record.operationId != operationId || record.generation != generation) {
    invalid(QStringLiteral("the record belongs to another install."));
  }
  return record;
}

}  // namespace nuvrel::host
