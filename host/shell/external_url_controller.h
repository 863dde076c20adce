#pragma once

#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

#include "embedder/method_channel.h"
#include "host/platform/desktop/url_opener.h"

namespace nuvrel::host {

// Answers "com.nuvrel.client/external-url": a link of one of four kinds is checked against
// that kind's rules and, when it passes, handed to the opener in its rebuilt form. The reply
// is the opener's Bool; every rejection is the method's one error.
class ExternalUrlController {
 public:
  static constexpr qsizetype kMaxLinkCharacters = 8192;

  // The two hosts default to the build's settings (the payment provider's real hosts).
  explicit ExternalUrlController(std::shared_ptr<UrlOpener> opener, QString checkoutHost = {},
                                 QString portalHost = {});

  void handle(const MethodCall& call, const MethodResult& result) const;

  // Each gives the URL to open, or none when the link breaks a rule.
  static std::optional<QUrl> legalDocumentURL(const QString& link);
  static std::optional<QUrl> billingLegalDocumentURL(const QString& link);
  std::optional<QUrl> checkoutURL(const QString& link) const;
  std::optional<QUrl> portalURL(const QString& link) const;

 private:
  std::shared_ptr<UrlOpener> opener_;
  QString checkoutHost_;
  QString portalHost_;
};

}  // namespace nuvrel::host
