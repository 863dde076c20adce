/*
 * Runs ManualConnectionCheck against a scripted network on virtual time and checks both the report
 * it returns and the events it leaves in the log. The fixture scripts a healthy answer for each
 * path, and a test then changes a network step, the OS status or the path probe before it runs the
 * check. The fixture's counters and the network's opened and closed counts show what was started
 * and whether it was shut down. The last tests need no run: they cover location parsing, the
 * default targets and the rule for the origin.
 */
#include "client/diagnostics/manual_connection_check.h"

#include <gtest/gtest.h>

#include "client/diagnostics/tests/check_fakes.h"
#include "client/diagnostics/tests/event_log_fixture.h"

namespace nuvrel::app::test {
namespace {

using namespace std::chrono_literals;
using Kind = CheckTransportFailure::Kind;

class ManualCheckTest : public EventLogTest {
 protected:
  // The log has to be ready before a check records into it. Each path then gets its usual answer,
  // which a test may overwrite until the run starts.
  ManualCheckTest() {
    initialize();
    network_.steps[QStringLiteral("/v1/health/live")] = FakeStep::answer(200);
    // A 401 or 403 from these services counts as ok, because it shows that the service was reached
    // and answered.
    network_.steps[QStringLiteral("/ai")] = FakeStep::answer(401);
    network_.steps[QStringLiteral("/claude")] = FakeStep::answer(403);
    network_.steps[QStringLiteral("/ai-trace")] = FakeStep::trace("loc=US\ncolo=LAX\n");
    network_.steps[QStringLiteral("/claude-trace")] = FakeStep::trace("loc=US\n");
    network_.steps[QStringLiteral("/general-trace")] = FakeStep::trace("loc=HK\n");
    for (ConnectionSite s : kConnectionSites) {
      // The status of a site doesn't matter for its latency: even with a 500, the report is
      // expected to hold the 120 given here.
      network_.steps[QStringLiteral("/site/") + connectionSiteName(s)] = FakeStep::answer(500, 120);
    }
  }

  // The callbacks capture the fixture and read os_ and probe_ when called, so a test may change
  // them after this returns, and the check must not outlive the fixture.
  std::unique_ptr<ManualConnectionCheck> makeCheck() {
    ManualConnectionCheckSettings settings;
    settings.controlPlaneOrigin = QUrl(QStringLiteral("https://127.0.0.1"));
    ConnectionCheckSnapshotInputs inputs;
    inputs.events = &log();
    inputs.osStatus = [this] { return Future<ConnectionCheckStatus>::ready(os_); };
    settings.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(inputs);
    settings.vpnPathProbe = [this] {
      ++probes_;
      return probe_;
    };
    settings.cancelProbe = [this] { ++cancels_; };
    settings.transportFactory = [this] { return network_.open(); };
    settings.traceTransportFactory = [this] { return network_.open(); };
    settings.targets = loopbackCheckTargets();
    settings.events = &log();
    return std::make_unique<ManualConnectionCheck>(std::move(settings));
  }

  // The check stays alive until the run has finished, because runToCompletion returns the report
  // before the local is destroyed.
  ConnectionCheckReport runCheck() {
    auto check = makeCheck();
    return nuvrel::test::runToCompletion(scheduler_, check->run());
  }

  std::vector<ValueMap> stageEvents(const char* stage) const {
    std::vector<ValueMap> found;
    for (const ValueMap& e : events()) {
      if (text(e, "stage") == stage) found.push_back(e);
    }
    return found;
  }

  // Needs at least one action event. After a finished run the last one is the closing event, which
  // carries the overall result.
  ValueMap lastAction() const { return stageEvents("action").back(); }

  ConnectionCheckStatus os_ = ConnectionCheckStatus::kConnected;
  Future<std::optional<VpnProbeReply>> probe_ = Future<std::optional<VpnProbeReply>>::ready(
      VpnProbeReply{Value(pathProbeReply("confirmed")), QStringLiteral("Singapore")});
  int probes_ = 0;
  int cancels_ = 0;
  FakeCheckNetwork network_{scheduler_};
};

TEST_F(ManualCheckTest, AHealthyConnectedRunConfirmsEverything) {
  const ConnectionCheckReport report = runCheck();
  EXPECT_EQ(report.controlPlane, (ConnectionCheckResult{QStringLiteral("ok"), 200}));
  EXPECT_EQ(report.ai, (ConnectionCheckResult{QStringLiteral("ok"), 401}));
  EXPECT_EQ(report.claude, (ConnectionCheckResult{QStringLiteral("ok"), 403}));
  EXPECT_EQ(report.vpnPath.status, VpnPathStatus::kConfirmed);
  EXPECT_EQ(report.vpnPath.nodeName, QStringLiteral("Singapore"));
  EXPECT_EQ(report.aiLocation, (AiEgressLocation{QStringLiteral("US"), QStringLiteral("LAX")}));
  EXPECT_EQ(report.generalLocation, (AiEgressLocation{QStringLiteral("HK"), std::nullopt}));
  ASSERT_EQ(report.sites.size(), 8u);
  EXPECT_EQ(report.sites[4].site, ConnectionSite::kBaidu);
  EXPECT_EQ(report.sites[4].latencyMs, 120);
  const ValueMap closing = lastAction();
  EXPECT_EQ(text(closing, "code"), "ok");
  EXPECT_EQ(text(closing, "outcome"), "succeeded");
  EXPECT_EQ(text(closing, "action"), "check");
  // The path's event, and every event of the run in one attempt.
  const std::vector<ValueMap> reach = stageEvents("reachability");
  EXPECT_EQ(text(reach.back(), "target"), "vpnPath");
  EXPECT_EQ(field(reach.back(), "durationMs")->asInt(), 240);
  // Probe events and the closing event must carry the same attemptId, or a reader of the log
  // couldn't group them into one run.
  for (const ValueMap& e : events()) EXPECT_EQ(text(e, "attemptId"), text(closing, "attemptId"));
  EXPECT_EQ(network_.opened, network_.closed);
}

// 204, 401 and 403 are ok, 302 is a redirect, and 404 and 503 are errors that keep their status.
// 99 and 600 lie outside the HTTP range, so they give an error with no status kept.
TEST_F(ManualCheckTest, StatusesMapToCodes) {
  struct Case {
    int status;
    const char* code;
    std::optional<int> kept;
  };
  for (const Case& c :
       {Case{204, "ok", 204}, Case{302, "diagnostic.redirect", 302}, Case{401, "ok", 401},
        Case{403, "ok", 403}, Case{404, "diagnostic.http_error", 404},
        Case{503, "diagnostic.http_error", 503}, Case{99, "diagnostic.http_error", std::nullopt},
        Case{600, "diagnostic.http_error", std::nullopt}}) {
    SCOPED_TRACE(c.status);
    network_.steps[QStringLiteral("/ai")] = FakeStep::answer(c.status);
    const ConnectionCheckReport report = runCheck();
    EXPECT_EQ(report.ai, (ConnectionCheckResult{QString::fromLatin1(c.code), c.kept}));
  }
}

TEST_F(ManualCheckTest, FailuresAreClassified) {
  // atLookup says where the failure is injected, in the DNS lookup or in the request. The four
  // strings after code are expected event fields, and the absent marker means that text() must
  // find no such string.
  struct Case {
    const char* name;
    bool atLookup;
    std::exception_ptr failure;
    const char* code;
    const char* cause;
    const char* domain;
    const char* tls;
    const char* phase;
  };
  // The outer exception carries the phase and the inner one the kind, so the check has to unwrap
  // it to pick the code.
  const auto observed = [](Kind kind, const char* phase) {
    return std::make_exception_ptr(ObservedTransportFailure(
        std::make_exception_ptr(CheckTransportFailure(kind, QStringLiteral("x"))),
        QString::fromLatin1(phase)));
  };
  // Failures without a phase of their own get it from the place where they occur: the first case
  // expects dnsLookup, the last one httpsRequest.
  const std::vector<Case> cases = {
      {"dns socket", true,
       std::make_exception_ptr(CheckTransportFailure(Kind::kSocket, QStringLiteral("DNS"))),
       "diagnostic.dns_failed", "socket", "unknown", "<absent>", "dnsLookup"},
      {"handshake", false, observed(Kind::kTlsHandshake, "httpGetUrl"), "diagnostic.tls_failed",
       "tlsHandshake", "runtimeTls", "unknown", "httpGetUrl"},
      {"certificate", false, observed(Kind::kTls, "httpGetUrl"), "diagnostic.tls_failed", "tls",
       "runtimeTls", "unknown", "httpGetUrl"},
      {"reset after sending", false, observed(Kind::kSocket, "httpResponseHeaders"),
       "diagnostic.network_failed", "socket", "unknown", "<absent>", "httpResponseHeaders"},
      {"anything else", false, std::make_exception_ptr(StateError(QStringLiteral("odd"))),
       "diagnostic.network_failed", "unknown", "unknown", "<absent>", "httpsRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, since the index into the reachability events below counts from the
    // start of this run.
    log().clear();
    drain();
    if (c.atLookup) {
      network_.lookups = {c.failure};
    } else {
      network_.steps[QStringLiteral("/v1/health/live")] = FakeStep::fail(std::runtime_error("x"));
      // fail() takes an exception to make the step; the case's stored pointer then replaces it,
      // which keeps the real type of the failure.
      network_.steps[QStringLiteral("/v1/health/live")].failure = c.failure;
    }
    const ConnectionCheckReport report = runCheck();
    EXPECT_EQ(report.controlPlane.code.toStdString(), c.code);
    EXPECT_FALSE(report.controlPlane.httpStatus.has_value());
    // The probe's closing event follows its DNS event when the lookup passed.
    const ValueMap event = stageEvents("reachability")[c.atLookup ? 0 : 1];
    EXPECT_EQ(text(event, "target"), "controlPlane");
    EXPECT_EQ(text(event, "code"), c.code);
    EXPECT_EQ(text(event, "transportCause"), c.cause);
    EXPECT_EQ(text(event, "transportDomain"), c.domain);
    EXPECT_EQ(text(event, "tlsCause"), c.tls);
    EXPECT_EQ(text(event, "failurePhase"), c.phase);
    EXPECT_EQ(text(event, "outcome"), "failed");
    EXPECT_EQ(field(event, "transportCode"), nullptr);
    // The other services still answer, but the one failed probe decides the closing code.
    EXPECT_EQ(text(lastAction(), "code"), c.code);
    network_.steps[QStringLiteral("/v1/health/live")] = FakeStep::answer(200);
  }
}

// Cancelling marks the current probe and also those that haven't started yet. The path probe isn't
// begun at all, but the cancel hook is called regardless.
TEST_F(ManualCheckTest, ACancelDuringTheFirstProbeCancelsEverything) {
  network_.steps[QStringLiteral("/v1/health/live")] = FakeStep::never();
  auto check = makeCheck();
  Future<ConnectionCheckReport> running = check->run();
  scheduler_.advance(1000ms);
  check->cancel();
  const ConnectionCheckReport report = nuvrel::test::runToCompletion(scheduler_, running);
  for (const ConnectionCheckResult& r : {report.controlPlane, report.ai, report.claude}) {
    EXPECT_EQ(r.code, QStringLiteral("diagnostic.cancelled"));
  }
  EXPECT_EQ(report.vpnPath.status, VpnPathStatus::kCancelled);
  EXPECT_FALSE(report.aiLocation || report.claudeLocation || report.generalLocation);
  EXPECT_TRUE(report.sites.empty());
  EXPECT_EQ(text(lastAction(), "code"), "diagnostic.cancelled");
  EXPECT_EQ(text(lastAction(), "outcome"), "cancelled");
  EXPECT_EQ(probes_, 0);
  EXPECT_GE(cancels_, 1);
  EXPECT_EQ(network_.opened, network_.closed);
}

TEST_F(ManualCheckTest, TheRunExpiresAtTwentySixSeconds) {
  for (const char* path : {"/v1/health/live", "/ai", "/claude"}) {
    network_.steps[QString::fromLatin1(path)] = FakeStep::never();
  }
  // Each of the three probes takes 7.9 s, 23.7 s together, which leaves 2.3 s of the 26 s for the
  // path probe.
  network_.lookupDelayMs = 2900;
  // Never completed, so the path probe can end just through the run's deadline.
  Completer<std::optional<VpnProbeReply>> never;
  probe_ = never.future();
  auto check = makeCheck();
  const auto started = scheduler_.now();
  Future<ConnectionCheckReport> running = check->run();
  // Three probes of 2.9 s + 5 s each, then the path probe waits until the deadline.
  scheduler_.advance(25999ms);
  EXPECT_FALSE(running.isReady());
  // Checking one millisecond before the deadline and again on it fixes the limit at exactly 26000
  // ms.
  scheduler_.advance(1ms);
  const ConnectionCheckReport report = nuvrel::test::runToCompletion(scheduler_, running);
  EXPECT_EQ(scheduler_.now() - started, 26000ms);
  EXPECT_EQ(report.controlPlane.code, QStringLiteral("diagnostic.timeout"));
  EXPECT_EQ(report.vpnPath.status, VpnPathStatus::kTimedOut);
  EXPECT_EQ(text(lastAction(), "code"), "diagnostic.timeout");
  EXPECT_EQ(text(lastAction(), "outcome"), "failed");
  EXPECT_EQ(field(lastAction(), "durationMs")->asInt(), 26000);
  EXPECT_TRUE(report.aiLocation.has_value()) << "an expired run keeps what it found";
}

TEST_F(ManualCheckTest, ADisconnectedOsSkipsThePath) {
  os_ = ConnectionCheckStatus::kDisconnected;
  network_.steps[QStringLiteral("/ai")] = FakeStep::answer(200);
  const ConnectionCheckReport report = runCheck();
  EXPECT_EQ(report.vpnPath.status, VpnPathStatus::kDisconnected);
  EXPECT_EQ(probes_, 0);
  for (const ValueMap& e : stageEvents("reachability")) EXPECT_NE(text(e, "target"), "vpnPath");
  EXPECT_EQ(text(lastAction(), "code"), "diagnostic.status_unavailable");
  // No probe failed, yet a disconnected OS leaves the path unchecked, so the run closes as
  // observed and not as succeeded.
  EXPECT_EQ(text(lastAction(), "outcome"), "observed");
}

// osStatus and vpnPathProbe are both left unset, so the reader has no source for the status and
// there is nothing to probe the path with.
TEST_F(ManualCheckTest, AFailedSnapshotReadsAsUnknown) {
  ManualConnectionCheckSettings settings;
  settings.controlPlaneOrigin = QUrl(QStringLiteral("https://127.0.0.1"));
  ConnectionCheckSnapshotInputs inputs;
  inputs.events = &log();
  settings.snapshotReader = std::make_shared<ConnectionCheckSnapshotReader>(inputs);
  settings.transportFactory = [this] { return network_.open(); };
  settings.traceTransportFactory = [this] { return network_.open(); };
  settings.targets = loopbackCheckTargets();
  settings.events = &log();
  // An unknown status is not a disconnected one, so this setting skips the sites here.
  settings.skipSitesUnlessDisconnected = true;
  ManualConnectionCheck check(std::move(settings));
  const ConnectionCheckReport report = nuvrel::test::runToCompletion(scheduler_, check.run());
  EXPECT_EQ(report.snapshot.osStatus, ConnectionCheckStatus::kUnknown);
  EXPECT_EQ(report.vpnPath, VpnPathCheckResult::unavailable());
  EXPECT_TRUE(report.sites.empty()) << "sites skipped unless disconnected";
}

// Calling run() during a run returns the same future; once that has finished, run() starts a new
// attempt. Three calls therefore leave two attempt ids.
TEST_F(ManualCheckTest, ConcurrentRunsShareOneAttempt) {
  auto check = makeCheck();
  Future<ConnectionCheckReport> first = check->run();
  Future<ConnectionCheckReport> second = check->run();
  EXPECT_TRUE(first == second);
  nuvrel::test::runToCompletion(scheduler_, first);
  Future<ConnectionCheckReport> third = check->run();
  EXPECT_FALSE(third == first);
  nuvrel::test::runToCompletion(scheduler_, third);
  std::set<std::string> attempts;
  for (const ValueMap& e : stageEvents("action")) attempts.insert(text(e, "attemptId"));
  EXPECT_EQ(attempts.size(), 2u);
}

// A failed site keeps its place in the list with no latency, so the indexes of the others don't
// move.
TEST_F(ManualCheckTest, AWebsiteThatFailsHasNoLatency) {
  network_.steps[QStringLiteral("/site/google")] =
      FakeStep::fail(CheckTransportFailure(Kind::kSocket, QStringLiteral("refused")));
  const ConnectionCheckReport report = runCheck();
  EXPECT_EQ(report.sites[0], (SiteReachability{ConnectionSite::kGoogle, std::nullopt}));
  EXPECT_EQ(report.sites[1].latencyMs, 120);
}

// Blank lines and carriage returns are tolerated. SJ is too short for a colo and is dropped while
// US stays, and of two colo lines the last one counts. Problems with loc are stricter: a second
// loc line, XX or lower case gives no location, and so does a line without an equals sign or with
// an empty key.
TEST(AiEgressLocationTest, ParsesOnlyOneUsableLocLine) {
  struct Case {
    const char* text;
    std::optional<AiEgressLocation> expected;
  };
  const AiEgressLocation usLax{QStringLiteral("US"), QStringLiteral("LAX")};
  const AiEgressLocation us{QStringLiteral("US"), std::nullopt};
  for (const Case& c :
       {Case{"fl=1\nloc=US\ncolo=LAX\n", usLax}, Case{"\n\nloc=US\r\ncolo=SJ\n", us},
        Case{"colo=SJC\ncolo=LAX\nloc=US", usLax}, Case{"loc=US\nloc=US\n", std::nullopt},
        Case{"loc=XX\n", std::nullopt}, Case{"loc=us\n", std::nullopt},
        Case{"loc=US\nnot a pair\n", std::nullopt}, Case{"=US\nloc=US\n", std::nullopt},
        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AiEgressLocation::parse(QString::fromLatin1(c.text)), c.expected);
  }
  EXPECT_EQ(usLax.toString(), QStringLiteral("AiEgressLocation(US, LAX)"));
}

TEST(ConnectionCheckTargetsTest, TheDefaultsAreTheNamedServicesOverHttps) {
  const ConnectionCheckTargets& t = ConnectionCheckTargets::defaults();
  EXPECT_EQ(t.ai, QUrl(QStringLiteral("https://api.openai.com/v1/models")));
  EXPECT_EQ(t.claude, QUrl(QStringLiteral("https://api.anthropic.com/v1/models")));
  EXPECT_EQ(t.aiTrace, QUrl(QStringLiteral("https://chatgpt.com/cdn-cgi/trace")));
  EXPECT_EQ(t.claudeTrace, QUrl(QStringLiteral("https://claude.ai/cdn-cgi/trace")));
  EXPECT_EQ(t.generalTrace, QUrl(QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace")));
  // Counts the sites classed as mainland, so a change to that classification shows up here even if
  // the targets stay the same.
  int mainland = 0;
  for (ConnectionSite s : kConnectionSites) {
    EXPECT_EQ(t.site(s).scheme(), QStringLiteral("https"));
    mainland += connectionSiteMainland(s) ? 1 : 0;
  }
  EXPECT_EQ(t.site(ConnectionSite::kGoogle).path(), QStringLiteral("/generate_204"));
  EXPECT_EQ(t.site(ConnectionSite::kWechat).path(), QStringLiteral("/"));
  EXPECT_EQ(mainland, 4);
}

// The constructor itself refuses plain HTTP unless development is set. The health path is then
// joined to the origin with its port kept, and neither factories nor a log are needed for that.
TEST(ManualConnectionCheckSetupTest, TheOriginMustBeUsable) {
  ManualConnectionCheckSettings settings;
  settings.controlPlaneOrigin = QUrl(QStringLiteral("http://127.0.0.1:8080"));
  EXPECT_THROW(ManualConnectionCheck{settings}, ArgumentError);
  settings.development = true;
  ManualConnectionCheck development(settings);
  EXPECT_EQ(development.healthUri(), QUrl(QStringLiteral("http://127.0.0.1:8080/v1/health/live")));
}

}  // namespace
}  // namespace nuvrel::app::test
