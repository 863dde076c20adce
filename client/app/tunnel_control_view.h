#pragma once

#include "client/connection/tunnel_control_cubit.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

// Tunnel control as the screens see it.
class TunnelControlView final : public view::TunnelControlHolder {
 public:
  explicit TunnelControlView(TunnelControlCubit& cubit) : cubit_(cubit) {}

  static view::TunnelControlState toView(const TunnelControlState& state) {
    return view::TunnelControlState{
        .status = state.status,
        .routingMode = state.routingMode,
        .isBusy = state.isBusy,
        .accessAvailable = state.accessAvailable,
        .accessResolved = state.accessResolved,
        .installedNodeId = state.installedNodeId,
        .isObservingExistingConnection = state.isObservingExistingConnection,
        .extensionStatus = state.extensionStatus,
        .extensionMessageKey = state.extensionMessageKey,
        .errorMessageKey = state.errorMessageKey,
        .errorMessageParameter = state.errorMessageParameter};
  }

  view::TunnelControlState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    return cubit_.stream([onState](const TunnelControlState& next) { onState(toView(next)); });
  }
  Future<void> connect() override { return cubit_.connect(); }
  Future<void> disconnect(bool manual) override { return cubit_.disconnect(manual); }
  Future<void> continueExtensionSetup() override { return cubit_.continueExtensionSetup(); }
  Future<void> refreshExtensionStatus(bool pollInstalling) override {
    return cubit_.refreshExtensionStatus(pollInstalling);
  }

 private:
  TunnelControlCubit& cubit_;
};

}  // namespace nuvrel::app
