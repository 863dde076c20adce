#pragma once

#include <QString>
#include <string>

#include "base/failure.h"

namespace nuvrel::app {

// The failure of the customer and billing layer ("customer.", "billing.", "authentication."
// and the service's own codes). It is a plain Failure on purpose: the event log records it as
// "unknown", so a service code reaches diagnostics only through the billing and account
// events that name it explicitly.
class CustomerFailure : public Failure {
 public:
  explicit CustomerFailure(std::string code) : Failure(std::move(code)) {}

  bool is(const char* code) const { return this->code() == code; }
  QString toString() const {
    return QStringLiteral("CustomerFailure(%1)").arg(QString::fromStdString(code()));
  }
};

}  // namespace nuvrel::app
