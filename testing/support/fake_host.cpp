/*
 * Answers channel calls from replies a test has queued, for code that needs a host but no real
 * platform behind it. The ScriptedReply factories describe an answer that is sent at once,
 * withheld, or sent when a future completes. Each handled channel routes its calls to answer(),
 * which records the call, picks a reply and acts on its kind. The emit functions work the other
 * way round and send messages to whoever listens on a channel.
 */
#include "testing/support/fake_host.h"

#include "base/failure.h"

namespace nuvrel::test {

ScriptedReply ScriptedReply::success(Value value) {
  ScriptedReply r;
  r.reply_ = MethodReply::success(std::move(value));
  return r;
}

ScriptedReply ScriptedReply::error(std::string code, std::optional<std::string> message,
                                   Value details) {
  ScriptedReply r;
  r.reply_ =
      MethodReply::error(MethodError{std::move(code), std::move(message), std::move(details)});
  return r;
}

ScriptedReply ScriptedReply::notImplemented() {
  ScriptedReply r;
  r.reply_ = MethodReply::notImplemented();
  return r;
}

ScriptedReply ScriptedReply::never() {
  ScriptedReply r;
  // Only the kind matters here; answer() does not look at `reply_` for a withheld or late reply.
  r.kind_ = Kind::kNever;
  return r;
}

ScriptedReply ScriptedReply::late(Future<MethodReply> reply) {
  ScriptedReply r;
  r.kind_ = Kind::kLate;
  r.late_ = std::move(reply);
  return r;
}

namespace {

// Shared by immediate and late replies, so both turn an outcome into the same kind of answer.
void send(const MethodResult& result, const MethodReply& reply) {
  if (const auto* value = std::get_if<Value>(&reply.outcome))
    result.success(*value);
  else if (const auto* error = std::get_if<MethodError>(&reply.outcome))
    result.error(error->code, error->message, error->details);
  else
    result.notImplemented();
}

}  // namespace

FakeHost::FakeHost(BinaryMessenger& hostSide, std::initializer_list<std::string> channels)
    : messenger_(hostSide) {
  for (const std::string& channel : channels) handle(channel);
}

FakeHost::~FakeHost() {
  // The handlers capture this object, so every channel it registered is released here, including
  // those added through handle() after construction.
  for (const std::string& channel : channels_) messenger_.setHandler(channel, {});
}

void FakeHost::handle(const std::string& channel) {
  channels_.push_back(channel);
  MethodChannel(messenger_, channel)
      .setMethodCallHandler([this, channel](const MethodCall& call, MethodResult result) {
        answer(call, channel, std::move(result));
      });
}

FakeHost& FakeHost::script(const std::string& channel, const std::string& method,
                           ScriptedReply reply) {
  scripts_[{channel, method}].push_back(std::move(reply));
  return *this;
}

FakeHost& FakeHost::fallback(const std::string& channel, const std::string& method,
                             ScriptedReply reply) {
  fallbacks_.insert_or_assign(MethodKey{channel, method}, std::move(reply));
  return *this;
}

std::vector<RecordedCall> FakeHost::callsTo(const std::string& channel,
                                            const std::string& method) const {
  std::vector<RecordedCall> out;
  for (const RecordedCall& call : calls_)
    if (call.channel == channel && call.method == method) out.push_back(call);
  return out;
}

std::vector<std::string> FakeHost::methods(const std::string& channel) const {
  std::vector<std::string> out;
  for (const RecordedCall& call : calls_)
    if (call.channel == channel) out.push_back(call.method);
  return out;
}

std::size_t FakeHost::unusedReplies() const {
  std::size_t n = 0;
  // Used-up queues stay in the map and add 0. Fallbacks are not counted, as they are never used
  // up.
  for (const auto& [key, queue] : scripts_) n += queue.size();
  return n;
}

void FakeHost::answer(const MethodCall& call, const std::string& channel, MethodResult result) {
  // Recorded before a reply is chosen, so calls that end as "not implemented" or stay pending show
  // up in calls() too.
  calls_.push_back(RecordedCall{channel, call.method, call.arguments});
  const MethodKey key{channel, call.method};
  ScriptedReply reply = ScriptedReply::notImplemented();
  if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
    // A queued reply is moved out and used once, while a fallback is copied and stays available.
    // With one scripted reply and a fallback, the first call gets the script and the second and
    // third get the fallback.
    reply = std::move(it->second.front());
    it->second.pop_front();
  } else if (auto f = fallbacks_.find(key); f != fallbacks_.end()) {
    reply = f->second;
  }
  switch (reply.kind_) {
    case ScriptedReply::Kind::kNow:
      send(result, reply.reply_);
      return;
    case ScriptedReply::Kind::kNever:
      // Keeping the result alive is what leaves the call pending; letting go of it would answer
      // the caller.
      held_.push_back(std::move(result));
      return;
    case ScriptedReply::Kind::kLate:
      // Captures the result but not this object, so the future may complete after the fake host is
      // gone.
      reply.late_.then([result](const Future<MethodReply>& done) {
        if (!done.hasFailure()) {
          send(result, done.result());
          return;
        }
        try {
          // Rethrown so that the failure can be sorted by type: a Failure passes on its own code,
          // and anything else gets a fixed one.
          std::rethrow_exception(done.failure());
        } catch (const Failure& f) {
          result.error(f.code());
        } catch (...) {
          result.error("fake_host.late_failed");
        }
      });
      return;
  }
}

void FakeHost::emitEvent(const std::string& channel, const Value& event) {
  // Events travel in the same envelope as method replies: a success carries the event and an error
  // carries a stream error.
  messenger_.send(channel, *MethodCodec::encodeReply(MethodReply::success(event)));
}

void FakeHost::emitError(const std::string& channel, std::string code,
                         std::optional<std::string> message) {
  messenger_.send(channel, *MethodCodec::encodeReply(MethodReply::error(
                               MethodError{std::move(code), std::move(message), {}})));
}

// Sends zero bytes rather than an encoded envelope, which sets the end of the stream apart from an
// event.
void FakeHost::endStream(const std::string& channel) { messenger_.send(channel, Bytes{}); }

}  // namespace nuvrel::test
