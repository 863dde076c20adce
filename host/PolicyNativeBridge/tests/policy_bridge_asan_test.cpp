// Runs under AddressSanitizer, UBSan and LeakSanitizer against the instrumented verifier,
// loaded the way the host loads it: any leak, double free or overflow on a success or failure
// path fails the run.
#include <gtest/gtest.h>

#include <cstring>

#include "base/json.h"
#include "host/PolicyNativeBridge/policy_native_bridge.h"
#include "hysteria2bridge/tests/support/test_repository.h"

// Also when run by hand: leaks are checked and the first report of either sanitizer fails.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:halt_on_error=1"; }
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace nuvrel::host {
namespace {

using policy::testing::jsonBytes;
using policy::testing::schemaTwoPolicy;
using policy::testing::TestRepository;

MetadataSet toHost(const policy::MetadataSet& set) {
  // Positional: the four documents must stay in the field order of the host's MetadataSet, as all
  // have the same type and a swap would compile.
  return {set.timestamp, set.snapshot, set.targets, set.target};
}

// Loaded on first use and then shared by the tests of this process.
std::shared_ptr<const PolicyBridgeLibrary> library() {
  // The instrumented copy by its own path: the one next to an executable is not instrumented.
  static const auto loaded =
      PolicyBridgeLibrary::load(QStringLiteral(NUVREL_POLICY_BRIDGE_BUILD_PATH));
  return loaded;
}

// Reduces one verification to a word: "ok", or the code of the Failure thrown. Catching the base
// class covers both the verifier's failures and decoding errors.
std::string outcome(const PolicyNativeBridge& bridge, const Bytes& root,
                    const std::optional<MetadataSet>& previous, const MetadataSet& candidate,
                    std::int64_t active) {
  try {
    bridge.verifyPolicyUpdate(root, previous, candidate, active);
    return "ok";
  } catch (const Failure& failure) {
    return failure.code();
  }
}

TEST(PolicyBridgeAsanTest, EveryPathOfTheBridgeModuleReleasesItsResponse) {
  const PolicyNativeBridge bridge(library());
  TestRepository repo = TestRepository::standard();
  repo.policy = jsonBytes(schemaTwoPolicy());
  const Bytes root = repo.rootBytes();
  const MetadataSet set = toHost(repo.build());
  MetadataSet tampered = set;
  // One extra space after the target document, with the other three documents untouched, is enough
  // to have the set refused.
  tampered.target.push_back(' ');
  // A successor to set: it is copied from repo so that the same root still fits, with the three
  // metadata versions raised to 2 and the policy rebuilt to go with them.
  TestRepository next = repo;
  next.timestamp.version = 2;
  next.snapshot.version = 2;
  next.targets.version = 2;
  next.policy = jsonBytes(schemaTwoPolicy(2));
  EXPECT_EQ(outcome(bridge, root, std::nullopt, set, 0), "ok");
  EXPECT_EQ(outcome(bridge, root, set, toHost(next.build()), 1), "ok");
  // The same set with active version 1 is accepted when it is also given as the previous set, but
  // counts as a rollback when no previous set is given.
  EXPECT_EQ(outcome(bridge, root, set, set, 1), "ok");
  EXPECT_EQ(outcome(bridge, root, std::nullopt, set, 1), "policy.rollback");
  EXPECT_EQ(outcome(bridge, root, std::nullopt, tampered, 0), "policy.untrusted");
  EXPECT_EQ(outcome(bridge, {}, std::nullopt, set, 0), "policy.invalid");
  EXPECT_EQ(outcome(bridge, policy::testing::bytesOf("{"), std::nullopt, set, 0),
            "policy.untrusted");
  // The previous set is verified as well, so a tampered one stops a good candidate.
  EXPECT_EQ(outcome(bridge, root, tampered, set, 1), "policy.untrusted");
}

TEST(PolicyBridgeAsanTest, TheCFunctionsAnswerEveryRequestWithOneHeapText) {
  const auto lib = library();
  // The entries break the request in different ways: no text, malformed JSON, a wrong top-level
  // type, missing payload parts, bad base64, another apiVersion, trailing text and invalid UTF-8.
  const std::vector<const char*> requests = {
      nullptr,
      "",
      "{",
      "null",
      "[]",
      R"({"apiVersion":1,"method":"verifyPolicyUpdate"})",
      R"({"apiVersion":1,"method":"verifyPolicyUpdate","payload":{}})",
      R"({"apiVersion":1,"method":"verifyPolicyUpdate","payload":{"bootstrapRoot":"AA=="}})",
      R"({"apiVersion":1,"method":"verifyPolicyUpdate","payload":{"candidate":{"target":"***"}}})",
      R"({"apiVersion":2})",
      "{\"apiVersion\":1} trailing",
      "\xc3\x28",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request == nullptr ? "null" : request);
    char* response = lib->invoke()(request);
    ASSERT_NE(response, nullptr);
    // Parsed before the release, because the text must not be read after it; the expectation below
    // uses only the parsed value.
    const Value v = parseJson(response);
    lib->free()(response);
    EXPECT_EQ(v.asMap().at("success"), Value(false));
  }
  lib->free()(nullptr);
}

TEST(PolicyBridgeAsanTest, ALargeRequestIsReadAndReleased) {
  const auto lib = library();
  std::string request =
      R"({"apiVersion":1,"method":"verifyPolicyUpdate","payload":{"bootstrapRoot":")";
  // 400000 is a multiple of four, so this is well-formed base64 for 300000 bytes, and the answer
  // concerns the root's content, not its encoding.
  request += std::string(400000, 'A');
  request += "\"}}";
  char* response = lib->invoke()(request.c_str());
  ASSERT_NE(response, nullptr);
  EXPECT_NE(std::strstr(response, "policy.untrusted"), nullptr);
  lib->free()(response);
}

}  // namespace
}  // namespace nuvrel::host
