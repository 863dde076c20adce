/*
 * Plays the host end of the method channel in memory: each call is logged, then answered by the
 * next scripted step for its method, else by that method's fallback, else by the journal rules in
 * apply(). The rules share one journal record, the digest of the installed configuration, a tunnel
 * flag and a queue of retired records. Install, stop and retire must come in that order, since
 * each rule looks at the flags earlier calls left. A scripted answer or error bypasses the rules
 * and so changes none of that state. A delayed step without either applies the rules when the
 * delay ends, not when the call arrives.
 */
#include "testing/support/fake_native_host.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/crypto.h"

namespace nuvrel::test {

namespace {

// Marker that apply() returns for an unknown method; onCall() turns it into notImplemented()
// instead of sending it as an error code.
constexpr const char* kNotImplemented = "fake.not_implemented";

constexpr std::array<std::string_view, 10> kIntentKeys = {
    "requestId", "tenantId", "userId", "sessionId",  "operationId",
    "deviceId",  "nodeId",   "mode",   "generation", "configurationRevision"};

// Equal size plus every key present rules out extras: an intent of 11 keys fails on size, and one
// of 10 with a misspelt key fails on lookup. The types of the values are not checked.
bool hasExactIntentKeys(const Value& intent) {
  if (!intent.isMap() || intent.asMap().size() != kIntentKeys.size()) return false;
  return std::all_of(kIntentKeys.begin(), kIntentKeys.end(),
                     [&](std::string_view key) { return intent.asMap().contains(key); });
}

// The intent must be a map. A missing or non-string entry reads as empty text, so the comparisons
// cannot tell the two apart.
std::string textOf(const Value& intent, std::string_view key) {
  const Value* value = intent.asMap().find(key);
  return value != nullptr && value->isString() ? value->asString() : std::string();
}

std::int64_t integerOf(const Value& intent, std::string_view key) {
  const Value* value = intent.asMap().find(key);
  return value != nullptr && value->isInt() ? value->asInt() : 0;
}

// Reads and completeNativeRetirement are not listed, so they still work while the host is busy.
bool isMutation(const std::string& method) {
  static const std::array<std::string_view, 8> kMutations = {
      "installNativeConnection",        "startNativeConnection",      "repairNativeConnection",
      "repairStoppingNativeConnection", "pauseNativeConnection",      "stopNativeConnection",
      "retireNativeConnection",         "persistNativeConnectionStop"};
  return std::find(kMutations.begin(), kMutations.end(), method) != kMutations.end();
}

}  // namespace

FakeNativeHost::FakeNativeHost(BinaryMessenger& hostSide, Scheduler& scheduler)
    : channel_(hostSide, kChannel), scheduler_(scheduler) {
  channel_.setMethodCallHandler(
      [this](const MethodCall& call, MethodResult result) { onCall(call, std::move(result)); });
}

// The handler captures this, so it is taken off the channel before the members go.
FakeNativeHost::~FakeNativeHost() { channel_.setMethodCallHandler({}); }

// The three parts are set and cleared together: ownsSession() tests only userId_ before it
// dereferences the other two.
void FakeNativeHost::setSession(std::string userId, std::string tenantId, std::string sessionId) {
  userId_ = std::move(userId);
  tenantId_ = std::move(tenantId);
  sessionId_ = std::move(sessionId);
}

void FakeNativeHost::clearSession() {
  userId_.reset();
  tenantId_.reset();
  sessionId_.reset();
}

FakeNativeHost& FakeNativeHost::script(const std::string& method, Step step) {
  scripts_[method].push_back(std::move(step));
  return *this;
}

FakeNativeHost& FakeNativeHost::scriptAnswers(const std::string& method,
                                              const std::vector<Value>& answers) {
  for (const Value& answer : answers) script(method, Step{{}, answer, {}, false});
  return *this;
}

FakeNativeHost& FakeNativeHost::fallback(const std::string& method, Step step) {
  fallbacks_[method] = std::move(step);
  return *this;
}

std::vector<FakeNativeHost::Call> FakeNativeHost::callsTo(const std::string& method) const {
  std::vector<Call> matching;
  for (const Call& call : calls_) {
    if (call.method == method) matching.push_back(call);
  }
  return matching;
}

Value FakeNativeHost::recordValue(const Record& record) {
  return Value(ValueMap{{"materialReady", record.materialReady},
                        {"stopRequested", record.stopRequested},
                        {"intent", record.intent}});
}

bool FakeNativeHost::ownsSession(const Value& intent) const {
  return userId_ && textOf(intent, "userId") == *userId_ &&
         textOf(intent, "tenantId") == *tenantId_ && textOf(intent, "sessionId") == *sessionId_;
}

// Compares the whole intent, so a different generation alone makes it not current. A true result
// also tells apply() that journal_ holds a record it may dereference.
bool FakeNativeHost::isCurrent(const Value& intent) const {
  return journal_ && journal_->intent == intent;
}

void FakeNativeHost::onCall(const MethodCall& call, MethodResult result) {
  // Logged before an answer is chosen, so delayed and never-answered calls count too.
  calls_.push_back({call.method, call.arguments});
  Step step;
  auto scripted = scripts_.find(call.method);
  if (scripted != scripts_.end() && !scripted->second.empty()) {
    // The step is taken on arrival, so scripts are spent in call order even when a later call with
    // a shorter delay is answered first.
    step = scripted->second.front();
    scripted->second.pop_front();
  } else if (auto fallback = fallbacks_.find(call.method); fallback != fallbacks_.end()) {
    step = fallback->second;
  }
  if (step.never) {
    // Keeping the result leaves the call pending for as long as the fake lives.
    held_.push_back(std::move(result));
    return;
  }
  auto answer = [this, step, method = call.method, arguments = call.arguments, result] {
    // With both an error and an answer set, the error wins.
    if (step.errorCode) {
      result.error(*step.errorCode);
    } else if (step.answer) {
      result.success(*step.answer);
    } else {
      auto [value, error] = apply(method, arguments);
      if (error == kNotImplemented) {
        result.notImplemented();
      } else if (error) {
        result.error(*error);
      } else {
        result.success(value);
      }
    }
  };
  if (step.delay.count() <= 0) {
    answer();
    return;
  }
  // The answer uses this, so a timer that fires after the fake is gone must do nothing.
  const LifetimeToken alive = guard_.token();
  scheduler_.delay(step.delay).then([alive, answer](const Future<void>&) {
    if (alive.isAlive()) answer();
  });
}

std::pair<Value, std::optional<std::string>> FakeNativeHost::apply(const std::string& method,
                                                                   const Value& arguments) {
  using Answer = std::pair<Value, std::optional<std::string>>;
  const auto invalid = Answer{Value(), std::string("auth.secure_storage_invalid")};
  // The two list and journal reads come before the argument checks because they need no intent.
  if (method == "readNativeConnectionJournal") {
    // A retired record reads as null but stays stored, since the next install is compared with it.
    if (!journal_ || journal_->retired) return {Value(), std::nullopt};
    return {recordValue(*journal_), std::nullopt};
  }
  if (method == "readNativeRetirements") {
    ValueList list;
    for (const Record& record : queue_) list.push_back(recordValue(record));
    return {Value(std::move(list)), std::nullopt};
  }
  if (!arguments.isMap()) return invalid;
  const Value* intentValue = arguments.asMap().find("intent");
  if (intentValue == nullptr || !hasExactIntentKeys(*intentValue)) return invalid;
  const Value& intent = *intentValue;
  // Comes after the intent check, so a malformed intent gets an error even while the host is busy.
  if (busy_ && isMutation(method)) return {Value(false), std::nullopt};

  if (method == "readNativeRecoveryDigest") {
    if (!isCurrent(intent) || !journal_->materialReady || journal_->stopRequested ||
        journal_->retired || !digest_) {
      return {Value(), std::nullopt};
    }
    return {Value(*digest_), std::nullopt};
  }
  if (method == "installNativeConnection") {
    const Value* config = arguments.asMap().find("configJSON");
    if (config == nullptr || !config->isString()) return invalid;
    if (!ownsSession(intent)) return {Value(false), std::nullopt};
    if (journal_ && !(journal_->intent == intent)) {
      if (!journal_->retired) return {Value(false), std::nullopt};
      // A retired install gives way only to a higher generation of the same account, never
      // to one reusing its operation or request.
      const Value& old = journal_->intent;
      // With generation 4 retired, an intent at 4 is refused and one at 5 can pass.
      if (textOf(old, "tenantId") != textOf(intent, "tenantId") ||
          textOf(old, "userId") != textOf(intent, "userId") ||
          integerOf(intent, "generation") <= integerOf(old, "generation") ||
          textOf(old, "operationId") == textOf(intent, "operationId") ||
          textOf(old, "requestId") == textOf(intent, "requestId")) {
        return {Value(false), std::nullopt};
      }
    }
    // The same intent may be installed again, which renews the digest, until a stop has been
    // requested.
    if (journal_ && journal_->intent == intent && journal_->stopRequested) {
      return {Value(false), std::nullopt};
    }
    journal_ = Record{intent, true, false, false};
    digest_ = sha256Hex(config->asString());
    return {Value(true), std::nullopt};
  }
  if (method == "startNativeConnection") {
    if (!isCurrent(intent) || journal_->stopRequested || journal_->retired ||
        !journal_->materialReady || !ownsSession(intent)) {
      return {Value(false), std::nullopt};
    }
    tunnelUp_ = true;
    return {Value(true), std::nullopt};
  }
  if (method == "repairNativeConnection") {
    return {Value(isCurrent(intent) && !journal_->stopRequested && !tunnelUp_), std::nullopt};
  }
  if (method == "repairStoppingNativeConnection") {
    return {Value(isCurrent(intent) && journal_->stopRequested), std::nullopt};
  }
  if (method == "pauseNativeConnection") {
    if (!isCurrent(intent) || journal_->retired) return {Value(false), std::nullopt};
    tunnelUp_ = false;
    return {Value(true), std::nullopt};
  }
  if (method == "persistNativeConnectionStop") {
    if (!isCurrent(intent)) return {Value(false), std::nullopt};
    // The tunnel flag is left alone, so a running tunnel still has to be stopped or paused before
    // retirement.
    journal_->stopRequested = true;
    return {Value(true), std::nullopt};
  }
  if (method == "stopNativeConnection") {
    // An intent that is not current still brings the tunnel down and gets true, but the journal
    // keeps its state.
    if (isCurrent(intent)) journal_->stopRequested = true;
    tunnelUp_ = false;
    return {Value(true), std::nullopt};
  }
  if (method == "retireNativeConnection") {
    if (!isCurrent(intent)) return {Value(false), std::nullopt};
    // A repeated retirement succeeds without a second queue entry.
    if (journal_->retired) return {Value(true), std::nullopt};
    if (!journal_->stopRequested || tunnelUp_) return {Value(false), std::nullopt};
    // Checked before the record changes: at 32 entries the journal stays unretired, and the same
    // call can succeed once completeNativeRetirement has made room.
    if (queue_.size() >= kQueueLimit) {
      return {Value(), std::string("connection.stop_unavailable")};
    }
    journal_->retired = true;
    queue_.push_back(*journal_);
    return {Value(true), std::nullopt};
  }
  if (method == "completeNativeRetirement") {
    // Answers true even when nothing matched, so a repeated completion gets the same reply.
    std::erase_if(queue_, [&](const Record& record) { return record.intent == intent; });
    return {Value(true), std::nullopt};
  }
  return {Value(), std::string(kNotImplemented)};
}

}  // namespace nuvrel::test
