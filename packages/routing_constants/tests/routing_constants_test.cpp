/*
 * Pins the sizes and contents of the routing lists and the behaviour of the name and overlap
 * checks. The list tests run the real lists through the same validation and overlap functions that
 * the later table tests cover with hand-written cases. Changing a list therefore means checking
 * its size here and its overlaps with the other lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "packages/routing_constants/domain_pattern.h"
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::app::routing {
namespace {

template <typename T>
bool distinct(const std::vector<T>& items) {
  // The set drops repeats, so its size matches the vector's only when no value occurs twice.
  return std::set<T>(items.begin(), items.end()).size() == items.size();
}

TEST(RoutingConstantsTest, ListsHaveTheirSizesAndDistinctValidNames) {
  EXPECT_EQ(coreDohHostNames().size(), 9u);
  EXPECT_EQ(dohHostNames().size(), 23u);
  EXPECT_EQ(captivePortalNames().size(), 7u);
  EXPECT_EQ(sharedServiceRoots().size(), 3u);
  EXPECT_EQ(publicResolverRanges().size(), 12u);
  EXPECT_EQ(privateNetworkRanges().size(), 13u);
  EXPECT_EQ(blockedResolverPorts().size(), 5u);
  // Compares the first 9 entries of the long list with the core list, in order; this form of
  // std::equal takes its length from the first range only.
  EXPECT_TRUE(
      std::equal(coreDohHostNames().begin(), coreDohHostNames().end(), dohHostNames().begin()));
  for (const auto* list : {&dohHostNames(), &captivePortalNames(), &sharedServiceRoots()}) {
    EXPECT_TRUE(distinct(*list));
    for (const auto& name : *list) EXPECT_TRUE(isDomainName(name)) << name;
  }
  EXPECT_TRUE(distinct(publicResolverRanges()));
  EXPECT_TRUE(distinct(privateNetworkRanges()));
}

// The contract lets only the exact connectivity host sit beside a proxied parent suffix, and
// refuses any direct name that overlaps a DNS-over-HTTPS name: the chosen values must allow both.
TEST(RoutingConstantsTest, NamesKeepTheContractsOverlapRulesSatisfiable) {
  // Names are passed without "=", so both sides count as suffixes and an overlap in either
  // direction fails.
  for (const auto& portal : captivePortalNames()) {
    for (const auto& doh : dohHostNames()) {
      EXPECT_FALSE(domainPatternsOverlap(portal, doh)) << portal << " " << doh;
    }
    for (const auto& root : sharedServiceRoots()) EXPECT_FALSE(domainPatternsOverlap(portal, root));
    // The connectivity host is skipped because it does lie under kConnectivityCheckParent, which
    // the checks after the loop confirm.
    if (portal != kConnectivityCheckHost) {
      EXPECT_FALSE(domainPatternsOverlap(portal, kConnectivityCheckParent)) << portal;
    }
  }
  const std::string host(kConnectivityCheckHost);
  EXPECT_EQ(host.substr(host.find('.') + 1), kConnectivityCheckParent);
  EXPECT_EQ(std::count(kConnectivityCheckParent.begin(), kConnectivityCheckParent.end(), '.'), 1);
  EXPECT_NE(std::find(captivePortalNames().begin(), captivePortalNames().end(), host),
            captivePortalNames().end());
  EXPECT_EQ(withDomainPrefix({"a.b"}), std::vector<std::string>{"domain:a.b"});
}

TEST(DomainPatternTest, DomainNames) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 bytes, and 61 more give 253. Adding one "a" makes
  // the last label 62, still allowed, so that case fails on total length alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"example.com", true},   {"localhost", true},     {"a-b.c0", true},
      {name253, true},         {name253 + "a", false},  {label63, true},
      {label63 + "a", false},  {"Example.com", false},  {"a_b.com", false},
      {"example.com.", false}, {".example.com", false}, {"a..b", false},
      {"-a.com", false},       {"a-.com", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomainName(c.name), c.valid) << c.name;
}

TEST(DomainPatternTest, Overlaps) {
  // The pairs cover both argument orders and both pattern kinds. "ample.com" is a textual ending
  // of "example.com" but not a parent, since the byte before it is "x" and not a dot.
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"=www.example.com", "example.com", true},   {"example.com", "=www.example.com", true},
      {"=a.example.com", "=b.example.com", false}, {"=a.example.com", "=a.example.com", true},
      {"ample.com", "=example.com", false},        {"ample.com", "example.com", false},
      {"example.com", "a.example.com", true},      {"example.com", "example.com", true},
      {"=example.com", "example.com", true},       {"=example.com", "www.example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(domainPatternsOverlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
}

}  // namespace
}  // namespace nuvrel::app::routing
