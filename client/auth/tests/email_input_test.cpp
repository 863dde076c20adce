/*
 * Checks the rules for typed email addresses, the history list kept by the host and the stored
 * account email. The first two tests call static functions on plain strings and need neither
 * scheduler nor host. The store tests share a fixture in which the history store talks over an
 * in-process messenger to a fake auth host, whose address list is both the input and the observed
 * result. Store calls return futures, so each is driven to its end by run before its effect is
 * examined.
 */
#include "client/auth/email_input.h"

#include <gtest/gtest.h>

#include "client/auth/account_email_store.h"
#include "client/auth/email_history_store.h"
#include "client/platform/in_memory_preferences_store.h"
#include "embedder/binary_messenger.h"
#include "testing/support/fake_auth_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

TEST(EmailInputTest, Validity) {
  // Several pairs sit on either side of a limit. 64 characters before the @ pass and 65 fail; a
  // domain label of 64 fails while labels of 63 pass. The last two cases differ by one letter: 64
  // + 1 + 63 + 1 + 63 + 1 + 63 + 1 + 60 + 1 + 2 is 320 and passes, one more fails. Outer spaces
  // are ignored, an inner space is not.
  const std::vector<std::pair<QString, bool>> cases = {
      {"  user.name+tag@mail.example.com ", true},
      {"a@b.c", true},
      {"user@localhost", false},
      {"user@@example.com", false},
      {"us er@example.com", false},
      {".user@example.com", false},
      {"user.@example.com", false},
      {"us..er@example.com", false},
      {QString(65, 'a') + "@example.com", false},
      {QString(64, 'a') + "@example.com", true},
      {"user@" + QString(64, 'a') + ".com", false},
      {"user@-example.com", false},
      {"user@exa_mple.com", false},
      {"`#!$%&'*/=?^{|}~@example.com", true},
      {QString(64, 'a') + "@" + QString(63, 'b') + "." + QString(63, 'c') + "." + QString(63, 'd') +
           "." + QString(61, 'e') + ".ff",
       false},  // 321 characters
      {QString(64, 'a') + "@" + QString(63, 'b') + "." + QString(63, 'c') + "." + QString(63, 'd') +
           "." + QString(60, 'e') + ".ff",
       true},
  };
  for (const auto& [email, valid] : cases)
    EXPECT_EQ(EmailInput::isValid(email), valid) << email.toStdString();
}

TEST(EmailInputTest, CorrectionsAndSuggestions) {
  // Only the domain is replaced. It is matched without regard to case, while the part before the @
  // keeps its capitals and loses the outer spaces.
  EXPECT_EQ(EmailInput::correction(QStringLiteral("  John.Doe@GMAI.com ")),
            QStringLiteral("John.Doe@gmail.com"));
  const std::vector<std::pair<QString, QString>> typos = {
      {"gmial.com", "gmail.com"},    {"gamil.com", "gmail.com"},    {"gmail.con", "gmail.com"},
      {"gmail.co", "gmail.com"},     {"gmail.cm", "gmail.com"},     {"outlok.com", "outlook.com"},
      {"outloo.com", "outlook.com"}, {"hotmai.com", "hotmail.com"}, {"hotmial.com", "hotmail.com"},
      {"iclod.com", "icloud.com"},   {"icoud.com", "icloud.com"},   {"yaho.com", "yahoo.com"},
      {"yahoo.con", "yahoo.com"},
  };
  for (const auto& [typo, domain] : typos) {
    EXPECT_EQ(EmailInput::correction("me@" + typo), "me@" + domain) << typo.toStdString();
  }
  // A second @ leaves no single domain to look up, so there is no correction even though gmai.com
  // occurs in the text. A domain that is already right gives nullopt too, not the unchanged
  // address.
  EXPECT_EQ(EmailInput::correction(QStringLiteral("a@gmai.com@x")), std::nullopt);
  EXPECT_EQ(EmailInput::correction(QStringLiteral("a@gmail.com")), std::nullopt);

  // The first two entries are one address in different case. A match on "sam" keeps the first
  // spelling and drops the second.
  const QStringList history{"Sam@work.example", "sam@work.example", "sam@home.example",
                            "other@x.example"};
  EXPECT_EQ(EmailInput::suggestions(QStringLiteral("sam"), history),
            (QStringList{"Sam@work.example", "sam@home.example"}));
  // Apart from case the input is already a whole address from the history, so nothing is left to
  // suggest.
  EXPECT_EQ(EmailInput::suggestions(QStringLiteral("SAM@HOME.example"), history), QStringList{});
  // Once the @ is typed, history matches come first and known domains follow: two plus three, five
  // in all.
  EXPECT_EQ(EmailInput::suggestions(QStringLiteral("sam@"), history),
            (QStringList{"Sam@work.example", "sam@home.example", "sam@gmail.com", "sam@outlook.com",
                         "sam@hotmail.com"}));
  EXPECT_EQ(EmailInput::suggestions(QStringLiteral("sam@ho"), {}), QStringList{"sam@hotmail.com"});
  // Without a local part there is nothing to put before a domain, and with two @ signs the input
  // cannot become an address.
  EXPECT_EQ(EmailInput::suggestions(QStringLiteral("@"), {}), QStringList{});
  EXPECT_EQ(EmailInput::suggestions(QStringLiteral("a@b@"), {}), QStringList{});
  // Empty input matches the whole history: four entries, two of them the same address, leave
  // three. No known domain is added.
  EXPECT_EQ(EmailInput::suggestions(QString(), history).size(), 3);  // case-folded duplicates once
}

class EmailStoresTest : public test::ManualTimeTest {
 protected:
  // The messenger is declared first because the host and the history store are both initialized
  // from it.
  InProcessMessenger messenger_{scheduler_};
  test::FakeAuthHost host_{messenger_.host()};
  EmailHistoryStore history_{MethodChannel(messenger_.app(), test::FakeAuthHost::kChannel)};
};

TEST_F(EmailStoresTest, HistoryReadFiltersAndStopsAtFive) {
  host_.emailHistory = {"a@x.example", "not an address", "b@x.example", "c@x.example",
                        "d@x.example", "e@x.example",    "f@x.example"};
  EXPECT_EQ(run(history_.read()), (QStringList{"a@x.example", "b@x.example", "c@x.example",
                                               "d@x.example", "e@x.example"}));
  // The address is trimmed before it is sent. The invalid one never reaches the host, which is why
  // a single rememberEmail call is counted below.
  run(history_.remember(QStringLiteral("  new@x.example ")));
  run(history_.remember(QStringLiteral("invalid")));
  EXPECT_EQ(host_.emailHistory.front(), "new@x.example");
  EXPECT_EQ(host_.countOf("rememberEmail"), 1u);
  run(history_.remove(QStringLiteral("a@x.example")));
  run(history_.clear());
  EXPECT_TRUE(host_.emailHistory.empty());
}

TEST_F(EmailStoresTest, MissingHandlerReadsEmptyAndWritesSucceed) {
  // A host that does not implement these methods counts as having no history: the read gives an
  // empty list and the writes finish quietly.
  for (const char* method :
       {"readEmailHistory", "rememberEmail", "removeEmailHistory", "clearEmailHistory"}) {
    host_.replyAlways(method, MethodReply::notImplemented());
  }
  EXPECT_EQ(run(history_.read()), QStringList{});
  EXPECT_NO_THROW(run(history_.remember(QStringLiteral("a@x.example"))));
  EXPECT_NO_THROW(run(history_.remove(QStringLiteral("a@x.example"))));
  EXPECT_NO_THROW(run(history_.clear()));
  // A failure that the host reports itself is different from an absent handler and does reach the
  // caller.
  host_.clearFaults().failAlways("clearEmailHistory", "auth.secure_storage_unavailable");
  EXPECT_THROW(run(history_.clear()), Failure);
}

TEST_F(EmailStoresTest, AccountEmailStoreFailsWhenTheWriteWasNotSaved) {
  // Refuses writes by answering false instead of throwing, so the account store has to look at the
  // result to notice the loss.
  class RefusingStore final : public PreferencesStore {
   public:
    Future<std::optional<QString>> getString(QString) override {
      return Future<std::optional<QString>>::ready(std::nullopt);
    }
    Future<std::optional<QStringList>> getStringList(QString) override {
      return Future<std::optional<QStringList>>::ready(std::nullopt);
    }
    Future<bool> setString(QString, QString) override { return Future<bool>::ready(false); }
    Future<bool> setStringList(QString, QStringList) override { return Future<bool>::ready(false); }
    Future<bool> remove(QString) override { return Future<bool>::ready(false); }
  } refusing;
  AccountEmailStore store(refusing);
  try {
    run(store.write(QStringLiteral("a@x.example")));
    // Reached only if the write finished without an error.
    FAIL();
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("account email preference was not saved"));
  }
  InMemoryPreferencesStore preferences;
  AccountEmailStore working(preferences);
  run(working.write(QStringLiteral("a@x.example")));
  // Reads the preference by its literal key, so renaming the key in the store fails here.
  EXPECT_EQ(run(preferences.getString(QStringLiteral("nuvrel_account_email"))),
            QStringLiteral("a@x.example"));
  // After clear the read gives nullopt, not an empty string.
  EXPECT_TRUE(run(working.clear()));
  EXPECT_EQ(run(working.read()), std::nullopt);
}

}  // namespace
}  // namespace nuvrel::app
