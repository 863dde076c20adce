#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace nuvrel::app {

// The terms-of-service and privacy-policy links of the build.
struct LegalLinks {
  // The launcher and the host refuse longer links; a longer one could never open.
  static constexpr int kMaxLinkLength = 8192;

  QString termsOfService;
  QString privacyPolicy;

  // The link when it is https with a host, no user information, port 443 or none, and at
  // most kMaxLinkLength characters.
  static std::optional<QUrl> parse(const QString& link);
  bool isConfigured() const { return parse(termsOfService) && parse(privacyPolicy); }
};

}  // namespace nuvrel::app
