/*
 * Checks links that the UI application asks to open and passes the accepted ones to the system's
 * opener. handle() finds the method's row in a table, runs the validator at the same index and
 * answers with that row's error or the opener's reply. All four validators end in validated(),
 * which applies the common rules, then those of the link's kind, and builds a new URL from the
 * parts.
 */
#include "host/shell/external_url_controller.h"

#include <functional>

#include "host/platform/desktop/url_opener.h"
#include "nuvrel_build_settings.h"

namespace nuvrel::host {
namespace {

enum class LinkKind { kLegal, kCheckout, kPortal };

// Brings a configured host to the form that validated() compares with: ASCII and lower case, so
// "Bücher.example" becomes "xn--bcher-kva.example".
QString aceHost(const QString& host) { return QString::fromLatin1(QUrl::toAce(host)).toLower(); }

// Two shapes pass: "/p/session" with a query that is not empty, and "/p/session/abc" with exactly
// one further segment. "/p/session/" and "/p/session/a/b" are refused.
bool portalPathAllowed(const QUrl& url) {
  if (url.hasFragment()) return false;
  // Decoding comes first, so an escaped slash counts as a slash and "/p/session/a%2Fb" is refused
  // like "a/b".
  const QString path = url.path(QUrl::FullyDecoded);
  const QString session = QStringLiteral("/p/session");
  if (path == session) return url.hasQuery() && !url.query(QUrl::FullyDecoded).isEmpty();
  const QString prefix = session + u'/';
  if (!path.startsWith(prefix)) return false;
  const QString rest = path.mid(prefix.size());
  return !rest.isEmpty() && !rest.contains(u'/');
}

std::optional<QUrl> validated(const QString& link, LinkKind kind, const QString& expectedHost) {
  // Counts code points, not UTF-16 units, so a character outside the basic plane counts once.
  if (link.toUcs4().size() > ExternalUrlController::kMaxLinkCharacters) return std::nullopt;
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return std::nullopt;

  const QString host = url.host(QUrl::FullyEncoded).toLower();
  if (host.isEmpty()) return std::nullopt;
  // Legal documents may be on any host; the other two kinds must match theirs exactly, and a
  // subdomain does not.
  if (kind != LinkKind::kLegal && host != expectedHost) return std::nullopt;
  // port() is -1 when the link names none; a written 443 is accepted and kept in the rebuilt URL.
  if (url.port() != -1 && url.port() != 443) return std::nullopt;
  if (kind == LinkKind::kCheckout && url.path(QUrl::FullyDecoded).isEmpty()) return std::nullopt;
  if (kind == LinkKind::kPortal && !portalPathAllowed(url)) return std::nullopt;
  if (!url.userInfo().isEmpty() || authorityHasUserPart(link)) return std::nullopt;

  // What is opened is built from the checked parts, fully encoded, never the text as given.
  QUrl rebuilt;
  rebuilt.setScheme(QStringLiteral("https"));
  rebuilt.setHost(host, QUrl::StrictMode);
  rebuilt.setPort(url.port());
  rebuilt.setPath(url.path(QUrl::FullyEncoded), QUrl::StrictMode);
  if (url.hasQuery()) rebuilt.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
  if (url.hasFragment()) rebuilt.setFragment(url.fragment(QUrl::FullyEncoded), QUrl::StrictMode);
  // A part that a strict setter refused makes the whole URL invalid, which is noticed here.
  if (!rebuilt.isValid()) return std::nullopt;
  return QUrl::fromEncoded(rebuilt.toEncoded(QUrl::FullyEncoded), QUrl::StrictMode);
}

struct Method {
  const char* name;
  const char* code;
  const char* message;
};

// The row order is tied to the validators array in handle(), which uses the same index; a new
// method needs an entry at the same place in both.
constexpr Method kMethods[] = {
    {"openLegalDocument", "legal.document_invalid", "Legal document could not be opened."},
    {"openBillingLegalDocument", "billing.legal_document_invalid",
     "The legal document could not be opened."},
    {"openStripeCheckout", "billing.checkout_invalid", "Checkout could not be opened."},
    {"openStripePortal", "billing.portal_invalid", "Subscription management could not be opened."},
};

}  // namespace

// An empty host argument selects the build's setting. Both hosts are normalised once here, so the
// checks can compare plain strings.
ExternalUrlController::ExternalUrlController(std::shared_ptr<UrlOpener> opener,
                                             QString checkoutHost, QString portalHost)
    : opener_(std::move(opener)),
      checkoutHost_(
          aceHost(checkoutHost.isEmpty() ? QLatin1String(build::kCheckoutHost) : checkoutHost)),
      portalHost_(aceHost(portalHost.isEmpty() ? QLatin1String(build::kPortalHost) : portalHost)) {}

std::optional<QUrl> ExternalUrlController::legalDocumentURL(const QString& link) {
  return validated(link, LinkKind::kLegal, {});
}

std::optional<QUrl> ExternalUrlController::billingLegalDocumentURL(const QString& link) {
  return validated(link, LinkKind::kLegal, {});
}

std::optional<QUrl> ExternalUrlController::checkoutURL(const QString& link) const {
  return validated(link, LinkKind::kCheckout, checkoutHost_);
}

std::optional<QUrl> ExternalUrlController::portalURL(const QString& link) const {
  return validated(link, LinkKind::kPortal, portalHost_);
}

void ExternalUrlController::handle(const MethodCall& call, const MethodResult& result) const {
  const std::function<std::optional<QUrl>(const QString&)> validators[] = {
      &ExternalUrlController::legalDocumentURL,
      &ExternalUrlController::billingLegalDocumentURL,
      [this](const QString& link) { return checkoutURL(link); },
      [this](const QString& link) { return portalURL(link); },
  };
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    const Method& method = kMethods[i];
    if (call.method != method.name) continue;
    // Arguments that are no map, a missing "url" and a value that is no string all leave the URL
    // empty and get the same error as a refused link.
    const Value* link = call.arguments.isMap() ? call.arguments.asMap().find("url") : nullptr;
    const std::optional<QUrl> url = link && link->isString()
                                        ? validators[i](QString::fromStdString(link->asString()))
                                        : std::nullopt;
    if (!url) {
      result.error(method.code, std::string(method.message));
      return;
    }
    // The callback holds its own copy of the result, since the opener may answer after handle()
    // has returned.
    opener_->open(*url, [result](bool accepted) { result.success(accepted); });
    return;
  }
  result.notImplemented();
}

}  // namespace nuvrel::host
