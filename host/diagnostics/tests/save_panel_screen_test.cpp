#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "client/localization/toolkit_translations.h"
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

// The dialog's own texts: its accept and cancel buttons, and the file name's label.
struct DialogTexts {
  QString accept;
  QString cancel;
  QString fileNameLabel;
};

DialogTexts textsOf(QFileDialog& dialog) {
  DialogTexts texts;
  auto* buttons = dialog.findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
  if (buttons == nullptr) return texts;
  for (QAbstractButton* button : buttons->buttons()) {
    const QDialogButtonBox::ButtonRole role = buttons->buttonRole(button);
    if (role == QDialogButtonBox::AcceptRole) texts.accept = button->text();
    if (role == QDialogButtonBox::RejectRole) texts.cancel = button->text();
  }
  if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("fileNameLabel"))) {
    texts.fileNameLabel = label->text();
  }
  return texts;
}

// The text without its keyboard shortcut mark: "儲存(&S)" and "&Save" as "儲存" and "Save".
QString withoutShortcut(QString text) {
  static const QRegularExpression kMarked(QStringLiteral("\\(&.\\)$"));
  return text.remove(kMarked).remove(u'&');
}

// Qt's own dialog speaks the interface language, and follows it when the language changes.
TEST(SavePanelScreenTest, TheDialogSpeaksTheChosenLanguage) {
  QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
  QWidget window;
  window.show();
  struct Case {
    app::AppLocale locale;
    DialogTexts expected;
  };
  // One dialog stays open through every switch; the others open in the language just chosen.
  QFileDialogSavePanel standingPanel(&window);
  standingPanel.open(QString::fromLatin1(kFileName), [](std::optional<QString>) {});
  QFileDialog* standing = standingPanel.dialog();
  ASSERT_NE(standing, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(standing));
  // The order switches every way: from the default to the other Chinese, to English and back.
  for (const Case& c : {
           Case{app::AppLocale::traditionalChinese,
                {QString::fromUtf8("儲存"), QString::fromUtf8("取消"),
                 QString::fromUtf8("檔名(&N)：")}},
           Case{app::AppLocale::simplifiedChinese,
                {QString::fromUtf8("保存"), QString::fromUtf8("取消"),
                 QString::fromUtf8("文件名称(&N)：")}},
           Case{app::AppLocale::english,
                {QStringLiteral("Save"), QStringLiteral("Cancel"), QStringLiteral("File &name:")}},
           Case{app::AppLocale::traditionalChinese,
                {QString::fromUtf8("儲存"), QString::fromUtf8("取消"),
                 QString::fromUtf8("檔名(&N)：")}},
       }) {
    SCOPED_TRACE(app::tag(c.locale).toStdString());
    app::useToolkitTranslations(c.locale);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return textsOf(*standing).fileNameLabel == c.expected.fileNameLabel; }, 5000))
        << "the open dialog follows the switch";
    // Qt gives the accept button its shortcut mark once it has retranslated it.
    EXPECT_EQ(withoutShortcut(textsOf(*standing).accept), c.expected.accept);
    EXPECT_EQ(textsOf(*standing).cancel, c.expected.cancel);
    QFileDialogSavePanel panel(&window);
    std::optional<std::optional<QString>> chosen;
    panel.open(QString::fromLatin1(kFileName), [&](std::optional<QString> path) { chosen = path; });
    QFileDialog* dialog = panel.dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    const DialogTexts texts = textsOf(*dialog);
    EXPECT_EQ(withoutShortcut(texts.accept), c.expected.accept);
    EXPECT_EQ(texts.cancel, c.expected.cancel);
    EXPECT_EQ(texts.fileNameLabel, c.expected.fileNameLabel);
    dialog->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.has_value(); }, 5000));
    EXPECT_EQ(*chosen, std::nullopt);
  }
  standing->reject();
  app::useToolkitTranslations(app::AppLocale::english);
}

}  // namespace
}  // namespace nuvrel::host
