/*
 * Converts bytes to and from base64url and hex, checks UTF-8, and tests and makes UUID text. Bad
 * input comes back as nullopt or false, not as an error. The QString overloads narrow their text
 * through toAscii and then call the string_view versions, so both obey the same rules. hexDigit
 * and the base64url table decide which characters count, and the UUID functions build on the hex
 * helpers. No state is kept between calls.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include "base/crypto.h"

namespace nuvrel {
namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789abcdef";

// Filled at compile time. Bytes outside the alphabet map to -1, so '=', '+' and '/' are refused by
// the same test as any stray byte; 'A' maps to 0 and '_' to 63.
constexpr std::array<std::int8_t, 256> makeBase64UrlTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kBase64Url[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64UrlTable = makeBase64UrlTable();

// Upper-case letters fall through to -1, which is what limits hexDecode and isCanonicalUuid to
// lower case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Text of these encodings is ASCII; anything else cannot pass the strict checks anyway.
std::optional<std::string> toAscii(const QString& text) {
  for (QChar c : text)
    if (c.unicode() > 0x7F) return std::nullopt;
  return text.toStdString();
}

}  // namespace

std::string base64UrlEncode(const Bytes& bytes) {
  std::string out;
  // Exact length without padding: 1, 2 and 3 input bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
    out += kBase64Url[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The 8 bits fill one character and the top of a second, whose low four bits stay zero as the
  // decoder demands: 0xFF gives "_w".
  if (rest == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> base64UrlDecode(std::string_view text, std::optional<std::size_t> exactBytes,
                                     std::optional<std::size_t> maxBytes) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Seven characters give 3 bytes for the full group plus 2 for the remaining three, 5 in all.
  // Both limits are tested on this number before anything is allocated.
  const std::size_t decodedSize =
      text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (exactBytes && decodedSize != *exactBytes) return std::nullopt;
  if (maxBytes && decodedSize > *maxBytes) return std::nullopt;
  Bytes out;
  out.reserve(decodedSize);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kBase64UrlTable[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Used bits are not cleared; they shift out of the top of the unsigned value. Only the low
    // `bits` bits are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Non-zero leftover bits would let two texts decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<Bytes> base64UrlDecode(const QString& text, std::optional<std::size_t> exactBytes,
                                     std::optional<std::size_t> maxBytes) {
  const auto s = toAscii(text);
  if (!s) return std::nullopt;
  return base64UrlDecode(std::string_view(*s), exactBytes, maxBytes);
}

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads up to text[i + len - 1].
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each length, indexed by len. C0 80 decodes to 0, below 0x80, so this
    // overlong form is refused.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string hexEncode(const Bytes& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexDigit(text[i]);
    const int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::optional<Bytes> hexDecode(const QString& text) {
  const auto s = toAscii(text);
  if (!s) return std::nullopt;
  return hexDecode(std::string_view(*s));
}

bool isCanonicalUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (hexDigit(text[i]) < 0) {
      return false;
    }
  }
  return true;
}

bool isCanonicalUuid(const QString& text) {
  const auto s = toAscii(text);
  return s && isCanonicalUuid(std::string_view(*s));
}

std::string randomUuidV4() {
  Bytes b = secureRandomBytes(16);
  // Byte 6 supplies the first digit of the third group, which becomes '4'; byte 8 makes the fourth
  // group start with 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hexEncode(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append("-").append(hex, 8, 4).append("-").append(hex, 12, 4);
  out.append("-").append(hex, 16, 4).append("-").append(hex, 20, 12);
  return out;
}

}  // namespace nuvrel
