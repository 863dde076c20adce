/*
 * Drives the JSON entry point of the policy bridge, and once its C entry point, and checks the
 * responses. The fixture builds a signed test repository and from it one request that succeeds;
 * the tests change a copy of that request or the repository, send it through invoke and compare
 * the parsed answer. Requests that break the format must get a bridge code, while well-formed ones
 * that fail verification must get the verifier's own policy code.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <functional>

#include "base/json.h"
#include "hysteria2bridge/policybridge/invoke.h"
#include "hysteria2bridge/policybridge/policy_bridge.h"
#include "hysteria2bridge/tests/support/test_repository.h"

namespace nuvrel::policy {
namespace {

using testing::jsonBytes;
using testing::schemaTwoPolicy;
using testing::TestRepository;

// The default options of toBase64 give the standard alphabet with padding, so the single byte "a"
// becomes "YQ==". The bridge insists on that padding, as the "YQ" case below shows.
std::string base64(const Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()))
      .toBase64()
      .toStdString();
}

// The candidate in a request and the trusted set in a response have this same shape, which lets a
// test compare the two directly.
Value setValue(const MetadataSet& set) {
  return ValueMap{{"timestamp", base64(set.timestamp)},
                  {"snapshot", base64(set.snapshot)},
                  {"targets", base64(set.targets)},
                  {"target", base64(set.target)}};
}

class InvokeTest : public ::testing::Test {
 protected:
  InvokeTest() : repo_(TestRepository::standard()), set_(repo_.build()) {}

  // A valid request without a previous set. It is built anew from the members at each call, so a
  // test that changes them sees the change here. The standard policy has publication version 1,
  // which is newer than the active 0.
  ValueMap request() const {
    return ValueMap{{"apiVersion", 1},
                    {"method", "verifyPolicyUpdate"},
                    {"payload", ValueMap{{"bootstrapRoot", base64(repo_.rootBytes())},
                                         {"candidate", setValue(set_)},
                                         {"activePublicationVersion", 0}}}};
  }

  // The result refers into the given map and is found without a check, so the payload key must
  // still be there.
  static ValueMap& payload(ValueMap& r) { return r.find("payload")->asMap(); }

  // Reduces a response to one word, so that the case table can hold successes and error codes in
  // the same column.
  static std::string codeOf(const std::string& response) {
    const Value v = parseJson(response);
    if (v.asMap().at("success").asBool()) return "ok";
    return v.asMap().at("error").asMap().at("code").asString();
  }

  // Must stay declared before set_, because members are initialized in declaration order and set_
  // is built from it.
  TestRepository repo_;
  MetadataSet set_;
};

TEST_F(InvokeTest, AnswersASuccessWithThePolicyAndTheTrustedSet) {
  const Value response = parseJson(invoke(writeJson(request())));
  ASSERT_TRUE(response.asMap().at("success").asBool());
  EXPECT_FALSE(response.asMap().contains("error"));
  const ValueMap& data = response.asMap().at("data").asMap();
  EXPECT_EQ(data.at("trusted"), setValue(set_));
  const ValueMap& policy = data.at("policy").asMap();
  // Twelve keys less the three that are left out when empty: mandatoryPackIds, exactHosts and
  // packs.
  EXPECT_EQ(policy.size(), 9U);
  EXPECT_EQ(policy.entries().front().first, "schemaVersion");
  EXPECT_FALSE(policy.contains("packs"));
}

TEST_F(InvokeTest, RefusesRequestsThatAreNotStrictlyDecodable) {
  using Edit = std::function<std::string(ValueMap)>;
  // Wraps a change to the map as a function from request to text. Cases that a map cannot express,
  // such as a duplicate key or trailing text, build the text themselves.
  const auto edit = [](std::function<void(ValueMap&)> f) -> Edit {
    return [f](ValueMap r) {
      f(r);
      return writeJson(r);
    };
  };
  // Format errors give the bridge code, but a missing root or candidate passes decoding and is
  // refused by the verifier: an empty root is invalid, while an absent candidate fails
  // authentication. In the duplicate-key case substr(1) drops the opening brace, and the request
  // is refused although both values are 1.
  const std::vector<std::tuple<const char*, Edit, const char*>> cases = {
      {"api version 2", edit([](ValueMap& r) { r.set("apiVersion", 2); }),
       "bridge.invalid_request"},
      {"no api version", edit([](ValueMap& r) { r.remove("apiVersion"); }),
       "bridge.invalid_request"},
      {"method in other case", edit([](ValueMap& r) { r.set("method", "VerifyPolicyUpdate"); }),
       "bridge.invalid_request"},
      {"extra top-level key", edit([](ValueMap& r) { r.set("extra", 1); }),
       "bridge.invalid_request"},
      {"extra payload key", edit([](ValueMap& r) { payload(r).set("extra", 1); }),
       "bridge.invalid_request"},
      {"extra metadata key",
       edit([](ValueMap& r) { payload(r).find("candidate")->asMap().set("root", "AA=="); }),
       "bridge.invalid_request"},
      {"version as a string",
       edit([](ValueMap& r) { payload(r).set("activePublicationVersion", "0"); }),
       "bridge.invalid_request"},
      {"version as a float",
       edit([](ValueMap& r) { payload(r).set("activePublicationVersion", 0.0); }),
       "bridge.invalid_request"},
      {"unpadded base64",
       edit([](ValueMap& r) { payload(r).find("candidate")->asMap().set("target", "YQ"); }),
       "bridge.invalid_request"},
      {"base64 with a stray character",
       edit([](ValueMap& r) { payload(r).find("candidate")->asMap().set("target", "YQ=*"); }),
       "bridge.invalid_request"},
      {"no payload", edit([](ValueMap& r) { r.remove("payload"); }), "bridge.invalid_request"},
      {"second JSON value", [](ValueMap r) { return writeJson(r) + " {}"; },
       "bridge.invalid_request"},
      {"trailing text", [](ValueMap r) { return writeJson(r) + "\n x"; }, "bridge.invalid_request"},
      {"duplicate key", [](ValueMap r) { return "{\"apiVersion\":1," + writeJson(r).substr(1); },
       "bridge.invalid_request"},
      {"not JSON", [](ValueMap) { return std::string("verifyPolicyUpdate"); },
       "bridge.invalid_request"},
      {"trailing white space", [](ValueMap r) { return writeJson(r) + " \n\t"; }, "ok"},
      {"no root", edit([](ValueMap& r) { payload(r).remove("bootstrapRoot"); }), "policy.invalid"},
      {"previous null", edit([](ValueMap& r) { payload(r).set("previous", nullptr); }), "ok"},
      {"no candidate", edit([](ValueMap& r) { payload(r).remove("candidate"); }),
       "policy.untrusted"},
  };
  for (const auto& [name, build, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(codeOf(invoke(build(request()))), expected);
  }
}

TEST_F(InvokeTest, CarriesTheVerifierFailureWithItsMessage) {
  ValueMap r = request();
  // Equal to the candidate's publication version, and with no previous set to show the same policy
  // bytes, so the verifier reports a rollback.
  payload(r).set("activePublicationVersion", 1);
  const Value response = parseJson(invoke(writeJson(r)));
  EXPECT_EQ(response,
            Value(ValueMap{{"success", false},
                           {"error", ValueMap{{"code", "policy.rollback"},
                                              {"message",
                                               "The routing policy version is not newer than the "
                                               "active policy."},
                                              {"retryable", false}}}}));
}

TEST_F(InvokeTest, SchemaTwoPoliciesCarryTheirCatalog) {
  repo_.policy = jsonBytes(schemaTwoPolicy());
  // The constructor has already built set_ from the old policy; without this rebuild the request
  // would still carry the schema-1 documents.
  set_ = repo_.build();
  const Value response = parseJson(invoke(writeJson(request())));
  EXPECT_EQ(response.asMap().at("data").asMap().at("policy"), Value(schemaTwoPolicy()));
}

TEST(PolicyBridgeInvokeTest, AnswersANullRequestWithAnInvalidRequest) {
  char* response = PolicyBridgeInvoke(nullptr);
  ASSERT_NE(response, nullptr);
  const Value v = parseJson(response);
  // The response is parsed before this call, since the buffer may not be read once it is released.
  PolicyBridgeFree(response);
  EXPECT_EQ(v.asMap().at("success"), Value(false));
  EXPECT_EQ(v.asMap().at("error").asMap().at("code"), Value("bridge.invalid_request"));
}

}  // namespace
}  // namespace nuvrel::policy
