#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"
#include "embedder/method_codec.h"
#include "testing/support/fake_host.h"

namespace nuvrel::test {

// A stateful host of "com.nuvrel.client/auth" for the account's storage methods. It keeps
// the session with its epoch and the host's commit rules (every write moves the epoch; the
// conditional writes and commits hold only at the expected epoch), the pending e-mail logins
// and native refresh, cleanup candidates, pending operations, the sign-out intent, the
// checkout marker, the e-mail history, a device provision, an Ed25519 device key and the
// macOS installation reset. Faults
// are injected per method; every call is recorded.
class FakeAuthHost {
 public:
  static constexpr const char* kChannel = "com.nuvrel.client/auth";

  explicit FakeAuthHost(BinaryMessenger& hostSide);
  ~FakeAuthHost();
  FakeAuthHost(const FakeAuthHost&) = delete;
  FakeAuthHost& operator=(const FakeAuthHost&) = delete;

  // Faults. A scripted reply is used once, before the method's own handling; `always`
  // replaces the handling until cleared.
  FakeAuthHost& failNext(const std::string& method, std::string code);
  FakeAuthHost& failAlways(const std::string& method, std::string code);
  FakeAuthHost& replyNext(const std::string& method, MethodReply reply);
  FakeAuthHost& replyAlways(const std::string& method, MethodReply reply);
  FakeAuthHost& clearFaults();
  // Runs before the method is handled (e.g. to change the state under a caller).
  FakeAuthHost& beforeNext(const std::string& method, std::function<void()> hook);

  // State, as channel maps.
  std::int64_t epoch = 0;
  std::optional<Value> session;
  std::optional<Value> nativeRefresh;
  std::vector<Value> emailLogins;
  std::vector<Value> candidates;
  std::vector<Value> operations;
  std::optional<Value> signOutIntent;
  std::optional<std::string> checkoutMarker;
  std::vector<std::string> emailHistory;
  std::optional<Value> provision;
  std::optional<Ed25519PrivateKey> deviceKey;
  // A reinstall left keychain items behind that a secure sign-out must reset.
  bool installationResetPending = false;

  // Stores a session as a sign-in would (epoch + 1).
  void storeSession(Value sessionMap);
  std::string devicePublicKey();

  const std::vector<RecordedCall>& calls() const { return calls_; }
  std::size_t countOf(const std::string& method) const;
  void clearCalls() { calls_.clear(); }

 private:
  MethodReply handle(const MethodCall& call);

  BinaryMessenger& messenger_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, std::vector<MethodReply>> next_;
  std::map<std::string, MethodReply> always_;
  std::map<std::string, std::vector<std::function<void()>>> hooks_;
};

}  // namespace nuvrel::test
