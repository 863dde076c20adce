/*
 * Drives a store for strings and string lists through its method channel, from the app end down to
 * a settings file in a temporary directory. Each call is run to completion on the manual
 * scheduler, so a value can be read back in the statement after the one that wrote it. Refusals
 * come back as channel errors, and the tests compare their codes. The plugin works under a
 * registry, whose handling of a name used twice is tested at the end.
 */
#include "embedder/preferences_store_plugin.h"

#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "base/async/scheduler.h"
#include "base/async/testing/manual_scheduler.h"
#include "embedder/method_channel.h"
#include "testing/support/future_testing.h"

namespace nuvrel {
namespace {

class PreferencesStorePluginTest : public ::testing::Test {
 protected:
  PreferencesStorePluginTest() {
    // The registry takes ownership of the plugin, while the defaults are shared with the fixture
    // so that tests can look at the file behind them.
    registry_.registerPlugin(PreferencesStorePlugin::kName,
                             std::make_unique<PreferencesStorePlugin>(defaults_));
  }

  Value call(const std::string& method, Value args) {
    return test::runToCompletion(scheduler_, channel_.invoke(method, std::move(args)));
  }

  // Gives "none" on success, so that a call accepted by mistake shows up as a wrong code. An
  // exception other than ChannelError passes through to the test.
  std::string errorCode(const std::string& method, Value args) {
    try {
      call(method, std::move(args));
    } catch (const ChannelError& e) {
      return e.code();
    }
    return "none";
  }

  // The order of these members matters: the directory must exist before the defaults name a file
  // in it, and the registry needs the messenger's host side. Destruction runs the other way, so
  // the directory goes last.
  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_ =
      std::make_shared<UserDefaults>(dir_.filePath(QStringLiteral("defaults.conf")));
  ManualScheduler scheduler_;
  ExecutorScope scope_{scheduler_};
  InProcessMessenger messenger_{scheduler_};
  PluginRegistry registry_{messenger_.host()};
  MethodChannel channel_{messenger_.app(), PreferencesStorePlugin::kChannel};
};

TEST_F(PreferencesStorePluginTest, StoresStringsAndListsAndRemovesThem) {
  // A key that was never written reads as null and not as an error, and so does a removed one at
  // the end of this test.
  EXPECT_EQ(call("getString", ValueMap{{"key", "nuvrel_locale"}}), Value());
  EXPECT_EQ(call("setString", ValueMap{{"key", "nuvrel_locale"}, {"value", "en"}}), Value(true));
  EXPECT_EQ(call("getString", ValueMap{{"key", "nuvrel_locale"}}), Value("en"));

  // These lists are easily mangled in a settings file: an empty one, a single entry that could
  // come back as plain text, and entries with a comma, no characters or non-ASCII text. Each write
  // replaces the list before it under the same key.
  for (const ValueList& list : {ValueList{}, ValueList{"one"}, ValueList{"a, b", "", "中"}}) {
    EXPECT_EQ(call("setStringList", ValueMap{{"key", "history"}, {"value", list}}), Value(true));
    EXPECT_EQ(call("getStringList", ValueMap{{"key", "history"}}), Value(list));
  }

  EXPECT_EQ(call("remove", ValueMap{{"key", "history"}}), Value(true));
  EXPECT_EQ(call("getStringList", ValueMap{{"key", "history"}}), Value());
}

TEST_F(PreferencesStorePluginTest, HostReadsTheUiValuesFromTheSameDefaults) {
  call("setString", ValueMap{{"key", "nuvrel_locale"}, {"value", "zh-Hans"}});
  // Opened directly on the file to see the raw keys: the UI's nuvrel_locale is stored as
  // ui.nuvrel_locale, while storedString takes the name without the prefix.
  QSettings reread(defaults_->fileName(), QSettings::IniFormat);
  EXPECT_EQ(PreferencesStorePlugin::storedString(UserDefaults(defaults_->fileName()),
                                                 QStringLiteral("nuvrel_locale")),
            QStringLiteral("zh-Hans"));
  EXPECT_EQ(reread.value(QStringLiteral("ui.nuvrel_locale")).toString(), QStringLiteral("zh-Hans"));
  // The UI's keys cannot reach the host's own entries.
  EXPECT_FALSE(reread.contains(QStringLiteral("nuvrel_locale")));
}

TEST_F(PreferencesStorePluginTest, RefusesBadArgumentsAndTypeMismatches) {
  // One entry of each kind, needed by the two type mismatch cases at the end of the table.
  call("setString", ValueMap{{"key", "text"}, {"value", "x"}});
  call("setStringList", ValueMap{{"key", "list"}, {"value", ValueList{"x"}}});
  struct Case {
    const char* name;
    std::string method;
    Value args;
    std::string code;
  };
  // The two codes separate bad calls from bad matches: argument_invalid follows from the arguments
  // alone, type_mismatch from the kind of value already stored. A slash in a key is refused
  // because QSettings would read it as a step into a group.
  const std::vector<Case> cases = {
      {"no map", "getString", "text", "preferences.argument_invalid"},
      {"missing key", "getString", ValueMap{}, "preferences.argument_invalid"},
      {"extra key", "getString", ValueMap{{"key", "text"}, {"x", 1}},
       "preferences.argument_invalid"},
      {"empty key", "getString", ValueMap{{"key", ""}}, "preferences.argument_invalid"},
      {"group separator in key", "setString", ValueMap{{"key", "a/b"}, {"value", "x"}},
       "preferences.argument_invalid"},
      {"key not text", "remove", ValueMap{{"key", 5}}, "preferences.argument_invalid"},
      {"value not text", "setString", ValueMap{{"key", "k"}, {"value", 5}},
       "preferences.argument_invalid"},
      {"list with non-text", "setStringList", ValueMap{{"key", "k"}, {"value", ValueList{1}}},
       "preferences.argument_invalid"},
      {"string read as list", "getStringList", ValueMap{{"key", "text"}},
       "preferences.type_mismatch"},
      {"list read as string", "getString", ValueMap{{"key", "list"}}, "preferences.type_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorCode(c.method, c.args), c.code) << c.name;
  // A method the plugin does not offer is reported as a missing handler and not with a code of its
  // own.
  EXPECT_THROW(call("clear", Value()), MissingHandlerError);
}

TEST_F(PreferencesStorePluginTest, WritingOneKindReplacesTheOther) {
  call("setStringList", ValueMap{{"key", "k"}, {"value", ValueList{"x"}}});
  // The kind belongs to the stored value, not to the key: after this write the key reads as a
  // string, and no type mismatch remains from the list.
  call("setString", ValueMap{{"key", "k"}, {"value", "y"}});
  EXPECT_EQ(call("getString", ValueMap{{"key", "k"}}), Value("y"));
}

TEST(PluginRegistryTest, RefusesDuplicateNames) {
  InProcessMessenger messenger;
  PluginRegistry registry(messenger.host());
  // No preference is read or written in this test, so the file need not exist.
  auto settings = std::make_shared<UserDefaults>(QStringLiteral("/nonexistent/x.conf"));
  registry.registerPlugin("p", std::make_unique<PreferencesStorePlugin>(settings));
  EXPECT_THROW(registry.registerPlugin("p", std::make_unique<PreferencesStorePlugin>(settings)),
               StateError);
  EXPECT_EQ(registry.names(), std::vector<std::string>{"p"});
  // The refused plugin is destroyed by now, and that must not take away the handler of the one
  // registered first.
  EXPECT_TRUE(messenger.host().hasHandler(PreferencesStorePlugin::kChannel));
}

}  // namespace
}  // namespace nuvrel
