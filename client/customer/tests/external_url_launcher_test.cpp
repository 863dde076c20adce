/*
 * Tests which links the launcher passes to the host and how it turns the host's replies into
 * results. An in-process messenger joins the launcher to a fake host that records calls and
 * answers from a script. Refused links must resolve to false with no recorded call, while accepted
 * ones yield a bool or an exception depending on the reply.
 */
#include "client/platform/method_channel_external_url_launcher.h"

#include <gtest/gtest.h>

#include <functional>

#include "embedder/binary_messenger.h"
#include "testing/support/fake_host.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app {
namespace {

class ExternalUrlLauncherTest : public test::ManualTimeTest {
 protected:
  // Declaration order matters: the host and the launcher are both built from the messenger, and
  // the launcher also reads this channel name.
  const std::string kChannel = MethodChannelExternalUrlLauncher::kChannelName;
  InProcessMessenger messenger_{scheduler_};
  test::FakeHost host_{messenger_.host(), {MethodChannelExternalUrlLauncher::kChannelName}};
  MethodChannelExternalUrlLauncher launcher_{MethodChannel(messenger_.app(), kChannel)};
};

TEST_F(ExternalUrlLauncherTest, RefusedLinksNeverCrossTheChannel) {
  using Open = std::function<Future<bool>(QUrl)>;
  const Open legal = [&](QUrl u) { return launcher_.openLegalDocument(u); };
  const Open billingLegal = [&](QUrl u) { return launcher_.openBillingLegalDocument(u); };
  const Open checkout = [&](QUrl u) { return launcher_.openStripeCheckout(u); };
  const Open portal = [&](QUrl u) { return launcher_.openStripePortal(u); };
  struct Case {
    const char* name;
    Open open;
    QString url;
  };
  // Each row breaks a rule of the opener it names. The last URL has 19 characters before the 8200
  // letters, 8219 in total, and so exceeds 8192.
  const std::vector<Case> cases = {
      {"http", legal, QStringLiteral("http://nuvrel.com/terms")},
      {"user info", legal, QStringLiteral("https://me@nuvrel.com/terms")},
      {"port 8443", legal, QStringLiteral("https://nuvrel.com:8443/terms")},
      {"foreign checkout host", checkout, QStringLiteral("https://pay.example.com/c/pay")},
      {"empty checkout path", checkout, QStringLiteral("https://checkout.stripe.com")},
      {"portal fragment", portal, QStringLiteral("https://billing.stripe.com/p/session/x#f")},
      {"billing legal over 8192", billingLegal,
       "https://nuvrel.com/" + QString(8200, QLatin1Char('a'))},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(run(c.open(QUrl(c.url)))) << c.name;
  }
  // A false result could also come from the host, so the empty call list is what proves the links
  // were stopped before the channel.
  EXPECT_TRUE(host_.calls().empty());
}

TEST_F(ExternalUrlLauncherTest, RepliesAndErrors) {
  host_.script(kChannel, "openLegalDocument", test::ScriptedReply::success(true));
  // An explicit port 443 is accepted, unlike 8443 above, and reaches the host unchanged in the url
  // argument.
  EXPECT_TRUE(run(launcher_.openLegalDocument(QUrl(QStringLiteral("https://nuvrel.com:443/t")))));
  ASSERT_EQ(host_.calls().size(), 1u);
  EXPECT_EQ(host_.calls()[0].arguments, Value(ValueMap{{"url", "https://nuvrel.com:443/t"}}));
  // The legal document's length is the host's to limit.
  host_.script(kChannel, "openLegalDocument", test::ScriptedReply::success(true));
  // This is the same 8219-character URL that the billing variant refuses.
  EXPECT_TRUE(run(
      launcher_.openLegalDocument(QUrl("https://nuvrel.com/" + QString(8200, QLatin1Char('a'))))));

  const QUrl portal(QStringLiteral("https://billing.stripe.com/p/session/x"));
  // A success without a value and a host error both become false. A value of the wrong type or an
  // unimplemented method throws instead, so a broken channel contract is not mistaken for a link
  // that failed to open.
  host_.script(kChannel, "openStripePortal", test::ScriptedReply::success());
  EXPECT_FALSE(run(launcher_.openStripePortal(portal)));
  host_.script(kChannel, "openStripePortal", test::ScriptedReply::error("billing.portal_invalid"));
  EXPECT_FALSE(run(launcher_.openStripePortal(portal)));
  host_.script(kChannel, "openStripePortal", test::ScriptedReply::success("yes"));
  EXPECT_THROW(run(launcher_.openStripePortal(portal)), FormatError);
  host_.script(kChannel, "openStripePortal", test::ScriptedReply::notImplemented());
  EXPECT_THROW(run(launcher_.openStripePortal(portal)), MissingHandlerError);
  host_.script(kChannel, "openStripeCheckout", test::ScriptedReply::success(true));
  EXPECT_TRUE(
      run(launcher_.openStripeCheckout(QUrl(QStringLiteral("https://checkout.stripe.com/c/pay")))));
}

}  // namespace
}  // namespace nuvrel::app
