#pragma once

#include <QByteArray>
#include <QString>
#include <QUrlQuery>
#include <optional>
#include <utility>
#include <vector>

namespace nuvrel::fake {

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

// One request as the fake control plane sees it; header names are lower case.
struct HttpRequest {
  QByteArray method;
  QString path;
  QUrlQuery query;
  HeaderList headers;
  QByteArray body;

  // Nullopt when the header is absent or occurs more than once (a repeated header is refused
  // rather than guessed at).
  std::optional<QByteArray> header(const QByteArray& name) const;
  int headerCount(const QByteArray& name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  QByteArray body;

  static HttpResponse json(int status, QByteArray body);
  static HttpResponse empty(int status);
};

// The service's error body: exactly {"error": {"code", "message", "requestId", "details"}},
// details being a list of objects whose keys and values are all text.
QByteArray errorBody(const QString& code, const QString& message, const QString& requestId,
                     const std::vector<std::pair<QString, QString>>& details = {});

}  // namespace nuvrel::fake
