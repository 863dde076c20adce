#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The lists and tags that a product configuration and the host's check of it compare exactly.
// Names are held plain (no "domain:" prefix); withDomainPrefix() gives the xray form.
namespace nuvrel::app::routing {

inline constexpr std::size_t kMaxConfigurationBytes = 65536;
inline constexpr std::size_t kMaxDomainListEntries = 2048;
inline constexpr std::size_t kMaxDomainNameBytes = 253;

inline constexpr std::string_view kSingBoxEngineId = "sing-box";
inline constexpr std::string_view kXrayEngineId = "xray";
inline constexpr std::string_view kHysteria2EngineId = "hysteria2";

inline constexpr std::string_view kTunnelInboundTag = "nuvrel-tun";
inline constexpr std::string_view kTunnelInet4Address = "172.19.0.1/30";
inline constexpr std::string_view kTunnelInet6Address = "fdfe:dcba:9876::1/126";
inline constexpr std::string_view kTunnelStack = "gvisor";

inline constexpr std::string_view kDirectTag = "direct";
inline constexpr std::string_view kBlockTag = "block";
inline constexpr std::string_view kLocalDnsTag = "local-dns";
inline constexpr std::string_view kAiDnsTag = "ai-dns";
inline constexpr std::string_view kFakeIpDnsTag = "ai-fakeip";
inline constexpr std::string_view kFakeIpInet4Range = "198.19.0.0/16";
inline constexpr std::string_view kFakeIpInet6Range = "fdfe:dcba:9876:1::/64";
inline constexpr std::string_view kGlobalIpv6Range = "2000::/3";
inline constexpr std::string_view kDnsStrategy = "ipv4_only";

// xray's fixed tags.
inline constexpr std::string_view kXrayAiDnsTag = "nuvrel-ai-dns";
inline constexpr std::string_view kXrayBlockedTag = "blocked";
inline constexpr std::string_view kXrayDnsOutTag = "dns-out";
inline constexpr std::string_view kXrayResolverPorts = "53,443,853,8853,9953";

inline constexpr std::string_view kDomainPrefix = "domain:";

// Android's connectivity probe: it may get an exact direct rule of its own while its parent
// domain, which Google services use for static content, goes through the proxy.
inline constexpr std::string_view kConnectivityCheckHost = "connectivitycheck.gstatic.com";
inline constexpr std::string_view kConnectivityCheckParent = "gstatic.com";

// 9 names: public resolvers, internet providers and the endpoints built into browsers.
const std::vector<std::string>& coreDohHostNames();
// 23 names: the core ones first, then further public, filtering and provider resolvers.
const std::vector<std::string>& dohHostNames();
// 7 names: the five captive-portal probes of operating systems and browsers, "local" and
// "localhost".
const std::vector<std::string>& captivePortalNames();
// 3 roots of shared infrastructure that a selected service may never claim as a suffix.
const std::vector<std::string>& sharedServiceRoots();
const std::vector<std::string>& publicResolverRanges();
const std::vector<std::string>& privateNetworkRanges();
const std::vector<std::int64_t>& blockedResolverPorts();

// "domain:" + name for every name.
std::vector<std::string> withDomainPrefix(const std::vector<std::string>& names);

}  // namespace nuvrel::app::routing
