#pragma once

#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/future.h"
#include "base/value.h"
#include "embedder/binary_messenger.h"
#include "embedder/method_channel.h"
#include "embedder/method_codec.h"

namespace nuvrel::test {

// One call that reached the fake host.
struct RecordedCall {
  std::string channel;
  std::string method;
  Value arguments;

  friend bool operator==(const RecordedCall&, const RecordedCall&) = default;
};

// What the fake host answers to one call.
class ScriptedReply {
 public:
  static ScriptedReply success(Value value = {});
  static ScriptedReply error(std::string code, std::optional<std::string> message = std::nullopt,
                             Value details = {});
  static ScriptedReply notImplemented();
  // Never answers: the call stays pending for as long as the fake host lives.
  static ScriptedReply never();
  // Answers when `reply` completes (a failed future answers with the failure's code).
  static ScriptedReply late(Future<MethodReply> reply);

 private:
  friend class FakeHost;
  enum class Kind { kNow, kNever, kLate };
  Kind kind_ = Kind::kNow;
  MethodReply reply_;
  Future<MethodReply> late_;
};

// A host for channel tests: handles the given channels on the host side of a messenger,
// records every call in arrival order and answers from a per-method script (a queue of
// replies, used up one per call). A call with nothing scripted gets the fallback for its
// method when one is set, else "not implemented".
class FakeHost {
 public:
  FakeHost(BinaryMessenger& hostSide, std::initializer_list<std::string> channels);
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  // Removes its handlers; calls still held unanswered then answer "not implemented".
  ~FakeHost();

  void handle(const std::string& channel);

  // Appends one reply to the method's queue.
  FakeHost& script(const std::string& channel, const std::string& method, ScriptedReply reply);
  // The answer once the queue is empty; replaces an earlier fallback.
  FakeHost& fallback(const std::string& channel, const std::string& method, ScriptedReply reply);

  const std::vector<RecordedCall>& calls() const { return calls_; }
  std::vector<RecordedCall> callsTo(const std::string& channel, const std::string& method) const;
  std::vector<std::string> methods(const std::string& channel) const;
  void clearCalls() { calls_.clear(); }
  // Scripted replies not used yet, over every method.
  std::size_t unusedReplies() const;

  // Event streams: the fake host sends to the subscriber of `channel` as an event channel
  // host would (listen and cancel arrive as recorded calls).
  void emitEvent(const std::string& channel, const Value& event);
  void emitError(const std::string& channel, std::string code,
                 std::optional<std::string> message = std::nullopt);
  void endStream(const std::string& channel);

 private:
  using MethodKey = std::pair<std::string, std::string>;
  void answer(const MethodCall& call, const std::string& channel, MethodResult result);

  BinaryMessenger& messenger_;
  std::vector<std::string> channels_;
  std::vector<RecordedCall> calls_;
  std::map<MethodKey, std::deque<ScriptedReply>> scripts_;
  std::map<MethodKey, ScriptedReply> fallbacks_;
  std::vector<MethodResult> held_;
};

}  // namespace nuvrel::test
