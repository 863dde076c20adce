/*
 * Plays the host side of the auth channel in memory, so account code can be tested against storage
 * that follows commit rules. Each call is recorded, then a queued hook runs, and then the reply
 * comes from a one-time script, a standing script or handle(), in that order. The session epoch
 * ties the state together: replacing or clearing the session raises it and drops the open native
 * refresh, so a commit prepared against an older epoch no longer applies. Since the state fields
 * are public, a test can also set them directly between calls.
 */
#include "testing/support/fake_auth_host.h"

#include <algorithm>

#include "base/encoding.h"

namespace nuvrel::test {
namespace {

constexpr std::size_t kMaxListed = 16;

MethodReply ok(Value value = {}) { return MethodReply::success(std::move(value)); }

// Answers requests that break a storage rule. A conditional write or commit that merely arrives at
// a stale epoch gets a successful `false` instead, so callers can tell the two apart.
MethodReply invalid() {
  return MethodReply::error(
      MethodError{"auth.secure_storage_invalid", std::string("Secure storage failed."), {}});
}

// A missing key, a value of another type and a non-map argument all read as an empty string, so
// the comparisons in handle() need no checks of their own.
std::string text(const Value& map, std::string_view key) {
  const Value* value = map.isMap() ? map.get(key) : nullptr;
  return value && value->isString() ? value->asString() : std::string();
}

// The -1 for a missing or non-integer value cannot match an epoch that starts at 0 and is only
// raised here, so a call without an epoch is treated as stale.
std::int64_t integer(const Value& map, std::string_view key) {
  const Value* value = map.isMap() ? map.get(key) : nullptr;
  return value && value->isInt() ? value->asInt() : -1;
}

const Value& member(const Value& map, std::string_view key) {
  // Static, because the function returns a reference and the fallback must outlive the call. A
  // found member is a reference into `map` and lives only as long as the map does.
  static const Value null;
  const Value* value = map.isMap() ? map.get(key) : nullptr;
  return value ? *value : null;
}

// The part of an "n2."/"n3." token that names its session; empty for other tokens.
std::string sessionKey(const std::string& token) {
  // Splits on every dot, and the rest after the last dot becomes the final part. For "n2.A.B.C",
  // with A and B canonical UUIDs and C 43 characters long, the key is "A.B", so two tokens that
  // differ only in C or in the prefix name the same session.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  if (parts.size() != 4 || (parts[0] != "n2" && parts[0] != "n3")) return {};
  if (!isCanonicalUuid(parts[1]) || !isCanonicalUuid(parts[2]) || parts[3].size() != 43) return {};
  return parts[1] + "." + parts[2];
}

ValueList listOf(const std::vector<Value>& values) {
  return ValueList(values.begin(), values.end());
}

void eraseOperation(std::vector<Value>& values, const std::string& operationId) {
  std::erase_if(values, [&](const Value& v) { return text(v, "operationId") == operationId; });
}

}  // namespace

FakeAuthHost::FakeAuthHost(BinaryMessenger& hostSide) : messenger_(hostSide) {
  MethodChannel(messenger_, kChannel)
      .setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
        calls_.push_back({kChannel, call.method, call.arguments});
        if (auto hooks = hooks_.find(call.method);
            hooks != hooks_.end() && !hooks->second.empty()) {
          // Copied out and removed before it runs, so the hook may itself queue hooks or clear the
          // faults without destroying the function being executed. Because it runs before the
          // reply is chosen, it can also script the reply to this very call.
          const std::function<void()> hook = hooks->second.front();
          hooks->second.erase(hooks->second.begin());
          hook();
        }
        MethodReply reply;
        // One-time replies come before the standing one: after failAlways and one replyNext for
        // the same method, the first call gets the queued reply and later calls get the failure. A
        // scripted reply skips handle(), so the stored state stays as it was.
        if (auto next = next_.find(call.method); next != next_.end() && !next->second.empty()) {
          reply = next->second.front();
          next->second.erase(next->second.begin());
        } else if (auto always = always_.find(call.method); always != always_.end()) {
          reply = always->second;
        } else {
          reply = handle(call);
        }
        if (const auto* value = std::get_if<Value>(&reply.outcome)) {
          result.success(*value);
        } else if (const auto* error = std::get_if<MethodError>(&reply.outcome)) {
          result.error(error->code, error->message);
        } else {
          result.notImplemented();
        }
      });
}

// The handler captures this object, so it has to be unregistered before the object goes away.
FakeAuthHost::~FakeAuthHost() { messenger_.setHandler(kChannel, {}); }

FakeAuthHost& FakeAuthHost::failNext(const std::string& method, std::string code) {
  return replyNext(method, MethodReply::error(MethodError{std::move(code), std::nullopt, {}}));
}

FakeAuthHost& FakeAuthHost::failAlways(const std::string& method, std::string code) {
  return replyAlways(method, MethodReply::error(MethodError{std::move(code), std::nullopt, {}}));
}

FakeAuthHost& FakeAuthHost::replyNext(const std::string& method, MethodReply reply) {
  next_[method].push_back(std::move(reply));
  return *this;
}

FakeAuthHost& FakeAuthHost::replyAlways(const std::string& method, MethodReply reply) {
  always_.insert_or_assign(method, std::move(reply));
  return *this;
}

FakeAuthHost& FakeAuthHost::clearFaults() {
  next_.clear();
  always_.clear();
  hooks_.clear();
  return *this;
}

FakeAuthHost& FakeAuthHost::beforeNext(const std::string& method, std::function<void()> hook) {
  hooks_[method].push_back(std::move(hook));
  return *this;
}

void FakeAuthHost::storeSession(Value sessionMap) {
  // Applies the same steps as a session write in handle(), but leaves the checkout marker in
  // place.
  session = std::move(sessionMap);
  nativeRefresh.reset();
  ++epoch;
}

std::string FakeAuthHost::devicePublicKey() {
  // The key is created on first use and kept, so repeated calls give the same public key until
  // clearDevice drops it.
  if (!deviceKey) deviceKey = Ed25519PrivateKey::generate();
  return base64UrlEncode(deviceKey->publicKey());
}

std::size_t FakeAuthHost::countOf(const std::string& method) const {
  return static_cast<std::size_t>(std::count_if(
      calls_.begin(), calls_.end(), [&](const RecordedCall& c) { return c.method == method; }));
}

MethodReply FakeAuthHost::handle(const MethodCall& call) {
  const std::string& m = call.method;
  const Value& args = call.arguments;
  // Session changes in handle() go through here, so that none can forget to raise the epoch or to
  // drop a refresh begun for the previous session.
  const auto replaceSession = [this](std::optional<Value> next) {
    session = std::move(next);
    nativeRefresh.reset();
    ++epoch;
  };

  if (m == "readSessionEpoch") return ok(epoch);
  if (m == "readSession") return ok(session ? *session : Value());
  if (m == "writeSessionIfCurrentEpoch") {
    if (integer(args, "epoch") != epoch) return ok(false);
    // The checkout marker belongs to one user: it survives a rewrite for the same userId and is
    // dropped when the user changes or nobody was signed in. This must be compared before
    // replaceSession overwrites the old session.
    if (!session || text(*session, "userId") != text(member(args, "session"), "userId")) {
      checkoutMarker.reset();
    }
    replaceSession(member(args, "session"));
    return ok(true);
  }
  if (m == "clearSessionIfCurrentEpoch") {
    if (integer(args, "epoch") != epoch) return ok(false);
    replaceSession(std::nullopt);
    checkoutMarker.reset();
    return ok(true);
  }
  if (m == "clearSession") {
    replaceSession(std::nullopt);
    checkoutMarker.reset();
    return ok();
  }
  if (m == "beginNativeRefresh") {
    if (integer(args, "expectedSessionEpoch") != epoch || !session ||
        text(*session, "refreshToken") != text(args, "refreshToken")) {
      return ok();
    }
    // A second begin for the same session does not replace the open operation but gets the first
    // one back, so repeated callers all continue with the same operation.
    if (!nativeRefresh) nativeRefresh = args;
    return ok(*nativeRefresh);
  }
  if (m == "completeNativeRefresh") {
    const Value& operation = member(args, "operation");
    const Value& next = member(args, "session");
    // A refresh may renew the token but not move to another session. This is tested before the
    // epoch, so a mismatch is an error even when the operation is stale as well.
    if (sessionKey(text(next, "refreshToken")) != sessionKey(text(operation, "refreshToken"))) {
      return invalid();
    }
    // The commit needs the exact operation that was begun and a session still holding the token it
    // started from. Anything else means the state moved on, and nothing is written.
    if (integer(operation, "expectedSessionEpoch") != epoch || !nativeRefresh ||
        !(*nativeRefresh == operation) || !session ||
        text(*session, "refreshToken") != text(operation, "refreshToken")) {
      return ok(false);
    }
    if (text(*session, "userId") != text(next, "userId")) return invalid();
    replaceSession(next);
    return ok(true);
  }
  if (m == "readNativeEmailLogins") return ok(listOf(emailLogins));
  if (m == "saveNativeEmailLogin") {
    // Saving the same operation again succeeds without raising the epoch, which makes a retry
    // harmless; the same id with different content is refused.
    for (const Value& stored : emailLogins) {
      if (text(stored, "operationId") != text(args, "operationId")) continue;
      return stored == args ? ok() : invalid();
    }
    if (emailLogins.size() >= kMaxListed || session) return invalid();
    // The login must name the epoch that this save is about to produce. At epoch 4 it carries 5,
    // replaceSession raises the epoch to 5, and completeNativeEmailLogin then finds 5 equal to 5
    // and moves on to 6.
    if (integer(args, "expectedSessionEpoch") != epoch + 1) return invalid();
    emailLogins.push_back(args);
    replaceSession(std::nullopt);
    return ok();
  }
  if (m == "completeNativeEmailLogin") {
    const Value& login = member(args, "operation");
    const Value& next = member(args, "session");
    if (std::find(emailLogins.begin(), emailLogins.end(), login) == emailLogins.end()) {
      return invalid();
    }
    // Version 3 logins need an "n3." id token, no refresh token and the installation the login was
    // saved with. Other versions need a refresh token that sessionKey can parse.
    const bool fits = integer(login, "version") == 3
                          ? text(next, "idToken").starts_with("n3.") &&
                                text(next, "refreshToken").empty() &&
                                text(next, "installationId") == text(login, "installationId")
                          : !sessionKey(text(next, "refreshToken")).empty();
    if (!fits) return invalid();
    if (integer(login, "expectedSessionEpoch") != epoch) return ok(false);
    eraseOperation(emailLogins, text(login, "operationId"));
    replaceSession(next);
    return ok(true);
  }
  if (m == "removeNativeEmailLogin") {
    eraseOperation(emailLogins, text(args, "operationId"));
    return ok();
  }
  if (m == "readPendingAuthOperations") return ok(listOf(operations));
  if (m == "removePendingAuthOperation") {
    eraseOperation(operations, text(args, "operationId"));
    return ok();
  }
  if (m == "discardDeviceKeyRotationCandidate") return ok();
  if (m == "readCleanupCandidates") return ok(listOf(candidates));
  if (m == "appendCleanupCandidateIfAbsent") {
    // Duplicates are checked before the limit, so appending a known candidate again succeeds even
    // when the list already holds 16.
    if (std::find(candidates.begin(), candidates.end(), args) != candidates.end()) return ok();
    if (candidates.size() >= kMaxListed) return invalid();
    candidates.push_back(args);
    return ok();
  }
  if (m == "removeCleanupCandidateExact") {
    std::erase(candidates, args);
    return ok();
  }
  if (m == "writeSignOutIntent") {
    signOutIntent = args;
    return ok();
  }
  if (m == "readSignOutIntent") return ok(signOutIntent ? *signOutIntent : Value());
  if (m == "clearSignOutIntent") {
    signOutIntent.reset();
    return ok();
  }
  if (m == "writeCheckoutRecoveryExpiry") {
    checkoutMarker = text(args, "expiresAt");
    return ok();
  }
  if (m == "readCheckoutRecoveryExpiry")
    return ok(checkoutMarker ? Value(*checkoutMarker) : Value());
  if (m == "clearCheckoutRecoveryExpiry") {
    checkoutMarker.reset();
    return ok();
  }
  if (m == "readEmailHistory") return ok(ValueList(emailHistory.begin(), emailHistory.end()));
  if (m == "rememberEmail" && args.isString()) {
    // Moves a known entry to the front instead of repeating it. An eleventh entry pushes out the
    // one at the end.
    std::erase(emailHistory, args.asString());
    emailHistory.insert(emailHistory.begin(), args.asString());
    if (emailHistory.size() > 10) emailHistory.resize(10);
    return ok();
  }
  if (m == "removeEmailHistory" && args.isString()) {
    std::erase(emailHistory, args.asString());
    return ok();
  }
  if (m == "clearEmailHistory") {
    emailHistory.clear();
    return ok();
  }
  if (m == "loadOrCreateDevicePublicKey") return ok(devicePublicKey());
  if (m == "signDeviceRequest") {
    if (!args.isBytes() || args.asBytes().empty() || args.asBytes().size() > 65536) {
      return MethodReply::error(MethodError{"device.secure_storage_invalid", std::nullopt, {}});
    }
    // Called for its side effect: it makes sure deviceKey exists before it is dereferenced below.
    devicePublicKey();
    return ok(base64UrlEncode(deviceKey->sign(args.asBytes())));
  }
  if (m == "readDeviceProvision") return ok(provision ? *provision : Value());
  if (m == "clearDevice") {
    provision.reset();
    deviceKey.reset();
    return ok();
  }
  if (m == "prepareMacosInstallation") return ok(installationResetPending);
  if (m == "completeMacosInstallationReset") {
    installationResetPending = false;
    return ok(true);
  }
  // Also reached by rememberEmail and removeEmailHistory when their argument is not a string.
  return MethodReply::notImplemented();
}

}  // namespace nuvrel::test
