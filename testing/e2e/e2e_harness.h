#pragma once

#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/value.h"
#include "host/platform/desktop/login_item_service.h"
#include "host/platform/desktop/network_path_monitor.h"
#include "host/platform/desktop/sleep_monitor.h"
#include "host/platform/desktop/status_item.h"
#include "host/platform/desktop/system_log.h"
#include "host/platform/desktop/testing/fake_status_item.h"
#include "host/platform/desktop/testing/recording_system_log.h"
#include "host/platform/desktop/url_opener.h"
#include "host/shell/main_app_window.h"
#include "testing/control_plane/fake_control_plane.h"

namespace nuvrel::e2e {

// The folders one run of the application owns: home, the XDG folders (data with the
// application group container and the VPN profile store, config with the host defaults,
// runtime with the packet-tunnel lock), and the file vault. A relaunched process is handed
// the same root, so that it finds what the first process left.
class RunFolders {
 public:
  static constexpr const char* kRootVariable = "NUVREL_E2E_ROOT";

  // The root named by NUVREL_E2E_ROOT, or a new private one under the temporary folder.
  static RunFolders fromEnvironmentOrNew();
  // A new private root, removed with the last copy of the value.
  static RunFolders fresh();
  // Points this process's environment at the folders; before QApplication exists.
  void exportEnvironment() const;

  const QString& root() const { return root_; }
  QString vault() const;

 private:
  void makeFolders() const;

  QString root_;
  std::shared_ptr<QTemporaryDir> owned_;
};

// Ends the process when a step overruns its budget: the road runs on the real event loop, so
// a hang must not hold CI until its own time-out, and the message names the step.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(const QString& step, std::chrono::seconds budget);
  void disarm();

 private:
  void watch();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string step_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stopping_ = false;
  std::thread thread_;
};

// One launch of the application as `nuvrel` makes it: the real window over the real host
// services and their Linux stand-ins (the file vault keychain, the VPN service with its
// packet-tunnel stand-in, the system-extension service over the shipped copy), with the real
// UI application loaded from beside the executable. Only the desktop's seams that the road
// does not cross (system log, login items, sleep, network path, URL opener, tray) are fakes,
// so that nothing leaves the run's folders.
class AppLaunch {
 public:
  AppLaunch();
  ~AppLaunch();

  host::MainAppWindow& window() { return *window_; }
  host::FakeStatusItem& statusItem() { return *statusItem_; }
  host::RecordingSystemLog& systemLog() { return *systemLog_; }
  // The Linux VPN service the window runs on.
  const std::shared_ptr<host::VpnService>& vpn() const { return vpn_; }

  // The visible widget with this object name inside the window, or none.
  QWidget* visibleWidget(const QString& objectName) const;
  // The visible widget of that name once it takes input, or none when it did not in time.
  QWidget* enabledWidget(const QString& objectName,
                         std::chrono::milliseconds budget = std::chrono::seconds(20)) const;
  // Clicks it as a user would, once it is there and takes input; false when it never did.
  bool clickWhenEnabled(const QString& objectName,
                        std::chrono::milliseconds budget = std::chrono::seconds(20)) const;

 private:
  std::shared_ptr<host::RecordingSystemLog> systemLog_;
  std::shared_ptr<host::FakeStatusItem> statusItem_;
  std::shared_ptr<host::VpnService> vpn_;
  std::unique_ptr<host::MainAppWindow> window_;
};

// Tells every launch from here on, in this process and the ones it starts, to talk to the
// control plane at `origin` (a development build's loopback override).
void exportControlPlaneOrigin(const QUrl& origin);

// The fake's options for a road: the client's tenant, and a clock that follows real time, so
// that the fake's preparations complete while the road waits on the real event loop.
fake::FakeControlPlane::Options roadControlPlaneOptions();

// Runs the event loop until `done` holds or `budget` passes; true when it held.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds budget);

// What the host's tunnel channel reads of the stand-in, as the UI application reads it; empty
// when it did not answer in time.
ValueMap hostTunnelStatus(AppLaunch& launch);
// Just its `status`, empty when the read failed.
QString hostTunnelStatusName(AppLaunch& launch);

// Enabled and not busy: a busy control keeps its focus but takes no press.
bool takesInput(const QWidget* widget);

// The status code of one GET, or 0 when no answer came within the budget.
int httpGetStatus(const QUrl& url, std::chrono::milliseconds budget);

// A second process of this executable in a child role, over the same run folders, for a
// relaunch. The parent's event loop keeps running while it waits, so an in-process fake
// control plane goes on answering the child.
struct ChildResult {
  bool finished = false;
  int exitCode = -1;
  QString output;
};
ChildResult runChildRole(const QString& role, const RunFolders& folders,
                         const QStringList& arguments, std::chrono::milliseconds budget);

// This executable again, running one disabled test of its own (a relaunch's part of the road)
// over `folders`, told the control plane's origin; ChildTest reads both back in the child.
ChildResult runChildTest(const QString& test, const RunFolders& folders, const QUrl& origin,
                         std::chrono::milliseconds budget);
struct ChildTest {
  static constexpr const char* kOriginVariable = "NUVREL_E2E_ORIGIN";
  static QUrl origin();
};

// The child side: the role's name when this process was started as one.
std::optional<QString> childRoleOf(int argc, char** argv);

}  // namespace nuvrel::e2e
