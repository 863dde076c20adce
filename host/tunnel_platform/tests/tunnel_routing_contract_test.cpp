/*
 * Checks the tunnel routing contract by starting from configurations that are accepted, changing a
 * detail or two, and comparing the verdict with the expected one. Most checks are table rows that
 * runTable turns into text through goldenText and judges with outcomeOf; the remaining tests call
 * TunnelRoutingContract directly or feed it raw text. Mutations address list items by index, so
 * the rows depend on the order of rules, servers and outbounds inside each golden configuration. A
 * refusal proves something only when the rest of the text is still acceptable, which is why
 * several rows edit matching lists together.
 */
#include "host/tunnel_platform/routing_contract/tunnel_routing_contract.h"

#include <gtest/gtest.h>

#include "host/tunnel_platform/tests/contract_cases.h"

namespace nuvrel::host {
namespace {

using namespace nuvrel::testing;
using O = Outcome;

// One row of a table. The last two members have defaults, so a row may stop after the expected
// outcome, but a row that sets the prefix has to spell out the engine first because the values are
// positional.
struct Case {
  const char* name;
  // Names the golden configuration. Every path and index in the mutation refers to this one, and
  // the same rule can sit at a different index in another: the captive rule is route rule 6 in
  // sing_box_ai and 7 in sing_box_ai_connectivity.
  const char* fixture;
  Mutation mutate;
  Outcome expected;
  // Rows built on xray_ai must name "xray" themselves. With the default they would be judged as
  // sing-box text, which is refused anyway, so a row expecting a refusal would pass without
  // testing its mutation.
  const char* engine = "sing-box";
  // Written before the configuration's text.
  const char* prefix = "";
};

// The spelling is part of the contract: listing the networks as udp, tcp or turning no_drop off is
// refused. In sing_box_ai it is accepted at index 1 of the route rules and refused at index 2, so
// rows that insert it are really testing position or count.
const char* kIpv6 =
    R"({"network":["tcp","udp"],"ip_cidr":["2000::/3"],"action":"reject","no_drop":true})";
// A complete proxy that is accepted when simply appended to the outbounds. Rows that add it and
// still expect a refusal are therefore refused for where the traffic is sent, not for this entry.
const char* kProxyB =
    R"({"type":"vless","tag":"proxy-b","server":"edge-09.nodes.nuvrel.com","server_port":443,)"
    R"("tls":{"enabled":true,"insecure":false}})";

// Builds a mutation that copies one list item to the end of the same list, so the item appears
// twice with the same tag.
Mutation duplicate(std::string listPath, std::size_t index) {
  // The path and index are captured by value because the mutation runs later, after this function
  // has returned.
  return [listPath, index](Value& root) {
    // The inner append builds a second mutation from the item just read, and the trailing call
    // applies it to the same root at once.
    append(listPath, at(root, listPath).asList().at(index))(root);
  };
}

// A suffix added to all four selected-service lists of the ai golden configuration.
Mutation aiSuffix(const char* name) {
  // The first three are the fake-ip rule, the HTTPS and SVCB refusal and the AI DNS rule for
  // suffixes; the last is the proxy rule. They have to agree: adding x.ai to all but the fake-ip
  // rule is refused. With all four changed together, the verdict depends on the name alone, so
  // s3.amazonaws.com passes and gstatic.com does not.
  return all(
      {append("dns.rules[5].domain_suffix", name), append("dns.rules[6].domain_suffix", name),
       append("dns.rules[7].domain_suffix", name), append("route.rules[8].domain_suffix", name)});
}

// Runs every row even after a mismatch, since EXPECT_EQ records a failure and goes on. The row's
// name is the only thing that tells which case failed.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The prefix is joined to the finished text, not to the value tree, because bytes in front of
    // the opening brace cannot be expressed as a mutation.
    EXPECT_EQ(outcomeOf(c.prefix + goldenText(std::string(c.fixture), c.mutate), c.engine),
              c.expected)
        << c.name;
  }
}

// Separates "no tunnel here" from "refused". An empty inbounds list is noTunnel for the exact
// engine names sing-box, xray and hysteria2, while "Sing-Box" or "v2ray" is refused. A tagged
// inbound with neither protocol nor type is also noTunnel, and so is one whose tag is not a
// string. A missing inbounds member, a non-list, or a non-object item beside the tunnel is
// refused.
TEST(TunnelRoutingContractTest, EntryAndInboundSelection) {
  // Keys equal but for case are refused before the no-tunnel answer is given: an empty inbounds
  // list alone is noTunnel, but with an empty Inbounds beside it the result is refused. The
  // comparison goes beyond ASCII, since U+017F folds to s and its key therefore collides with
  // stack. A key in unusual case with no twin, such as Experimental, is accepted.
  runTable({
      {"golden ai", "sing_box_ai", none(), O::ai},
      {"golden full", "sing_box_full", none(), O::full},
      {"golden connectivity", "sing_box_ai_connectivity", none(), O::ai},
      {"golden ipv6 refusal", "sing_box_ai_ipv6", none(), O::ai},
      {"full with ipv6 refusal", "sing_box_full", insert("route.rules", 1, J(kIpv6)), O::full},
      {"no inbounds", "sing_box_ai", erase("inbounds"), O::refused},
      {"inbounds an object", "sing_box_ai", set("inbounds", J("{}")), O::refused},
      {"string beside the tunnel", "sing_box_ai", append("inbounds", "x"), O::refused},
      {"number beside the tunnel", "sing_box_ai", insert("inbounds", 0, 1), O::refused},
      {"empty inbounds sing-box", "sing_box_ai", set("inbounds", J("[]")), O::noTunnel},
      {"empty inbounds xray", "sing_box_ai", set("inbounds", J("[]")), O::noTunnel, "xray"},
      {"empty inbounds hysteria2", "sing_box_ai", set("inbounds", J("[]")), O::noTunnel,
       "hysteria2"},
      {"empty inbounds engine case", "sing_box_ai", set("inbounds", J("[]")), O::refused,
       "Sing-Box"},
      {"empty inbounds unknown engine", "sing_box_ai", set("inbounds", J("[]")), O::refused,
       "v2ray"},
      {"second inbound sing-box", "sing_box_ai",
       append("inbounds", J(R"({"type":"socks","tag":"socks-in"})")), O::refused},
      {"second inbound xray", "xray_ai",
       append("inbounds", J(R"({"protocol":"socks","tag":"socks-in"})")), O::refused, "xray"},
      {"other protocol, type tun", "sing_box_ai", set("inbounds[0].protocol", "socks"), O::ai},
      {"tag without protocol or type", "sing_box_ai", erase("inbounds[0].type"), O::noTunnel},
      {"tag only, unknown engine", "sing_box_ai", erase("inbounds[0].type"), O::refused, "clash"},
      {"tag not a string", "sing_box_ai", set("inbounds[0].tag", 1), O::noTunnel},
      {"hysteria2 with a tunnel", "sing_box_ai", none(), O::refused, "hysteria2"},
      {"sing-box text as xray", "sing_box_ai", none(), O::refused, "xray"},
      {"xray text as sing-box", "xray_ai", none(), O::refused},
      // The engines' decoders take keys equal but for case as one member, the last one winning.
      {"case twin of a read key", "sing_box_full", set("route.FINAL", "direct"), O::refused},
      {"case twin of an unread key", "sing_box_ai",
       all({set("experimental", J("{}")), set("Experimental", J("{}"))}), O::refused},
      {"case twin in xray", "xray_ai", set("routing.Rules", J("[]")), O::refused, "xray"},
      {"case twin beside no tunnel", "sing_box_ai",
       all({set("inbounds", J("[]")), set("Inbounds", J("[]"))}), O::refused},
      {"non-ASCII key folding onto one", "sing_box_ai", set("inbounds[0].\u017ftack", "system"),
       O::refused},
      {"lone key in another case", "sing_box_ai", set("Experimental", J("{}")), O::ai},
      // The engines' decoder refuses a leading byte-order mark, which our reader would skip.
      {"leading byte-order mark", "sing_box_ai", none(), O::refused, "sing-box", "\xEF\xBB\xBF"},
  });
}

// Shows which parts are matched exactly and which are open. The log member must be just disabled
// set to the boolean true, so a level beside it or a 1 in its place is refused. Unknown members of
// the inbound or at the top level are tolerated. The two tunnel addresses are compared as a set:
// reversed or repeated entries pass, while a third or a missing one does not.
TEST(TunnelRoutingContractTest, SingBoxShape) {
  // The final outbound cannot be switched on its own: sing_box_ai with proxy and sing_box_full
  // with direct are both refused, as is a full configuration ending in proxy-b although that
  // outbound exists. An inbound that says tun only in protocol counts as a tunnel and then fails
  // the shape check, so it is refused, whereas erasing type without adding protocol gives
  // noTunnel.
  runTable({
      {"log with a level", "sing_box_ai", set("log.level", "info"), O::refused},
      {"log enabled", "sing_box_ai", set("log.disabled", false), O::refused},
      {"log disabled as 1", "sing_box_ai", set("log.disabled", 1), O::refused},
      {"no log", "sing_box_ai", erase("log"), O::refused},
      {"inbound by protocol only", "sing_box_ai",
       all({erase("inbounds[0].type"), set("inbounds[0].protocol", "tun")}), O::refused},
      {"addresses reversed", "sing_box_ai",
       set("inbounds[0].address", J(R"(["fdfe:dcba:9876::1/126","172.19.0.1/30"])")), O::ai},
      {"address repeated", "sing_box_ai", append("inbounds[0].address", "172.19.0.1/30"), O::ai},
      {"third address", "sing_box_ai", append("inbounds[0].address", "10.9.0.1/30"), O::refused},
      {"missing address range", "sing_box_ai", erase("inbounds[0].address[1]"), O::refused},
      {"no address", "sing_box_ai", erase("inbounds[0].address"), O::refused},
      {"extra inbound members", "sing_box_ai",
       all({set("inbounds[0].mtu", 9000), set("inbounds[0].interface_name", "utun9")}), O::ai},
      {"extra top-level member", "sing_box_ai", set("experimental", J(R"({"cache_file":{}})")),
       O::ai},
      {"auto_route off", "sing_box_ai", set("inbounds[0].auto_route", false), O::refused},
      {"no strict_route", "sing_box_ai", erase("inbounds[0].strict_route"), O::refused},
      {"system stack", "sing_box_ai", set("inbounds[0].stack", "system"), O::refused},
      {"other strategy", "sing_box_ai", set("dns.strategy", "prefer_ipv4"), O::refused},
      {"no independent_cache", "sing_box_ai", erase("dns.independent_cache"), O::refused},
      {"reverse_mapping off", "sing_box_ai", set("dns.reverse_mapping", false), O::refused},
      {"dns servers an object", "sing_box_ai", set("dns.servers", J("{}")), O::refused},
      {"no auto_detect_interface", "sing_box_ai", erase("route.auto_detect_interface"), O::refused},
      {"other default resolver", "sing_box_ai", set("route.default_domain_resolver", "ai-dns"),
       O::refused},
      {"ai with proxy final", "sing_box_ai", set("route.final", "proxy"), O::refused},
      {"full with direct final", "sing_box_full", set("route.final", "direct"), O::refused},
      {"full final to another proxy", "sing_box_full",
       all({append("outbounds", J(kProxyB)), set("route.final", "proxy-b")}), O::refused},
      {"no dns final", "sing_box_ai", erase("dns.final"), O::refused},
      {"no route final", "sing_box_full", erase("route.final"), O::refused},
      {"dns final to the fake-ip server", "sing_box_full", set("dns.final", "ai-fakeip"),
       O::refused},
      {"no route", "sing_box_ai", erase("route"), O::refused},
      {"dns rules an object", "sing_box_ai", set("dns.rules", J("{}")), O::refused},
  });
}

// The direct outbound has to come first and carry no routing mark, at least one proxy has to
// follow it, and tags must be unique. A proxy must state a type, a non-empty server and a TLS
// insecure flag that is present and false. Its port is a JSON number from 1 to 65535, so 0, 65536
// and the string "443" all fail.
TEST(TunnelRoutingContractTest, Outbounds) {
  // A block outbound is refused even with a tag of its own, while a second proxy with a fresh tag
  // is accepted. The proxy's type may be changed to hysteria2, which is a separate matter from
  // naming hysteria2 as the engine.
  runTable({
      {"no outbounds", "sing_box_ai", set("outbounds", J("[]")), O::refused},
      {"only direct", "sing_box_ai", erase("outbounds[1]"), O::refused},
      {"proxy first", "sing_box_ai", swap("outbounds", 0, 1), O::refused},
      {"direct with a mark", "sing_box_ai", set("outbounds[0].routing_mark", 255), O::refused},
      {"tls without insecure", "sing_box_ai", erase("outbounds[1].tls.insecure"), O::refused},
      {"tls insecure", "sing_box_ai", set("outbounds[1].tls.insecure", true), O::refused},
      {"port 0", "sing_box_ai", set("outbounds[1].server_port", 0), O::refused},
      {"port 65536", "sing_box_ai", set("outbounds[1].server_port", 65536), O::refused},
      {"port 65535", "sing_box_ai", set("outbounds[1].server_port", 65535), O::ai},
      {"port as text", "sing_box_ai", set("outbounds[1].server_port", "443"), O::refused},
      {"empty server", "sing_box_ai", set("outbounds[1].server", ""), O::refused},
      {"proxy without type", "sing_box_ai", erase("outbounds[1].type"), O::refused},
      {"hysteria2 proxy", "sing_box_ai", set("outbounds[1].type", "hysteria2"), O::ai},
      {"same tag twice", "sing_box_ai", duplicate("outbounds", 1), O::refused},
      {"proxy tagged direct", "sing_box_ai", set("outbounds[1].tag", "direct"), O::refused},
      {"block outbound", "sing_box_ai", append("outbounds", J(R"({"type":"block","tag":"block"})")),
       O::refused},
      {"second proxy", "sing_box_ai", append("outbounds", J(kProxyB)), O::ai},
  });
}

// Rules are tried in order, and each group of AI names uses three: fake-ip for A and AAAA, a
// refusal for HTTPS and SVCB, then the AI DNS server for whatever is left. The last one matches
// any query type, so placed earlier it would take queries meant for the other two. Those two match
// different types, so swapping them changes nothing and is accepted.
TEST(TunnelRoutingContractTest, DnsServersAndRules) {
  // In sing_box_ai, DNS rule 0 refuses SVCB, rule 1 refuses DoH names, rules 2 to 4 serve the
  // exact AI names and 5 to 7 the suffixes. Renaming domain to domain_suffix, or the reverse,
  // keeps the names but changes what they match, and is refused. The second local-dns row replaces
  // the third server instead of adding one, so the count stays at three and is not what fails.
  runTable({
      {"four servers", "sing_box_ai",
       append("dns.servers", J(R"({"type":"local","tag":"local-2"})")), O::refused},
      {"second local-dns", "sing_box_ai",
       set("dns.servers[2]", J(R"({"type":"local","tag":"local-dns"})")), O::refused},
      {"tls server for ai-dns", "sing_box_ai", set("dns.servers[1].type", "tls"), O::refused},
      {"other fake range", "sing_box_ai", set("dns.servers[2].inet4_range", "198.18.0.0/15"),
       O::refused},
      {"no fake inet6 range", "sing_box_ai", erase("dns.servers[2].inet6_range"), O::refused},
      {"fake server extra member", "sing_box_ai", set("dns.servers[2].detour", "proxy"),
       O::refused},
      {"detour direct", "sing_box_ai", set("dns.servers[1].detour", "direct"), O::refused},
      {"detour block", "sing_box_ai", set("dns.servers[1].detour", "block"), O::refused},
      {"detour to nothing", "sing_box_ai", set("dns.servers[1].detour", "proxy-x"), O::refused},
      {"no domain_resolver", "sing_box_ai", erase("dns.servers[1].domain_resolver"), O::refused},
      {"resolver tls without insecure", "sing_box_ai", erase("dns.servers[1].tls.insecure"),
       O::refused},
      {"empty resolver server", "sing_box_ai", set("dns.servers[1].server", ""), O::refused},
      {"fake-ip rule first", "sing_box_ai", swap("dns.rules", 0, 2), O::refused},
      {"two SVCB refusals", "sing_box_ai",
       insert("dns.rules", 1, J(R"({"query_type":["SVCB"],"action":"reject"})")), O::refused},
      {"SVCB listed twice", "sing_box_ai", set("dns.rules[0].query_type", J(R"(["SVCB","SVCB"])")),
       O::ai},
      {"AI DNS before its fake-ip rule", "sing_box_ai", swap("dns.rules", 2, 4), O::refused},
      {"AI DNS before its refusal", "sing_box_ai", swap("dns.rules", 3, 4), O::refused},
      {"twins in the other order", "sing_box_ai", swap("dns.rules", 2, 3), O::ai},
      {"fake-ip rule by suffix", "sing_box_ai", rename("dns.rules[2].domain", "domain_suffix"),
       O::refused},
      {"upper-case AI DNS name", "sing_box_ai", set("dns.rules[4].domain[0]", "Chat.openai.com"),
       O::refused},
      {"AI DNS rule with a fourth member", "sing_box_ai", set("dns.rules[7].strategy", "ipv4_only"),
       O::refused},
      {"DoH refusal by exact names", "sing_box_ai", rename("dns.rules[1].domain_suffix", "domain"),
       O::refused},
      {"no DoH refusal in the DNS", "sing_box_ai", erase("dns.rules[1]"), O::refused},
  });
}

// Covers the order of the route rules and their agreement with the DNS rules. A name refused by
// the route must be refused by the DNS too: ads.example.net in the route alone fails, in both it
// passes. A name the DNS serves through the AI rules must also be proxied, so the full set of
// three DNS rules for x.ai is refused without a route rule for it.
TEST(TunnelRoutingContractTest, RouteRules) {
  // Index 7 lies just after the captive rule and before the proxy rules, so a direct rule inserted
  // there would win over the proxy for api.openai.com. Rules 7 and 8 carry the selected names:
  // moving only 7 to proxy-b passes, but moving both leaves the outbound tagged proxy with none
  // and is refused. Address ranges are compared as text, so ::1/128 written out in full does not
  // count.
  runTable({
      {"hijack by protocol", "sing_box_ai",
       set("route.rules[0]",
           J(R"({"inbound":"nuvrel-tun","protocol":"dns","action":"hijack-dns"})")),
       O::refused},
      {"sniff with extra member", "sing_box_ai", set("route.rules[1].extra", true), O::refused},
      {"hijack port as text", "sing_box_ai", set("route.rules[0].port", "53"), O::refused},
      {"no hijack", "sing_box_ai", erase("route.rules[0]"), O::refused},
      {"no DoT refusal", "sing_box_ai", erase("route.rules[4]"), O::refused},
      {"no private direct", "sing_box_ai", erase("route.rules[5]"), O::refused},
      {"no DoH name refusal", "sing_box_ai", erase("route.rules[2]"), O::refused},
      {"resolver ports as text", "sing_box_ai",
       set("route.rules[3].port", J(R"(["53","443","853","8853","9953"])")), O::refused},
      {"private range spelled otherwise", "sing_box_ai",
       set("route.rules[5].ip_cidr[9]", "0:0:0:0:0:0:0:1/128"), O::refused},
      {"sniffers in another order", "sing_box_ai",
       set("route.rules[1].sniffer", J(R"(["quic","http","tls"])")), O::ai},
      {"ipv6 refusal networks reversed", "sing_box_ai_ipv6",
       set("route.rules[1].network", J(R"(["udp","tcp"])")), O::refused},
      {"ipv6 refusal without no_drop", "sing_box_ai_ipv6", set("route.rules[1].no_drop", false),
       O::refused},
      {"ipv6 refusal at index 2", "sing_box_ai", insert("route.rules", 2, J(kIpv6)), O::refused},
      {"two ipv6 refusals", "sing_box_ai_ipv6", insert("route.rules", 2, J(kIpv6)), O::refused},
      {"shared root proxied", "sing_box_ai",
       append("route.rules[8].domain_suffix", "amazonaws.com"), O::refused},
      {"subdomain of a shared root", "sing_box_ai", aiSuffix("s3.amazonaws.com"), O::ai},
      {"route to an unknown outbound", "sing_box_ai", set("route.rules[8].outbound", "proxy-x"),
       O::refused},
      {"selected names without fake-ip", "sing_box_ai",
       all({append("dns.rules[6].domain_suffix", "x.ai"),
            append("dns.rules[7].domain_suffix", "x.ai"),
            append("route.rules[8].domain_suffix", "x.ai")}),
       O::refused},
      {"direct under a selected suffix", "sing_box_ai",
       insert("route.rules", 7,
              J(R"({"domain_suffix":["api.openai.com"],"action":"route","outbound":"direct"})")),
       O::refused},
      {"probe parent proxied outside connectivity mode", "sing_box_ai", aiSuffix("gstatic.com"),
       O::refused},
      {"captive rule without localhost", "sing_box_ai",
       removeValue("route.rules[6].domain_suffix", "localhost"), O::refused},
      {"DoH name direct", "sing_box_ai",
       insert("route.rules", 7,
              J(R"({"domain_suffix":["dns.google"],"action":"route","outbound":"direct"})")),
       O::refused},
      {"DoH parent direct", "sing_box_ai",
       insert("route.rules", 7,
              J(R"({"domain_suffix":["quad9.net"],"action":"route","outbound":"direct"})")),
       O::refused},
      {"route refuses what the DNS resolves", "sing_box_ai",
       insert("route.rules", 7, J(R"({"domain_suffix":["ads.example.net"],"action":"reject"})")),
       O::refused},
      {"route and DNS refuse one more name", "sing_box_ai",
       all({insert("route.rules", 7,
                   J(R"({"domain_suffix":["ads.example.net"],"action":"reject"})")),
            insert("dns.rules", 2,
                   J(R"({"domain_suffix":["ads.example.net"],"action":"reject"})"))}),
       O::ai},
      {"proxy tag without selected rules", "sing_box_ai",
       all({append("outbounds", J(kProxyB)), set("route.rules[7].outbound", "proxy-b"),
            set("route.rules[8].outbound", "proxy-b")}),
       O::refused},
      {"DNS resolves a name the route does not proxy", "sing_box_ai",
       all({append("dns.rules",
                   J(R"({"query_type":["A","AAAA"],"domain_suffix":["x.ai"],"action":"route",)"
                     R"("server":"ai-fakeip"})")),
            append("dns.rules", J(R"({"query_type":["HTTPS","SVCB"],"domain_suffix":["x.ai"],)"
                                  R"("action":"reject"})")),
            append("dns.rules",
                   J(R"({"domain_suffix":["x.ai"],"action":"route","server":"ai-dns"})"))}),
       O::refused},
      {"a second proxy carries some names", "sing_box_ai",
       all({append("outbounds", J(kProxyB)), set("route.rules[7].outbound", "proxy-b")}), O::ai},
  });
}

// Here the connectivity probe gets its own rule in both the DNS and the route, and either one
// without the other is refused. Their positions are fixed: DNS rule 2 and route rule 6, the latter
// moving to 7 when the IPv6 refusal is inserted at index 1.
TEST(TunnelRoutingContractTest, ConnectivityMode) {
  runTable({
      {"route probe rule without DNS twin", "sing_box_ai_connectivity", erase("dns.rules[2]"),
       O::refused},
      {"DNS twin at index 3", "sing_box_ai_connectivity", swap("dns.rules", 2, 3), O::refused},
      {"route probe rule at index 5", "sing_box_ai_connectivity", swap("route.rules", 5, 6),
       O::refused},
      {"route probe rule after the ipv6 refusal", "sing_box_ai_connectivity",
       insert("route.rules", 1, J(kIpv6)), O::ai},
      {"captive rule still lists the probe", "sing_box_ai_connectivity",
       append("route.rules[7].domain_suffix", "connectivitycheck.gstatic.com"), O::refused},
      {"a further direct name", "sing_box_ai_connectivity",
       insert("route.rules", 8,
              J(R"({"domain":["www.example.org"],"action":"route","outbound":"direct"})")),
       O::refused},
      {"DNS probe rule without route twin", "sing_box_ai_connectivity", erase("route.rules[6]"),
       O::refused},
      {"proxy rule before the probe rule", "sing_box_ai_connectivity", swap("route.rules", 5, 9),
       O::refused},
      {"fake-ip rule before the DNS probe rule", "sing_box_ai_connectivity",
       swap("dns.rules", 1, 3), O::refused},
  });
}

TEST(TunnelRoutingContractTest, XrayRules) {
  // The first matching routing rule wins, so proxied and blocked names must come before the direct
  // address rule at index 7. A direct rule may not overlap an AI domain from either side:
  // domain:api.openai.com lies below openai.com, and domain:ai lies above claude.ai. Port forms
  // differ by rule: the hijack rule needs the number 53, while the resolver ports are refused as a
  // list of numbers.
  runTable({
      {"golden xray", "xray_ai", none(), O::ai, "xray"},
      {"inbound by type", "xray_ai",
       all({erase("inbounds[0].protocol"), set("inbounds[0].type", "tun")}), O::refused, "xray"},
      {"no metadataOnly", "xray_ai", erase("inbounds[0].sniffing.metadataOnly"), O::refused,
       "xray"},
      {"no routeOnly", "xray_ai", erase("inbounds[0].sniffing.routeOnly"), O::refused, "xray"},
      {"fifth destOverride", "xray_ai", append("inbounds[0].sniffing.destOverride", "bittorrent"),
       O::ai, "xray"},
      {"destOverride without quic", "xray_ai",
       removeValue("inbounds[0].sniffing.destOverride", "quic"), O::refused, "xray"},
      {"fallback allowed", "xray_ai", set("dns.disableFallbackIfMatch", false), O::refused, "xray"},
      {"two system resolvers", "xray_ai",
       append("dns.servers", J(R"({"address":"localhost","skipFallback":true})")), O::refused,
       "xray"},
      {"system resolver with tag", "xray_ai", set("dns.servers[0].tag", "system"), O::refused,
       "xray"},
      {"system resolver with domains", "xray_ai",
       set("dns.servers[0].domains", J(R"(["domain:a.org"])")), O::refused, "xray"},
      {"other resolver", "xray_ai",
       append("dns.servers", J(R"({"address":"8.8.8.8","skipFallback":true})")), O::refused,
       "xray"},
      {"AI resolver over http", "xray_ai",
       set("dns.servers[2].address", "http://dns.nuvrel.com/dns-query"), O::refused, "xray"},
      {"AI resolver scheme case", "xray_ai",
       set("dns.servers[2].address", "HTTPS://dns.nuvrel.com/q"), O::refused, "xray"},
      {"AI resolver with user", "xray_ai",
       set("dns.servers[2].address", "https://u@dns.nuvrel.com/q"), O::refused, "xray"},
      {"AI resolver empty query", "xray_ai",
       set("dns.servers[2].address", "https://dns.nuvrel.com/q?"), O::refused, "xray"},
      {"AI resolver fragment", "xray_ai",
       set("dns.servers[2].address", "https://dns.nuvrel.com/q#"), O::refused, "xray"},
      {"AI resolver empty user", "xray_ai",
       set("dns.servers[2].address", "https://@dns.nuvrel.com/q"), O::refused, "xray"},
      {"AI resolver with @ in its path", "xray_ai",
       set("dns.servers[2].address", "https://dns.nuvrel.com:8443/q@v1"), O::ai, "xray"},
      {"AI resolver without skipFallback", "xray_ai", erase("dns.servers[2].skipFallback"),
       O::refused, "xray"},
      {"AI domains without prefix", "xray_ai",
       all({set("dns.servers[1].domains[0]", "anthropic.com"),
            set("dns.servers[2].domains[0]", "anthropic.com")}),
       O::refused, "xray"},
      {"no AI resolver", "xray_ai", erase("dns.servers[2]"), O::refused, "xray"},
      {"no dns servers", "xray_ai", erase("dns.servers"), O::refused, "xray"},
      {"fake server without skipFallback", "xray_ai", erase("dns.servers[1].skipFallback"),
       O::refused, "xray"},
      {"fake domains differ", "xray_ai", removeValue("dns.servers[1].domains", "domain:claude.ai"),
       O::refused, "xray"},
      {"second fake server", "xray_ai", duplicate("dns.servers", 1), O::refused, "xray"},
      {"proxy outbound first", "xray_ai", swap("outbounds", 0, 1), O::refused, "xray"},
      {"no blackhole", "xray_ai", erase("outbounds[2]"), O::refused, "xray"},
      {"no dns outbound", "xray_ai", erase("outbounds[3]"), O::refused, "xray"},
      {"direct not freedom", "xray_ai", set("outbounds[0].protocol", "vless"), O::refused, "xray"},
      {"routing without rules", "xray_ai", erase("routing.rules"), O::refused, "xray"},
      {"no DoT block", "xray_ai", erase("routing.rules[3]"), O::refused, "xray"},
      {"proxy not vless", "xray_ai", set("outbounds[1].protocol", "trojan"), O::refused, "xray"},
      {"hijack port as text", "xray_ai", set("routing.rules[0].port", "53"), O::refused, "xray"},
      {"resolver ports as numbers", "xray_ai",
       set("routing.rules[2].port", J("[53,443,853,8853,9953]")), O::refused, "xray"},
      {"no DoH name block", "xray_ai", erase("routing.rules[1]"), O::refused, "xray"},
      {"no local direct rule", "xray_ai", erase("routing.rules[4]"), O::refused, "xray"},
      {"direct rule with port", "xray_ai", set("routing.rules[4].port", 443), O::refused, "xray"},
      {"direct rule with inboundTag", "xray_ai",
       set("routing.rules[4].inboundTag", J(R"(["nuvrel-tun"])")), O::refused, "xray"},
      {"direct rule matching nothing", "xray_ai",
       insert("routing.rules", 5, J(R"({"outboundTag":"direct","network":"tcp"})")), O::refused,
       "xray"},
      {"AI DNS rule with domains", "xray_ai",
       set("routing.rules[5].domain", J(R"(["domain:openai.com"])")), O::refused, "xray"},
      {"proxy rule with addresses", "xray_ai",
       set("routing.rules[6].ip", J(R"(["203.0.113.0/24"])")), O::refused, "xray"},
      {"no AI DNS rule", "xray_ai", erase("routing.rules[5]"), O::refused, "xray"},
      {"direct under an AI domain", "xray_ai",
       insert("routing.rules", 4,
              J(R"({"domain":["domain:api.openai.com"],"outboundTag":"direct"})")),
       O::refused, "xray"},
      {"AI domain under a direct one", "xray_ai",
       insert("routing.rules", 4, J(R"({"domain":["domain:ai"],"outboundTag":"direct"})")),
       O::refused, "xray"},
      {"same name direct", "xray_ai",
       insert("routing.rules", 4, J(R"({"domain":["domain:openai.com"],"outboundTag":"direct"})")),
       O::refused, "xray"},
      {"proxy names after direct addresses", "xray_ai", swap("routing.rules", 6, 7), O::refused,
       "xray"},
      {"blocked names after direct addresses", "xray_ai", moveItem("routing.rules", 1, 7),
       O::refused, "xray"},
      {"proxy names miss an AI domain", "xray_ai",
       removeValue("routing.rules[6].domain", "domain:claude.ai"), O::refused, "xray"},
      {"no catch-all", "xray_ai", erase("routing.rules[8]"), O::refused, "xray"},
      {"names to a further outbound", "xray_ai",
       all({append("outbounds", J(R"({"tag":"warp","protocol":"wireguard"})")),
            insert("routing.rules", 1,
                   J(R"({"domain":["domain:example.org"],"outboundTag":"warp"})"))}),
       O::ai, "xray"},
  });
}

// Cases on the text itself: the size cap before parsing and what is not a configuration.
TEST(TunnelRoutingContractTest, TextLimits) {
  // An accepted configuration, so in the size rows only the length can change the outcome.
  const std::string text = goldenText("sing_box_ai", none());
  // Trailing spaces are legal JSON whitespace, so padding alters the size and nothing else. The
  // requested size must not be below the text's own, or the unsigned subtraction would wrap to a
  // huge count.
  const auto padded = [&text](std::size_t bytes) {
    return text + std::string(bytes - text.size(), ' ');
  };
  // An extra member whose value uses two-byte characters, sized to the given byte count.
  const auto multiByte = [&text](std::size_t bytes) {
    // Reopens the object by dropping its closing brace, which relies on the brace being the very
    // last character of the golden text.
    std::string head = text.substr(0, text.size() - 1) + ",\"note\":\"";
    // The 2 stands for the closing quote and brace added at the end. With a head of 10000 bytes
    // and a target of 65537, the room is 55535.
    const std::size_t room = bytes - head.size() - 2;
    std::string body;
    // Each pass writes one two-byte character, so that room of 55535 takes 27767 of them, or 55534
    // bytes.
    for (std::size_t i = 0; i < room / 2; ++i) body += "\xc3\xa9";
    // An odd room leaves one byte over, and a single ASCII letter fills it so the total is exact.
    if (room % 2) body += "a";
    return head + body + "\"}";
  };
  // The expected value separates two failures. Text that parses but is not an acceptable
  // configuration, such as [], null or {}, is refused, while text the reader rejects is a
  // jsonError. A repeated key belongs to the second group: the duplicate row puts an empty
  // inbounds in front of the real one. Text over the cap is refused although it is valid JSON.
  struct TextCase {
    const char* name;
    std::string text;
    Outcome expected;
  } cases[] = {
      {"65536 bytes", padded(65536), O::ai},
      {"65537 bytes", padded(65537), O::refused},
      {"65536 bytes of two-byte characters", multiByte(65536), O::ai},
      {"65537 bytes of two-byte characters", multiByte(65537), O::refused},
      {"empty object", "{}", O::refused},
      {"array", "[]", O::refused},
      {"number", "1", O::refused},
      {"null", "null", O::refused},
      {"truncated", text.substr(0, text.size() - 1), O::jsonError},
      {"empty text", "", O::jsonError},
      {"duplicate key", "{\"inbounds\":[]," + text.substr(1), O::jsonError},
  };
  // Confirms that the oversized two-byte text is short when counted in UTF-16 units. Its refusal
  // therefore shows that the cap counts bytes; a check on QString length would let it through.
  EXPECT_LT(QString::fromUtf8(multiByte(65537).c_str()).size(), 65536);
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(c.text), c.expected) << c.name;
}

// The message around a configuration must have exactly three keys, with configJSON holding the
// configuration as a string. The inner text goes through the same contract, so its failures
// surface here as well.
TEST(TunnelRoutingContractTest, ProviderMessage) {
  const std::string ai = goldenText("sing_box_ai", none());
  // Wraps a given configuration in a well-formed message, so a failure comes from the
  // configuration unless the optional fourth key is added.
  const auto message = [](Value config, std::optional<Value> extra = std::nullopt) {
    ValueMap map{
        {"method", "applyConfiguration"}, {"engineID", "sing-box"}, {"configJSON", config}};
    if (extra) map.set("extra", *extra);
    return writeJson(map);
  };
  // The reverse of the helper above: the configuration stays valid and one key of the message is
  // replaced or dropped. A null key means nothing is replaced, which the row without configJSON
  // uses.
  const auto edited = [&ai](const char* key, Value value, const char* drop = nullptr) {
    ValueMap map{{"method", "applyConfiguration"}, {"engineID", "sing-box"}, {"configJSON", ai}};
    if (key) map.set(key, value);
    if (drop) map.remove(drop);
    return writeJson(map);
  };
  const auto result = TunnelRoutingContract::validateProviderMessage(message(ai));
  // The configuration must come back exactly as it was sent, character for character, not written
  // out again from the parsed value.
  EXPECT_EQ(result, (ProviderConfiguration{"sing-box", ai}));
  const std::string full = goldenText("sing_box_full", none());
  EXPECT_EQ(TunnelRoutingContract::validateProviderMessage(message(full)).configJson, full);

  // A configuration without a tunnel is plainly refused here, although the table tests report the
  // same text as noTunnel. Broken JSON inside a sound message still ends as a jsonError. In the
  // oversized row the configuration string alone is already beyond the 65536-byte cap.
  struct MessageCase {
    const char* name;
    std::string text;
    Outcome expected;
  } cases[] = {
      {"fourth key", message(ai, Value(true)), O::refused},
      {"no configJSON", edited(nullptr, {}, "configJSON"), O::refused},
      {"other method", edited("method", "apply"), O::refused},
      {"numeric engineID", edited("engineID", 1), O::refused},
      {"configJSON an object", edited("configJSON", J("{}")), O::refused},
      {"configuration without tunnel", message(goldenText("sing_box_ai", set("inbounds", J("[]")))),
       O::refused},
      {"refused configuration", message(goldenText("sing_box_ai", erase("log"))), O::refused},
      {"configuration not JSON", message("{"), O::jsonError},
      {"empty message", "", O::jsonError},
      {"not an object", "[]", O::refused},
      {"oversized message", message(ai + std::string(65536, ' ')), O::refused},
  };
  for (const auto& c : cases) {
    // Stands for "nothing was thrown". No row expects it, so a message that is wrongly accepted
    // fails its row.
    Outcome outcome = O::ai;
    try {
      TunnelRoutingContract::validateProviderMessage(c.text);
    } catch (const TunnelRoutingContractError&) {
      outcome = O::refused;
    } catch (const FormatError&) {
      // Parse failures arrive as their own exception type, from the message and from the
      // configuration inside it alike. An exception of another type would leave the loop and fail
      // the whole test.
      outcome = O::jsonError;
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
  }
}

// Exact names come back with a leading = and suffixes without one. When a rule has a domain member
// only that one is read, even if it is not a list, so a valid domain_suffix beside it does not
// help. A list that breaks a rule gives an empty set, the same result as having no list.
TEST(TunnelRoutingContractTest, DomainPatterns) {
  using Set = TunnelRoutingContract::StringSet;
  // One character over the 63 that a DNS label may have.
  const std::string label64(64, 'a');
  // Three labels of 63, one of 62 and three dots make 254 bytes. Every label is within its own
  // limit, so only the total length, one above 253, can be the reason for the empty result.
  const std::string name254 = std::string(63, 'a') + "." + std::string(63, 'a') + "." +
                              std::string(63, 'a') + "." + std::string(62, 'a');
  ValueList many;
  // The running number keeps all 2049 names different; repeated names would give an empty set for
  // another reason.
  for (int i = 0; i < 2049; ++i) many.emplace_back(std::to_string(i) + ".n.example.com");
  struct PatternCase {
    const char* name;
    Value rule;
    Set expected;
  } cases[] = {
      {"exact list", J(R"({"domain":["a.example.com"]})"), {"=a.example.com"}},
      {"suffix list", J(R"({"domain_suffix":["example.com","local"]})"), {"example.com", "local"}},
      {"both lists read domain",
       J(R"({"domain":["a.com"],"domain_suffix":["b.com"]})"),
       {"=a.com"}},
      {"domain not a list", J(R"({"domain":"a.com","domain_suffix":["b.com"]})"), {}},
      {"upper case", J(R"({"domain_suffix":["Example.com"]})"), {}},
      {"underscore", J(R"({"domain_suffix":["a_b.com"]})"), {}},
      {"trailing dot", J(R"({"domain_suffix":["example.com."]})"), {}},
      {"empty label", J(R"({"domain_suffix":["a..com"]})"), {}},
      {"64-character label", ValueMap{{"domain_suffix", ValueList{label64 + ".com"}}}, {}},
      {"254 bytes", ValueMap{{"domain_suffix", ValueList{name254}}}, {}},
      {"repeated entry", J(R"({"domain_suffix":["a.com","a.com"]})"), {}},
      {"no entries", J(R"({"domain_suffix":[]})"), {}},
      {"2049 entries", ValueMap{{"domain_suffix", many}}, {}},
      {"no list", J(R"({"action":"reject"})"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TunnelRoutingContract::domainPatterns(c.rule.asMap()), c.expected) << c.name;
  }
  // Brings the list down to 2048 entries, the largest size accepted. This has to wait until the
  // loop has checked the row with 2049.
  many.pop_back();
  EXPECT_EQ(TunnelRoutingContract::domainPatterns(ValueMap{{"domain", many}}).size(), 2048u);
  // Every occurrence of the prefix is removed in one pass, and the result is not searched again.
  // So domain:domain:b loses both and becomes b, while dodomain:main:c loses the middle one and
  // keeps the domain: that forms when the ends join.
  EXPECT_EQ(TunnelRoutingContract::stripDomainPrefix(
                {"domain:a.com", "domain:domain:b", "dodomain:main:c"}),
            (Set{"a.com", "b", "domain:c"}));
  // These three sizes are fixed on purpose: adding or removing a name in any of the sets fails
  // here until the number is changed too.
  EXPECT_EQ(TunnelRoutingContract::coreDohHostNames().size(), 9u);
  EXPECT_EQ(TunnelRoutingContract::dohHostNames().size(), 23u);
  EXPECT_EQ(TunnelRoutingContract::captivePortalNames().size(), 7u);
}

// Index 1 is where the refusal is accepted in a full configuration, so with only two rules it is
// the length of the list that makes the placement invalid.
TEST(TunnelRoutingContractTest, Ipv6RefusalNeedsThreeRules) {
  const ValueList rules{J(R"({"inbound":"nuvrel-tun","port":53,"action":"hijack-dns"})"), J(kIpv6)};
  EXPECT_FALSE(TunnelRoutingContract::validateIPv6RejectPlacement(rules));
  // A list without the refusal passes however short it is, because the rule is optional.
  EXPECT_TRUE(TunnelRoutingContract::validateIPv6RejectPlacement({rules.front()}));
}

// The error needs no arguments and gives the same code whichever check failed. Its message is
// empty, so callers have to act on the code and cannot learn the reason from the text.
TEST(TunnelRoutingContractTest, ErrorCarriesOnlyTheCode) {
  const TunnelRoutingContractError error;
  EXPECT_EQ(error.code(), "tunnel.unsafe_configuration");
  EXPECT_TRUE(error.message().isEmpty());
}

}  // namespace
}  // namespace nuvrel::host
