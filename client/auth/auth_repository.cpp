/*
 * Signs a user in with an e-mailed code, restores and refreshes the stored session, and signs out,
 * as coroutines over a local store and server gateways. Work captures sessionGeneration_ when it
 * starts and compares it again after waits, so that it stops once the session was cleared or
 * blocked in between. Logins and their recovery queue on nativeLoginChain_, while refresh writes
 * and session clears queue on persistenceChain_. Callers refreshing the same token share one
 * flight. A login is recorded in the store before its code is exchanged, so that a later restore
 * or sign-out can finish an interrupted one.
 */
#include "client/auth/auth_repository.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <vector>

#include "client/auth/auth_failure.h"

namespace nuvrel::app {
namespace {

// A token is refreshed this long before it expires. At 12:00 the limit is 12:05, so one expiring
// at 12:04 is refreshed and one expiring at 12:06 is used as it is.
constexpr qint64 kRefreshMarginSeconds = 300;
// Bounds the rounds of revoking and clearing in signOut(). They repeat only while persistence is
// blocked; a normal sign-out gives up after the first round.
constexpr int kSignOutAttempts = 8;

// A result or the failure it ended with, so that the failure can be looked at outside a catch
// block (where nothing may be awaited).
template <class T>
struct Attempt {
  // A void future stores true here, as there is no optional of void. When T is itself an optional,
  // callers unwrap twice: the outer level means "did not fail", the inner one "gave a session".
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr failure;
  // Stays empty for any other exception type, so comparisons with a named code do not match and
  // the failure is rethrown by callers that test for one.
  std::string code;  // of an AuthFailure

  bool failed() const { return failure != nullptr; }
  // Call only after failed() is true: rethrowing a null exception_ptr is undefined. The original
  // exception type is kept, so mapped() can still tell an AuthFailure from the rest.
  [[noreturn]] void rethrow() const { std::rethrow_exception(failure); }
};

template <class T>
Future<Attempt<T>> attempt(Future<T> future) {
  Attempt<T> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await future;
      result.value = true;
    } else {
      result.value.emplace(co_await future);
    }
  } catch (const AuthFailure& failure) {
    result.failure = std::current_exception();
    result.code = failure.code();
  } catch (...) {
    result.failure = std::current_exception();
  }
  co_return result;
}

// AuthFailure passes; any other failure becomes `code`.
template <class T>
Future<T> mapped(Future<T> future, const char* code) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await future;
      co_return;
    } else {
      co_return co_await future;
    }
  } catch (const AuthFailure&) {
    throw;
  } catch (...) {
    throw AuthFailure(code);
  }
}

// Completes when `future` does, whatever its outcome.
template <class T>
Future<void> settledAny(Future<T> future) {
  // Swallowing the failure matters to signOut(), which awaits these markers one after the other; a
  // sign-in that failed must not stop the sign-out waiting for it.
  try {
    co_await future;
  } catch (...) {
  }
}

// Callers count such a failure as a successful revocation, which lets a repeated sign-out get past
// a session that an earlier run has already ended.
bool isAlreadyRevoked(const std::string& code) { return isAlreadyRevokedCode(code); }

// With these codes a refresh followed by a second revocation may still succeed. Sign-out rethrows
// other failures unless they mean the session is already revoked.
bool requiresFreshAccessToken(const std::string& code) {
  return code == "auth.invalid_session" || code == "authentication.token_invalid";
}

// Final refusals: resolve() deletes the pending login on these codes. On any other failure the
// record stays, so that a later run can exchange it again.
bool removesLogin(const std::string& code) {
  return code == "login.invalid" || code == "signup.registration_closed" ||
         code == "signup.registration_full";
}

// Wider than removesLogin(): recovery moves on to the next record on these codes instead of
// failing as a whole, but a restart request alone does not delete the record in resolve().
bool skipsLogin(const std::string& code) {
  return removesLogin(code) || code == "authentication.authorization_restart_required";
}

// Used whenever work finds itself out of date or a sign-out is not complete. That includes a
// verification overtaken by a newer code request, so the code does not prove that a sign-out is
// running.
[[noreturn]] void signOutInProgress() { throw AuthFailure("auth.secure_sign_out_in_progress"); }

// Failing rather than succeeding keeps the cleanup candidate: revokeNativeCandidate() removes it
// only after the drain has completed.
Future<void> noRuntimeDrain(AuthSession) {
  return Future<void>::failed(AuthFailure("auth.cleanup_pending"));
}

}  // namespace

// The gateways and the store are held by reference and must outlive the repository. An empty drain
// is replaced here because calling an empty std::function throws bad_function_call.
AuthRepository::AuthRepository(Gateways gateways, SecureAuthStore& store,
                               RetirementDrain retirementDrain, UtcClock clock)
    : gateways_(gateways),
      store_(store),
      retirementDrain_(retirementDrain ? std::move(retirementDrain)
                                       : RetirementDrain(noRuntimeDrain)),
      clock_(std::move(clock)) {}

bool AuthRepository::persistenceAllowed(std::int64_t generation) const {
  return !persistenceBlocked_ && sessionGeneration_ == generation;
}

// Within one generation, normal work runs only while persistence is open, and secure sign-out work
// only while it is blocked. Work begun in generation 3 is refused in generation 4 for either use.
bool AuthRepository::canContinue(std::int64_t generation, AccessUse use) const {
  return sessionGeneration_ == generation &&
         persistenceBlocked_ == (use == AccessUse::secureSignOut);
}

// Raising the generation makes work already under way stale, even if persistence is opened again
// before that work resumes. A logout() that follows runs with AccessUse::secureSignOut.
void AuthRepository::blockPersistenceForSecureSignOut() {
  ++sessionGeneration_;
  persistenceBlocked_ = true;
}

// The generation is not turned back, so work from before the block stays stale. Dropping the
// flight does not cancel it; it only keeps later refreshes from joining it.
void AuthRepository::allowPersistenceAfterSecureSignOut() {
  persistenceBlocked_ = false;
  refreshFlight_.reset();
}

// Lets signOut() wait for a sign-in that may still be issued a session. The body is returned
// unchanged; only a marker that cannot fail is stored.
template <class T>
T AuthRepository::trackIssuance(T body) {
  const std::uint64_t id = ++nextIssuance_;
  Future<void> marker = settledAny(body);
  if (marker.isReady()) return body;
  // Stored before the callback is attached: if the marker completed in between and the erase ran
  // first, the entry would stay and assertLogoutComplete() would keep failing.
  trackedIssuances_.emplace(id, marker);
  marker.then([this, alive = guard_.token(), id](const Future<void>&) {
    if (alive.isAlive()) trackedIssuances_.erase(id);
  });
  return body;
}

// ---------------------------------------------------------------------------------------------
// Sign-in.

Future<EmailOtpChallenge> AuthRepository::requestEmailOtp(QString email) {
  // Makes a verification still under way for an earlier code lose its claim, since its isCurrent()
  // compares this counter.
  ++signInGeneration_;
  const LifetimeToken alive = guard_.token();
  // The lambda captures nothing and takes parameters instead. Captures live in the lambda object,
  // which is gone once this method returns, while parameters are copied into the coroutine frame.
  auto work = [](AuthRepository* self, LifetimeToken alive,
                 QString email) -> Future<EmailOtpChallenge> {
    const std::vector<PendingNativeEmailLogin> logins =
        co_await alive.guard(self->store_.readNativeEmailLogins());
    for (const PendingNativeEmailLogin& login : logins) {
      co_await alive.guard(self->store_.clearSessionIfCurrentEpoch(login.expectedSessionEpoch));
    }
    // verify() trims and lower-cases in the same way, so " ABC " and "abc" lead to the same
    // address in the request and in the pending record.
    co_return co_await alive.guard(
        self->gateways_.passwordless.requestEmailOtp(email.trimmed().toLower()));
  };
  return mapped(work(this, alive, std::move(email)), "auth.unavailable");
}

Future<AuthenticatedAccount> AuthRepository::verifyEmailOtp(QString challengeId, QString email,
                                                            QString otp,
                                                            std::optional<QDateTime> acceptedAt) {
  // Both counters are read at the call and not when the chain reaches the work, so a sign-out or a
  // new code request made while this call is queued still makes it stale.
  const std::int64_t generation = sessionGeneration_;
  const std::int64_t signIn = signInGeneration_;
  if (!acceptedAt)
    return Future<AuthenticatedAccount>::failed(AuthFailure("signup.consent_required"));
  // Sharing the chain with recoverNativeLogins() keeps a recovery from exchanging or removing the
  // record that this verification is working on.
  Future<AuthenticatedAccount> body =
      nativeLoginChain_.run([this, generation, signIn, challengeId, email, otp, at = *acceptedAt] {
        return verify(generation, signIn, challengeId, email, otp, at);
      });
  return trackIssuance(mapped(body, "auth.unavailable"));
}

Future<AuthenticatedAccount> AuthRepository::verify(std::int64_t generation, std::int64_t signIn,
                                                    QString challengeId, QString email, QString otp,
                                                    QDateTime acceptedAt) {
  const LifetimeToken alive = guard_.token();
  const auto requireAllowed = [this, generation] {
    if (!persistenceAllowed(generation)) signOutInProgress();
  };
  // Stricter than requireAllowed: it also fails once a newer code has been requested. It is handed
  // to resolve(), which asks it again around the commit.
  const auto isCurrent = [this, generation, signIn] {
    return persistenceAllowed(generation) && signInGeneration_ == signIn;
  };
  requireAllowed();
  if (!isCurrent()) signOutInProgress();
  const auto storedSession = co_await alive.guard(store_.readSession());
  // A sign-in does not replace a stored session, not even one of the same user; it has to be
  // signed out first so that its tokens get revoked.
  if (storedSession) {
    throw AuthFailure("auth.account_switch_required");
  }
  co_await alive.guard(settlePriorSessionsBeforeLogin());
  requireAllowed();
  const std::int64_t epoch = co_await alive.guard(store_.readSessionEpoch());
  const QString normalized = email.trimmed().toLower();
  requireAllowed();
  const std::vector<PendingNativeEmailLogin> logins =
      co_await alive.guard(store_.readNativeEmailLogins());
  std::optional<PendingNativeEmailLogin> record;
  // A retry with the same input takes up its earlier record, and with it the same operation id. A
  // record written with epoch 7 matches only while the store reports epoch 7.
  for (const PendingNativeEmailLogin& login : logins) {
    if (login.expectedSessionEpoch == epoch && login.email == normalized &&
        login.challengeId == challengeId && login.otp == otp) {
      record = login;
      break;
    }
  }
  // If the store reports epoch 6, the new record carries 7, the epoch its session is to belong to.
  if (!record) {
    record = PendingNativeEmailLogin{.version = 2,
                                     .operationId = newSessionOperationId(),
                                     .expectedSessionEpoch = epoch + 1,
                                     .email = normalized,
                                     .challengeId = challengeId,
                                     .otp = otp,
                                     .termsVersion = QLatin1String(kTermsVersion),
                                     .privacyVersion = QLatin1String(kPrivacyVersion),
                                     .acceptedAt = clientTimestamp(acceptedAt),
                                     .installationId = std::nullopt};
  }
  // Recovery after a restart sees only what was serialised, so a record that does not survive the
  // round trip is refused before it is saved and before the code is spent.
  if (!(PendingNativeEmailLogin::fromMap(record->toMap()) == *record)) {
    throw AuthFailure("auth.secure_storage_invalid");
  }
  requireAllowed();
  if (!isCurrent()) signOutInProgress();
  // Saved before the exchange: if the process ends while the server is issuing a session,
  // recoverNativeLogins() finds the record and settles it.
  co_await alive.guard(store_.saveNativeEmailLogin(*record));
  if (isCurrent()) {
    const std::optional<AuthSession> session = co_await alive.guard(resolve(*record, isCurrent));
    if (session && isCurrent()) co_return AuthenticatedAccount::fromSession(*session);
  } else {
    // The run turned stale during the save, so the code is not exchanged; the store is only asked
    // to clear what belongs to the record's epoch.
    co_await alive.guard(store_.clearSessionIfCurrentEpoch(record->expectedSessionEpoch));
  }
  // Reached when the run is stale or resolve() gave no session, so the caller gets either an
  // account or an exception.
  signOutInProgress();
}

Future<void> AuthRepository::settlePriorSessionsBeforeLogin() {
  const LifetimeToken alive = guard_.token();
  const auto read = co_await alive.guard(attempt(store_.readCleanupCandidates()));
  if (read.failed()) throw AuthFailure("auth.cleanup_pending");
  for (const SecureCleanupCandidate& candidate : *read.value) {
    // Only candidates with this token prefix hold up a sign-in. The others stay in the store, and
    // so do the ones revoked here, until a cleanup run removes them.
    if (!candidate.idToken.startsWith(QLatin1String("n3."))) continue;
    const auto revoked =
        co_await alive.guard(attempt(gateways_.session.revokeOpaqueSession(candidate.idToken)));
    if (revoked.failed()) throw AuthFailure("auth.cleanup_pending");
  }
}

// Exchanges a recorded login and ends in one of three ways: a session that is stored and current,
// nullopt when the run went stale or the commit was refused, or the exchange's own failure. Both
// verify() and recovery use it and differ only in isCurrent.
Future<std::optional<AuthSession>> AuthRepository::resolve(PendingNativeEmailLogin login,
                                                           std::function<bool()> isCurrent) {
  const LifetimeToken alive = guard_.token();
  const auto exchanged =
      co_await alive.guard(attempt(gateways_.passwordless.exchangeEmailCode(login)));
  if (exchanged.failed()) {
    if (removesLogin(exchanged.code)) {
      co_await alive.guard(store_.removeNativeEmailLogin(login.operationId));
    }
    exchanged.rethrow();
  }
  const EmailCodeExchange& issued = *exchanged.value;
  if (!issued.storable) {
    // Issued on the server but refused by the host: revoke it and drop the record, so that
    // only this run fails.
    co_await alive.guard(revokeIssued(issued.idToken, issued.refreshToken));
    co_await alive.guard(store_.removeNativeEmailLogin(login.operationId));
    throw AuthFailure("login.unavailable");
  }
  if (isCurrent()) {
    const bool committed =
        co_await alive.guard(store_.completeNativeEmailLogin(login, *issued.session));
    // Once committed, the session is not revoked here even if the run has gone stale meanwhile. It
    // stays in the store for a later restore or sign-out, and this caller just gets nothing.
    if (committed) {
      if (isCurrent()) co_return issued.session;
      co_return std::nullopt;
    }
  }
  // Revoke first, remove second: if the revocation throws, the record survives and the next
  // recovery tries again. The other order could leave an issued session that nothing on this
  // device remembers.
  co_await alive.guard(revokeIssued(issued.idToken, issued.refreshToken));
  co_await alive.guard(store_.removeNativeEmailLogin(login.operationId));
  co_return std::nullopt;
}

Future<void> AuthRepository::revokeIssued(QString idToken, QString refreshToken) {
  // The form of the tokens picks the endpoint. The opaque test comes first, so an opaque id token
  // decides even when the refresh token starts with "n2.".
  if (isOpaqueIdToken(idToken)) return gateways_.session.revokeOpaqueSession(idToken);
  if (refreshToken.startsWith(QLatin1String("n2."))) {
    return gateways_.session.revokeNativeToken(refreshToken);
  }
  return gateways_.session.revokeSession(idToken);
}

Future<void> AuthRepository::recoverNativeLogins(std::int64_t generation, bool revokeOnly) {
  const LifetimeToken alive = guard_.token();
  std::vector<PendingNativeEmailLogin> logins =
      co_await alive.guard(store_.readNativeEmailLogins());
  // Newest first: epochs 4, 7, 5 are tried as 7, 5, 4. The first one to commit becomes the
  // session; those after it are exchanged too, but only to be revoked and removed.
  std::stable_sort(logins.begin(), logins.end(), [](const auto& a, const auto& b) {
    return a.expectedSessionEpoch > b.expectedSessionEpoch;
  });
  bool committed = false;
  for (const PendingNativeEmailLogin& login : logins) {
    // With revokeOnly this is false from the start, so each session issued to a sign-out is
    // revoked at once. Capturing committed by reference works because resolve() is awaited inside
    // this frame.
    const auto isCurrent = [this, generation, revokeOnly, &committed] {
      return !revokeOnly && persistenceAllowed(generation) && !committed;
    };
    const auto resolved = co_await alive.guard(attempt(resolve(login, isCurrent)));
    if (!resolved.failed()) {
      if (*resolved.value) committed = true;
      continue;
    }
    if (skipsLogin(resolved.code)) {
      // A record the service keeps asking to restart can no longer give a session; a sign-out
      // drops it so that its final check can pass.
      if (revokeOnly && resolved.code == "authentication.authorization_restart_required") {
        co_await alive.guard(store_.removeNativeEmailLogin(login.operationId));
      }
      continue;
    }
    // Another failure, such as a lost connection, does not spoil a restore that already has a
    // stored session; the remaining records wait for the next run. A sign-out rethrows instead, as
    // it may not leave records behind.
    const auto sessionAgain = co_await alive.guard(store_.readSession());
    if (!revokeOnly && sessionAgain.has_value()) co_return;
    resolved.rethrow();
  }
}

Future<void> AuthRepository::recoverPendingOperations(std::int64_t generation) {
  const LifetimeToken alive = guard_.token();
  const std::vector<PendingAuthOperation> operations =
      co_await alive.guard(store_.readPendingAuthOperations());
  // A best effort: the first failure ends the loop without an error, and the remaining operations
  // stay stored. revokePendingOperations() does the same work for sign-out but lets the failure
  // through.
  for (const PendingAuthOperation& operation : operations) {
    if (!canContinue(generation, AccessUse::normal)) co_return;
    const auto revoked = co_await alive.guard(attempt(revokeOperation(operation)));
    if (revoked.failed()) co_return;
  }
}

Future<std::optional<AuthSession>> AuthRepository::validSession(std::int64_t generation,
                                                                bool recoverOperations) {
  const LifetimeToken alive = guard_.token();
  // Recovery runs before the session is read, since it may be what puts a session there. Waiting
  // on the chain also lets a verification in progress finish first.
  co_await alive.guard(
      nativeLoginChain_.run([this, generation] { return recoverNativeLogins(generation, false); }));
  // Also before the read: settling a pending refresh operation may clear the session of its epoch,
  // and the read below has to see that.
  if (recoverOperations) co_await alive.guard(recoverPendingOperations(generation));
  std::optional<AuthSession> session = co_await alive.guard(store_.readSession());
  if (!session) co_return std::nullopt;
  // Opaque sessions are not refreshed, whatever their expiry says.
  if (!session->isOpaque() && session->expiresAt() <= clock_().addSecs(kRefreshMarginSeconds)) {
    session = co_await alive.guard(refreshSession(*session, generation, AccessUse::normal));
    if (!session) co_return std::nullopt;
  }
  if (!persistenceAllowed(generation)) co_return std::nullopt;
  co_return session;
}

Future<QString> AuthRepository::validIdToken() {
  const std::int64_t generation = sessionGeneration_;
  const bool blocked = persistenceBlocked_;
  auto work = [](AuthRepository* self, LifetimeToken alive, std::int64_t generation,
                 bool blocked) -> Future<QString> {
    std::optional<AuthSession> session;
    if (!blocked) {
      // Any failure, a network one included, reaches the caller as "authentication.required".
      // Pending operations are left alone here; only a restore settles them.
      const auto valid = co_await alive.guard(attempt(self->validSession(generation, false)));
      if (!valid.failed()) session = *valid.value;
    }
    if (!session) throw AuthFailure("authentication.required");
    co_return session->idToken();
  };
  return work(this, guard_.token(), generation, blocked);
}

Future<std::optional<AuthenticatedAccount>> AuthRepository::restore() {
  // Deliberately not awaited: old native and opaque candidates are revoked in the background, so a
  // slow server does not delay the restore, and failures stay inside that method.
  retryNativeCleanup();
  return mapped(restoreSession(), "auth.unavailable");
}

Future<std::optional<AuthenticatedAccount>> AuthRepository::restoreSession() {
  const LifetimeToken alive = guard_.token();
  const std::int64_t generation = sessionGeneration_;
  if (persistenceBlocked_) co_return std::nullopt;
  co_await alive.guard(store_.readSessionEpoch());
  const std::optional<AuthSession> session = co_await alive.guard(validSession(generation, true));
  // Only opaque sessions are checked with the server. A refusal fails the restore but does not
  // clear the stored session.
  if (session && session->isOpaque()) {
    co_await alive.guard(gateways_.session.validateSession(*session));
  }
  if (!persistenceAllowed(generation) || !session) co_return std::nullopt;
  co_return AuthenticatedAccount::fromSession(*session);
}

// ---------------------------------------------------------------------------------------------
// Refresh flights.

Future<std::optional<AuthSession>> AuthRepository::refreshSession(
    AuthSession session, std::int64_t generation, AccessUse use,
    bool returnFreshAfterDifferentFlight) {
  return mapped(
      refreshSessionOnce(std::move(session), generation, use, returnFreshAfterDifferentFlight),
      "auth.unavailable");
}

Future<std::optional<AuthSession>> AuthRepository::refreshSessionOnce(
    AuthSession session, std::int64_t generation, AccessUse use,
    bool returnFreshAfterDifferentFlight) {
  const LifetimeToken alive = guard_.token();
  // Each round does one of three things: join a flight for the same token, wait for a flight for
  // another token and look again, or start a flight. The loop ends with nullopt once the
  // generation or the blocking no longer fits.
  while (canContinue(generation, use)) {
    if (refreshFlight_ && refreshFlight_->userId == session.userId() &&
        refreshFlight_->refreshToken == session.refreshToken()) {
      // A copy, because refreshFlight_ may be reset or replaced while the awaits below are
      // pending.
      const RefreshFlight flight = *refreshFlight_;
      // A flight that does not store its result is a cleanup candidate's refresh: it spends
      // the stored refresh token, so the joiner stores what it gives.
      std::optional<std::int64_t> epoch;
      // Read before waiting for the result, so that the conditional write below is tied to the
      // epoch at the time of joining and not to a later one.
      if (!flight.persists) epoch = co_await alive.guard(store_.readSessionEpoch());
      const std::optional<AuthSession> fresh = co_await alive.guard(flight.result);
      if (!canContinue(generation, use)) co_return std::nullopt;
      if (epoch && fresh) {
        const AuthSession stored = *fresh;
        const std::int64_t at = *epoch;
        Future<bool> write = persistenceChain_.run(
            [this, stored, at] { return store_.writeSessionIfCurrentEpoch(stored, at); });
        const bool written = co_await alive.guard(write);
        if (!written) co_return std::nullopt;
      }
      co_return fresh;
    }
    if (refreshFlight_) {
      const Future<std::optional<AuthSession>> other = refreshFlight_->result;
      // Only the end of the other flight matters; its failure concerns another token and is
      // ignored.
      co_await alive.guard(attempt(other));
      if (returnFreshAfterDifferentFlight) {
        const std::optional<AuthSession> stored = co_await alive.guard(store_.readSession());
        // The other flight may have stored a different session. It is taken instead of refreshing
        // the given one, provided it lasts beyond the refresh margin.
        if (stored && !stored->isSameSession(session) &&
            stored->expiresAt() > clock_().addSecs(kRefreshMarginSeconds) &&
            canContinue(generation, use)) {
          co_return stored;
        }
      }
      // Look again rather than start at once: another waiter may have resumed earlier and begun a
      // flight of its own.
      continue;
    }
    const std::optional<AuthSession> fresh = co_await alive.guard(
        startRefreshFlight(session, refreshAndStore(session, generation, use), true));
    if (!canContinue(generation, use)) co_return std::nullopt;
    co_return fresh;
  }
  co_return std::nullopt;
}

Future<std::optional<AuthSession>> AuthRepository::startRefreshFlight(
    const AuthSession& session, Future<std::optional<AuthSession>> work, bool persists) {
  // Finished work is not registered, as there is nothing left to join.
  if (work.isReady()) return work;
  refreshFlight_ = RefreshFlight{session.userId(), session.refreshToken(), persists, work};
  const LifetimeToken alive = guard_.token();
  work.then([this, alive, work](const Future<std::optional<AuthSession>>&) {
    // The comparison protects a newer flight: if this one was dropped and another took its place,
    // the late completion must not remove the newcomer.
    if (alive.isAlive() && refreshFlight_ && refreshFlight_->result == work) refreshFlight_.reset();
  });
  return work;
}

Future<std::optional<AuthSession>> AuthRepository::refreshAndStore(AuthSession session,
                                                                   std::int64_t generation,
                                                                   AccessUse use) {
  if (session.isNative()) return refreshNative(std::move(session), generation, use);
  return refreshTokenPair(std::move(session), generation, use);
}

Future<std::optional<AuthSession>> AuthRepository::refreshNative(AuthSession session,
                                                                 std::int64_t generation,
                                                                 AccessUse use) {
  const LifetimeToken alive = guard_.token();
  // The host keeps a pending refresh only for a token it can name.
  if (!tokenKey(session.refreshToken())) throw AuthFailure("auth.invalid_session");
  PendingNativeRefresh begin;
  begin.operationId = newSessionOperationId();
  begin.expectedSessionEpoch = co_await alive.guard(store_.readSessionEpoch());
  begin.refreshToken = session.refreshToken();
  // The store records the refresh before the network call. If it declines, the method stops here
  // and the refresh token has not been sent.
  const std::optional<PendingNativeRefresh> pending =
      co_await alive.guard(store_.beginNativeRefresh(begin));
  if (!pending) co_return std::nullopt;
  const AuthSession network = co_await alive.guard(refreshFromNetwork(session));
  // The installation and device ids are carried over from the old session onto the one the network
  // gave.
  const AuthSession fresh = network.withDeviceBinding(session.installationId(), session.deviceId());
  // Lambdas are built outside co_await expressions: GCC 12 destroys such temporaries twice.
  Future<bool> complete =
      persistenceChain_.run([this, operation = *pending, fresh, generation, use]() -> Future<bool> {
        // Tested when the chain gets to the write, not when it is queued: a sign-out ahead of it
        // in the chain may have cleared the session, and the new tokens must not bring it back.
        if (!canContinue(generation, use)) return Future<bool>::ready(false);
        return store_.completeNativeRefresh(operation, fresh);
      });
  const bool stored = co_await alive.guard(complete);
  if (!stored) co_return std::nullopt;
  co_return fresh;
}

Future<std::optional<AuthSession>> AuthRepository::refreshTokenPair(AuthSession session,
                                                                    std::int64_t generation,
                                                                    AccessUse use) {
  const LifetimeToken alive = guard_.token();
  // Taken before the network call. If the epoch read 7 here and has moved on by the time of the
  // write, the conditional write is meant for 7 and does not replace the later session.
  const std::int64_t epoch = co_await alive.guard(store_.readSessionEpoch());
  const AuthSession fresh = co_await alive.guard(refreshFromNetwork(session));
  Future<bool> write =
      persistenceChain_.run([this, fresh, epoch, generation, use]() -> Future<bool> {
        if (!canContinue(generation, use)) return Future<bool>::ready(false);
        return store_.writeSessionIfCurrentEpoch(fresh, epoch);
      });
  const bool stored = co_await alive.guard(write);
  if (!stored) co_return std::nullopt;
  co_return fresh;
}

Future<AuthSession> AuthRepository::refreshFromNetwork(AuthSession session) {
  // Takes the gateway by reference and does not touch the repository, so the request itself
  // depends only on the gateway staying alive.
  auto work = [](const ControlPlaneSessionGateway& gateway,
                 AuthSession session) -> Future<AuthSession> {
    const AuthSession fresh = co_await gateway.refreshSession(session.refreshToken());
    // A reply for another user is refused before anything is stored, so a refresh cannot change
    // who is signed in.
    if (fresh.userId() != session.userId()) throw AuthFailure("auth.invalid_session");
    co_return fresh;
  };
  return mapped(work(gateways_.session, std::move(session)), "auth.unavailable");
}

// ---------------------------------------------------------------------------------------------
// Sign-out.

Future<void> AuthRepository::logout() {
  return mapped(signOut(), "auth.secure_storage_unavailable");
}

Future<void> AuthRepository::signOut() {
  const LifetimeToken alive = guard_.token();
  std::vector<Future<void>> markers;
  // Copied first, because a marker that completes erases its entry from the map, which would
  // invalidate the iteration across the awaits.
  for (const auto& [id, marker] : trackedIssuances_) markers.push_back(marker);
  for (const Future<void>& marker : markers) co_await alive.guard(marker);
  // Read after the waiting, so that the steps below are judged by the state the finished sign-ins
  // left.
  const std::int64_t generation = sessionGeneration_;
  co_await alive.guard(
      nativeLoginChain_.run([this, generation] { return recoverNativeLogins(generation, true); }));
  co_await alive.guard(revokePendingOperations());
  const std::optional<AuthSession> stored = co_await alive.guard(store_.readSession());
  if (stored && (stored->isNative() || stored->isOpaque())) {
    const SecureCleanupCandidate candidate = SecureCleanupCandidate::fromSession(*stored);
    // The candidate is stored before the session is cleared. If the process stops between the two,
    // the tokens are still on record to be revoked.
    co_await alive.guard(store_.appendCleanupCandidateIfAbsent(candidate));
    // Clears only if the stored session is still the one just copied. This path skips
    // assertLogoutComplete(), since the candidate is expected to remain for a while.
    const auto clearedStored = co_await alive.guard(clearSessionAndInvalidate(stored));
    if (!clearedStored) signOutInProgress();
    // The server-side revocation goes on in the background through the candidate.
    retryNativeCleanup();
    co_return;
  }
  const AccessUse use = persistenceBlocked_ ? AccessUse::secureSignOut : AccessUse::normal;
  // Clearing fails when the store holds a session other than the one revoked in this round; the
  // next round then revokes that one. The generation is unchanged in that case, so it stays valid
  // for the retry.
  for (int attemptNumber = 0; attemptNumber < kSignOutAttempts; ++attemptNumber) {
    const std::optional<AuthSession> revoked =
        co_await alive.guard(revokeAuthoritativeSession(generation, use));
    co_await alive.guard(revokeCleanupCandidates(generation, use));
    const auto clearedRevoked = co_await alive.guard(clearSessionAndInvalidate(revoked));
    if (clearedRevoked) {
      co_await alive.guard(assertLogoutComplete());
      co_return;
    }
    if (use == AccessUse::normal) break;
  }
  signOutInProgress();
}

// Returns the session that the store should now hold, for clearSessionAndInvalidate() to compare:
// the stored one, or its replacement if a refresh was needed. Nullopt means nothing was revoked,
// so a session still stored will not be cleared.
Future<std::optional<AuthSession>> AuthRepository::revokeAuthoritativeSession(
    std::int64_t generation, AccessUse use) {
  const LifetimeToken alive = guard_.token();
  if (!canContinue(generation, use)) co_return std::nullopt;
  const std::optional<AuthSession> stored = co_await alive.guard(store_.readSession());
  if (!canContinue(generation, use) || !stored) co_return std::nullopt;
  if (stored->isNative()) {
    co_await alive.guard(gateways_.session.revokeNativeToken(stored->refreshToken()));
    co_return stored;
  }
  AuthSession session = *stored;
  // An access token at or near its expiry is renewed first, as revokeSession() is authorised by
  // the id token.
  if (session.expiresAt() <= clock_().addSecs(kRefreshMarginSeconds)) {
    const auto refreshed = co_await alive.guard(attempt(refreshSession(session, generation, use)));
    if (refreshed.failed()) {
      // The refresh was refused because the session is already gone on the server, which is what
      // sign-out wants, so it counts as revoked.
      if (isAlreadyRevoked(refreshed.code)) co_return stored;
      refreshed.rethrow();
    }
    if (!*refreshed.value) co_return std::nullopt;
    session = **refreshed.value;
  }
  const auto revoked =
      co_await alive.guard(attempt(gateways_.session.revokeSession(session.idToken())));
  if (!revoked.failed() || isAlreadyRevoked(revoked.code)) co_return session;
  if (!requiresFreshAccessToken(revoked.code)) revoked.rethrow();
  // The last argument makes it refresh this very session even after waiting for another flight,
  // instead of accepting a different one from the store that was not the target.
  const auto again = co_await alive.guard(attempt(refreshSession(session, generation, use, false)));
  if (again.failed()) {
    if (isAlreadyRevoked(again.code)) co_return session;
    again.rethrow();
  }
  if (!*again.value) co_return std::nullopt;
  const AuthSession fresh = **again.value;
  const auto second =
      co_await alive.guard(attempt(gateways_.session.revokeSession(fresh.idToken())));
  // There is no third try: a second demand for a fresh token is rethrown like any other failure.
  if (second.failed() && !isAlreadyRevoked(second.code)) second.rethrow();
  co_return fresh;
}

Future<void> AuthRepository::revokeCleanupCandidates(std::int64_t generation, AccessUse use) {
  const LifetimeToken alive = guard_.token();
  const std::vector<SecureCleanupCandidate> candidates =
      co_await alive.guard(store_.readCleanupCandidates());
  for (const SecureCleanupCandidate& candidate : candidates) {
    // revokeNativeCandidate() removes the candidate itself, so the removal at the end of the loop
    // is skipped.
    if (candidate.isOpaque() || candidate.isNative()) {
      co_await alive.guard(revokeNativeCandidate(candidate));
      continue;
    }
    const auto revoked =
        co_await alive.guard(attempt(gateways_.session.revokeSession(candidate.idToken)));
    if (revoked.failed() && !isAlreadyRevoked(revoked.code)) {
      if (!requiresFreshAccessToken(revoked.code)) revoked.rethrow();
      // The candidate's access token was not accepted, so its refresh token is used for a new one
      // that serves only the second revocation.
      const auto refreshed =
          co_await alive.guard(attempt(refreshCleanupCandidate(candidate, generation, use)));
      if (refreshed.failed()) {
        if (!isAlreadyRevoked(refreshed.code)) refreshed.rethrow();
      } else {
        const auto second = co_await alive.guard(
            attempt(gateways_.session.revokeSession(refreshed.value->idToken())));
        if (second.failed() && !isAlreadyRevoked(second.code)) second.rethrow();
      }
    }
    // Reached only when the server confirmed the revocation or reported it as already done. A
    // failure leaves this candidate and those after it for the next run.
    co_await alive.guard(store_.removeCleanupCandidateExact(candidate));
  }
}

// Gets a usable token for a candidate under the same single-flight rule as refreshSessionOnce(),
// but does not write the result to the store.
Future<AuthSession> AuthRepository::refreshCleanupCandidate(SecureCleanupCandidate candidate,
                                                            std::int64_t generation,
                                                            AccessUse use) {
  const LifetimeToken alive = guard_.token();
  const AuthSession session = candidate.toSession();
  while (canContinue(generation, use)) {
    if (!refreshFlight_) {
      auto work = [](AuthRepository* self,
                     AuthSession session) -> Future<std::optional<AuthSession>> {
        co_return co_await self->refreshFromNetwork(session);
      };
      // Marked as not persisting, so that a refreshSessionOnce() call joining with the same token
      // knows it has to store the result itself.
      const std::optional<AuthSession> fresh =
          co_await alive.guard(startRefreshFlight(session, work(this, session), false));
      if (!fresh) signOutInProgress();
      co_return *fresh;
    }
    const RefreshFlight flight = *refreshFlight_;
    // Same user and token: sending the refresh token a second time would compete with the running
    // flight, so its result is shared.
    if (flight.userId == session.userId() && flight.refreshToken == session.refreshToken()) {
      const std::optional<AuthSession> fresh = co_await alive.guard(flight.result);
      if (!fresh) signOutInProgress();
      co_return *fresh;
    }
    co_await alive.guard(attempt(flight.result));
  }
  signOutInProgress();
}

Future<void> AuthRepository::revokeNativeCandidate(SecureCleanupCandidate candidate) {
  const LifetimeToken alive = guard_.token();
  const AuthSession session = candidate.toSession();
  // The two kinds need opposite orders: the native token is still needed during the drain, the
  // opaque session is not. A failing step keeps the candidate, and the next run repeats the
  // sequence from its start.
  if (candidate.isOpaque()) {
    co_await alive.guard(gateways_.session.revokeOpaqueSession(candidate.idToken));
    co_await alive.guard(retirementDrain_(session));
  } else {
    co_await alive.guard(retirementDrain_(session));
    co_await alive.guard(gateways_.session.revokeNativeToken(candidate.refreshToken));
  }
  co_await alive.guard(store_.removeCleanupCandidateExact(candidate));
}

Future<void> AuthRepository::retryNativeCleanup() {
  const LifetimeToken alive = guard_.token();
  const auto read = co_await alive.guard(attempt(store_.readCleanupCandidates()));
  if (read.failed()) co_return;
  for (const SecureCleanupCandidate& candidate : *read.value) {
    // Other candidates may need a token refresh tied to a generation and a use, which only
    // revokeCleanupCandidates() has.
    if (!candidate.isOpaque() && !candidate.isNative()) continue;
    // Each candidate is tried on its own, so one that cannot be revoked now does not hold back the
    // rest.
    co_await alive.guard(attempt(revokeNativeCandidate(candidate)));
  }
}

Future<bool> AuthRepository::clearSessionAndInvalidate(std::optional<AuthSession> expected) {
  auto body = [](AuthRepository* self, LifetimeToken alive,
                 std::optional<AuthSession> expected) -> Future<bool> {
    const std::optional<AuthSession> stored = co_await alive.guard(self->store_.readSession());
    // A stored session that the caller did not name is left in place, also when expected is empty.
    // With nothing stored the clear goes ahead and counts as success.
    if (stored && (!expected || !stored->isSameSession(*expected))) co_return false;
    co_await alive.guard(self->store_.clearSession());
    // Raised only after the store has cleared, so a failed clear leaves running work valid.
    // Refresh writes queued behind this step then see the new number and skip.
    ++self->sessionGeneration_;
    self->refreshFlight_.reset();
    co_return true;
  };
  // Running the read, the comparison and the clear as one link of the chain keeps a queued refresh
  // write from landing between them.
  return persistenceChain_.run(
      [this, body, expected] { return body(this, guard_.token(), expected); });
}

Future<void> AuthRepository::revokePendingOperations() {
  const LifetimeToken alive = guard_.token();
  const std::vector<PendingAuthOperation> operations =
      co_await alive.guard(store_.readPendingAuthOperations());
  for (const PendingAuthOperation& operation : operations) {
    co_await alive.guard(revokeOperation(operation));
  }
}

Future<void> AuthRepository::revokeOperation(PendingAuthOperation operation) {
  const LifetimeToken alive = guard_.token();
  if (operation.flow == SessionOperationFlow::deviceKeyRotation) {
    // Without the public key the rotation cannot be named to the server, so the operation is kept
    // and reported as invalid storage.
    if (!operation.rotationPublicKey) throw AuthFailure("auth.secure_storage_invalid");
    co_await alive.guard(gateways_.deviceKeyRotation.revokeRotation(*operation.rotationPublicKey,
                                                                    operation.operationId));
  } else {
    co_await alive.guard(gateways_.sessionOperation.revoke(operation.operationId));
  }
  // Local traces go only after the server has revoked the operation; otherwise a failed call would
  // leave nothing to retry with.
  co_await alive.guard(discardTerminalOperation(operation));
}

Future<void> AuthRepository::discardTerminalOperation(PendingAuthOperation operation) {
  const LifetimeToken alive = guard_.token();
  if (operation.flow == SessionOperationFlow::deviceKeyRotation && operation.rotationPublicKey) {
    co_await alive.guard(store_.discardDeviceKeyRotationCandidate(*operation.rotationPublicKey));
  } else if (operation.flow == SessionOperationFlow::refresh) {
    const std::int64_t epoch = operation.expectedSessionEpoch;
    // The session belonging to the operation's epoch may rest on a refresh that was just revoked.
    // The clear is queued so that it does not overlap a refresh write.
    co_await alive.guard(
        persistenceChain_.run([this, epoch] { return store_.clearSessionIfCurrentEpoch(epoch); }));
  }
  // Last for the same reason as elsewhere: if a step above fails, the operation is still listed
  // and is run again.
  co_await alive.guard(store_.removePendingAuthOperation(operation.operationId));
}

Future<void> AuthRepository::assertLogoutComplete() {
  const LifetimeToken alive = guard_.token();
  const auto emailLogins = co_await alive.guard(store_.readNativeEmailLogins());
  if (!emailLogins.empty()) signOutInProgress();
  // Catches a sign-in that began after signOut() had copied its markers and could still store a
  // session.
  if (!trackedIssuances_.empty()) signOutInProgress();
  const auto pendingOperations = co_await alive.guard(store_.readPendingAuthOperations());
  if (!pendingOperations.empty()) signOutInProgress();
  const auto cleanupCandidates = co_await alive.guard(store_.readCleanupCandidates());
  if (!cleanupCandidates.empty()) signOutInProgress();
  // Looks at the store again instead of relying on the clear before it, since other work may have
  // run during the awaits in between.
  const auto leftSession = co_await alive.guard(store_.readSession());
  if (leftSession) signOutInProgress();
}

}  // namespace nuvrel::app
