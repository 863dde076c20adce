/*
 * Sends a link to the host's browser opener, one channel method for each kind of link. Each public
 * method runs the check for its kind and passes the verdict to open, which either answers false at
 * once or hands over to the coroutine invokeOpen.
 */
#include "client/platform/method_channel_external_url_launcher.h"

#include "client/customer/customer_records.h"
#include "embedder/channel_error.h"

namespace nuvrel::app {

namespace {

Future<bool> invokeOpen(MethodChannel channel, std::string method, QUrl uri) {
  Value reply;
  try {
    // The fully encoded form sends the link percent-encoded rather than in Qt's readable form.
    Value arguments = ValueMap{{"url", uri.toString(QUrl::FullyEncoded).toStdString()}};
    Future<Value> answer = channel.invoke(method, std::move(arguments));
    reply = co_await answer;
  } catch (const ChannelError&) {
    co_return false;
  }
  if (reply.isNull()) co_return false;
  if (!reply.isBool()) {
    throw FormatError(QStringLiteral("The host answered an open request with a non-bool."));
  }
  co_return reply.asBool();
}

}  // namespace

bool MethodChannelExternalUrlLauncher::isSafeHttps(const QUrl& uri) {
  // port() is -1 when the URL names no port. The '@' test reads the written authority, so it
  // refuses an '@' that stays there even when the user information is empty.
  return uri.isValid() && uri.scheme() == QLatin1String("https") && !uri.host().isEmpty() &&
         uri.userInfo().isEmpty() &&
         !uri.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) &&
         (uri.port() == -1 || uri.port() == 443);
}

Future<bool> MethodChannelExternalUrlLauncher::open(const char* method, bool allowed,
                                                    QUrl uri) const {
  if (!allowed) return Future<bool>::ready(false);
  return invokeOpen(channel_, method, std::move(uri));
}

Future<bool> MethodChannelExternalUrlLauncher::openLegalDocument(QUrl uri) const {
  // The link is copied, not moved: argument order is unspecified, and a move could empty it before
  // the check reads it.
  return open("openLegalDocument", isSafeHttps(uri), uri);
}

Future<bool> MethodChannelExternalUrlLauncher::openBillingLegalDocument(QUrl uri) const {
  return open("openBillingLegalDocument", isBillingLegalUrl(uri), uri);
}

Future<bool> MethodChannelExternalUrlLauncher::openStripeCheckout(QUrl uri) const {
  return open("openStripeCheckout", isStripeCheckoutUrl(uri), uri);
}

Future<bool> MethodChannelExternalUrlLauncher::openStripePortal(QUrl uri) const {
  return open("openStripePortal", isBillingPortalUrl(uri), uri);
}

}  // namespace nuvrel::app
