#include "host/shell/external_url_controller.h"
#include "host/platform/desktop/testing/recording_url_opener.h"

#include <gtest/gtest.h>

#include "embedder/channel_error.h"
#include "embedder/method_channel.h"
#include "testing/support/future_testing.h"

namespace nuvrel::host {
namespace {

const QString kCheckout = QStringLiteral("checkout.example.com");
const QString kPortal = QStringLiteral("billing.example.com");

struct LinkCase {
  const char* link;
  bool accepted;
};

class ExternalUrlControllerTest : public ::testing::Test {
 protected:
  ExternalUrlControllerTest() {
    MethodChannel(messenger_.host(), "com.nuvrel.client/external-url")
        .setMethodCallHandler([this](const MethodCall& call, const MethodResult& result) {
          controller_.handle(call, result);
        });
  }

  Value call(const std::string& method, Value arguments) {
    return test::runToCompletion(MethodChannel(messenger_.app(), "com.nuvrel.client/external-url")
                                     .invoke(method, std::move(arguments)));
  }

  static Value withUrl(const QString& link) { return ValueMap{{"url", link.toStdString()}}; }

  std::shared_ptr<RecordingUrlOpener> opener_ = std::make_shared<RecordingUrlOpener>();
  ExternalUrlController controller_{opener_, kCheckout, kPortal};
  InProcessMessenger messenger_;
};

TEST_F(ExternalUrlControllerTest, CommonRulesOfEveryKind) {
  const QString longPath = QString(8192 - QStringLiteral("https://a.example/").size(), u'x');
  const QString tooLong = longPath + u'x';
  const std::vector<std::pair<QString, bool>> cases{
      {QStringLiteral("https://a.example/") + longPath, true},
      {QStringLiteral("https://a.example/") + tooLong, false},
      // Code points, not UTF-16 units: 8192 characters of which some are outside the BMP.
      {QStringLiteral("https://a.example/") + QString(longPath.size() - 2, u'x') +
           QString::fromUcs4(U"\U0001F600\U0001F600"),
       true},
      {QStringLiteral("HTTPS://a.example/terms"), true},
      {QStringLiteral("http://a.example/terms"), false},
      {QStringLiteral("https://a.example:443/terms"), true},
      {QStringLiteral("https://a.example:8443/terms"), false},
      {QStringLiteral("https://user@a.example/terms"), false},
      {QStringLiteral("https://user:secret@a.example/terms"), false},
      {QStringLiteral("https://@a.example/terms"), false},
      {QStringLiteral("https:///terms"), false},
      {QStringLiteral("https:a.example/terms"), false},
      {QStringLiteral("https://a.example/te rms"), false},
      {QStringLiteral("not a link"), false},
  };
  for (const auto& [link, accepted] : cases) {
    EXPECT_EQ(ExternalUrlController::legalDocumentURL(link).has_value(), accepted)
        << link.left(60).toStdString();
    EXPECT_EQ(ExternalUrlController::billingLegalDocumentURL(link).has_value(), accepted)
        << link.left(60).toStdString();
  }
}

TEST_F(ExternalUrlControllerTest, CheckoutAndPortalHostsAndPaths) {
  const std::vector<LinkCase> checkout{
      {"https://checkout.example.com", false},
      {"https://checkout.example.com/", true},
      {"https://checkout.example.com/c/pay/cs_1?x=1#frag", true},
      {"https://CHECKOUT.EXAMPLE.COM/c/pay", true},
      {"https://billing.example.com/p/session/abc", false},
      {"https://checkout.example.com.evil.example/c", false},
      {"https://@checkout.example.com/c", false},
  };
  for (const LinkCase& c : checkout)
    EXPECT_EQ(controller_.checkoutURL(QString::fromUtf8(c.link)).has_value(), c.accepted) << c.link;

  const std::vector<LinkCase> portal{
      {"https://billing.example.com/p/session?x=1", true},
      {"https://billing.example.com/p/session", false},
      {"https://billing.example.com/p/session?", false},
      {"https://billing.example.com/p/session/abc", true},
      {"https://billing.example.com/p/session/abc?any=thing", true},
      {"https://billing.example.com/p/session/", false},
      {"https://billing.example.com/p/session/a/b", false},
      // Paths are judged decoded: an encoded slash is still a second segment.
      {"https://billing.example.com/p/session/a%2Fb", false},
      {"https://billing.example.com/p/session/abc#top", false},
      {"https://billing.example.com/p/session?x=1#", false},
      {"https://checkout.example.com/p/session/abc", false},
      {"https://billing.example.com/p/sessions/abc", false},
  };
  for (const LinkCase& c : portal)
    EXPECT_EQ(controller_.portalURL(QString::fromUtf8(c.link)).has_value(), c.accepted) << c.link;
}

TEST_F(ExternalUrlControllerTest, HostsCompareInTheirAceForm) {
  const ExternalUrlController international(opener_, QStringLiteral("bücher.example"), kPortal);
  EXPECT_TRUE(international.checkoutURL(QStringLiteral("https://XN--BCHER-KVA.EXAMPLE/pay")));
  EXPECT_TRUE(international.checkoutURL(QStringLiteral("https://Bücher.example/pay")));
  EXPECT_FALSE(international.checkoutURL(QStringLiteral("https://bucher.example/pay")));
}

TEST_F(ExternalUrlControllerTest, OpensTheRebuiltUrlAndAnswersTheOpenersBool) {
  EXPECT_EQ(call("openLegalDocument",
                 withUrl(QStringLiteral("HTTPS://Docs.Example/a%20b/%7Euser?q=%41#Top"))),
            Value(true));
  ASSERT_EQ(opener_->opened().size(), 1u);
  EXPECT_EQ(opener_->opened()[0].toEncoded(),
            QByteArray("https://docs.example/a%20b/~user?q=A#Top"));

  opener_->setAnswer(false);
  EXPECT_EQ(call("openStripePortal",
                 withUrl(QStringLiteral("https://billing.example.com/p/session/abc"))),
            Value(false));
  EXPECT_EQ(opener_->opened().size(), 2u);
}

TEST_F(ExternalUrlControllerTest, RejectionsAreTheMethodsErrorAndNeverOpen) {
  struct Case {
    const char* method;
    Value arguments;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases{
      {"openLegalDocument", withUrl(QStringLiteral("http://a.example/")), "legal.document_invalid",
       "Legal document could not be opened."},
      {"openBillingLegalDocument", ValueMap{{"link", "https://a.example/"}},
       "billing.legal_document_invalid", "The legal document could not be opened."},
      {"openStripeCheckout", ValueMap{{"url", 42}}, "billing.checkout_invalid",
       "Checkout could not be opened."},
      {"openStripePortal", Value(), "billing.portal_invalid",
       "Subscription management could not be opened."},
      {"openStripePortal", Value("https://billing.example.com/p/session/abc"),
       "billing.portal_invalid", "Subscription management could not be opened."},
  };
  for (const Case& c : cases) {
    try {
      call(c.method, c.arguments);
      ADD_FAILURE() << c.method << " accepted";
    } catch (const ChannelError& error) {
      EXPECT_EQ(error.code(), c.code);
      EXPECT_EQ(error.message().toStdString(), c.message);
      EXPECT_TRUE(error.details().isNull());
    }
  }
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_THROW(call("openStripecheckout", withUrl(QStringLiteral("https://checkout.example.com/"))),
               MissingHandlerError);
}

}  // namespace
}  // namespace nuvrel::host
