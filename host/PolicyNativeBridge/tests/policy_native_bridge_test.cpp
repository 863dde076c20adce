/*
 * Tests the bridge against a scripted fake library and against the real verifier. The fake serves
 * to check request text, response handling and the release of responses; the real one serves to
 * check the exported symbols and a complete verification. FakeBridge loads the fake and finds its
 * control functions, a test sets the script before it calls the bridge, and afterwards it reads
 * the last request or the count of unreleased responses. Script and count are globals of the
 * loaded module, not of a FakeBridge object, so a test that verifies through the fake has to set
 * its own script.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QFile>
#include <cstdlib>

#include "base/json.h"
#include "host/PolicyNativeBridge/policy_native_bridge.h"
#include "hysteria2bridge/tests/support/test_repository.h"

namespace nuvrel::host {
namespace {

using policy::testing::jsonBytes;
using policy::testing::schemaTwoPolicy;
using policy::testing::TestRepository;

MetadataSet toHost(const policy::MetadataSet& set) {
  return {set.timestamp, set.snapshot, set.targets, set.target};
}

// The stand-in verifier, loaded through the same loader the host uses.
class FakeBridge {
 public:
  FakeBridge() {
    const char* path = std::getenv("NUVREL_POLICY_BRIDGE_FAKE");
    if (path == nullptr) throw std::runtime_error("NUVREL_POLICY_BRIDGE_FAKE not set");
    // Has to come before the dlopen below: RTLD_NOLOAD only finds a module that is already loaded,
    // and it must be this same one for the script to reach the functions the bridge calls.
    library_ = PolicyBridgeLibrary::load(QString::fromLocal8Bit(path));
    // A second handle on the same loaded module reaches its script functions.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    script_ = reinterpret_cast<void (*)(const char*)>(dlsym(handle_, "FakePolicyBridgeScript"));
    live_ = reinterpret_cast<int (*)()>(dlsym(handle_, "FakePolicyBridgeLiveResponses"));
    last_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "FakePolicyBridgeLastRequest"));
  }
  // Gives back only the reference taken by the constructor's own dlopen; library_ holds its handle
  // separately.
  ~FakeBridge() { dlclose(handle_); }

  std::shared_ptr<const PolicyBridgeLibrary> library_;
  void* handle_ = nullptr;
  void (*script_)(const char*) = nullptr;
  int (*live_)() = nullptr;
  const char* (*last_)() = nullptr;
};

// Holds the required fields only. mandatoryPackIds, exactHosts and packs are left out, so they
// must be absent after decoding.
const char* kPolicy =
    R"({"schemaVersion":1,"sourcePolicyVersion":1,"publicationVersion":1,"defaultRoute":"Direct",)"
    R"("supportedAiRoute":"AI Tunnel","unknownProviderRoute":"Block","packIds":["openai"],)"
    R"("domainSuffixes":["openai.com"],"guardLabels":["openai"]})";
// The target is the base64 of the single byte p, which the decoding test expects back.
const char* kTrusted = R"({"timestamp":"dA==","snapshot":"cw==","targets":"dA==","target":"cA=="})";

// extra is pasted between the end of "data" and the closing brace, so it has to bring its own
// leading comma, as in ,"note":1.
std::string success(const std::string& policy = kPolicy, const std::string& extra = "") {
  return R"({"success":true,"data":{"policy":)" + policy + R"(,"trusted":)" + kTrusted + "}" +
         extra + "}";
}

TEST(PolicyNativeBridgeTest, CopiesAndFreesEveryResponse) {
  FakeBridge fake;
  const PolicyNativeBridge bridge(fake.library_);
  const MetadataSet set{{'t'}, {'s'}, {'t'}, {'p'}};
  struct Case {
    const char* name;
    std::optional<std::string> response;
    std::string expected;
  };
  // The expected code shows which step refused the answer: json.invalid comes from the JSON
  // reader, bridge.response_format from a missing or badly typed field, bridge.invalid_response
  // from no response or an envelope without error and data, and the policy codes are passed on
  // from the scripted error.
  const std::vector<Case> cases = {
      {"success", success(), "ok"},
      {"success with unknown keys", success(kPolicy, R"(,"note":1)"), "ok"},
      {"no response", std::nullopt, "bridge.invalid_response"},
      {"success without data", R"({"success":true})", "bridge.invalid_response"},
      {"failure without error", R"({"success":false,"data":null})", "bridge.invalid_response"},
      {"error wins over success",
       R"({"success":true,"error":{"code":"policy.rollback","message":"m","retryable":false}})",
       "policy.rollback"},
      {"verifier failure",
       R"({"success":false,"error":{"code":"policy.invalid","message":"m","retryable":false}})",
       "policy.invalid"},
      {"error without retryable", R"({"success":false,"error":{"code":"x","message":"m"}})",
       "bridge.response_format"},
      {"policy without routes", success(R"({"schemaVersion":1})"), "bridge.response_format"},
      {"success as a string", R"({"success":"true"})", "bridge.response_format"},
      {"not JSON", "\xff\xfe", "json.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a response scripts null, which makes the fake return a null pointer.
    fake.script_(c.response ? c.response->c_str() : nullptr);
    std::string outcome = "ok";
    try {
      bridge.verifyPolicyUpdate({'r'}, std::nullopt, set, 0);
    } catch (const Failure& failure) {
      outcome = failure.code();
    }
    EXPECT_EQ(outcome, c.expected);
    // Checked after each case, whether it threw or not: the fake adds one when it hands out a
    // response and takes one off when it is freed, so 1 would mean a response was kept.
    EXPECT_EQ(fake.live_(), 0);
  }
}

TEST(PolicyNativeBridgeTest, WritesTheRequestInTableOrderWithoutAnAbsentPrevious) {
  FakeBridge fake;
  // The temporary string may end with this statement, because the fake stores its own copy.
  fake.script_(success().c_str());
  const PolicyNativeBridge bridge(fake.library_);
  const MetadataSet set{{'a'}, {'b'}, {'c'}, {'d'}};
  bridge.verifyPolicyUpdate({'r'}, std::nullopt, set, 0);
  // Compared as raw text, since that pins the key order as well as the values and shows that
  // "previous" is missing rather than null.
  EXPECT_EQ(
      std::string(fake.last_()),
      R"({"apiVersion":1,"method":"verifyPolicyUpdate","payload":{"bootstrapRoot":"cg==",)"
      R"("candidate":{"timestamp":"YQ==","snapshot":"Yg==","targets":"Yw==","target":"ZA=="},)"
      R"("activePublicationVersion":0}})");
  bridge.verifyPolicyUpdate({'r'}, set, set, 7);
  // The fake's pointer leads into a string that the next call overwrites, so the request is parsed
  // right away.
  const Value request = parseJson(fake.last_());
  const ValueMap& payload = request.asMap().at("payload").asMap();
  // Entry 0 is bootstrapRoot, so index 1 places "previous" ahead of the candidate.
  EXPECT_EQ(payload.entries()[1].first, "previous");
  EXPECT_EQ(payload.at("activePublicationVersion"), Value(7));
}

TEST(PolicyNativeBridgeTest, DecodesTheAbsentListsOfASchemaOnePolicy) {
  const VerifiedUpdate update = PolicyNativeBridge::decodeResponse(success());
  EXPECT_FALSE(update.policy.packs.has_value());
  EXPECT_FALSE(update.policy.exactHosts.has_value());
  EXPECT_EQ(update.trusted.target, Bytes{'p'});
}

TEST(PolicyNativeBridgeTest, RefusesALibraryWithoutTheInterface) {
  // The first path cannot be opened at all; the second names a library that opens on a glibc
  // system but lacks the two bridge functions.
  EXPECT_THROW(PolicyBridgeLibrary::load(QStringLiteral("/nonexistent/libnone.so")), Failure);
  EXPECT_THROW(PolicyBridgeLibrary::load(QStringLiteral("libc.so.6")), Failure);
}

TEST(PolicyNativeBridgeTest, TheVerifierExportsOnlyItsCInterface) {
  const QByteArray path = QFile::encodeName(QStringLiteral(NUVREL_POLICY_BRIDGE_BUILD_PATH));
  void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  // These two lookups also prove that the handle works, so the null results below mean that a name
  // is not exported.
  EXPECT_NE(dlsym(handle, "PolicyBridgeInvoke"), nullptr);
  EXPECT_NE(dlsym(handle, "PolicyBridgeFree"), nullptr);
  // Its own copies of the verifier and of base stay local, so they never interpose on ours.
  EXPECT_EQ(dlsym(handle,
                  "_ZN6nuvrel6policy6invokeB5cxx11ESt17basic_string_viewIcSt11char_"
                  "traitsIcEE"),
            nullptr);
  // Both names checked for absence are mangled C++ signatures. When such a function's name or
  // parameters change, its string here must change too, or the lookup gives null without proving
  // anything.
  EXPECT_EQ(dlsym(handle,
                  "_ZN6nuvrel9parseJsonESt17basic_string_viewIcSt11char_traitsIcEERKNS_"
                  "15JsonReadOptionsE"),
            nullptr);
  dlclose(handle);
}

TEST(PolicyNativeBridgeTest, VerifiesThroughTheRealVerifier) {
  TestRepository repo = TestRepository::standard();
  repo.policy = jsonBytes(schemaTwoPolicy());
  const PolicyNativeBridge bridge(
      PolicyBridgeLibrary::load(QStringLiteral(NUVREL_POLICY_BRIDGE_BUILD_PATH)));
  const MetadataSet set = toHost(repo.build());
  const VerifiedUpdate update = bridge.verifyPolicyUpdate(repo.rootBytes(), std::nullopt, set, 0);
  // With no previous set, the trusted set that comes back is the candidate, byte for byte.
  EXPECT_EQ(update.trusted, set);
  // Writing the decoded policy back must give the published document, so a field dropped by
  // decodePolicy or toValue shows up here.
  EXPECT_EQ(update.policy.toValue(), Value(schemaTwoPolicy()));
  try {
    // Only the active version differs from the accepted call above: 1 instead of 0, again without
    // a previous set.
    bridge.verifyPolicyUpdate(repo.rootBytes(), std::nullopt, set, 1);
    ADD_FAILURE() << "a rollback was accepted";
  } catch (const PolicyBridgeFailure& failure) {
    EXPECT_EQ(failure.code(), "policy.rollback");
    EXPECT_FALSE(failure.retryable());
  }
}

}  // namespace
}  // namespace nuvrel::host
