#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "host/platform/vpn/vpn_service.h"

// Waiting on the callback-style VPN stand-ins from a test on the main thread.
namespace nuvrel::host::test {

inline constexpr int kWaitMs = 5000;

inline bool onMainThread() { return QThread::currentThread() == qApp->thread(); }

// A value handed over from whatever thread a completion runs on.
template <class T>
class Captured {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    onMain_ = onMainThread();
    ++calls_;
  }
  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }
  // Runs the main loop until the value arrived; fails the test otherwise.
  T wait() {
    EXPECT_TRUE(QTest::qWaitFor([this] { return ready(); }, kWaitMs)) << "no completion";
    std::lock_guard lock(mutex_);
    return value_.value_or(T{});
  }
  bool arrivedOnMain() const {
    std::lock_guard lock(mutex_);
    return onMain_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool onMain_ = false;
  int calls_ = 0;
};

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A provider message reply parsed as JSON; a missing reply fails the test.
inline Value jsonOf(const std::optional<Bytes>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  return parseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

using Outcome = std::optional<VpnError>;

// A completion that arrived and reported no error.
inline bool succeeded(const std::optional<Outcome>& outcome) {
  return outcome.has_value() && !outcome->has_value();
}

inline Outcome save(const std::shared_ptr<VpnManager>& manager) {
  auto captured = std::make_shared<Captured<std::optional<Outcome>>>();
  manager->saveToPreferences([captured](Outcome error) { captured->set(error); });
  return captured->wait().value_or(std::nullopt);
}

inline Outcome load(const std::shared_ptr<VpnManager>& manager) {
  auto captured = std::make_shared<Captured<std::optional<Outcome>>>();
  manager->loadFromPreferences([captured](Outcome error) { captured->set(error); });
  return captured->wait().value_or(std::nullopt);
}

inline std::vector<std::shared_ptr<VpnManager>> loadAll(
    const std::shared_ptr<VpnService>& service) {
  auto captured = std::make_shared<Captured<std::vector<std::shared_ptr<VpnManager>>>>();
  service->loadAllManagers(
      [captured](std::vector<std::shared_ptr<VpnManager>> managers, Outcome error) {
        EXPECT_FALSE(error.has_value());
        captured->set(std::move(managers));
      });
  return captured->wait();
}

inline bool waitForStatus(const std::shared_ptr<VpnConnection>& connection, VpnStatus status) {
  return QTest::qWaitFor([&] { return connection->status() == status; }, kWaitMs);
}

// Keeps the fallback runtime folder out of the real home while a test runs.
class StandardPathsTestMode {
 public:
  StandardPathsTestMode() { QStandardPaths::setTestModeEnabled(true); }
  ~StandardPathsTestMode() { QStandardPaths::setTestModeEnabled(false); }
  StandardPathsTestMode(const StandardPathsTestMode&) = delete;
  StandardPathsTestMode& operator=(const StandardPathsTestMode&) = delete;
};

// Lets queued main-loop work (status deliveries, store hops) run.
inline void drainMainLoop() { QTest::qWait(20); }

}  // namespace nuvrel::host::test
