#pragma once

// Shared by the endpoint sources of FakeControlPlane; not part of its interface.

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <exception>
#include <utility>
#include <vector>

#include "base/decoding.h"
#include "base/value.h"
#include "testing/control_plane/fake_control_plane.h"

namespace nuvrel::fake {

struct FakeControlPlane::Call {
  const HttpRequest& request;
  QStringList captures;
  QString requestId;
  Endpoint endpoint;
};

// A refused request: the dispatcher answers it with the service's error body.
class Refusal : public std::exception {
 public:
  Refusal(int status, QString code, QString message,
          std::vector<std::pair<QString, QString>> details = {})
      : status_(status),
        code_(std::move(code)),
        message_(std::move(message)),
        details_(std::move(details)) {}

  int status() const { return status_; }
  const QString& code() const { return code_; }
  const QString& message() const { return message_; }
  const std::vector<std::pair<QString, QString>>& details() const { return details_; }
  const char* what() const noexcept override { return "refused"; }

 private:
  int status_;
  QString code_;
  QString message_;
  std::vector<std::pair<QString, QString>> details_;
};

// 400 "request.validation_failed" naming the field, as the service answers a malformed body.
[[noreturn]] void refuseField(const QString& field, const QString& reason);
// Strict decoding of request bodies; every violation is refuseField.
const StrictDecoder& requestDecoder();

const QRegularExpression& uuidPattern();         // service ids: lower case, version 1-8
const QRegularExpression& operationIdPattern();  // 43 base64url characters
const QRegularExpression& emailPattern();
const QRegularExpression& versionPattern();

QString newUuid();
QString newHex(int bytes);
QString newBase64Url(int bytes);

// Success replies.
HttpResponse jsonReply(int status, const Value& body);

}  // namespace nuvrel::fake
