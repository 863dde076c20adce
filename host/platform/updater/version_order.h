#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace nuvrel::host {

// 1 to 8 dot-separated unsigned 64-bit numbers (digits, an optional leading "+").
std::optional<std::vector<std::uint64_t>> versionComponents(const QString& text);
// -1, 0 or +1; a missing component counts as 0, so 1.2 equals 1.2.0. None when either side
// does not parse.
std::optional<int> compareVersions(const QString& a, const QString& b);

}  // namespace nuvrel::host
