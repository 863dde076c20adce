/*
 * Checks how the application library is located, loaded and run. One test runs the real library
 * and is built only when its path is defined; the others cover two load failures and the order in
 * which locate() chooses a path. Where a registry is needed, the messenger is declared first,
 * because the registry keeps a reference to its host side.
 */
#include "embedder/app_loader.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QWidget>

#include "embedder/binary_messenger.h"
#include "embedder/plugin_registry.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

#ifdef NUVREL_APP_LIBRARY_PATH
TEST(AppLoaderTest, LoadsTheRealUiApplicationIntoTheContent) {
  InProcessMessenger messenger;
  PluginRegistry registry(messenger.host());
  QWidget content;
  AppLoader loader(QString::fromUtf8(NUVREL_APP_LIBRARY_PATH));
  ASSERT_NE(loader.resolve(), nullptr);
  loader.run(messenger.app(), content, registry);
  // The view need not exist when run() returns, so the Qt loop runs until a widget with this
  // object name appears.
  test::runQtLoopUntil(
      [&] { return content.findChild<QWidget*>(QStringLiteral("rootView")) != nullptr; });
}
#endif

TEST(AppLoaderTest, MissingLibraryFailsCleanly) {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("libnuvrel_app.so"));
  InProcessMessenger messenger;
  PluginRegistry registry(messenger.host());
  QWidget content;
  try {
    AppLoader(path).run(messenger.app(), content, registry);
    FAIL() << "loaded a missing library";
  } catch (const AppLoadError& e) {
    EXPECT_EQ(e.code(), "embedder.app_unavailable");
  }
  // A failed load must leave the host's widget without children.
  EXPECT_TRUE(content.children().isEmpty());
}

TEST(AppLoaderTest, LibraryWithoutEntryPointFailsCleanly) {
  // Any shared library without the symbol will do; the C library is always there.
  EXPECT_THROW(AppLoader(QStringLiteral("libc.so.6")).resolve(), AppLoadError);
}

TEST(AppLoaderTest, PrefersTheLibraryBesideTheExecutable) {
  QTemporaryDir dir;
  const QString beside = dir.filePath(QStringLiteral("libnuvrel_app.so"));
  // The override is returned although this test creates no file there; once a file exists beside
  // the executable, that one wins.
  qputenv(AppLoader::kOverrideVariable, "/elsewhere/libnuvrel_app.so");
  EXPECT_EQ(AppLoader::locate(dir.path()), QStringLiteral("/elsewhere/libnuvrel_app.so"));
  // An empty file is enough, since the library is only located here and not loaded.
  QFile file(beside);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(AppLoader::locate(dir.path()), beside);
  qunsetenv(AppLoader::kOverrideVariable);
}

}  // namespace
}  // namespace nuvrel
