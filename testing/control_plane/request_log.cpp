/*
 * Keeps a bounded history of requests, masking secrets before an entry is stored. append() masks
 * query, headers and body and returns a sequence number, which setStatus() later takes to fill in
 * the answer's status. Query and body share one list of secret names; headers have their own.
 * Readers get copies, oldest first.
 */
#include "testing/control_plane/request_log.h"

#include <QUrlQuery>
#include <array>
#include <string_view>

#include "base/failure.h"
#include "base/json.h"
#include "base/value.h"

namespace nuvrel::fake {
namespace {

// Compared byte for byte, so entries must be lower case like the names in HttpRequest.
constexpr std::array<std::string_view, 5> kSecretHeaders = {"authorization", "x-nuvrel-device-key",
                                                            "x-nuvrel-device-nonce",
                                                            "x-nuvrel-device-signature", "cookie"};

// Members that hold a token, a code, a key, an e-mail address or a node address.
constexpr std::array<std::string_view, 14> kSecretMembers = {
    "email",    "otp",        "code",       "refreshToken",    "accessToken",
    "idToken",  "credential", "publicKey",  "clientPublicKey", "signature",
    "hostname", "host",       "serverName", "address"};

bool isSecretMember(std::string_view name) {
  for (auto secret : kSecretMembers) {
    if (secret == name) return true;
  }
  return false;
}

// Recurses through maps and lists and keeps their shape. A secret member is replaced whole, even
// when it holds an object, but null stays visible: {"email":"x","n":{"otp":null}} has only email
// masked.
Value maskValue(const Value& value) {
  if (value.isMap()) {
    ValueMap masked;
    for (const auto& [key, member] : value.asMap()) {
      masked.appendUnchecked(key, isSecretMember(key) && !member.isNull()
                                      ? Value(RequestLog::kMasked)
                                      : maskValue(member));
    }
    return masked;
  }
  if (value.isList()) {
    ValueList masked;
    for (const auto& element : value.asList()) masked.push_back(maskValue(element));
    return masked;
  }
  return value;
}

}  // namespace

std::size_t RequestLog::append(const HttpRequest& request, std::optional<Endpoint> endpoint) {
  LoggedRequest entry;
  entry.sequence = next_++;
  entry.endpoint = endpoint;
  entry.method = request.method;
  entry.path = request.path;
  entry.query = maskQuery(request.query.query(QUrl::FullyEncoded));
  entry.headers = maskHeaders(request.headers);
  entry.body = maskBody(request.body);
  // Drops the oldest entry first, so the log never exceeds kCapacity.
  if (entries_.size() == kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return entries_.back().sequence;
}

// Searches from the newest entry, where a request just answered is likely to be. A sequence
// already dropped or cleared matches nothing and is ignored.
void RequestLog::setStatus(std::size_t sequence, int status) {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->sequence == sequence) {
      it->status = status;
      return;
    }
  }
}

std::vector<LoggedRequest> RequestLog::entries() const {
  return {entries_.begin(), entries_.end()};
}

std::vector<LoggedRequest> RequestLog::entriesFor(Endpoint endpoint) const {
  std::vector<LoggedRequest> found;
  for (const auto& entry : entries_) {
    if (entry.endpoint == endpoint) found.push_back(entry);
  }
  return found;
}

// next_ is not reset, so a sequence handed out earlier cannot match an entry added afterwards.
void RequestLog::clear() { entries_.clear(); }

HeaderList RequestLog::maskHeaders(const HeaderList& headers) {
  HeaderList masked;
  for (const auto& [name, value] : headers) {
    bool secret = false;
    for (auto candidate : kSecretHeaders) secret = secret || name.toStdString() == candidate;
    masked.emplace_back(name, secret ? QByteArray(kMasked) : value);
  }
  return masked;
}

QString RequestLog::maskBody(const QByteArray& body) {
  if (body.isEmpty()) return {};
  try {
    return QString::fromStdString(writeJson(maskValue(parseJson(body.toStdString()))));
  } catch (const Failure&) {
    // Text that does not parse cannot be masked by member, so only its size is logged.
    return QStringLiteral("<%1 bytes, not JSON>").arg(body.size());
  }
}

// Reads and writes the encoded form, so unmasked values keep their percent-encoding. Order and
// repeated keys are kept too: "email=x&platform=macos" loses only the value of email.
QString RequestLog::maskQuery(const QString& encodedQuery) {
  QUrlQuery query(encodedQuery);
  QUrlQuery masked;
  for (const auto& [key, value] : query.queryItems(QUrl::FullyEncoded)) {
    masked.addQueryItem(key, isSecretMember(key.toStdString()) ? QString(kMasked) : value);
  }
  return masked.query(QUrl::FullyEncoded);
}

}  // namespace nuvrel::fake
