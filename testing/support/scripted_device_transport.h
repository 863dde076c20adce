/*
 * Stands in for the device transport: send() records each request in sent and answers it from a
 * queue filled beforehand by reply(), fail() and hold(). Entries are used in the order they were
 * added, whatever the request, so a test must queue them in the order it expects the sends.
 */
#pragma once

#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/future.h"
#include "client/infrastructure/device_failure.h"
#include "client/infrastructure/device_http_transport.h"

namespace nuvrel::app::test {

struct SentRequest {
  QString method;
  QUrl uri;
  QString body;
  DeviceHttpHeaders headers;

  // Returns the first match and ignores case, as HTTP header names do.
  std::optional<QString> header(const QString& name) const {
    for (const auto& [key, value] : headers) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return std::nullopt;
  }
  QString path() const { return uri.path(QUrl::FullyEncoded); }
};

// Header-only, so that suites of the application's gateways can use it without the testing
// library depending on the application.
//
// Answers each send from a queue: a result, a DeviceFailure code, or a completer the test
// holds. An empty queue answers "device.unavailable".
class ScriptedDeviceTransport final : public DeviceHttpTransport {
 public:
  ScriptedDeviceTransport& reply(int status, QString body,
                                 std::optional<QString> requestId = std::nullopt) {
    script_.emplace_back(DeviceHttpResult{std::move(requestId), status, std::move(body)});
    return *this;
  }
  ScriptedDeviceTransport& fail(std::string code) {
    script_.emplace_back(std::move(code));
    return *this;
  }
  // Queues the completer and hands it to the test, which settles that send later. This works only
  // if both refer to the same pending result.
  Completer<DeviceHttpResult> hold() {
    Completer<DeviceHttpResult> completer;
    script_.emplace_back(completer);
    return completer;
  }

  Future<DeviceHttpResult> send(QString method, QUrl uri, QString body,
                                DeviceHttpHeaders headers) override {
    // Recorded before the queue is looked at, so a send that finds it empty is still listed.
    sent.push_back({std::move(method), std::move(uri), std::move(body), std::move(headers)});
    if (script_.empty()) {
      return Future<DeviceHttpResult>::failed(DeviceFailure("device.unavailable"));
    }
    // Moved out first, because pop_front() destroys the front entry.
    auto next = std::move(script_.front());
    script_.pop_front();
    if (auto* result = std::get_if<DeviceHttpResult>(&next)) {
      return Future<DeviceHttpResult>::ready(*result);
    }
    if (auto* code = std::get_if<std::string>(&next)) {
      return Future<DeviceHttpResult>::failed(DeviceFailure(*code));
    }
    // The other two alternatives are ruled out by now, so std::get cannot throw. The completer is
    // kept for the life of the transport.
    held_.push_back(std::get<Completer<DeviceHttpResult>>(next));
    return held_.back().future();
  }
  // Only the generation moves: queued and held answers stay as they are, and sends still work
  // after close().
  void networkChanged() override { ++generation_; }
  void close() override { ++generation_; }
  std::uint64_t generation() const override { return generation_; }

  // Above zero at the end of a test, it means fewer sends happened than were scripted.
  std::size_t unused() const { return script_.size(); }

  std::vector<SentRequest> sent;

 private:
  std::deque<std::variant<DeviceHttpResult, std::string, Completer<DeviceHttpResult>>> script_;
  std::vector<Completer<DeviceHttpResult>> held_;
  std::uint64_t generation_ = 0;
};

}  // namespace nuvrel::app::test
