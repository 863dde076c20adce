/*
 * Checks a link's length before parsing it and its parts afterwards; QUrl reports port -1 when a
 * link names none, so -1 and 443 both pass.
 */
#include "client/presentation/activation/legal_links.h"

namespace nuvrel::app {

std::optional<QUrl> LegalLinks::parse(const QString& link) {
  if (link.isEmpty() || link.size() > kMaxLinkLength) return std::nullopt;
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || (url.port() != -1 && url.port() != 443)) {
    return std::nullopt;
  }
  return url;
}

}  // namespace nuvrel::app
