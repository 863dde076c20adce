#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "testing/control_plane/endpoint.h"
#include "testing/control_plane/http_exchange.h"

namespace nuvrel::fake {

// One request as received, with every secret replaced by "<masked>": bearer tokens, device
// proofs, one-time codes, refresh and access tokens, keys, e-mail addresses and node addresses.
struct LoggedRequest {
  std::size_t sequence = 0;
  std::optional<Endpoint> endpoint;
  QByteArray method;
  QString path;
  // The query in its encoded form, values of secret names masked.
  QString query;
  HeaderList headers;
  // Compact JSON with secret members masked; a body that is not JSON shows only its size.
  QString body;
  int status = 0;
};

// The ordered record of requests, bounded so that a long development run keeps a steady size.
class RequestLog {
 public:
  static constexpr std::size_t kCapacity = 2000;
  static constexpr const char* kMasked = "<masked>";

  // Masks the request and appends it; the oldest entry goes when the log is full.
  std::size_t append(const HttpRequest& request, std::optional<Endpoint> endpoint);
  void setStatus(std::size_t sequence, int status);

  std::vector<LoggedRequest> entries() const;
  std::vector<LoggedRequest> entriesFor(Endpoint endpoint) const;
  void clear();

  // The masking, shared with anything else that prints a request.
  static HeaderList maskHeaders(const HeaderList& headers);
  static QString maskBody(const QByteArray& body);
  static QString maskQuery(const QString& encodedQuery);

 private:
  std::deque<LoggedRequest> entries_;
  std::size_t next_ = 1;
};

}  // namespace nuvrel::fake
