/*
 * Supplies every dependency a MainAppWindow takes, so that window tests can run inside one
 * temporary folder. A test creates a ShellFakes, passes options() to the window and then drives or
 * inspects the same fakes through the shared pointers kept here. The struct has to outlive the
 * window, because the termination callback points back into it.
 */
#pragma once

#include <QTemporaryDir>
#include <memory>

#include "base/user_defaults.h"
#include "host/platform/desktop/device_metadata_source.h"
#include "host/platform/desktop/login_item_service.h"
#include "host/platform/desktop/network_path_monitor.h"
#include "host/platform/desktop/sleep_monitor.h"
#include "host/platform/desktop/status_item.h"
#include "host/platform/desktop/system_log.h"
#include "host/platform/desktop/testing/fake_login_item_service.h"
#include "host/platform/desktop/testing/fake_network_path_monitor.h"
#include "host/platform/desktop/testing/fake_sleep_monitor.h"
#include "host/platform/desktop/testing/fake_status_item.h"
#include "host/platform/desktop/testing/recording_system_log.h"
#include "host/platform/desktop/testing/recording_url_opener.h"
#include "host/platform/desktop/url_opener.h"
#include "host/platform/keychain/testing/keychain_fake.h"
#include "host/platform/process/bundle_info.h"
#include "host/platform/system_extension/testing/system_extension_fake.h"
#include "host/platform/vpn/testing/vpn_fake_service.h"
#include "host/shell/main_app_window.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::host {

// Every platform seam of the window as a fake, so that no test reaches the system's buses,
// log or desktop.
struct ShellFakes {
  // Declared first because the initialisers below use its path and members are built in
  // declaration order. They are destroyed in reverse, so the folder is removed only after the
  // other members are gone.
  QTemporaryDir dir;
  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.conf")));
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FixedBundleInfoSource> bundle =
      std::make_shared<FixedBundleInfoSource>(BundleInfo{
          QLatin1String(build::kApplicationId), QStringLiteral("1.0.0"), std::nullopt, dir.path()});
  std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();
  std::shared_ptr<FakeLoginItemService> loginItems = std::make_shared<FakeLoginItemService>();
  std::shared_ptr<FakeSleepMonitor> sleepMonitor = std::make_shared<FakeSleepMonitor>();
  std::shared_ptr<FakeNetworkPathMonitor> networkPathMonitor =
      std::make_shared<FakeNetworkPathMonitor>();
  std::shared_ptr<RecordingUrlOpener> urlOpener = std::make_shared<RecordingUrlOpener>();
  FakeVpnService vpn{dir.filePath(QStringLiteral("vpn"))};
  std::shared_ptr<FakeStatusItem> statusItem = std::make_shared<FakeStatusItem>();
  // This build's extension, shipped and installable.
  std::shared_ptr<FakeSystemExtensionService> extensions =
      std::make_shared<FakeSystemExtensionService>(std::vector<SystemExtensionProperties>{
          {QStringLiteral("com.nuvrel.client.tunnel"), QStringLiteral("1"),
           QStringLiteral("1.0.0")},
          {QStringLiteral("com.nuvrel.client.staging.tunnel"), QStringLiteral("1"),
           QStringLiteral("1.0.0")}});
  // Goes up by one for each requestTermination call, so a test can check for a quit without the
  // process ending.
  int terminationRequests = 0;

  // Repeated calls share the same fakes, so what one window stores in them is visible to the next.
  // The default argument list holds just a program name, as argv[0] would.
  MainAppWindow::Options options(QStringList arguments = {QStringLiteral("nuvrel")}) {
    MainAppWindow::Options o;
    o.defaults = defaults;
    o.keychain = keychain;
    o.bundle = bundle;
    o.arguments = std::move(arguments);
    o.systemLog = systemLog;
    o.loginItems = loginItems;
    o.sleepMonitor = sleepMonitor;
    o.networkPathMonitor = networkPathMonitor;
    o.urlOpener = urlOpener;
    // Created anew on each call and not kept as a member, so a test has no handle to it. It is
    // given the temporary folder as its path.
    o.metadataSource = std::make_shared<LinuxDeviceMetadataSource>(dir.path());
    o.vpnService = vpn.service();
    o.systemExtensions = extensions;
    // Captures this, so the struct must stay alive and at the same address for as long as the
    // window may call it.
    o.requestTermination = [this] { ++terminationRequests; };
    o.statusItem = statusItem;
    o.dataHome = dir.path();
    return o;
  }
};

}  // namespace nuvrel::host
