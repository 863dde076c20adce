#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/lifetime_guard.h"
#include "base/async/scheduler.h"
#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"

namespace nuvrel::test {

// The host's native connection methods on "com.nuvrel.client/auth" with the journal rules:
// exact intent keys, one install at a time (another ready intent refuses a new one), a retired
// install replaced only by a higher generation of the same tenant and user, retirement only
// after a stop, a retirement queue of at most 32 entries, and a busy gate that answers false
// to every mutation. Each method can be scripted with a delay and an answer of its own; every
// call is logged.
class FakeNativeHost {
 public:
  static constexpr const char* kChannel = "com.nuvrel.client/auth";
  static constexpr std::size_t kQueueLimit = 32;

  struct Record {
    Value intent;
    bool materialReady = false;
    bool stopRequested = false;
    bool retired = false;
  };

  // One scripted answer: after `delay`, either `answer`, the error `errorCode`, or (neither
  // given) what the journal rules answer.
  struct Step {
    std::chrono::milliseconds delay{0};
    std::optional<Value> answer;
    std::optional<std::string> errorCode;
    bool never = false;
  };

  FakeNativeHost(BinaryMessenger& hostSide, Scheduler& scheduler);
  ~FakeNativeHost();
  FakeNativeHost(const FakeNativeHost&) = delete;
  FakeNativeHost& operator=(const FakeNativeHost&) = delete;

  // The stored session the host checks intents against: user and "tenant.session" key.
  void setSession(std::string userId, std::string tenantId, std::string sessionId);
  void clearSession();
  void setBusy(bool busy) { busy_ = busy; }

  FakeNativeHost& script(const std::string& method, Step step);
  FakeNativeHost& scriptAnswers(const std::string& method, const std::vector<Value>& answers);
  // Used once every script of the method is spent; replaces an earlier one.
  FakeNativeHost& fallback(const std::string& method, Step step);

  const std::optional<Record>& journal() const { return journal_; }
  void setJournal(std::optional<Record> record) { journal_ = std::move(record); }
  const std::vector<Record>& retirements() const { return queue_; }
  void setRetirements(std::vector<Record> queue) { queue_ = std::move(queue); }
  bool tunnelUp() const { return tunnelUp_; }
  void setTunnelUp(bool up) { tunnelUp_ = up; }
  // SHA-256 of the installed configuration.
  const std::optional<std::string>& installedDigest() const { return digest_; }

  struct Call {
    std::string method;
    Value arguments;
  };
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<Call> callsTo(const std::string& method) const;
  std::size_t countOf(const std::string& method) const { return callsTo(method).size(); }
  void clearCalls() { calls_.clear(); }

  static Value recordValue(const Record& record);

 private:
  void onCall(const MethodCall& call, MethodResult result);
  // The journal rules' answer: a value, or an error code.
  std::pair<Value, std::optional<std::string>> apply(const std::string& method,
                                                     const Value& arguments);
  bool ownsSession(const Value& intent) const;
  bool isCurrent(const Value& intent) const;

  MethodChannel channel_;
  Scheduler& scheduler_;
  std::optional<std::string> userId_;
  std::optional<std::string> tenantId_;
  std::optional<std::string> sessionId_;
  bool busy_ = false;
  bool tunnelUp_ = false;
  std::optional<Record> journal_;
  std::optional<std::string> digest_;
  std::vector<Record> queue_;
  std::map<std::string, std::deque<Step>> scripts_;
  std::map<std::string, Step> fallbacks_;
  std::vector<Call> calls_;
  std::vector<MethodResult> held_;
  LifetimeGuard guard_;
};

}  // namespace nuvrel::test
