#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace nuvrel {

// Unpadded base64url (RFC 4648 section 5).
std::string base64UrlEncode(const Bytes& bytes);

// Strict and canonical: no padding, no '+' or '/', no whitespace, a length that is not 1 mod 4
// and zero unused bits in the last character, so every byte string has exactly one accepted
// text. Nullopt when the text breaks a rule or the decoded length is not exactBytes / is above
// maxBytes.
std::optional<Bytes> base64UrlDecode(std::string_view text,
                                     std::optional<std::size_t> exactBytes = {},
                                     std::optional<std::size_t> maxBytes = {});
std::optional<Bytes> base64UrlDecode(const QString& text,
                                     std::optional<std::size_t> exactBytes = {},
                                     std::optional<std::size_t> maxBytes = {});

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Lower-case hex.
std::string hexEncode(const Bytes& bytes);
// Accepts lower-case hex of even length only.
std::optional<Bytes> hexDecode(std::string_view text);
std::optional<Bytes> hexDecode(const QString& text);

// Lower-case 8-4-4-4-12 hex, any version or variant.
bool isCanonicalUuid(std::string_view text);
bool isCanonicalUuid(const QString& text);

// A random (version 4, RFC 4122 variant) UUID in canonical lower-case form.
std::string randomUuidV4();

}  // namespace nuvrel
