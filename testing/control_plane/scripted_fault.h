#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstddef>

#include "testing/control_plane/http_exchange.h"

namespace nuvrel::fake {

// What the fake does instead of (or on top of) its normal answer for one call of an endpoint.
class ScriptedFault {
 public:
  enum class Kind {
    // Answers the given status and body; the request is not applied.
    kRespond,
    // Applies the request and answers normally, after a delay.
    kDelay,
    // Answers 200 with a body of the given size; the request is not applied.
    kOversizedBody,
    // Reads the request and never answers; the connection stays open until the client leaves.
    kSilent,
    // Applies the request, sends the head and half the body, then drops the connection.
    kDropMidBody,
    // Applies the request, sends the head and half the body, then falls silent.
    kStallMidBody,
  };

  // The service's error body with this code.
  static ScriptedFault failure(int status, const QString& code);
  static ScriptedFault status(int status, QByteArray body = {}, HeaderList headers = {});
  static ScriptedFault delay(std::chrono::milliseconds delay);
  static ScriptedFault oversizedBody(std::size_t bytes = 65537);
  static ScriptedFault silent();
  static ScriptedFault dropMidBody();
  static ScriptedFault stallMidBody();

  Kind kind() const { return kind_; }
  int statusCode() const { return status_; }
  const QString& code() const { return code_; }
  const QByteArray& body() const { return body_; }
  const HeaderList& headers() const { return headers_; }
  std::chrono::milliseconds delayTime() const { return delay_; }
  std::size_t bodyBytes() const { return bytes_; }

 private:
  explicit ScriptedFault(Kind kind) : kind_(kind) {}

  Kind kind_;
  int status_ = 200;
  QString code_;
  QByteArray body_;
  HeaderList headers_;
  std::chrono::milliseconds delay_{0};
  std::size_t bytes_ = 0;
};

// How the server must deliver one answer.
struct Delivery {
  enum class Mode { kNormal, kSilent, kDropMidBody, kStallMidBody };
  Mode mode = Mode::kNormal;
  std::chrono::milliseconds delay{0};
};

}  // namespace nuvrel::fake
