/*
 * Drives policy verification through the method channel, from encoded arguments to the reply or
 * error code. The fixture joins a controller to an in-process messenger, and call() reduces each
 * exchange to a short string that the tables compare. Two tests use stub root providers and
 * verifiers to isolate argument checks and failure stages; a third loads the built bridge library
 * and verifies a generated repository. The last test leaves the channel aside and inspects the
 * shipped root.
 */
#include <gtest/gtest.h>

#include <functional>

#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "host/policy/policy_verification_controller.h"
#include "host/policy/policy_verification_failure.h"
#include "hysteria2bridge/tests/support/test_repository.h"
#include "hysteria2bridge/tuf/metadata.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

using policy::testing::jsonBytes;
using policy::testing::schemaTwoPolicy;
using policy::testing::TestRepository;

// One-byte fillers are enough because the stub verifiers never parse them. The two sizes are
// parameters because timestamp and target are tested against different limits, 262,144 and 65,536
// bytes.
Value metadata(std::size_t timestampBytes = 1, std::size_t targetBytes = 1) {
  return ValueMap{{"timestamp", Bytes(timestampBytes, 't')},
                  {"snapshot", Bytes{'s'}},
                  {"targets", Bytes{'t'}},
                  {"target", Bytes(targetBytes, 'p')}};
}

// Takes plain Values so that a case can pass a null, a string or a float where the controller
// expects something else.
Value arguments(Value candidate, Value previous, Value active) {
  return ValueMap{{"candidate", std::move(candidate)},
                  {"previous", std::move(previous)},
                  {"activePublicationVersion", std::move(active)}};
}

// A schema-1 result that passes the host's re-check.
PolicyVerificationResult schemaOneResult(const PolicyMetadataPayload& trusted,
                                         std::int64_t publicationVersion = 1) {
  return PolicyVerificationResult{1,       1,          publicationVersion, "Direct",   "AI Tunnel",
                                  "Block", {"openai"}, {"openai.com"},     {"openai"}, std::nullopt,
                                  trusted};
}

// A verifier that accepts whatever reaches it with a schema-1 result over the candidate.
PolicyVerificationService acceptingService(Bytes root = {'r'}) {
  // The default root is one byte long because verify() refuses an empty one before calling the
  // verifier.
  return PolicyVerificationService([root] { return root; },
                                   [](const Bytes&, const std::optional<PolicyMetadataPayload>&,
                                      const PolicyMetadataPayload& candidate, std::int64_t active) {
                                     // Active version 0 gives publication version 1 and active 5
                                     // gives 5, so the result is never below the active version
                                     // and passes the re-check.
                                     return schemaOneResult(candidate,
                                                            std::max<std::int64_t>(active, 1));
                                   });
}

class PolicyChannelTest : public ::testing::Test {
 protected:
  // emplace() destroys the earlier controller before building the next, so one test can try
  // several services on the same messenger.
  void attach(PolicyVerificationService service) {
    controller_.emplace(std::move(service));
    controller_->attach(messenger_.host());
  }

  // "ok" with the reply, the error code, or "missing" for not implemented.
  std::string call(const std::string& method, Value args, Value* reply = nullptr) {
    const MethodChannel client(messenger_.app(), PolicyVerificationController::kChannelName);
    try {
      const Value value = test::runToCompletion(client.invoke(method, std::move(args)));
      if (reply != nullptr) *reply = value;
      return "ok";
    } catch (const ChannelError& error) {
      // Asserted on every error reply, so each refused case in this fixture also proves that the
      // message is the fixed one and that no details are sent.
      EXPECT_EQ(error.message(), QStringLiteral("Policy verification failed."));
      EXPECT_TRUE(error.details().isNull());
      return error.code();
    } catch (const MissingHandlerError&) {
      return "missing";
    }
  }

  // Declared before the controller, so it is destroyed after it and outlives the attached handler.
  InProcessMessenger messenger_;
  std::optional<PolicyVerificationController> controller_;
};

TEST_F(PolicyChannelTest, ChecksTheArgumentShapes) {
  // The verifier accepts whatever reaches it, so a refusal below comes from the argument checks or
  // the size and version rules.
  attach(acceptingService());
  // Takes the map by value, so the edit stays in the copy. It serves both to add a key ("root")
  // and to replace one ("target").
  const auto withKey = [](Value map, const char* key, Value v) {
    map.asMap().set(key, std::move(v));
    return map;
  };
  const auto without = [](Value map, const char* key) {
    map.asMap().remove(key);
    return map;
  };
  // The size rows sit on both sides of each limit: a target of 65,536 bytes passes and one of
  // 65,537 does not. A null "previous" is a valid first update, while a missing "previous" key is
  // refused; 0.0 is refused although it equals 0, since the version must be an integer.
  const std::vector<std::tuple<const char*, Value, const char*>> cases = {
      {"first update", arguments(metadata(), nullptr, 0), "ok"},
      {"later update", arguments(metadata(), metadata(), 5), "ok"},
      {"no previous with a version", arguments(metadata(), nullptr, 5), "policy.untrusted"},
      {"previous with version 0", arguments(metadata(), metadata(), 0), "policy.untrusted"},
      {"negative version", arguments(metadata(), nullptr, -1), "policy.untrusted"},
      {"fourth key", withKey(arguments(metadata(), nullptr, 0), "root", Bytes{'r'}),
       "policy.untrusted"},
      {"no previous key", without(arguments(metadata(), nullptr, 0), "previous"),
       "policy.untrusted"},
      {"version as a string", arguments(metadata(), nullptr, "0"), "policy.untrusted"},
      {"version as a float", arguments(metadata(), nullptr, 0.0), "policy.untrusted"},
      {"arguments as a list", ValueList{metadata()}, "policy.untrusted"},
      {"fifth metadata key", arguments(withKey(metadata(), "root", Bytes{'r'}), nullptr, 0),
       "policy.untrusted"},
      {"no target", arguments(without(metadata(), "target"), nullptr, 0), "policy.untrusted"},
      {"target as a string", arguments(withKey(metadata(), "target", "p"), nullptr, 0),
       "policy.untrusted"},
      {"empty target", arguments(withKey(metadata(), "target", Bytes{}), nullptr, 0),
       "policy.untrusted"},
      {"target of 65,536 bytes", arguments(metadata(1, 65536), nullptr, 0), "ok"},
      {"target of 65,537 bytes", arguments(metadata(1, 65537), nullptr, 0), "policy.untrusted"},
      {"timestamp of 262,144 bytes", arguments(metadata(262144), nullptr, 0), "ok"},
      {"timestamp of 262,145 bytes", arguments(metadata(262145), nullptr, 0), "policy.untrusted"},
      {"oversized previous", arguments(metadata(), metadata(1, 65537), 1), "policy.untrusted"},
  };
  for (const auto& [name, args, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("verifyPolicyUpdate", args), expected);
  }
  // Method names are matched exactly, case included. An unknown name counts as not implemented and
  // does not get the policy error, even with valid arguments.
  EXPECT_EQ(call("verifyPolicyUpdates", arguments(metadata(), nullptr, 0)), "missing");
  EXPECT_EQ(call("VerifyPolicyUpdate", arguments(metadata(), nullptr, 0)), "missing");
}

TEST_F(PolicyChannelTest, AnswersTheSingleErrorWhateverFails) {
  // Accepts its input, so the root cases can fail only because of the root.
  const auto okVerifier = [](const Bytes&, const std::optional<PolicyMetadataPayload>&,
                             const PolicyMetadataPayload& c,
                             std::int64_t) { return schemaOneResult(c); };
  // Each case breaks a different stage of verify(): fetching the root, its size bounds, the
  // verifier and the re-check. The verifier's own code, "policy.rollback", must not show in the
  // reply.
  const std::vector<std::pair<const char*, PolicyVerificationService>> cases = {
      {"missing root",
       PolicyVerificationService([]() -> Bytes { throw PolicyVerificationFailure(); }, okVerifier)},
      {"empty root", PolicyVerificationService([] { return Bytes{}; }, okVerifier)},
      {"oversized root", PolicyVerificationService([] { return Bytes(262145, 'r'); }, okVerifier)},
      {"verifier failure",
       PolicyVerificationService(
           [] { return Bytes{'r'}; },
           [](const Bytes&, const std::optional<PolicyMetadataPayload>&,
              const PolicyMetadataPayload&,
              std::int64_t) -> PolicyVerificationResult { throw Failure("policy.rollback"); })},
      {"result refused by the re-check",
       PolicyVerificationService([] { return Bytes{'r'}; },
                                 [](const Bytes&, const std::optional<PolicyMetadataPayload>&,
                                    const PolicyMetadataPayload& c, std::int64_t) {
                                   // Starts from a result that would pass and empties one list, so
                                   // the refusal comes from validate() after the verifier has
                                   // succeeded.
                                   PolicyVerificationResult result = schemaOneResult(c);
                                   result.packIds.clear();
                                   return result;
                                 })},
  };
  for (const auto& [name, service] : cases) {
    SCOPED_TRACE(name);
    attach(service);
    EXPECT_EQ(call("verifyPolicyUpdate", arguments(metadata(), nullptr, 0)), "policy.untrusted");
  }
}

TEST_F(PolicyChannelTest, VerifiesThroughTheEmbeddedVerifier) {
  TestRepository repo = TestRepository::standard();
  ValueMap document = schemaTwoPolicy();
  // No mandatory exact hosts: the verifier leaves the list out, the catalog still has it.
  document.find("packs")->asList()[0].asMap().set("exactHosts", ValueList{});
  document.set("exactHosts", ValueList{});
  repo.policy = jsonBytes(document);
  // Built after the policy is replaced, so the metadata covers the edited document.
  const policy::MetadataSet set = repo.build();
  const Bytes root = repo.rootBytes();
  // Loaded from the build path, not from defaultPath(), so the test runs against the library just
  // built. The shared pointer keeps it loaded for as long as the lambda lives.
  const auto bridge = std::make_shared<PolicyNativeBridge>(
      PolicyBridgeLibrary::load(QStringLiteral(NUVREL_POLICY_BRIDGE_BUILD_PATH)));
  attach(PolicyVerificationService(
      [root] { return root; },
      [bridge](const Bytes& r, const std::optional<PolicyMetadataPayload>& previous,
               const PolicyMetadataPayload& candidate, std::int64_t active) {
        return PolicyVerificationService::verifyWithBridge(*bridge, r, previous, candidate, active);
      }));
  const Value candidate = ValueMap{{"timestamp", set.timestamp},
                                   {"snapshot", set.snapshot},
                                   {"targets", set.targets},
                                   {"target", set.target}};
  Value reply;
  // ASSERT and not EXPECT, because the checks below read the reply, which is filled only on
  // success.
  ASSERT_EQ(call("verifyPolicyUpdate", arguments(candidate, nullptr, 0), &reply), "ok");
  const ValueMap& map = reply.asMap();
  EXPECT_EQ(map.size(), 5U);
  // The verifier hands back the same four documents it was given, so the reply can serve as
  // "previous" in the next call.
  EXPECT_EQ(map.at("trusted"), candidate);
  EXPECT_EQ(map.at("publicationVersion"), Value(1));
  // verifyWithBridge() puts the empty list in when the verified policy has none.
  EXPECT_EQ(map.at("catalog").asMap().at("exactHosts"), Value(ValueList{}));
  EXPECT_EQ(map.at("catalog").asMap().size(), 12U);
  // Publication version 1 is accepted again while 1 is active, but refused once 2 is active, since
  // it would then go backwards.
  EXPECT_EQ(call("verifyPolicyUpdate", arguments(candidate, candidate, 1)), "ok");
  EXPECT_EQ(call("verifyPolicyUpdate", arguments(candidate, candidate, 2)), "policy.untrusted");
}

TEST(PolicyVerificationServiceTest, ShipsASelfSignedDevelopmentRoot) {
  const Bytes root = PolicyVerificationService::resourceBootstrapRoot();
  ASSERT_FALSE(root.empty());
  // The same bound verify() applies; a larger root would make every update fail.
  EXPECT_LE(root.size(), PolicyMetadataPayload::kMaxRootBytes);
  const auto parsed = policy::tuf::RootMetadata::fromBytes(root);
  // Checks the root's signatures against the keys that the root itself lists for the root role,
  // which is what makes it self-signed.
  EXPECT_NO_THROW(parsed.delegations.verifyDelegate(policy::tuf::kRoot, parsed.envelope));
  // Uses the real clock, so this starts to fail once the shipped root passes its expiry time.
  EXPECT_FALSE(parsed.envelope.isExpired(QDateTime::currentDateTimeUtc()));
}

}  // namespace
}  // namespace nuvrel::host
