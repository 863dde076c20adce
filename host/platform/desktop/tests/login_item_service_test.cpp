/*
 * Exercises the autostart entry with real files in a temporary config directory. The fixture's
 * writeEntry() and entry() bypass the service to plant and read raw bytes, and the tests compare
 * these with what status(), registration, removal and Exec quoting give.
 */
#include "host/platform/desktop/login_item_service.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace nuvrel::host {
namespace {

class XdgAutostartTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // carries on.
  void writeEntry(const QByteArray& text) {
    QDir().mkpath(QFileInfo(service_.entryPath()).absolutePath());
    QFile file(service_.entryPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }
  QByteArray entry() const {
    QFile file(service_.entryPath());
    // A missing entry and an empty one both read as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Declared before service_, whose initializer takes its path: members are built in this order,
  // and the directory outlives the service.
  QTemporaryDir config_;
  // The executable path has a space and a $, so the Exec line needs both quoting and escaping.
  XdgAutostartLoginItemService service_{
      QStringLiteral("com.nuvrel.client.staging"), QStringLiteral("Nuvrel Staging"),
      QStringLiteral("/opt/Nuvrel $HOME/bin/nuvrel"), config_.path()};
};

TEST_F(XdgAutostartTest, RegisterWritesOneEntryAndUnregisterRemovesIt) {
  EXPECT_EQ(service_.entryPath(),
            config_.filePath(QStringLiteral("autostart/com.nuvrel.client.staging.desktop")));
  EXPECT_EQ(service_.status(), LoginItemStatus::kNotRegistered);
  service_.registerItem();
  EXPECT_EQ(service_.status(), LoginItemStatus::kEnabled);
  // Quoting turns $ into \$, then the value's own escaping doubles the backslash, so the file
  // holds \\$HOME. The C++ literal needs four backslashes for those two.
  EXPECT_EQ(entry(), QByteArray("[Desktop Entry]\nType=Application\nName=Nuvrel Staging\n"
                                "Exec=\"/opt/Nuvrel \\\\$HOME/bin/nuvrel\"\n"
                                "X-GNOME-Autostart-enabled=true\n"));
  // Qt reports the owner's bits and the current user's bits separately, so mode 0600 shows as
  // these four flags.
  EXPECT_EQ(QFile::permissions(service_.entryPath()),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser)
      << "the desktop reads it as the user; nobody else needs to";
  service_.unregisterItem();
  EXPECT_EQ(service_.status(), LoginItemStatus::kNotRegistered);
  // Removing an entry that is already gone is not an error.
  EXPECT_NO_THROW(service_.unregisterItem());
}

TEST_F(XdgAutostartTest, ExecArgumentIsQuotedByTheDesktopEntryRules) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Quoting escapes " ` $ \ with a backslash and doubles %; the value's own escapes then
  // double every backslash and spell out control characters.
  for (const Case& c : {Case{"/usr/bin/nuvrel", "\"/usr/bin/nuvrel\""},
                        Case{"/a b/\"q\"", "\"/a b/\\\\\"q\\\\\"\""},
                        Case{"/a`b`", "\"/a\\\\`b\\\\`\""}, Case{"/a\\b", "\"/a\\\\\\\\b\""},
                        Case{"/100%/%f", "\"/100%%/%%f\""}, Case{"/a\nb\tc", "\"/a\\nb\\tc\""}}) {
    // For /a\b, quoting makes the one backslash two and the value's escaping makes them four,
    // written as eight in the literal. In /%f the doubled % keeps the desktop from expanding a
    // field code.
    EXPECT_EQ(XdgAutostartLoginItemService::quotedExecArgument(QString::fromUtf8(c.program)),
              QString::fromUtf8(c.exec))
        << c.program;
  }
}

TEST_F(XdgAutostartTest, StatusOfEntriesTheDesktopOrTheUserChanged) {
  struct Case {
    QByteArray text;
    LoginItemStatus status;
  };
  for (const Case& c :
       {Case{"[Desktop Entry]\nType=Application\nHidden=true\n",
             LoginItemStatus::kRequiresApproval},
        Case{"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n",
             LoginItemStatus::kRequiresApproval},
        Case{"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", LoginItemStatus::kEnabled},
        // Keys of another group are not the entry's.
        Case{"[Desktop Entry]\nType=Application\n[Desktop Action x]\nHidden=true\n",
             LoginItemStatus::kEnabled}}) {
    // writeEntry() truncates, so each case starts from its own text alone.
    writeEntry(c.text);
    EXPECT_EQ(service_.status(), c.status) << c.text.toStdString();
  }
  // Registering leaves the user's switched-off entry as it is.
  const QByteArray disabled = "[Desktop Entry]\nHidden=true\n";
  writeEntry(disabled);
  service_.registerItem();
  // Compares whole contents, so an added enabled flag or a dropped Hidden key would fail here.
  EXPECT_EQ(entry(), disabled);
}

TEST_F(XdgAutostartTest, SomethingElseWhereTheEntryBelongsIsNotFound) {
  // A directory takes the entry's path, so it is neither an entry nor a free place for one. Both
  // operations must throw and leave it there.
  ASSERT_TRUE(QDir().mkpath(service_.entryPath()));
  EXPECT_EQ(service_.status(), LoginItemStatus::kNotFound);
  EXPECT_THROW(service_.registerItem(), LoginItemError);
  EXPECT_THROW(service_.unregisterItem(), LoginItemError);
  EXPECT_TRUE(QFileInfo(service_.entryPath()).isDir());

  // The directory has to go first, because link() does not replace an existing name.
  ASSERT_TRUE(QDir(service_.entryPath()).removeRecursively());
  // A dangling link: its target is not created. A plain existence check follows links and would
  // see nothing here, yet the status must differ from kNotRegistered.
  ASSERT_TRUE(QFile::link(config_.filePath(QStringLiteral("missing")), service_.entryPath()));
  EXPECT_EQ(service_.status(), LoginItemStatus::kNotFound);
}

}  // namespace
}  // namespace nuvrel::host
