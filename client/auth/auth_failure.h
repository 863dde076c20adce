#pragma once

#include <QString>
#include <string>

#include "client/diagnostics/recorded_failure.h"

namespace nuvrel::app {

// The failure of the sign-in and session layer ("auth.", "authentication.", "login.",
// "signup." codes); the event log records its code.
class AuthFailure : public RecordedFailure {
 public:
  explicit AuthFailure(std::string code) : RecordedFailure(std::move(code)) {}

  bool is(const char* code) const { return this->code() == code; }
  QString toString() const {
    return QStringLiteral("AuthFailure(%1)").arg(QString::fromStdString(code()));
  }
};

}  // namespace nuvrel::app
