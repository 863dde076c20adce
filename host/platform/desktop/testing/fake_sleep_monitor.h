/*
 * Passes the test's event to the stored handler within report() itself; before start() or after
 * stop() the event is dropped.
 */
#pragma once

#include "host/platform/desktop/sleep_monitor.h"

namespace nuvrel::host {

// Events on the test's command.
class FakeSleepMonitor final : public SleepMonitor {
 public:
  void start(Handler handler) override { handler_ = std::move(handler); }
  void stop() override { handler_ = nullptr; }
  void report(PowerEvent event) {
    if (handler_) handler_(event);
  }
  bool started() const { return static_cast<bool>(handler_); }

 private:
  Handler handler_;
};

}  // namespace nuvrel::host
