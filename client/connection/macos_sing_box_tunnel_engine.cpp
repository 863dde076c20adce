/*
 * Drives the tunnel from start to stop and reports it connected only when a snapshot matches the
 * expectation held by attestation_, or when a connected event arrives while one is held and no
 * check is running. Starting, verifying, adopting, waking and re-verifying run their bodies
 * through attestation_.exclusive and read the status against that expectation. Host events arrive
 * beside them in onEvent, where verifying_ and reverifying_ hold back a premature connected. A
 * polling window that runs out stops the tunnel through stopUnverified, except in adoption, which
 * returns false.
 */
#include "client/connection/macos_sing_box_tunnel_engine.h"

#include "packages/tunnel_domain/tunnel_failures.h"
#include "packages/tunnel_sing_box_adapter/sing_box_configuration_renderer.h"

namespace nuvrel::app {

namespace {

TunnelEngineException engineFailure(std::string code) {
  return TunnelEngineException(TunnelFailure{std::move(code)});
}

// The system's tunnel is up or coming up but nothing is attested yet.
bool isTransient(const TunnelStatusSnapshot& snapshot) {
  // A failed status counts only while the snapshot is not inactive: polling may still see such a
  // tunnel attested.
  return snapshot.status == TunnelStatus::connecting ||
         snapshot.status == TunnelStatus::reconnecting ||
         (snapshot.status == TunnelStatus::failed && !snapshot.isInactive);
}

// Counts running verifications for as long as it lives.
class VerifyingScope {
 public:
  // A count, not a flag, so overlapping scopes hold trust back until the last one ends. The
  // destructor lowers it on a throw or an early co_return too.
  explicit VerifyingScope(int& counter) : counter_(counter) { ++counter_; }
  ~VerifyingScope() { --counter_; }
  VerifyingScope(const VerifyingScope&) = delete;
  VerifyingScope& operator=(const VerifyingScope&) = delete;

 private:
  int& counter_;
};

}  // namespace

MacOsSingBoxTunnelEngine::MacOsSingBoxTunnelEngine(TunnelPlatform& platform,
                                                   ProductConfigurationAttestation& attestation,
                                                   CredentialSource credentials,
                                                   std::function<void()> onConnected,
                                                   NativeStart start, NativeLocalStop localStop,
                                                   Scheduler& scheduler)
    : platform_(platform),
      attestation_(attestation),
      credentials_(std::move(credentials)),
      onConnected_(std::move(onConnected)),
      nativeStart_(std::move(start)),
      nativeLocalStop_(std::move(localStop)),
      scheduler_(scheduler) {
  // Subscribed last, when the members that onEvent uses are set, because the current status can
  // arrive as soon as the host's stream is opened.
  events_ = platform_.events([this](const TunnelEvent& event) { onEvent(event); });
}

Subscription MacOsSingBoxTunnelEngine::statusChanges(StatusCallback onChange) {
  return changes_.subscribe(std::move(onChange));
}

void MacOsSingBoxTunnelEngine::setStatus(TunnelStatus status, std::optional<QString> failureCode) {
  // A repeat is dropped unless it carries a code: after stopInternal has published disconnected,
  // stopUnverified publishes it again with native.configuration_unverified, and subscribers still
  // get it. Dropping a repeat also skips onConnected_, which therefore runs on a change to
  // connected.
  if (status == status_ && !failureCode) return;
  status_ = status;
  changes_.emit(TunnelStatusChange{status, std::move(failureCode)});
  if (status == TunnelStatus::connected && onConnected_) onConnected_();
}

bool MacOsSingBoxTunnelEngine::isTunnelActive() const {
  // lastOsStatus_ comes from events alone and is empty before the first one, so an unknown state
  // counts as not active.
  return lastOsStatus_ == TunnelStatus::connecting || lastOsStatus_ == TunnelStatus::connected ||
         lastOsStatus_ == TunnelStatus::reconnecting;
}

Future<void> MacOsSingBoxTunnelEngine::start(TunnelProfile profile) {
  return attestation_.exclusive(
      [this, profile = std::move(profile)] { return startExclusive(profile); });
}

Future<void> MacOsSingBoxTunnelEngine::startExclusive(TunnelProfile profile) {
  const LifetimeToken alive = guard_.token();
  // Held until the verification at the end is over, so a connected event from the host is
  // published as connecting meanwhile.
  VerifyingScope verifying(verifying_);
  setStatus(TunnelStatus::connecting);
  try {
    const TunnelCredentials credentials = co_await alive.guard(credentials_());
    const RenderedTunnelConfiguration rendered =
        SingBoxConfigurationRenderer::render(profile, credentials);
    // Set before the start, so that no poll of the new tunnel is compared with the digest of an
    // earlier one.
    attestation_.expect(QString::fromStdString(rendered.digest), rendered.mode);
    if (nativeStart_) {
      NativeStartRequest request{rendered.configJSON, rendered.digest, rendered.mode};
      Future<void> started = nativeStart_(std::move(request));
      co_await alive.guard(std::move(started));
    } else {
      co_await alive.guard(platform_.startTunnel(QString::fromStdString(rendered.configJSON)));
    }
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // The host leaves a tunnel whose start was not confirmed running; the caller decides.
    setStatus(isTunnelActive() ? TunnelStatus::connecting : TunnelStatus::disconnected);
    throw;
  }
  // Outside the try: when this throws, stopUnverified has already published the outcome, and the
  // handler above could replace a failed status with connecting or disconnected.
  co_await alive.guard(verifyOrStop());
}

Future<void> MacOsSingBoxTunnelEngine::verifyStarted(TunnelRoutingMode mode, QString digest) {
  return attestation_.exclusive(
      [this, mode, digest = std::move(digest)] { return verifyExclusive(mode, digest); });
}

// Does the second half of startExclusive for a tunnel started elsewhere: the caller's digest takes
// the place of the rendered one, and a window without a match still stops the tunnel and throws.
Future<void> MacOsSingBoxTunnelEngine::verifyExclusive(TunnelRoutingMode mode, QString digest) {
  const LifetimeToken alive = guard_.token();
  VerifyingScope verifying(verifying_);
  attestation_.expect(std::move(digest), mode);
  co_await alive.guard(verifyOrStop());
}

Future<bool> MacOsSingBoxTunnelEngine::pollUntilVerified() {
  const LifetimeToken alive = guard_.token();
  // Counted from the first poll: an install waiting for the user, or the give-up of an
  // earlier connection, must not use up the window before the tunnel is even started.
  const auto deadline = scheduler_.now() + kVerificationWindow;
  while (true) {
    // A read that failed is one more unverified poll.
    const std::optional<TunnelStatusSnapshot> snapshot = co_await alive.guard(readStatusOrNone());
    if (snapshot && attestation_.matches(*snapshot)) co_return true;
    // With instant reads the polls fall at 0, 500, 1000 and so on up to 45000 ms, 91 in all: at
    // 44500 the next one still lands on the deadline, at 45000 it would pass it. Slow reads leave
    // room for fewer polls.
    if (scheduler_.now() + kPollInterval > deadline) co_return false;
    co_await alive.guard(scheduler_.delay(kPollInterval));
  }
}

Future<void> MacOsSingBoxTunnelEngine::verifyOrStop() {
  const LifetimeToken alive = guard_.token();
  const auto verified = co_await alive.guard(pollUntilVerified());
  if (verified) {
    setStatus(TunnelStatus::connected);
    co_return;
  }
  co_await alive.guard(stopUnverified());
  throw engineFailure("native.configuration_unverified");
}

Future<void> MacOsSingBoxTunnelEngine::stopUnverified() {
  const LifetimeToken alive = guard_.token();
  bool stopped = true;
  try {
    co_await alive.guard(stopInternal(false));
  } catch (const OwnerGoneError&) {
    throw;
  } catch (...) {
    // The stop's own error ends here and shows only as the status failed; verifyOrStop throws the
    // unverified code whether or not the stop worked.
    stopped = false;
  }
  setStatus(stopped ? TunnelStatus::disconnected : TunnelStatus::failed,
            QStringLiteral("native.configuration_unverified"));
}

Future<void> MacOsSingBoxTunnelEngine::stop(bool pauseOnly) { return stopInternal(pauseOnly); }

Future<void> MacOsSingBoxTunnelEngine::stopInternal(bool pauseOnly) {
  const LifetimeToken alive = guard_.token();
  // Without a nativeLocalStop_ hook the engine stops the tunnel itself. With one, the hook goes
  // first and ownStop follows only on noNativeConnection. pauseOnly reaches the hook alone.
  bool own = !nativeLocalStop_;
  if (nativeLocalStop_) {
    const LocalStopResult result = co_await alive.guard(nativeLocalStop_(pauseOnly));
    own = result == LocalStopResult::noNativeConnection;
  }
  if (own) {
    try {
      co_await alive.guard(ownStop());
    } catch (const OwnerGoneError&) {
      throw;
    } catch (...) {
      setStatus(TunnelStatus::failed);
      throw;
    }
  }
  // Reached only after a stop that succeeded; a throw above leaves the expectation in place.
  attestation_.clear();
  setStatus(TunnelStatus::disconnected);
}

Future<void> MacOsSingBoxTunnelEngine::ownStop() {
  const LifetimeToken alive = guard_.token();
  // Only a reported disconnected skips the stop. Before the first event lastOsStatus_ is empty,
  // and the platform is still asked.
  if (lastOsStatus_ == TunnelStatus::disconnected) co_return;
  co_await alive.guard(platform_.stop());
  // The system's invalid state ("failed") is down too: the wait ends on any inactive status.
  const auto deadline = scheduler_.now() + kStopWait;
  while (true) {
    const std::optional<TunnelStatusSnapshot> snapshot = co_await alive.guard(readStatusOrNone());
    if (snapshot && snapshot->isInactive) co_return;
    // The 30000 ms count from the end of platform_.stop(). An unreadable status is just one more
    // wait, so silence ends in native.stop_failed and not in a presumed stop.
    if (scheduler_.now() + kPollInterval > deadline) break;
    co_await alive.guard(scheduler_.delay(kPollInterval));
  }
  throw engineFailure("native.stop_failed");
}

Future<std::optional<bool>> MacOsSingBoxTunnelEngine::adoptNativeConnection(TunnelRoutingMode mode,
                                                                            QString digest) {
  return attestation_.exclusive(
      [this, mode, digest = std::move(digest)] { return adoptExclusive(mode, digest); });
}

Future<std::optional<bool>> MacOsSingBoxTunnelEngine::adoptExclusive(TunnelRoutingMode mode,
                                                                     QString digest) {
  const LifetimeToken alive = guard_.token();
  VerifyingScope verifying(verifying_);
  // Kept so that an unreadable status can put the earlier expectation back; classify() needs the
  // new one in place to compare.
  const auto previousDigest = attestation_.expectedDigest();
  const auto previousMode = attestation_.expectedMode();
  attestation_.expect(std::move(digest), mode);
  const Reading reading = co_await alive.guard(classify());
  switch (reading) {
    case Reading::unreadable:
      if (previousDigest && previousMode) {
        attestation_.expect(*previousDigest, *previousMode);
      } else {
        attestation_.clear();
      }
      // None tells the caller that nothing was learned. False, below, means that the tunnel was
      // read and did not match, and it drops the earlier expectation too.
      co_return std::nullopt;
    case Reading::matching:
      setStatus(TunnelStatus::connected);
      co_return true;
    case Reading::transient: {
      // Right after a sleep or a network change the system may be reasserting without
      // reporting a digest yet.
      const auto verified = co_await alive.guard(pollUntilVerified());
      if (verified) {
        setStatus(TunnelStatus::connected);
        co_return true;
      }
      break;
    }
    case Reading::other:
      break;
  }
  attestation_.clear();
  co_return false;
}

Future<std::optional<TunnelStatusSnapshot>> MacOsSingBoxTunnelEngine::readStatusOrNone() {
  const LifetimeToken alive = guard_.token();
  try {
    co_return co_await alive.guard(platform_.readStatus());
  } catch (const OwnerGoneError&) {
    // Passed on, or a polling caller would take it for one more unreadable status.
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

Future<MacOsSingBoxTunnelEngine::Reading> MacOsSingBoxTunnelEngine::classify() {
  const LifetimeToken alive = guard_.token();
  const std::optional<TunnelStatusSnapshot> snapshot = co_await alive.guard(readStatusOrNone());
  if (!snapshot) co_return Reading::unreadable;
  if (attestation_.matches(*snapshot)) co_return Reading::matching;
  if (isTransient(*snapshot)) co_return Reading::transient;
  co_return Reading::other;
}

void MacOsSingBoxTunnelEngine::onEvent(const TunnelEvent& event) {
  // Updated before anything is published, so a subscriber that calls isTunnelActive() sees the new
  // state.
  lastOsStatus_ = event.osStatus;
  // A down event during an exclusive operation keeps the expectation, since that operation may
  // still be polling against it.
  const bool down =
      event.osStatus == TunnelStatus::disconnected || event.osStatus == TunnelStatus::failed;
  // A later "connected" must be verified again.
  if (down && !attestation_.isExclusiveRunning()) attestation_.clear();
  // Only the system's connected needs attestation; the other statuses are published as they come.
  if (event.osStatus != TunnelStatus::connected) {
    setStatus(event.osStatus);
    return;
  }
  if (event.status == TunnelStatus::failed && attestation_.hasExpectation()) {
    // The provider did not answer in time: unverified, not failed.
    setStatus(TunnelStatus::reconnecting);
    if (!reverifying_) {
      // Raised before the body runs, so a burst of failed events asks for one re-verification.
      // Reset in reverifyExclusive lowers it again.
      reverifying_ = true;
      attestation_.exclusive([this] { return reverifyExclusive(); });
    }
    return;
  }
  // During a start verifying_ is 1, so a connected event shows as connecting until verifyOrStop
  // publishes connected. With no check pending, the same event is enough by itself.
  const bool trusted = attestation_.hasExpectation() && verifying_ == 0 && !reverifying_ &&
                       event.status == TunnelStatus::connected;
  setStatus(trusted ? TunnelStatus::connected : TunnelStatus::connecting);
}

Future<void> MacOsSingBoxTunnelEngine::reverifyExclusive() {
  const LifetimeToken alive = guard_.token();
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{reverifying_};
  VerifyingScope verifying(verifying_);
  // The expectation may have been cleared between the event and this run, for example by stop(),
  // which does not go through exclusive.
  if (!attestation_.hasExpectation()) co_return;
  const auto verified = co_await alive.guard(pollUntilVerified());
  if (verified) {
    setStatus(TunnelStatus::connected);
    co_return;
  }
  co_await alive.guard(stopUnverified());
}

Future<void> MacOsSingBoxTunnelEngine::handleSystemEvent(TunnelSystemEvent event) {
  if (event != TunnelSystemEvent::wake) return Future<void>::ready();
  return attestation_.exclusive([this] { return wakeExclusive(); });
}

Future<void> MacOsSingBoxTunnelEngine::wakeExclusive() {
  const LifetimeToken alive = guard_.token();
  VerifyingScope verifying(verifying_);
  const std::optional<TunnelStatusSnapshot> read = co_await alive.guard(readStatusOrNone());
  // An unreadable status after waking proves nothing, so the status and the expectation stay as
  // they are.
  if (!read) co_return;
  const TunnelStatusSnapshot& snapshot = *read;
  if (attestation_.matches(snapshot)) {
    setStatus(TunnelStatus::connected);
    co_return;
  }
  // With no expectation there is nothing to hold the tunnel to, so it is neither polled nor
  // stopped.
  if (!attestation_.hasExpectation()) co_return;
  if (isTransient(snapshot)) {
    const auto verified = co_await alive.guard(pollUntilVerified());
    if (verified) {
      setStatus(TunnelStatus::connected);
    } else {
      co_await alive.guard(stopUnverified());
    }
    co_return;
  }
  if (snapshot.isInactive) {
    // Reconnecting is the tunnel control's decision.
    attestation_.clear();
    setStatus(TunnelStatus::disconnected);
    co_return;
  }
  // Neither matching, transient nor inactive: a tunnel is up that does not meet the expectation,
  // and it is stopped without a polling window.
  co_await alive.guard(stopUnverified());
}

}  // namespace nuvrel::app
