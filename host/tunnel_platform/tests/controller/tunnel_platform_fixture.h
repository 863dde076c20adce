/*
 * Sets up one controller on fake services and lets a test talk to it as the application would. The
 * constructor writes the shipped extension's version file, builds the controller and registers it
 * on the messenger's host side; outcome() and call() then send from the application side and wait
 * for the reply. After listen(), stream events collect in `events`. Services and recorders are
 * shared with the controller, so a test can change their settings or read their records while it
 * runs.
 */
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "embedder/binary_messenger.h"
#include "embedder/channel_error.h"
#include "embedder/event_channel.h"
#include "embedder/method_channel.h"
#include "host/native_runtime/tests/native_runtime_harness.h"
#include "host/platform/desktop/system_log.h"
#include "host/platform/desktop/testing/recording_system_log.h"
#include "host/platform/desktop/testing/recording_url_opener.h"
#include "host/platform/desktop/url_opener.h"
#include "host/platform/system_extension/system_extension_linux.h"
#include "host/platform/system_extension/testing/system_extension_fake.h"
#include "host/tunnel_platform/tunnel_platform_controller.h"

// The tunnel platform controller on the native runtime's test harness: the fake VPN service,
// the fake system-extension service, a recording log, URL opener and update recovery, a private
// fence, lease file and environment-lock probe, and the controller's two channels on an
// in-process messenger whose application side the test calls, all on virtual time.
namespace nuvrel::host::testing {

// Counts every call and throws where told.
class RecordingUpdateRecovery final : public AppUpdateRecovery {
 public:
  void cancel() override {
    // Counted before the throw, so a failing call shows up in the records too; arm and
    // clearForIneligibleUpdate keep the same order.
    ++cancels;
    if (cancelFails) throw StateError(QStringLiteral("keychain refused"));
  }
  void arm(bool tunnelWasConnected) override {
    armed.push_back(tunnelWasConnected);
    if (armFails) throw StateError(QStringLiteral("keychain refused"));
  }
  void clearForIneligibleUpdate() override {
    ++clears;
    if (clearFails) throw StateError(QStringLiteral("keychain refused"));
  }
  void recordTunnelStopForUpdate() override { ++stopsRecorded; }

  int cancels = 0;
  std::vector<bool> armed;
  int clears = 0;
  int stopsRecorded = 0;
  bool cancelFails = false;
  bool armFails = false;
  bool clearFails = false;
};

inline std::string jsonText(const Value& value) { return writeJson(value); }

inline Bytes replyBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class TunnelPlatformTest : public NativeRuntimeTest {
 protected:
  // The order matters: the bundle location must be set before the version file is written, since
  // its path is derived from it, and the providers are scripted before the controller is made.
  TunnelPlatformTest() {
    EXPECT_TRUE(bundleDir.isValid());
    BundleInfo info = bundle->bundleInfo();
    info.location = bundleDir.path();
    bundle->set(info);
    writeShippedInfo(R"({"CFBundleVersion":"42","CFBundleShortVersionString":"1.4.2"})");
    extensions = std::make_shared<FakeSystemExtensionService>(
        std::vector<SystemExtensionProperties>{shippedCopy()});
    scriptProviders();
    controller = makeController();
    const MethodChannel host(messenger.host(), TunnelPlatformController::kChannelName);
    host.setMethodCallHandler(forward(controller));
    // This local hides the member of the same name: it is the host end of the event channel, the
    // member the application end.
    const EventChannel stream(messenger.host(), TunnelPlatformController::kEventChannelName);
    stream.setStreamHandler(controller);
  }
  // Runs what is still queued while the members of this class exist; they are destroyed after this
  // body.
  ~TunnelPlatformTest() override { settle(); }

  // The handler holds the controller weakly, so the messenger does not keep it alive through it.
  // Once the controller is gone, a call is dropped here without a reply.
  static MethodCallHandler forward(const std::shared_ptr<TunnelPlatformController>& target) {
    const std::weak_ptr<TunnelPlatformController> weak = target;
    return [weak](const MethodCall& call, const MethodResult& result) {
      if (const auto self = weak.lock()) self->handle(call, result);
    };
  }

  // Builds a controller without registering it on the channels, which the constructor does for the
  // first one. A further controller shares the same fence, lease path and recovery.
  std::shared_ptr<TunnelPlatformController> makeController() {
    TunnelPlatformController::Dependencies d;
    d.managerLoader = std::make_shared<SystemTunnelManagerLoader>(vpn.service());
    SystemActiveTunnelDetector::Options detector;
    detector.routeInterface = [service = std::weak_ptr<VpnService>(vpn.service())] {
      const auto live = service.lock();
      return live ? live->primaryIpv4Interface() : std::nullopt;
    };
    // A temporary directory takes the place of the system's own tree, so the network devices of
    // the machine running the tests do not count.
    detector.sysfsRoot = sysfs.path();
    d.activeTunnelDetector = std::make_shared<SystemActiveTunnelDetector>(detector);
    d.vpn = vpn.service();
    d.extensions = extensions;
    d.urlOpener = urlOpener;
    d.systemLog = systemLog;
    d.bundle = bundle;
    d.scheduler = &scheduler;
    d.recovery = recovery;
    d.fence = &fence;
    d.startLease = [path = leasePath] { return std::make_unique<AppleTunnelStartLease>(path); };
    // Asked anew at each call: a value that the test has set wins, otherwise the lock file itself
    // is probed for the effective user. It captures the fixture, which must outlive such calls.
    d.environmentLockHeld = [this] {
      return environmentLockHeld ? *environmentLockHeld
                                 : isEnvironmentLockHeld(environmentLockPath, ::geteuid());
    };
    return TunnelPlatformController::create(std::move(d));
  }

  void writeShippedInfo(const std::string& json) {
    const QString path = shippedExtensionInfoPath(bundle->bundleInfo(), ownProvider());
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A failed assertion leaves just this helper, not the test that called it. Truncating lets a
    // test replace the file's content while the controller exists.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(json.data(), static_cast<qint64>(json.size()));
  }
  SystemExtensionProperties shippedCopy(QString build = QStringLiteral("42"),
                                        QString version = QStringLiteral("1.4.2")) const {
    SystemExtensionProperties copy;
    copy.bundleIdentifier = ownProvider();
    copy.bundleVersion = std::move(build);
    copy.shortVersion = std::move(version);
    return copy;
  }

  // The channel's answer: "ok", the error code, or "notImplemented"; `message` gets the
  // error's message.
  std::string outcome(const std::string& method, Value arguments = {},
                      std::string* message = nullptr, Value* value = nullptr) {
    return outcomeOf(tunnel.invoke(method, std::move(arguments)), message, value);
  }
  std::string outcomeOf(const Future<Value>& reply, std::string* message = nullptr,
                        Value* value = nullptr) {
    try {
      const Value answer = run(reply);
      if (value != nullptr) *value = answer;
      return "ok";
    } catch (const ChannelError& error) {
      // The controller's errors are expected to carry a code and a message alone, so details on
      // one of them fail the test.
      EXPECT_TRUE(error.details().isNull());
      if (message != nullptr) *message = error.message().toStdString();
      return error.code();
    } catch (const MissingHandlerError&) {
      return "notImplemented";
    }
  }
  // For calls that must succeed. On an error the check fails but the test goes on with a default
  // value, so members looked up in it will be missing.
  Value call(const std::string& method, Value arguments = {}) {
    Value value;
    EXPECT_EQ(outcome(method, std::move(arguments), nullptr, &value), "ok") << method;
    return value;
  }

  // A profile of this build, saved; started and settled when `connect`.
  std::shared_ptr<VpnManager> ownProfile(bool connect = false) {
    auto manager = saveProfile(tunnelProfile(
        ownProvider(), ValueMap{{"nuvrelEnvironment", ownEnvironment().toStdString()}}));
    if (connect) {
      manager->connection()->startTunnel();
      settle();
      EXPECT_EQ(manager->connection()->status(), VpnStatus::kConnected);
    }
    return manager;
  }
  // Scripted providers answer every message with the current reply text; none answers
  // without data. Sessions read the reply mode when they start.
  struct ReplyScript {
    std::mutex mutex;
    std::optional<std::string> reply;
    std::vector<Bytes> received;
  };
  void providerReplies(std::optional<std::string> reply) {
    std::lock_guard lock(script->mutex);
    script->reply = std::move(reply);
  }
  void scriptProviders(
      ScriptedProviderBehavior::Reply mode = ScriptedProviderBehavior::Reply::kImmediate) {
    ScriptedProviderBehavior behavior;
    behavior.reply = mode;
    // Captures the shared script, not the fixture, so the script lives as long as a provider can
    // answer. The text is looked up for each message, so providerReplies() also affects sessions
    // already running.
    behavior.answer = [script = script](const Bytes& message) -> std::optional<Bytes> {
      std::lock_guard lock(script->mutex);
      script->received.push_back(message);
      if (!script->reply) return std::nullopt;
      return replyBytes(*script->reply);
    };
    vpn.setBehavior(behavior);
  }

  // Events of the stream while a listener is attached.
  void listen() {
    EventCallbacks callbacks;
    callbacks.onEvent = [this](const Value& event) { events.push_back(event); };
    subscription = stream.receiveBroadcastStream({}, std::move(callbacks));
    // Delivers the subscription and whatever the controller sends first; a test that wants later
    // events alone clears `events` after this.
    settle();
  }
  static Value event(const char* status, const char* osStatus) {
    return ValueMap{{"status", status}, {"osStatus", osStatus}};
  }

  static ValueMap startArguments(std::string config = routingFixture("sing_box_ai.json"),
                                 std::optional<Value> attemptId = std::nullopt) {
    ValueMap arguments{{"configJSON", config}, {"engineID", "sing-box"}};
    // Left out entirely when not given, so a missing id and an explicit null stay distinct cases.
    if (attemptId) arguments.set("diagnosticAttemptId", *attemptId);
    return arguments;
  }

  QTemporaryDir bundleDir;
  QTemporaryDir sysfs;
  std::shared_ptr<FakeSystemExtensionService> extensions;
  std::shared_ptr<RecordingUrlOpener> urlOpener = std::make_shared<RecordingUrlOpener>();
  std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();
  std::shared_ptr<RecordingUpdateRecovery> recovery = std::make_shared<RecordingUpdateRecovery>();
  // Must stay above the two channels, whose initializers call app() on it; members are built in
  // the order they are declared.
  InProcessMessenger messenger{scheduler};
  MethodChannel tunnel{messenger.app(), TunnelPlatformController::kChannelName};
  EventChannel stream{messenger.app(), TunnelPlatformController::kEventChannelName};
  std::vector<Value> events;
  Subscription subscription;
  std::shared_ptr<ReplyScript> script = std::make_shared<ReplyScript>();
  std::shared_ptr<TunnelPlatformController> controller;
};

}  // namespace nuvrel::host::testing
