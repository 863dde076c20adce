/*
 * Turns dotted version texts into lists of numbers and orders two such lists from the first
 * component on. Both texts are parsed before any comparison, so a malformed side gives no order.
 */
#include "host/platform/updater/version_order.h"

#include <QStringList>
#include <algorithm>

namespace nuvrel::host {
namespace {
constexpr qsizetype kMaxVersionComponents = 8;
}  // namespace

std::optional<std::vector<std::uint64_t>> versionComponents(const QString& text) {
  // Empty parts are kept so that "1..2" or "1." is refused for its empty piece.
  const QStringList pieces = text.split(u'.', Qt::KeepEmptyParts);
  if (pieces.isEmpty() || pieces.size() > kMaxVersionComponents) return std::nullopt;
  std::vector<std::uint64_t> components;
  for (const QString& piece : pieces) {
    QStringView digits(piece);
    if (digits.startsWith(u'+')) digits = digits.mid(1);
    if (digits.isEmpty()) return std::nullopt;
    std::uint64_t value = 0;
    for (QChar c : digits) {
      if (c < u'0' || c > u'9') return std::nullopt;
      const std::uint64_t digit = c.unicode() - u'0';
      // Tested before multiplying so the value cannot wrap: at 1844674407370955161 a next digit 5
      // still fits, giving 18446744073709551615, and 6 is refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    components.push_back(value);
  }
  return components;
}

std::optional<int> compareVersions(const QString& a, const QString& b) {
  const auto left = versionComponents(a);
  const auto right = versionComponents(b);
  if (!left || !right) return std::nullopt;
  const std::size_t length = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint64_t x = i < left->size() ? (*left)[i] : 0;
    const std::uint64_t y = i < right->size() ? (*right)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace nuvrel::host
