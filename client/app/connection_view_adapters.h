// The connection holders as the connection screens see them: adapters from the device, guest
// node, routing catalog, tunnel control and update recovery holders to the screens' view
// interfaces declared in client/presentation/connection/connection_views.h.
#pragma once

#include "client/connection/guest_node_catalog_cubit.h"
#include "client/connection/routing_catalog_cubit.h"
#include "client/connection/tunnel_control_cubit.h"
#include "client/device/device_cubit.h"
#include "client/presentation/connection/connection_views.h"
#include "client/presentation/diagnostics/connection_check_page.h"
#include "client/presentation/routing/routing_management_sheet.h"
#include "client/presentation/scope/holders.h"
#include "client/update/app_update_recovery_cubit.h"

namespace nuvrel::app {

// Adapts a holder to the screens' interface of it: the state mapped on every read and change.
template <class Interface, class Cubit, auto ToView>
class MappedView : public Interface {
 public:
  // Keeps a reference and owns nothing, so the cubit must outlive the view.
  explicit MappedView(Cubit& cubit) : cubit_(cubit) {}
  // The return type is taken from the mapping function, so a mapping whose result does not fit the
  // interface's state() fails to compile here.
  decltype(ToView(std::declval<Cubit&>().state())) state() const override {
    return ToView(cubit_.state());
  }
  Subscription stream(typename Interface::StateCallback onState) override {
    // Captures the callback but not the view: ToView is fixed at compile time, so a notification
    // needs no view object. Each notified state is passed on, even when it maps to the same value
    // as the one before.
    return cubit_.stream([onState](const auto& next) { onState(ToView(next)); });
  }

 protected:
  Cubit& cubit_;
};

QStringList modeNames(const std::vector<TunnelRoutingMode>& modes);
view::DeviceState deviceView(const DeviceState& state);
view::DeviceNodesState deviceNodesView(const DeviceState& state);
view::GuestNodeCatalogState guestNodesView(const GuestNodeCatalogState& state);
view::RoutingCatalogState routingCatalogView(const RoutingCatalogState& state);

using DeviceView = MappedView<view::DeviceHolder, DeviceCubit, &deviceView>;

class DeviceNodesView final
    : public MappedView<view::DeviceNodesHolder, DeviceCubit, &deviceNodesView> {
 public:
  using MappedView::MappedView;
  // The interface returns nothing, so the cubit's result is dropped here.
  void selectNode(const QString& nodeId) override { (void)cubit_.selectNode(nodeId); }
};

class GuestNodesView final
    : public MappedView<view::GuestNodeCatalogHolder, GuestNodeCatalogCubit, &guestNodesView> {
 public:
  using MappedView::MappedView;
  Future<void> load() override { return cubit_.load(); }
  void selectNode(const QString& nodeId) override { cubit_.selectNode(nodeId); }
};

using RoutingCatalogView =
    MappedView<view::RoutingCatalogHolder, RoutingCatalogCubit, &routingCatalogView>;

// The connection check's rebuild offer over tunnel control; a context holds a captured
// rebuild context, and an empty one stands for none.
class TunnelRebuildsView final : public ConnectionCheckRebuilds {
 public:
  using Captured = TunnelControlCubit::RebuildContext;
  explicit TunnelRebuildsView(TunnelControlCubit& cubit) : cubit_(cubit) {}
  Future<Context> captureRebuildContext() override {
    // The capture happens during the call and the future is already complete. When the cubit has
    // nothing to capture, the caller gets an empty context, not a failure.
    return Future<Context>::ready(wrap(cubit_.captureRebuildContext()));
  }
  bool isRebuildContextCurrent(const Context& context) const override {
    // The pointer form of any_cast gives null for an empty context or one holding another type,
    // where the reference form would throw. Such a context therefore counts as not current,
    // without asking the cubit.
    const Captured* captured = std::any_cast<Captured>(&context);
    return captured != nullptr && cubit_.isRebuildContextCurrent(*captured);
  }
  Future<bool> rebuildConnection(Context context) override {
    const Captured* captured = std::any_cast<Captured>(&context);
    // An empty context is not refused here: it reaches the cubit as nullopt, and the cubit decides
    // what a rebuild without a captured context means.
    return cubit_.rebuildConnection(captured != nullptr ? std::optional(*captured) : std::nullopt);
  }
  Future<Context> retryRebuildContext(Context context) override {
    const Captured* captured = std::any_cast<Captured>(&context);
    // Unlike rebuildConnection, a retry needs an earlier capture, so an empty context is answered
    // with another empty one and the cubit is not called.
    if (captured == nullptr) return Future<Context>::ready(Context());
    return Future<Context>::ready(wrap(cubit_.retryRebuildContext(*captured)));
  }
  void cancelConnectionRebuild() override { (void)cubit_.cancelConnectionRebuild(); }
  [[nodiscard]] Subscription stream(std::function<void()> onChange) override {
    // The state is dropped: a listener learns only that something changed and has to ask again,
    // for example through isRebuildContextCurrent.
    return cubit_.stream([onChange](const TunnelControlState&) { onChange(); });
  }

 private:
  // Stores the captured value itself, not the optional around it. The casts above look for exactly
  // the type Captured, so a context holding the optional would be taken for an empty one.
  static Context wrap(const std::optional<Captured>& captured) {
    return captured ? Context(*captured) : Context();
  }
  TunnelControlCubit& cubit_;
};

// The routing catalog as the routing management sheet sees it.
class RoutingSheetView final : public RoutingCatalogSheetHolder {
 public:
  explicit RoutingSheetView(RoutingCatalogCubit& cubit) : cubit_(cubit) {}
  RoutingCatalogSheetState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    // Captures the view, because its toView reads cubit_ as well as the notified state. The view
    // must therefore stay alive while the subscription can still fire.
    return cubit_.stream(
        [this, onState](const RoutingCatalogState& next) { onState(toView(next)); });
  }
  Future<void> load() override { return cubit_.load(); }
  Future<bool> save(QSet<QString> packIds) override {
    // A QSet has no defined order, so the ids reach the cubit in arbitrary order, each of them
    // once.
    return cubit_.save(QStringList(packIds.begin(), packIds.end()));
  }

 private:
  // A member, not a free function for MappedView, because the edit permission comes from the
  // cubit.
  RoutingCatalogSheetState toView(const RoutingCatalogState& state) const;
  RoutingCatalogCubit& cubit_;
};

// The update recovery as the connection page sees it, with the mode of its receipt.
class UpdateRecoveryView final : public view::UpdateRecoveryHolder {
 public:
  explicit UpdateRecoveryView(AppUpdateRecoveryCubit& cubit) : cubit_(cubit) {}
  view::UpdateRecoveryState state() const override { return toView(cubit_.state()); }
  Subscription stream(StateCallback onState) override {
    // As in RoutingSheetView, the callback uses the view itself, so the view has to outlive the
    // subscription.
    return cubit_.stream(
        [this, onState](const AppUpdateRecoveryState& next) { onState(toView(next)); });
  }
  Future<void> cancel() override { return cubit_.cancel(); }
  Future<void> retry() override { return cubit_.retry(); }

 private:
  // Reads the receipt from the cubit at mapping time, since the state argument holds only the
  // status.
  view::UpdateRecoveryState toView(const AppUpdateRecoveryState& state) const;
  AppUpdateRecoveryCubit& cubit_;
};

// The connection page's and the extension setup's side of tunnel control.
class TunnelPageView final : public view::TunnelPageControl, public view::ExtensionSetupControl {
 public:
  explicit TunnelPageView(TunnelControlCubit& cubit) : cubit_(cubit) {}
  Future<void> selectRoutingMode(TunnelRoutingMode mode, bool manual) override {
    return cubit_.selectRoutingMode(mode, manual);
  }
  bool hasNativeRuntime() const override { return cubit_.hasNativeRuntime(); }
  std::optional<std::chrono::seconds> connectionDuration() const override;
  std::optional<int> pendingExtensionConnectIntent() const override;
  Future<void> openExtensionSettings() override { return cubit_.openExtensionSettings(); }
  Future<void> cancelExtensionSetup(int intent) override {
    // The intent is the number pendingExtensionConnectIntent() handed out, cast back to the
    // cubit's type. The call is made at once, and the future returned below is already complete.
    cubit_.cancelExtensionSetup(static_cast<std::uint64_t>(intent));
    return Future<void>::ready();
  }

 private:
  TunnelControlCubit& cubit_;
};

}  // namespace nuvrel::app
