/*
 * Holds the routing lists as function-local vectors handed out by const reference, so callers
 * share one copy and must copy it before changing anything. The longer DNS-over-HTTPS list is
 * built from the core list, and the prefix helper turns plain names into new strings. Entries are
 * neither checked nor deduplicated here.
 */
#include "packages/routing_constants/routing_constants.h"

namespace nuvrel::app::routing {

// Function-local statics: built once on first use, safely under concurrent first use, and
// never changed afterwards.

const std::vector<std::string>& coreDohHostNames() {
  static const std::vector<std::string> names = {
      "cloudflare-dns.com",     "dns.google",      "dns.quad9.net", "doh.opendns.com",
      "dns.nextdns.io",         "doh.xfinity.com", "dns.hinet.net", "mozilla.cloudflare-dns.com",
      "firefox.dns.nextdns.io",
  };
  return names;
}

const std::vector<std::string>& dohHostNames() {
  static const std::vector<std::string> names = [] {
    // Starting from a copy keeps the core names as the leading 9 entries; the 14 appended below
    // bring the total to 23.
    std::vector<std::string> all = coreDohHostNames();
    for (const char* name :
         {"dns.adguard-dns.com", "family.adguard-dns.com", "dns.mullvad.net", "dns.controld.com",
          "doh.cleanbrowsing.org", "family.cloudflare-dns.com", "security.cloudflare-dns.com",
          "dns11.quad9.net", "doh.familyshield.opendns.com", "dns.alidns.com", "doh.pub",
          "doh.dns.sb", "dns.twnic.tw", "chromium.dns.nextdns.io"}) {
      all.emplace_back(name);
    }
    return all;
  }();
  return names;
}

const std::vector<std::string>& captivePortalNames() {
  static const std::vector<std::string> names = {
      "captive.apple.com",
      std::string(kConnectivityCheckHost),
      "www.msftconnecttest.com",
      "detectportal.firefox.com",
      "nmcheck.gnome.org",
      "local",
      "localhost",
  };
  return names;
}

const std::vector<std::string>& sharedServiceRoots() {
  static const std::vector<std::string> names = {"amazonaws.com", "cloudfront.net", "sentry.io"};
  return names;
}

const std::vector<std::string>& publicResolverRanges() {
  static const std::vector<std::string> ranges = {
      "1.0.0.1/32",
      "1.1.1.1/32",
      "8.8.4.4/32",
      "8.8.8.8/32",
      "9.9.9.9/32",
      "149.112.112.112/32",
      "2001:4860:4860::8844/128",
      "2001:4860:4860::8888/128",
      "2606:4700:4700::1001/128",
      "2606:4700:4700::1111/128",
      "2620:fe::9/128",
      "2620:fe::fe/128",
  };
  return ranges;
}

const std::vector<std::string>& privateNetworkRanges() {
  static const std::vector<std::string> ranges = {
      "0.0.0.0/8",     "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
      "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",   "240.0.0.0/4", "::1/128",
      "fc00::/7",      "fe80::/10",      "ff00::/8",
  };
  return ranges;
}

const std::vector<std::int64_t>& blockedResolverPorts() {
  // kXrayResolverPorts spells the same five ports as text, so a change here has to be made there
  // too.
  static const std::vector<std::int64_t> ports = {53, 443, 853, 8853, 9953};
  return ports;
}

std::vector<std::string> withDomainPrefix(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  // Order and duplicates are kept, and a name that already has the prefix would get a second one.
  for (const auto& name : names) out.push_back(std::string(kDomainPrefix) + name);
  return out;
}

}  // namespace nuvrel::app::routing
