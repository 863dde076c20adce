#pragma once

#include "packages/tunnel_application/tunnel_engine.h"

namespace nuvrel::app {

// The tunnel repository over an engine: every call goes to the engine as it is.
class EngineTunnelRepository final : public TunnelRepository {
 public:
  explicit EngineTunnelRepository(TunnelEngine& engine) : engine_(engine) {}

  TunnelStatus status() const override { return engine_.status(); }
  Subscription statusChanges(StatusCallback onChange) override {
    return engine_.statusChanges(std::move(onChange));
  }
  Future<void> start(TunnelProfile profile) override { return engine_.start(std::move(profile)); }
  Future<void> stop(bool pauseOnly = false) override { return engine_.stop(pauseOnly); }
  Future<std::optional<bool>> adoptNativeConnection(TunnelRoutingMode mode,
                                                    QString digest) override {
    return engine_.adoptNativeConnection(mode, std::move(digest));
  }
  Future<void> verifyStarted(TunnelRoutingMode mode, QString digest) override {
    return engine_.verifyStarted(mode, std::move(digest));
  }
  Future<TunnelStatusSnapshot> readStatus() override { return engine_.readStatus(); }
  bool isTunnelActive() const override { return engine_.isTunnelActive(); }
  Future<void> handleSystemEvent(TunnelSystemEvent event) override {
    return engine_.handleSystemEvent(event);
  }

 private:
  TunnelEngine& engine_;
};

}  // namespace nuvrel::app
