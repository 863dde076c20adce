/*
 * A network monitor driven by the test: report() calls the stored handler synchronously, and
 * start() by itself reports nothing.
 */
#pragma once

#include "host/platform/desktop/network_path_monitor.h"

namespace nuvrel::host {

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  void start(Handler handler) override { handler_ = std::move(handler); }
  void stop() override { handler_ = nullptr; }
  void report(const NetworkPath& path) {
    if (handler_) handler_(path);
  }
  bool started() const { return static_cast<bool>(handler_); }

 private:
  Handler handler_;
};

}  // namespace nuvrel::host
