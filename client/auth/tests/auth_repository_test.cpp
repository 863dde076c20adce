/*
 * Drives an AuthRepository against a scripted sign-in service and a fake host, both held by the
 * fixture. A test seeds host state and queues replies or host failures first, because the
 * repository meets them as soon as its calls run. It then resolves the returned future with run or
 * failureOf and inspects what was left: the host's session, pending records, cleanup candidates
 * and call log, and the service's request log. Where the order of events matters, a call is
 * started without being resolved and the scheduler is stepped by hand. Recovery of pending
 * sign-ins and sign-out are covered by tables whose rows are picked by index.
 */
#include "client/auth/auth_repository.h"

#include <gtest/gtest.h>

#include "client/auth/auth_failure.h"
#include "client/auth/tests/sign_in_test_support.h"

namespace nuvrel::app::test {
namespace {

using Kind = FakeSignInService::Kind;

const QString kExchange = QStringLiteral("/v2/auth/signup/email/exchange");
const QString kRefresh = QStringLiteral("/v1/auth/sessions/refresh");
// The revoke path shows which kind of session was revoked: token pairs go to kRevoke, opaque
// sessions to kOpaqueRevoke and native ones to kNativeRevoke.
const QString kRevoke = QStringLiteral("/v1/auth/sessions/revoke");
const QString kOpaqueRevoke = QStringLiteral("/v3/auth/session/revoke");
const QString kNativeRevoke = QStringLiteral("/v2/auth/revoke");
const QString kOperationRevoke = QStringLiteral("/v1/auth/session-operations/revoke");

class AuthRepositoryTest : public SignInFixture {
 protected:
  // Only starts the verification; the caller resolves the future. The address is padded and in
  // mixed case on purpose, so a sign-in through this helper also depends on the repository
  // normalising it. Passing now() supplies the consent without which the call is refused.
  Future<AuthenticatedAccount> verify(QString otp = QStringLiteral("123456")) {
    return repository_.verifyEmailOtp(kChallengeId, QStringLiteral("  User@Example.com "), otp,
                                      now());
  }

  // Lists the ids in the order the requests were sent. Only the v2 exchange path is matched, so a
  // version 3 record's exchange does not show up here.
  std::vector<QString> exchangedOperationIds() const {
    std::vector<QString> ids;
    for (const auto& request : service_.requests) {
      if (request.path == kExchange) {
        ids.push_back(QString::fromStdString(request.json().get("operationId")->asString()));
      }
    }
    return ids;
  }

  // A write-ahead record as a verification leaves it on the host after its save.
  PendingNativeEmailLogin seedLogin(int version = 2) {
    PendingNativeEmailLogin login{.version = version,
                                  .operationId = newSessionOperationId(),
                                  .expectedSessionEpoch = host_.epoch + 1,
                                  .email = kEmail,
                                  .challengeId = kChallengeId,
                                  .otp = QStringLiteral("123456"),
                                  .termsVersion = QStringLiteral("2026-09-29"),
                                  .privacyVersion = QStringLiteral("2026-09-29"),
                                  .acceptedAt = clientTimestamp(now()),
                                  .installationId = std::nullopt};
    // Only a version 3 record carries an installation id; other versions leave it empty.
    if (version == 3) login.installationId = uuid();
    ++host_.epoch;
    host_.emailLogins.push_back(login.toMap());
    return login;
  }
};

TEST_F(AuthRepositoryTest, SignInCommitsTheSessionWithItsRecordAndRestoreFindsIt) {
  const EmailOtpChallenge challenge =
      run(repository_.requestEmailOtp(QStringLiteral(" User@Example.COM")));
  EXPECT_EQ(challenge.challengeId, kChallengeId);
  // The address typed with a leading space and capitals reaches the service trimmed and in lower
  // case.
  EXPECT_EQ(service_.requests.front().json(), (Value(ValueMap{{"email", "user@example.com"}})));

  const AuthenticatedAccount account = run(verify());
  EXPECT_EQ(account, (AuthenticatedAccount{kUserId, kEmail}));
  ASSERT_TRUE(host_.session.has_value());
  // The write-ahead record must be gone once the session is stored, or a later restore would find
  // it and exchange it again.
  EXPECT_TRUE(host_.emailLogins.empty());
  // Taking the last request also shows that nothing is sent after the exchange during a sign-in.
  const Value exchange = service_.requests.back().json();
  EXPECT_EQ(exchange.get("email")->asString(), "user@example.com");
  EXPECT_EQ(exchange.get("termsVersion")->asString(), "2026-09-29");

  EXPECT_EQ(run(repository_.restore()), account);
  EXPECT_EQ(run(repository_.validIdToken()),
            QString::fromStdString(host_.session->get("idToken")->asString()));
}

// Consent is checked before anything else, so a refusal leaves no write-ahead record on the host
// and does not use up the code at the service.
TEST_F(AuthRepositoryTest, VerificationWithoutConsentSendsNothing) {
  EXPECT_EQ(failureOf(repository_.verifyEmailOtp(kChallengeId, kEmail, "123456", std::nullopt)),
            "signup.consent_required");
  EXPECT_TRUE(service_.requests.empty());
  EXPECT_TRUE(host_.calls().empty());
}

// The stored session is noticed before the write-ahead record is saved, so the refused attempt
// leaves nothing for a later restore to recover.
TEST_F(AuthRepositoryTest, StoredSessionAsksForASwitchOfAccount) {
  storeSession(Kind::native);
  EXPECT_EQ(failureOf(verify()), "auth.account_switch_required");
  EXPECT_EQ(host_.countOf("saveNativeEmailLogin"), 0u);
}

TEST_F(AuthRepositoryTest, SameCodeAgainReusesTheRecordAndItsOperationId) {
  // The scripted 503 serves one request only; the second verification gets the service's normal
  // reply. An unavailable service leaves the outcome open, which is why the record has to survive
  // the first failure.
  service_.reply(kExchange, 503);
  EXPECT_EQ(failureOf(verify()), "login.unavailable");
  ASSERT_EQ(host_.emailLogins.size(), 1u);
  run(verify());
  const auto ids = exchangedOperationIds();
  ASSERT_EQ(ids.size(), 2u);
  // Equal ids show that the retry took its operation from the kept record instead of starting a
  // new one.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(host_.emailLogins.empty());
  EXPECT_TRUE(host_.session.has_value());
}

TEST_F(AuthRepositoryTest, CodeRequestDuringAVerificationFailsItAtItsNextCheckpoint) {
  // The verification is started but not resolved, so the code request comes in while it is still
  // unfinished. It must then stop before its write-ahead record is saved.
  Future<AuthenticatedAccount> verification = verify();
  repository_.requestEmailOtp(kEmail);
  EXPECT_EQ(failureOf(verification), "auth.secure_sign_out_in_progress");
  EXPECT_EQ(host_.countOf("saveNativeEmailLogin"), 0u);
  EXPECT_FALSE(host_.session.has_value());
}

TEST_F(AuthRepositoryTest, CrashAfterTheSaveIsCommittedExactlyOnceByTheNextRestore) {
  // The host fails at the last step, after the exchange has succeeded. This leaves a record
  // without a session, as a crash at that point would.
  host_.failNext("completeNativeEmailLogin", "auth.secure_storage_unavailable");
  EXPECT_EQ(failureOf(verify()), "auth.secure_storage_unavailable");
  ASSERT_EQ(host_.emailLogins.size(), 1u);
  EXPECT_FALSE(host_.session.has_value());

  const auto account = run(repository_.restore());
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->userId, kUserId);
  EXPECT_TRUE(host_.emailLogins.empty());
  run(repository_.restore());
  // One exchange came from the verification and one from the first restore. The second restore
  // finds no record and adds none, so the total stays at 2.
  EXPECT_EQ(exchangedOperationIds().size(), 2u);
  EXPECT_EQ(host_.countOf("completeNativeEmailLogin"), 2u);  // the failed one and the commit
}

TEST_F(AuthRepositoryTest, RestoreDuringASecureSignOutReadsNothing) {
  storeSession(Kind::native);
  repository_.blockPersistenceForSecureSignOut();
  // A blocked restore reports no account instead of failing, while a token read in the same state
  // does fail. Neither may touch the stored session.
  EXPECT_EQ(run(repository_.restore()), std::nullopt);
  EXPECT_EQ(host_.countOf("readSession"), 0u);
  EXPECT_EQ(failureOf(repository_.validIdToken()), "authentication.required");
}

TEST_F(AuthRepositoryTest, OpaqueSessionIsValidatedAtRestore) {
  storeSession(Kind::opaque);
  EXPECT_TRUE(run(repository_.restore()).has_value());
  EXPECT_EQ(service_.countTo("/v3/auth/session/validate"), 1u);
  // With the service now answering 401, the same stored session no longer restores: the call fails
  // as revoked instead of returning the account.
  service_.reply("/v3/auth/session/validate", 401);
  EXPECT_EQ(failureOf(repository_.restore()), "authentication.session_revoked");
}

// ---------------------------------------------------------------------------------------------
// Exchange outcomes of a pending record, at restore and in a sign-out's revoke-only recovery.

struct ExchangeRow {
  const char* name;
  // Selects the exchange endpoint: version 2 records go to kExchange, version 3 records to the v3
  // path, so a row must script the path that fits its version.
  int recordVersion;
  std::function<void(FakeSignInService&, const PendingNativeEmailLogin&)> script;
  // At restore.
  std::string restore;  // "account", "absent" or the failure code
  bool keptAfterRestore;
  // At sign-out.
  std::string logout;  // "ok" or the failure code of the first run
  bool keptAfterLogout;
  // Whether the service has seen a session revoked after the first sign-out run; not checked in
  // the restore run.
  bool issuedRevoked;
};

// Queues one fixed reply whatever the request holds. The result is captured by value because the
// handler runs after this function has returned.
void replyWith(FakeSignInService& service, const QString& path, HttpPostResult result) {
  service.script(path,
                 [result](const ServiceRequest&) { return Future<HttpPostResult>::ready(result); });
}

const std::vector<ExchangeRow>& exchangeRows() {
  static const std::vector<ExchangeRow> rows = {
      {"login.invalid", 2,
       [](auto& s, auto&) {
         replyWith(s, kExchange, FakeSignInService::error(400, "login.invalid"));
       },
       "absent", false, "ok", false, false},
      {"signup.invalid", 2,
       [](auto& s, auto&) {
         replyWith(s, kExchange, FakeSignInService::error(400, "signup.invalid"));
       },
       "absent", false, "ok", false, false},
      {"restart required", 2,
       [](auto& s, auto&) {
         // The one refusal that the two recoveries treat differently: restore keeps the record
         // although it reports no account, while a sign-out removes it.
         replyWith(s, kExchange,
                   FakeSignInService::error(400, "authentication.authorization_restart_required"));
       },
       "absent", true, "ok", false, false},
      {"429", 2, [](auto& s, auto&) { s.reply(kExchange, 429); }, "login.unavailable", true,
       "login.unavailable", true, false},
      {"5xx", 2, [](auto& s, auto&) { s.reply(kExchange, 503); }, "login.unavailable", true,
       "login.unavailable", true, false},
      {"v2 without a token key", 2,
       [](auto& s, auto&) { replyWith(s, kExchange, s.issue(Kind::tokenPair)); },
       "login.unavailable", false, "login.unavailable", false, true},
      {"v3 opaque", 3,
       [](auto& s, const PendingNativeEmailLogin& login) {
         const QString token = opaqueToken();
         // The reply is built by hand here, so its token also has to be entered by hand among the
         // sessions the fake service regards as live.
         s.live.insert(token);
         HttpPostResult reply = FakeSignInService::sessionReply(token, QString(), 3600);
         replyWith(s, "/v3/auth/email/exchange", reply);
         (void)login;
       },
       "account", false, "ok", false, true},
  };
  return rows;
}

class ExchangeOutcomeTest : public AuthRepositoryTest,
                            public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(ExchangeOutcomeTest, RecordKeptOrRemovedAndIssuedSessionRevoked) {
  // The flag picks the recovery: false resolves the record through restore, which may sign the
  // user in, and true through logout, which may only revoke.
  const auto& [index, revokeOnly] = GetParam();
  const ExchangeRow& row = exchangeRows()[index];
  SCOPED_TRACE(std::string(row.name) + (revokeOnly ? " at sign-out" : " at restore"));
  const PendingNativeEmailLogin login = seedLogin(row.recordVersion);
  row.script(service_, login);
  if (!revokeOnly) {
    std::string outcome;
    try {
      // Restore has three outcomes, folded into one string to match the row: an account, an empty
      // optional, or a thrown failure with its code.
      outcome = run(repository_.restore()) ? "account" : "absent";
    } catch (const AuthFailure& failure) {
      outcome = failure.code();
    }
    EXPECT_EQ(outcome, row.restore);
    EXPECT_EQ(host_.emailLogins.size(), row.keptAfterRestore ? 1u : 0u);
    // A stale record never keeps start-up or a sign-out from finishing.
    EXPECT_NO_THROW(run(repository_.logout()));
    return;
  }
  // failureOf gives "none" when nothing failed, which the rows write as "ok".
  EXPECT_EQ(failureOf(repository_.logout()), row.logout == "ok" ? "none" : row.logout);
  EXPECT_EQ(host_.emailLogins.size(), row.keptAfterLogout ? 1u : 0u);
  // A session can be issued and revoked although the sign-out reports a failure: the row without a
  // token key expects "login.unavailable", a removed record and a revoked session.
  EXPECT_EQ(!service_.revoked.empty(), row.issuedRevoked);
  EXPECT_FALSE(host_.session.has_value());
  // Once the service answers again, the sign-out completes.
  EXPECT_NO_THROW(run(repository_.logout()));
  EXPECT_TRUE(host_.emailLogins.empty());
}

// Seven rows times two flag values give 14 cases. The upper bound is a plain number, so a row
// added to the table does not run until it is raised.
INSTANTIATE_TEST_SUITE_P(Rows, ExchangeOutcomeTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 7),
                                            ::testing::Bool()));

// ---------------------------------------------------------------------------------------------
// Refresh.

TEST_F(AuthRepositoryTest, ConcurrentTokenReadsShareOneRefresh) {
  // A lifetime of 100 is close enough to expiry that a token read refreshes first.
  storeSession(Kind::native, 100);
  Future<QString> first = repository_.validIdToken();
  // Started before the first read is resolved, so it has to join the refresh already under way. A
  // second request could present a refresh token that the first one has just replaced.
  Future<QString> second = repository_.validIdToken();
  const QString token = run(first);
  EXPECT_EQ(run(second), token);
  EXPECT_EQ(service_.countTo(kRefresh), 1u);
  EXPECT_EQ(QString::fromStdString(host_.session->get("idToken")->asString()), token);
}

TEST_F(AuthRepositoryTest, BlockingPersistenceMidFlightWritesNothing) {
  const Value stored = storeSession(Kind::tokenPair, 100);
  Completer<HttpPostResult> refresh = service_.hold(kRefresh);
  Future<QString> token = repository_.validIdToken();
  // Takes the read as far as its refresh request, whose reply is held open. The assertion below
  // makes sure the block really lands in mid-flight.
  scheduler_.runUntilIdle();
  ASSERT_EQ(service_.countTo(kRefresh), 1u);
  repository_.blockPersistenceForSecureSignOut();
  refresh.complete(FakeSignInService::sessionReply(identityToken(kUserId, kEmail), "rt-new", 3600));
  EXPECT_EQ(failureOf(token), "authentication.required");
  EXPECT_EQ(host_.countOf("writeSessionIfCurrentEpoch"), 0u);
  // The late reply carried a good new session, but it must be dropped: the stored value stays
  // exactly as it was before the refresh.
  EXPECT_EQ(*host_.session, stored);
}

TEST_F(AuthRepositoryTest, StalePendingNativeRefreshIsReused) {
  const Value stored = storeSession(Kind::native, 100);
  // The pending record names the current epoch and the refresh token of the stored session, so it
  // still applies and the refresh must go on under its operation id.
  const PendingNativeRefresh stale{1, newSessionOperationId(), host_.epoch,
                                   QString::fromStdString(stored.get("refreshToken")->asString())};
  host_.nativeRefresh = stale.toMap();
  run(repository_.validIdToken());
  // Asserted before the loop, which would otherwise pass without checking anything if no such call
  // had been made.
  ASSERT_EQ(host_.countOf("completeNativeRefresh"), 1u);
  for (const auto& call : host_.calls()) {
    if (call.method == "completeNativeRefresh") {
      EXPECT_EQ(call.arguments.get("operation")->asMap().at("operationId").asString(),
                stale.operationId.toStdString());
    }
  }
  EXPECT_NE(*host_.session, stored);
}

TEST_F(AuthRepositoryTest, JoinedCandidateFlightLeavesTheStoredSessionRefreshed) {
  const Value stored = storeSession(Kind::tokenPair, 100);
  // The same session is now both the stored one and a cleanup candidate, so a refresh made for the
  // candidate also concerns what is stored.
  host_.candidates.push_back(stored);
  // The sign-out's own refresh finds the session revoked; the candidate's revoke asks for a
  // fresh token, and its refresh is held while a token read joins it.
  replyWith(service_, kRefresh, FakeSignInService::error(401, "authentication.session_revoked"));
  replyWith(service_, kRevoke, FakeSignInService::error(401, "authentication.token_invalid"));
  // Replies to one path are used in the order they were queued: the sign-out's own refresh takes
  // the 401 above, and the candidate's refresh takes this held one.
  Completer<HttpPostResult> candidateRefresh = service_.hold(kRefresh);
  Future<void> signOut = repository_.logout();
  scheduler_.runUntilIdle();
  ASSERT_EQ(service_.countTo(kRefresh), 2u);
  Future<QString> token = repository_.validIdToken();
  scheduler_.runUntilIdle();
  const QString fresh = identityToken(kUserId, kEmail);
  candidateRefresh.complete(FakeSignInService::sessionReply(fresh, "rt-fresh", 3600));
  EXPECT_EQ(run(token), fresh);
  EXPECT_EQ(host_.session->get("refreshToken")->asString(), "rt-fresh");
  // The joined refresh replaced the stored session while the sign-out was running, so the sign-out
  // ends with the same failure as the replaced-session row further down.
  EXPECT_EQ(failureOf(signOut), "auth.secure_sign_out_in_progress");
  EXPECT_EQ(service_.countTo(kRefresh), 2u);
}

TEST_F(AuthRepositoryTest, PendingOperationsAreRecoveredOncePerRestore) {
  host_.operations.push_back(ValueMap{{"version", 1},
                                      {"tenantId", kTenantId.toStdString()},
                                      {"operationId", newSessionOperationId().toStdString()},
                                      {"flow", "email_otp"},
                                      {"receipt", "r"},
                                      {"receiptExpiresAt", "2026-03-01T13:00:00.000Z"},
                                      {"expectedSessionEpoch", 0}});
  storeSession(Kind::native);
  // A 401 leaves the operation pending. Without a limit of one attempt per restore, the two token
  // reads below would each try the revoke again.
  service_.reply(kOperationRevoke, 401);
  run(repository_.restore());
  run(repository_.validIdToken());
  run(repository_.validIdToken());
  EXPECT_EQ(service_.countTo(kOperationRevoke), 1u);
  EXPECT_EQ(host_.operations.size(), 1u);
  // Being first in the log shows that pending operations are handled before any other request. The
  // request also has to carry the device signature.
  const ServiceRequest& revoke = service_.requests[0];
  EXPECT_EQ(revoke.path, kOperationRevoke);
  EXPECT_FALSE(revoke.header("x-nuvrel-device-signature").isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Sign-out.

class SignOutTest;

// Setup and check receive the running fixture by reference, so a row can prepare its state before
// the sign-out and inspect the same objects afterwards.
struct SignOutRow {
  const char* name;
  std::function<void(SignOutTest&)> setup;
  bool secure;
  std::string outcome;
  std::function<void(SignOutTest&)> check;
};

class SignOutTest : public AuthRepositoryTest, public ::testing::WithParamInterface<std::size_t> {
 public:
  static const std::vector<SignOutRow>& rows();
  FakeSignInService& service() { return service_; }
  ::nuvrel::test::FakeAuthHost& host() { return host_; }
  AuthRepository& repository() { return repository_; }
  // Keeps the stored value so that a check can compare it with what was sent later. Storing again
  // inside a reply handler overwrites it.
  Value store(Kind kind, qint64 lifetime = 3600) { return stored = storeSession(kind, lifetime); }
  Value stored;
};

const std::vector<SignOutRow>& SignOutTest::rows() {
  static const std::vector<SignOutRow> table = {
      {"nothing stored", [](SignOutTest&) {}, false, "none",
       [](SignOutTest& t) {
         // A sign-out with nothing to revoke still clears the host and advances the session
         // generation, yet sends no request.
         EXPECT_EQ(t.host().countOf("clearSession"), 1u);
         EXPECT_EQ(t.repository().sessionGeneration(), 1);
         EXPECT_TRUE(t.service().requests.empty());
       }},
      {"opaque: local clear, revoked in the background",
       [](SignOutTest& t) { t.store(Kind::opaque); }, false, "none",
       [](SignOutTest& t) {
         EXPECT_EQ(t.service().countTo(kOpaqueRevoke), 1u);
         EXPECT_TRUE(t.host().candidates.empty());
       }},
      {"native: drained, then revoked", [](SignOutTest& t) { t.store(Kind::native); }, false,
       "none",
       [](SignOutTest& t) {
         EXPECT_EQ(t.service().countTo(kNativeRevoke), 1u);
         EXPECT_TRUE(t.host().candidates.empty());
       }},
      {"token pair near expiry is refreshed first",
       [](SignOutTest& t) { t.store(Kind::tokenPair, 100); }, false, "none",
       [](SignOutTest& t) {
         ASSERT_EQ(t.service().countTo(kRefresh), 1u);
         const ServiceRequest& revoke = t.service().requests.back();
         EXPECT_EQ(revoke.path, kRevoke);
         // The revoke must use the token from the refresh. A header still holding the stored token
         // would mean the refresh result was not used.
         EXPECT_NE(revoke.header("authorization"),
                   "Bearer " + QByteArray::fromStdString(t.stored.get("idToken")->asString()));
       }},
      {"session_replayed counts as revoked",
       [](SignOutTest& t) {
         t.store(Kind::tokenPair);
         replyWith(t.service(), kRevoke,
                   FakeSignInService::error(401, "authentication.session_replayed"));
       },
       false, "none", [](SignOutTest& t) { EXPECT_FALSE(t.host().session.has_value()); }},
      {"replaced session fails a normal sign-out at once",
       [](SignOutTest& t) {
         t.store(Kind::tokenPair);
         // The handler stores another session while the revoke is in flight and then answers 204.
         // The revoke succeeds, but for a session that is no longer the stored one.
         t.service().script(kRevoke, [&t](const ServiceRequest&) {
           t.store(Kind::tokenPair);
           return Future<HttpPostResult>::ready(HttpPostResult{204, {}, std::nullopt});
         });
       },
       false, "auth.secure_sign_out_in_progress",
       [](SignOutTest& t) { EXPECT_EQ(t.service().countTo(kRevoke), 1u); }},
      {"replaced session: a secure sign-out tries again",
       [](SignOutTest& t) {
         t.store(Kind::tokenPair);
         t.service().script(kRevoke, [&t](const ServiceRequest&) {
           t.store(Kind::tokenPair);
           return Future<HttpPostResult>::ready(HttpPostResult{204, {}, std::nullopt});
         });
         t.repository().blockPersistenceForSecureSignOut();
       },
       true, "none",
       [](SignOutTest& t) {
         // The first revoke meets the replacement. The second gets the normal reply, since the
         // script served one request, and covers the replacement itself, so 2 in all.
         EXPECT_EQ(t.service().countTo(kRevoke), 2u);
         EXPECT_FALSE(t.host().session.has_value());
       }},
      {"rotation operation without its key",
       [](SignOutTest& t) {
         // Only the rotation record is put in place, with no key to go with it. The sign-out
         // reports invalid storage instead of skipping the record.
         t.host().operations.push_back(
             ValueMap{{"version", 2},
                      {"tenantId", kTenantId.toStdString()},
                      {"operationId", newSessionOperationId().toStdString()},
                      {"flow", "device_key_rotation"},
                      {"receipt", "r"},
                      {"receiptExpiresAt", "2026-03-01T13:00:00Z"},
                      {"expectedSessionEpoch", 0}});
       },
       false, "auth.secure_storage_invalid", [](SignOutTest&) {}},
      {"pending operation revoked and discarded",
       [](SignOutTest& t) {
         // Here the service accepts the revoke, so the record is discarded; after a 401 at restore
         // it stays.
         t.host().operations.push_back(
             ValueMap{{"version", 1},
                      {"tenantId", kTenantId.toStdString()},
                      {"operationId", newSessionOperationId().toStdString()},
                      {"flow", "refresh"},
                      {"receipt", "r"},
                      {"receiptExpiresAt", "2026-03-01T13:00:00Z"},
                      {"expectedSessionEpoch", 0}});
       },
       false, "none",
       [](SignOutTest& t) {
         EXPECT_EQ(t.service().countTo(kOperationRevoke), 1u);
         EXPECT_TRUE(t.host().operations.empty());
       }},
  };
  return table;
}

TEST_P(SignOutTest, EdgeCases) {
  const SignOutRow& row = rows()[GetParam()];
  SCOPED_TRACE(row.name);
  row.setup(*this);
  EXPECT_EQ(failureOf(repository_.logout()), row.outcome);
  // Revokes may go on in the background after the sign-out's future has completed, so the queue is
  // emptied before the row's check counts requests and candidates.
  scheduler_.runUntilIdle();
  EXPECT_FALSE(repository_.hasRefreshFlight());
  row.check(*this);
}

// The bound has to match the nine rows of the table, because a row beyond it would not run.
INSTANTIATE_TEST_SUITE_P(Rows, SignOutTest, ::testing::Range<std::size_t>(0, 9));

TEST_F(AuthRepositoryTest, AlreadyRevokedCandidateIsRemovedOnTheNextRunAndSignInPasses) {
  storeSession(Kind::opaque);
  // The revoke reaches the service, but removing the candidate afterwards fails. The sign-out
  // itself still succeeds.
  host_.failNext("removeCleanupCandidateExact", "auth.secure_storage_unavailable");
  run(repository_.logout());
  scheduler_.runUntilIdle();
  // The service revoked the session, but the host kept its candidate.
  EXPECT_EQ(service_.revoked.size(), 1u);
  ASSERT_EQ(host_.candidates.size(), 1u);

  run(repository_.logout());
  scheduler_.runUntilIdle();
  EXPECT_TRUE(host_.candidates.empty());
  // One revoke from each run: the leftover candidate is sent again although its session is already
  // revoked, and this time it is removed.
  EXPECT_EQ(service_.countTo(kOpaqueRevoke), 2u);

  storeSession(Kind::opaque);
  host_.failNext("removeCleanupCandidateExact", "auth.secure_storage_unavailable");
  run(repository_.logout());
  scheduler_.runUntilIdle();
  ASSERT_EQ(host_.candidates.size(), 1u);
  // A leftover candidate does not block a new sign-in, whereas a stored session would ask for a
  // switch of account.
  EXPECT_EQ(run(verify()).userId, kUserId);
}

TEST_F(AuthRepositoryTest, NoRuntimeDrainKeepsNativeCandidates) {
  // Shares the fixture's services and store but gets an empty third argument, so there is no drain
  // to wait for.
  AuthRepository withoutRuntime({sessions_, passwordless_, operations_, rotation_}, store_, {},
                                clock());
  storeSession(Kind::native);
  run(withoutRuntime.logout());
  scheduler_.runUntilIdle();
  // The local sign-out succeeds, but a native session is revoked only after a drain. Its candidate
  // therefore stays on the host and no revoke is sent.
  EXPECT_EQ(host_.candidates.size(), 1u);
  EXPECT_EQ(service_.countTo(kNativeRevoke), 0u);
}

}  // namespace
}  // namespace nuvrel::app::test
