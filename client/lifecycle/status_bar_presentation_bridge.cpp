/*
 * Sends the surface's presentation maps to the host in order and lets the host act only on the
 * newest one. publish() drops duplicates, stamps the map with session, epoch and revision, and
 * chains a send() that first begins the session on the host if needed and gives up once a newer
 * revision exists. A host call enters through the channel handler into answer(), which
 * republishes, checks the numbers with acceptable() and only then runs the action. Sends and
 * answers work on one shared State and test its closed flag again after waiting.
 */
#include "client/lifecycle/status_bar_presentation_bridge.h"

#include <QDateTime>
#include <array>
#include <atomic>
#include <string_view>

#include "base/json.h"

namespace nuvrel::app {
namespace {

constexpr std::array<std::string_view, 7> kActions = {
    "connect", "disconnect", "cancelUpdateRecovery", "selectMode", "selectNode", "manage", "usage"};
constexpr qsizetype kMaxNodeIdUnits = 256;

// Incremented before use, so the first bridge of the process gets 1 and two bridges made in the
// same millisecond still get different sessions.
std::atomic<std::uint64_t> bridgeCounter{0};

// The clock reads milliseconds, so the factor 1000 changes the unit and not the resolution: 5 ms
// with counter 2 gives "5000-2".
QString newSession() {
  const std::uint64_t number = ++bridgeCounter;
  const qint64 micros = QDateTime::currentMSecsSinceEpoch() * 1000;
  return QString::number(micros) + QLatin1Char('-') + QString::number(number);
}

// Only selectMode and selectNode take a value, and they require it; the other actions accept a
// missing or null value and refuse anything else.
bool valueSuits(std::string_view action, const Value* value) {
  if (action == "selectMode") {
    return value != nullptr && value->isString() &&
           (value->asString() == "ai" || value->asString() == "full");
  }
  if (action == "selectNode") {
    if (value == nullptr || !value->isString()) return false;
    // Counted in UTF-16 units after conversion, not in UTF-8 bytes: 256 plain letters pass and 257
    // fail, and a character outside the basic plane counts as two.
    const qsizetype units = QString::fromStdString(value->asString()).size();
    return units >= 1 && units <= kMaxNodeIdUnits;
  }
  return value == nullptr || value->isNull();
}

}  // namespace

StatusBarPresentationBridge::StatusBarPresentationBridge(MethodChannel channel, Act act,
                                                         Republish republish)
    : state_(std::make_shared<State>(State{.channel = std::move(channel),
                                           .act = std::move(act),
                                           .republish = std::move(republish),
                                           .session = newSession()})) {
  std::weak_ptr<State> weak = state_;
  // The channel lives inside State, so the handler holds a weak pointer; a strong one would keep
  // State alive for as long as the handler stays registered.
  state_->channel.setMethodCallHandler([weak](const MethodCall& call, MethodResult result) {
    const std::shared_ptr<State> state = weak.lock();
    if (!state || call.method != "statusBarAction") {
      result.notImplemented();
      return;
    }
    (void)answer(state, call.arguments, std::move(result));
  });
}

StatusBarPresentationBridge::~StatusBarPresentationBridge() {
  if (!state_->closed) {
    // A bridge dropped without close() still gives the channel back.
    state_->closed = true;
    state_->channel.setMethodCallHandler({});
  }
}

Future<void> StatusBarPresentationBridge::publish(const ValueMap& presentation,
                                                  const Value& scope) {
  State& state = *state_;
  if (state.closed) return Future<void>::ready();
  // Sorted keys make maps with the same entries in another order compare equal. The text is taken
  // before the numbers are added, because a fresh revision would make every text differ.
  std::string text = writeJson(Value(presentation), JsonStyle::SortedKeys);
  if (!state.force && state.lastText == text && state.lastScope == scope) return state.sendChain;
  state.force = false;
  // Must run before lastScope and lastText are overwritten. A first publish gets epoch 1 and
  // revision 1, a new text in the same scope 1 and 2, and a new scope after that 2 and 3.
  if (state.lastScope != scope || !state.lastText) ++state.epoch;
  state.lastScope = scope;
  state.lastText = std::move(text);
  const std::int64_t r = ++state.revision;
  ValueMap message = presentation;
  message.set("session", Value(state.session.toStdString()));
  message.set("epoch", Value(state.epoch));
  message.set("revision", Value(r));
  state.sendChain = send(state_, state.sendChain, r, Value(std::move(message)));
  return state.sendChain;
}

Future<void> StatusBarPresentationBridge::send(std::shared_ptr<State> state, Future<void> previous,
                                               std::int64_t r, Value message) {
  try {
    co_await previous;
  } catch (...) {
  }
  // A publish made during the wait has raised the revision, so this older message is dropped and
  // the later send in the chain carries the newer one.
  if (state->closed || r != state->revision) co_return;
  try {
    if (!state->begun) {
      Future<Value> begin =
          state->channel.invoke("beginStatusBarPresentation", Value(state->session.toStdString()));
      co_await begin;
      // Set only once the host has answered, so a failed begin is tried again by the next send.
      state->begun = true;
    }
    // Checked again because a publish or close() may have run while begin was awaited.
    if (!state->closed && r == state->revision) {
      Future<Value> update = state->channel.invoke("updateStatusBarPresentation", message);
      co_await update;
    }
  } catch (...) {
    // Forgotten, so that the next publish is sent again in a new epoch.
    if (r == state->revision) state->lastText.reset();
  }
}

// With revision 4 current, an action drawn from revision 3 is refused. One unknown key refuses the
// whole call, while a missing value is left for valueSuits() to judge.
bool StatusBarPresentationBridge::acceptable(const State& state, const Value& arguments) {
  if (!arguments.isMap()) return false;
  for (const auto& entry : arguments.asMap()) {
    if (entry.first != "session" && entry.first != "epoch" && entry.first != "revision" &&
        entry.first != "action" && entry.first != "value") {
      return false;
    }
  }
  const Value* session = arguments.get("session");
  const Value* epoch = arguments.get("epoch");
  const Value* revision = arguments.get("revision");
  const Value* action = arguments.get("action");
  if (session == nullptr || !session->isString() ||
      QString::fromStdString(session->asString()) != state.session) {
    return false;
  }
  if (epoch == nullptr || !epoch->isInt() || epoch->asInt() != state.epoch) return false;
  if (revision == nullptr || !revision->isInt() || revision->asInt() != state.revision) {
    return false;
  }
  if (action == nullptr || !action->isString()) return false;
  const std::string& name = action->asString();
  if (std::find(kActions.begin(), kActions.end(), name) == kActions.end()) return false;
  return valueSuits(name, arguments.get("value"));
}

Future<void> StatusBarPresentationBridge::answer(std::shared_ptr<State> state, Value arguments,
                                                 MethodResult result) {
  // One action runs at a time: a call that arrives during another is answered false, not queued.
  if (state->closed || state->acting) {
    result.success(Value(false));
    co_return;
  }
  // A presentation that changed since the host drew it gets a new revision first, so that
  // the action below is refused.
  if (state->republish) state->republish();
  if (state->closed || !acceptable(*state, arguments)) {
    result.success(Value(false));
    co_return;
  }
  const QString action = QString::fromStdString(arguments.get("action")->asString());
  std::optional<QString> value;
  if (const Value* v = arguments.get("value"); v != nullptr && v->isString()) {
    value = QString::fromStdString(v->asString());
  }
  state->acting = true;
  bool performed = false;
  bool failed = false;
  try {
    Future<bool> acting = state->act(action, value);
    performed = co_await acting;
  } catch (...) {
    failed = true;
  }
  state->acting = false;
  if (!failed && state->closed) {
    result.success(Value(performed));
    co_return;
  }
  if (!state->closed) {
    // Set for failed actions too. It makes the republish take a new revision even when the text is
    // equal, so a repeat of the call just handled no longer matches.
    state->force = true;
    if (state->republish) state->republish();
  }
  result.success(Value(!failed && performed));
}

Future<void> StatusBarPresentationBridge::close() {
  if (state_->closing) return *state_->closing;
  if (state_->closed) return Future<void>::ready();
  // Set before finish() starts, so sends still waiting in the chain drop their messages.
  state_->closed = true;
  state_->channel.setMethodCallHandler({});
  state_->closing = finish(state_);
  return *state_->closing;
}

Future<void> StatusBarPresentationBridge::finish(std::shared_ptr<State> state) {
  try {
    co_await state->sendChain;
  } catch (...) {
  }
  // Read after the chain has settled, since a begin in flight may still set it; without a begun
  // presentation there is nothing to end.
  if (!state->begun) co_return;
  try {
    Future<Value> end =
        state->channel.invoke("endStatusBarPresentation", Value(state->session.toStdString()));
    co_await end;
  } catch (...) {
  }
}

}  // namespace nuvrel::app
