#include "testing/e2e/e2e_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "embedder/app_loader.h"
#include "embedder/method_channel.h"
#include "host/platform/desktop/testing/fake_login_item_service.h"
#include "host/platform/desktop/testing/fake_network_path_monitor.h"
#include "host/platform/desktop/testing/fake_sleep_monitor.h"
#include "host/platform/desktop/testing/recording_url_opener.h"
#include "host/platform/keychain/keychain.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/process/private_folders.h"
#include "host/platform/vpn/vpn_linux_service.h"
#include "host/secure_storage/bundle_environment.h"
#include "host/shell/host_defaults.h"
#include "nuvrel_build_settings.h"
#include "packages/runtime_environment/runtime_environment.h"

namespace nuvrel::e2e {
namespace {

constexpr const char* kChildFlag = "--e2e-child=";

}  // namespace

// A child process finds the root named by its parent and works in the same folders. It gets no
// owned_, so its end does not remove them. A variable that is empty counts as unset.
RunFolders RunFolders::fromEnvironmentOrNew() {
  const QString named = qEnvironmentVariable(kRootVariable);
  if (named.isEmpty()) return fresh();
  RunFolders folders;
  folders.root_ = named;
  folders.makeFolders();
  return folders;
}

RunFolders RunFolders::fresh() {
  RunFolders folders;
  // The shared pointer lets copies of RunFolders use one temporary folder, which is removed when
  // the last copy goes.
  folders.owned_ =
      std::make_shared<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("nuvrel-e2e.XXXXXX")));
  if (!folders.owned_->isValid()) {
    std::fprintf(stderr, "e2e: no temporary folder\n");
    std::exit(2);
  }
  folders.root_ = folders.owned_->path();
  folders.makeFolders();
  return folders;
}

void RunFolders::makeFolders() const {
  for (const char* name : {"home", "data", "config", "cache", "run", "vault"}) {
    const QString path = QDir(root_).filePath(QLatin1String(name));
    QDir().mkpath(path);
    // Only the owner may enter. XDG_RUNTIME_DIR requires this of its folder, and the rest get the
    // same.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
}

QString RunFolders::vault() const { return QDir(root_).filePath(QStringLiteral("vault")); }

// Changes the environment of this process, and with it that of children started later. The root is
// exported too, so a later fromEnvironmentOrNew comes back to these folders.
void RunFolders::exportEnvironment() const {
  const auto set = [this](const char* name, const char* sub) {
    qputenv(name, QDir(root_).filePath(QLatin1String(sub)).toUtf8());
  };
  qputenv(kRootVariable, root_.toUtf8());
  set("HOME", "home");
  set("XDG_DATA_HOME", "data");
  set("XDG_CONFIG_HOME", "config");
  set("XDG_CACHE_HOME", "cache");
  set("XDG_RUNTIME_DIR", "run");
  // The value is the plain word and not a path, so it does not go through set, which would put the
  // root in front.
  qputenv("NUVREL_KEYCHAIN", "vault");
  set("NUVREL_KEYCHAIN_VAULT_DIR", "vault");
}

// The thread starts while the members are being initialised and uses the mutex, the condition and
// the deadline at once, so these must be declared before thread_.
Watchdog::Watchdog() : thread_([this] { watch(); }) {}

// The flag is set under the lock so that the thread cannot miss it between testing stopping_ and
// going to sleep. The join then waits until the thread no longer uses the members.
Watchdog::~Watchdog() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Replaces the previous step and its deadline, so just the newest budget counts. The steady clock
// keeps a change of the system time from shortening or stretching it.
void Watchdog::arm(const QString& step, std::chrono::seconds budget) {
  {
    const std::lock_guard lock(mutex_);
    step_ = step.toStdString();
    deadline_ = std::chrono::steady_clock::now() + budget;
  }
  changed_.notify_all();
}

void Watchdog::disarm() {
  {
    const std::lock_guard lock(mutex_);
    deadline_.reset();
  }
  changed_.notify_all();
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!deadline_) {
      // Without a deadline the thread sleeps until arm, disarm or the destructor wakes it, then
      // looks at the state afresh.
      changed_.wait(lock);
      continue;
    }
    const auto deadline = *deadline_;
    // A timeout alone is not enough. The lock is taken again only after the wait, and arm may have
    // set the next step's deadline in between. The comparison then fails and the loop goes on with
    // the new one. After disarm deadline_ is empty and does not match either.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ == deadline) {
      std::fprintf(stderr, "e2e watchdog: the step \"%s\" overran its budget\n", step_.c_str());
      std::fflush(stderr);
      // Ends the process without running destructors, which could wait for ever on the thread that
      // is stuck. Buffers need not be written out this way, hence the flush before it.
      std::_Exit(3);
    }
  }
}

// Fills the window's options, then creates, loads and shows it. The tunnel service, system log and
// status item are also kept as members, so a test can reach them after the options have moved into
// the window.
AppLaunch::AppLaunch()
    : systemLog_(std::make_shared<host::RecordingSystemLog>()),
      statusItem_(std::make_shared<host::FakeStatusItem>()) {
  const QString applicationId = QString::fromLatin1(build::kApplicationId);
  // As `nuvrel` starts: whatever the session's umask, what the run writes is the user's alone.
  host::keepApplicationFilesPrivate(applicationId);
  host::MainAppWindow::Options options;
  // Opened after the file permissions are settled, so what the settings write is private from the
  // start.
  options.defaults = host::openHostDefaults(applicationId);
  options.keychain = host::makeKeychainFromEnvironment();
  // The window's own default, made here so that a road can stop the tunnel as the system does.
  const auto bundle = std::make_shared<host::RunningBundleInfoSource>();
  const std::optional<QString> container = host::appGroupContainerURL(*bundle);
  if (!container) throw std::runtime_error("no application group container");
  // The tunnel service gets the same keychain object as the window, so both work on one vault.
  vpn_ = host::makeLinuxVpnService(QDir(*container).filePath(QStringLiteral("vpn")),
                                   options.keychain, bundle->bundleInfo().identifier)
             .service;
  options.bundle = bundle;
  options.vpnService = vpn_;
  // Only the program name is passed, so the test runner's own flags do not reach the window.
  options.arguments = QStringList{QStringLiteral("nuvrel")};
  options.systemLog = systemLog_;
  options.loginItems = std::make_shared<host::FakeLoginItemService>();
  options.sleepMonitor = std::make_shared<host::FakeSleepMonitor>();
  options.networkPathMonitor = std::make_shared<host::FakeNetworkPathMonitor>();
  options.urlOpener = std::make_shared<host::RecordingUrlOpener>();
  options.statusItem = statusItem_;
  // A request to quit does nothing, since it would otherwise end the test process.
  options.requestTermination = [] {};
  window_ = std::make_unique<host::MainAppWindow>(std::move(options));
  window_->loadApplication(AppLoader::locate(QCoreApplication::applicationDirPath()));
  window_->show();
}

// The launch ends as `nuvrel` ends: through the window's teardown.
AppLaunch::~AppLaunch() { window_->tearDown(); }

// Several widgets may share a name, so the first visible one is taken. A widget inside a hidden
// parent does not count as visible, and before the window is shown none does.
QWidget* AppLaunch::visibleWidget(const QString& objectName) const {
  for (QWidget* widget : window_->findChildren<QWidget*>(objectName)) {
    if (widget->isVisible()) return widget;
  }
  return nullptr;
}

// Looks the widget up again at each poll, because the interface may replace it while it waits. A
// widget that is present but still disabled or busy when the budget ends gives null.
QWidget* AppLaunch::enabledWidget(const QString& objectName,
                                  std::chrono::milliseconds budget) const {
  QWidget* found = nullptr;
  runUntil(
      [&] {
        found = visibleWidget(objectName);
        return takesInput(found);
      },
      budget);
  return takesInput(found) ? found : nullptr;
}

bool AppLaunch::clickWhenEnabled(const QString& objectName,
                                 std::chrono::milliseconds budget) const {
  QWidget* widget = enabledWidget(objectName, budget);
  if (widget == nullptr) return false;
  QTest::mouseClick(widget, Qt::LeftButton);
  return true;
}

void exportControlPlaneOrigin(const QUrl& origin) {
  qputenv(app::kControlPlaneOriginOverrideVariable, origin.toString().toUtf8());
}

fake::FakeControlPlane::Options roadControlPlaneOptions() {
  fake::FakeControlPlane::Options options;
  options.tenantId = QString::fromLatin1(build::kServiceTenantId);
  options.preparationTime = std::chrono::milliseconds(150);
  options.stopTime = std::chrono::milliseconds(100);
  return options;
}

// Gives an empty map when the channel fails, is silent for 20 seconds or answers with something
// else. Callers then find no "status", so a wait for a status just polls again.
ValueMap hostTunnelStatus(AppLaunch& launch) {
  const MethodChannel tunnel(launch.window().appMessenger(), "com.nuvrel.client/tunnel");
  const Future<Value> status = tunnel.invoke("readStatus");
  if (!runUntil([&status] { return status.isReady(); }, std::chrono::seconds(20)) ||
      status.hasFailure() || !status.result().isMap()) {
    return {};
  }
  return status.result().asMap();
}

QString hostTunnelStatusName(AppLaunch& launch) {
  const ValueMap read = hostTunnelStatus(launch);
  const Value* value = read.find("status");
  return value != nullptr && value->isString() ? QString::fromStdString(value->asString())
                                               : QString();
}

// A widget that never set "busy" counts as not busy, because a missing property reads as false.
bool takesInput(const QWidget* widget) {
  return widget != nullptr && widget->isEnabled() && !widget->property("busy").toBool();
}

// Handles events between the polls, so the window, timers and channel answers move on while a test
// waits. It returns as soon as done holds and false when the budget runs out. A condition that
// stays false makes it a plain pause, as chooseFull uses it.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds budget) {
  return QTest::qWaitFor(done, static_cast<int>(budget.count()));
}

// Returns the HTTP status, error statuses such as 404 included, and 0 when no HTTP answer came in
// time or at all.
int httpGetStatus(const QUrl& url, std::chrono::milliseconds budget) {
  QNetworkAccessManager network;
  QNetworkReply* reply = network.get(QNetworkRequest(url));
  const bool finished = runUntil([reply] { return reply->isFinished(); }, budget);
  const int status =
      finished ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
  // Stops a request that is still running after the budget; a finished one is not affected.
  reply->abort();
  reply->deleteLater();
  return status;
}

namespace {

// Starts this executable again and collects its exit code and output. Waiting through runUntil
// instead of blocking keeps this process's event loop alive, so a service running in it can answer
// the child.
ChildResult runChild(const QStringList& arguments, const RunFolders& folders,
                     const std::optional<QUrl>& origin, std::chrono::milliseconds budget) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QLatin1String(RunFolders::kRootVariable), folders.root());
  if (origin) environment.insert(QLatin1String(ChildTest::kOriginVariable), origin->toString());
  process.setProcessEnvironment(environment);
  // Standard error is merged in, so the output also holds what a watchdog in the child prints.
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QCoreApplication::applicationFilePath(), arguments);
  ChildResult result;
  result.finished =
      runUntil([&process] { return process.state() == QProcess::NotRunning; }, budget);
  if (!result.finished) {
    // The short wait after the kill lets the process end before its exit status and output are
    // read.
    process.kill();
    process.waitForFinished(5000);
  }
  // A crashed or killed child has no exit code of its own and gets -1.
  result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.output = QString::fromUtf8(process.readAll());
  return result;
}

}  // namespace

// Puts the role behind the flag that childRoleOf looks for: a role "reader" is passed as
// --e2e-child=reader. No service origin is given to such a child.
ChildResult runChildRole(const QString& role, const RunFolders& folders,
                         const QStringList& arguments, std::chrono::milliseconds budget) {
  return runChild(QStringList{QLatin1String(kChildFlag) + role} + arguments, folders, std::nullopt,
                  budget);
}

// Runs one test by its full name, even a disabled one, against the given service. The exit code
// becomes -2 unless the output holds the line saying that this test passed, which tells a filter
// without a match from a real pass.
ChildResult runChildTest(const QString& test, const RunFolders& folders, const QUrl& origin,
                         std::chrono::milliseconds budget) {
  ChildResult result = runChild(
      {QStringLiteral("--gtest_filter=") + test, QStringLiteral("--gtest_also_run_disabled_tests")},
      folders, origin, budget);
  // A filter that matches nothing passes too: the test must have run and passed.
  if (!result.output.contains(QStringLiteral("[       OK ] ") + test)) result.exitCode = -2;
  return result;
}

QUrl ChildTest::origin() { return QUrl(qEnvironmentVariable(kOriginVariable)); }

// Starts at 1 to pass over the program's name and takes the first argument with the flag. The flag
// with nothing behind it gives an empty role, while no flag at all gives nullopt.
std::optional<QString> childRoleOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const QByteArray argument(argv[i]);
    if (argument.startsWith(kChildFlag))
      return QString::fromUtf8(argument.mid(static_cast<int>(qstrlen(kChildFlag))));
  }
  return std::nullopt;
}

}  // namespace nuvrel::e2e
