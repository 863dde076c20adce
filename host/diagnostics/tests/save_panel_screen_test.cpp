#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "host/diagnostics/save_panel.h"

namespace nuvrel::host {
namespace {

const char* kFileName = "Nuvrel-diagnostics-macos-production-v1.4.2-build318.json";

TEST(SavePanelScreenTest, TheRealDialogOpensWithoutBlockingAndTheProposedName) {
  QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QTemporaryDir out;
  QWidget window;
  window.show();
  QFileDialogSavePanel panel(&window);
  std::optional<std::optional<QString>> chosen;
  panel.open(QString::fromLatin1(kFileName), [&](std::optional<QString> path) { chosen = path; });
  QFileDialog* dialog = panel.dialog();
  ASSERT_NE(dialog, nullptr);
  dialog->setDirectory(out.path());
  dialog->selectFile(QString::fromLatin1(kFileName));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
  // Opened without blocking the caller, as a sheet of its window: never application-modal.
  EXPECT_FALSE(chosen.has_value());
  EXPECT_NE(dialog->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog->parentWidget(), &window);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("JSON (*.json)")});
  EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("json"));
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), QString::fromLatin1(kFileName));
  QTest::keyClick(name, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.has_value(); }, 5000));
  EXPECT_EQ(*chosen, out.filePath(QString::fromLatin1(kFileName)));
}

}  // namespace
}  // namespace nuvrel::host
