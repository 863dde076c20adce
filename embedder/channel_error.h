#pragma once

#include <string>

#include "base/failure.h"
#include "base/value.h"
#include "embedder/method_codec.h"

namespace nuvrel {

// A channel call that the other side answered with an error. The code is the handler's
// dotted code ("tunnel.start_failed"); the message one English sentence or empty.
class ChannelError : public Failure {
 public:
  ChannelError(std::string code, QString message = {}, Value details = {})
      : Failure(std::move(code), std::move(message)), details_(std::move(details)) {}

  // The failure a caller sees for the error answer `error`.
  static ChannelError fromReply(const MethodError& error) {
    return ChannelError(error.code, QString::fromStdString(error.message.value_or(std::string())),
                        error.details);
  }

  const Value& details() const noexcept { return details_; }

 private:
  Value details_;
};

// Nobody on the other side handles this method: no handler is set for the channel, or the
// handler answered "not implemented".
class MissingHandlerError : public Failure {
 public:
  MissingHandlerError(std::string channel, std::string method)
      : Failure("channel.missing_handler",
                QStringLiteral("No handler for %1 on %2.")
                    .arg(QString::fromStdString(method), QString::fromStdString(channel))),
        channel_(std::move(channel)),
        method_(std::move(method)) {}

  const std::string& channel() const noexcept { return channel_; }
  const std::string& method() const noexcept { return method_; }

 private:
  std::string channel_;
  std::string method_;
};

}  // namespace nuvrel
