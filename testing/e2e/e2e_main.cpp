#include <gtest/gtest.h>

#include <QApplication>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "testing/e2e/e2e_harness.h"
#include "testing/e2e/e2e_roles.h"

// Every process of the road, the test itself and its relaunches, runs the application over
// the folders of one run; a relaunch is this executable started again in a child role.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Nothing may reach the user's own folders, not even before a test picks its run's.
  const nuvrel::e2e::RunFolders folders = nuvrel::e2e::RunFolders::fromEnvironmentOrNew();
  folders.exportEnvironment();
  const std::optional<QString> role = nuvrel::e2e::childRoleOf(argc, argv);
  QApplication application(argc, argv);
  if (role) return nuvrel::e2e::runRole(*role, QCoreApplication::arguments().mid(2));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
