/*
 * Finds request headers for the endpoint checks and builds the answers, including the JSON error
 * body that refusals carry.
 */
#include "testing/control_plane/http_exchange.h"

#include "base/json.h"
#include "base/value.h"

namespace nuvrel::fake {

std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
  std::optional<QByteArray> found;
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    if (found) return std::nullopt;
    found = value;
  }
  return found;
}

// Tells apart the two cases header() folds into nullopt: 0 means absent, 2 or more means repeated.
// Both compare names byte for byte, so `name` must be lower case.
int HttpRequest::headerCount(const QByteArray& name) const {
  int count = 0;
  for (const auto& entry : headers) count += entry.first == name ? 1 : 0;
  return count;
}

HttpResponse HttpResponse::json(int status, QByteArray body) {
  return {status, {{"content-type", "application/json"}}, std::move(body)};
}

HttpResponse HttpResponse::empty(int status) { return {status, {}, {}}; }

QByteArray errorBody(const QString& code, const QString& message, const QString& requestId,
                     const std::vector<std::pair<QString, QString>>& details) {
  ValueList list;
  for (const auto& [key, value] : details) {
    // One object per pair, so {{"a","1"},{"b","2"}} becomes [{"a":"1"},{"b":"2"}] and a repeated
    // key survives. Without details the list is still written, as [].
    list.emplace_back(ValueMap{{key.toStdString(), value.toStdString()}});
  }
  const Value body = ValueMap{{"error", ValueMap{{"code", code.toStdString()},
                                                 {"message", message.toStdString()},
                                                 {"requestId", requestId.toStdString()},
                                                 {"details", std::move(list)}}}};
  return QByteArray::fromStdString(writeJson(body));
}

}  // namespace nuvrel::fake
