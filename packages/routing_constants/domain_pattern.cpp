/*
 * Validates DNS names and compares routing patterns byte by byte, without case folding, so
 * mixed-case names must be lowered first. The overlap test strips the "=" marks and then relies on
 * the strict-subdomain test.
 */
#include "packages/routing_constants/domain_pattern.h"

#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::app::routing {

namespace {

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool isDomainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomainNameBytes) return false;
  std::size_t labelStart = 0;
  // Runs one step past the end so the last label is checked like the others; "example.com." fails
  // there with length 0.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      const std::size_t length = i - labelStart;
      if (length == 0 || length > 63) return false;
      if (name[labelStart] == '-' || name[i - 1] == '-') return false;
      labelStart = i + 1;
    } else if (!isLabelChar(name[i])) {
      return false;
    }
  }
  return true;
}

bool isNameUnder(std::string_view name, std::string_view parent) {
  // The size test must come first: it keeps the index below from wrapping.
  return name.size() > parent.size() && name.ends_with(parent) &&
         name[name.size() - parent.size() - 1] == '.';
}

bool domainPatternsOverlap(std::string_view a, std::string_view b) {
  const bool aExact = a.starts_with('=');
  const bool bExact = b.starts_with('=');
  if (aExact) a.remove_prefix(1);
  if (bExact) b.remove_prefix(1);
  if (a == b) return true;
  if (!aExact && isNameUnder(b, a)) return true;
  if (!bExact && isNameUnder(a, b)) return true;
  return false;
}

}  // namespace nuvrel::app::routing
