#pragma once

#include <string_view>

// Domain patterns as the routing rules write them: "=" + name is that one name (a "domain"
// list entry); a bare name is that name and every name under it (a "domain_suffix" entry).
namespace nuvrel::app::routing {

// Lower-case DNS name of at most 253 bytes: labels of 1 to 63 letters, digits and inner
// hyphens joined by single dots. One label is enough ("local").
bool isDomainName(std::string_view name);

// Whether name lies strictly under parent ("a.example.com" under "example.com").
bool isNameUnder(std::string_view name, std::string_view parent);

// Whether some host name matches both patterns.
bool domainPatternsOverlap(std::string_view a, std::string_view b);

}  // namespace nuvrel::app::routing
