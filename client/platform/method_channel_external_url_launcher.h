#pragma once

#include <QUrl>

#include "base/async/future.h"
#include "embedder/method_channel.h"

namespace nuvrel::app {

// Asks the host to open one checked https link in the default browser. Every link is checked
// here before it crosses the channel (the host checks again); a link that fails is never sent.
// A refusal is false: a check that fails, a null reply or an error answered by the host. A
// missing handler or a reply that is not a bool is passed to the caller.
class MethodChannelExternalUrlLauncher {
 public:
  static constexpr const char* kChannelName = "com.nuvrel.client/external-url";

  explicit MethodChannelExternalUrlLauncher(MethodChannel channel) : channel_(std::move(channel)) {}

  Future<bool> openLegalDocument(QUrl uri) const;
  Future<bool> openBillingLegalDocument(QUrl uri) const;
  Future<bool> openStripeCheckout(QUrl uri) const;
  Future<bool> openStripePortal(QUrl uri) const;

  // https, a host, no user information, no port but 443.
  static bool isSafeHttps(const QUrl& uri);

 private:
  Future<bool> open(const char* method, bool allowed, QUrl uri) const;

  MethodChannel channel_;
};

}  // namespace nuvrel::app
