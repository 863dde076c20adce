/*
 * Gives each screen interface its own slice of the customer or sign-out state, so a screen is not
 * woken by changes it does not show. A read maps the source's current state afresh. A subscription
 * remembers the last mapped value, maps each state the source sends and calls the screen when the
 * result differs. Derived views supply the mapping through toView, which hands over to a static
 * map function, and forward the screen's commands to the source. No state is cached outside a
 * subscription.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "client/auth/secure_sign_out_cubit.h"
#include "client/customer/customer_cubit.h"
#include "client/presentation/account/account_views.h"
#include "client/presentation/account/subscription_views.h"
#include "client/presentation/root/device_gate.h"
#include "client/presentation/scope/holders.h"

namespace nuvrel::app {

// A holder as one screen interface sees it: the holder's states mapped to the screen's, a
// later state passed on only when its mapping changed.
template <class Interface, class Source>
class MappedHolderView : public Interface {
 public:
  using ViewState = std::remove_cvref_t<decltype(std::declval<const Interface&>().state())>;
  using SourceState = std::remove_cvref_t<decltype(std::declval<const Source&>().state())>;

  // Holds a reference only, so the source must outlive the view.
  explicit MappedHolderView(Source& source) : source_(source) {}

  ViewState state() const override { return toView(source_.state()); }
  Subscription stream(typename Interface::StateCallback onState) override {
    // Taken before subscribing, so there is a value to compare the first notification with. Each
    // subscription has its own, and the shared pointer keeps it common to all copies of the
    // callback. A first notification that maps to this value is not passed on, so a screen reads
    // state() for its starting value.
    auto last = std::make_shared<ViewState>(state());
    // Captures the view, because toView is virtual and may read its members. The view has to stay
    // alive while the subscription can fire.
    return source_.stream([this, last, onState](const SourceState& next) {
      ViewState mapped = toView(next);
      // Compares mapped values, not source states: a change in the device list alone leaves the
      // account view equal and goes no further. A field a screen must react to therefore has to be
      // part of its view state and of that type's equality.
      if (mapped == *last) return;
      *last = mapped;
      // The new value is stored before this call, so if the callback sets off another
      // notification, that one is compared with this value and not with the older one.
      onState(mapped);
    });
  }

 protected:
  // Runs on each read and each source notification, so it should stay cheap and change nothing.
  virtual ViewState toView(const SourceState& state) const = 0;
  Source& source_;
};

// What the sign-in bootstrap gate and the blocking account page read of the customer state.
GateCustomer gateCustomer(const CustomerState& state);

// The customer holder as the shell, the gates and the connection screens see it.
class CustomerView final : public MappedHolderView<view::CustomerHolder, CustomerCubit> {
 public:
  using MappedHolderView::MappedHolderView;
  static view::CustomerState map(const CustomerState& state);
  Future<void> refreshUsage(bool refreshEntitlement) override {
    return source_.refreshUsage(refreshEntitlement);
  }

 private:
  view::CustomerState toView(const CustomerState& state) const override { return map(state); }
};

// The account page's usage and entitlement.
class AccountView final : public MappedHolderView<view::AccountHolder, CustomerCubit> {
 public:
  using MappedHolderView::MappedHolderView;
  static view::AccountState map(const CustomerState& state);
  // The interface returns nothing here, so the future is dropped and the page follows the refresh
  // through the state, in isUsageRefreshing and usageErrorCode.
  void refreshUsage() override { (void)source_.refreshUsage(); }
  void refreshBilling() override { (void)source_.refreshBilling(); }
  void recordBilling(const QString& phase) override { source_.recordBilling(phase); }

 private:
  view::AccountState toView(const CustomerState& state) const override { return map(state); }
};

// The subscription card's billing side.
class SubscriptionView final : public MappedHolderView<view::SubscriptionHolder, CustomerCubit> {
 public:
  using MappedHolderView::MappedHolderView;
  static view::SubscriptionState map(const CustomerState& state, bool hasPendingCheckout);
  void refreshSubscription() override { (void)source_.refreshSubscription(); }
  void manageSubscription() override { (void)source_.manageSubscription(); }
  void startTrialUpgrade(const std::optional<QString>& deviceId, view::CheckoutPlan plan) override;
  void cancelPendingCheckout(const std::optional<QString>& deviceId) override {
    (void)source_.cancelPendingCheckout(deviceId);
  }
  Future<void> checkPaymentConfirmation(const std::optional<QString>& deviceId) override {
    return source_.checkPaymentConfirmation(deviceId);
  }

 private:
  view::SubscriptionState toView(const CustomerState& state) const override {
    // Asks the source at mapping time, so the flag takes part in the comparison like the fields of
    // the state.
    return map(state, source_.hasPendingCheckout());
  }
};

// The devices linked to the account, with this computer's device id from the device holder.
class DeviceListView final : public MappedHolderView<view::DeviceListHolder, CustomerCubit> {
 public:
  using ThisDeviceId = std::function<std::optional<QString>()>;
  // The function is called at each mapping, so whatever it captures must live as long as the view.
  DeviceListView(CustomerCubit& cubit, ThisDeviceId thisDeviceId)
      : MappedHolderView(cubit), thisDeviceId_(std::move(thisDeviceId)) {}
  static view::DeviceListState map(const CustomerState& state, std::optional<QString> thisDeviceId);

  void reconcileDeviceRemovals() override { (void)source_.reconcileDeviceRemovals(); }
  void refreshDevices() override { (void)source_.refreshDevices(); }
  Future<bool> revokeDevice(const QString& deviceId) override {
    return source_.revokeDevice(deviceId);
  }
  Future<bool> reconcileDeviceRemoval(const QString& deviceId) override {
    return source_.reconcileDeviceRemoval(deviceId);
  }
  Future<bool> submitOwnDeviceRemoval(const QString& deviceId) override {
    return source_.submitOwnDeviceRemoval(deviceId);
  }

 private:
  view::DeviceListState toView(const CustomerState& state) const override {
    // Calling an empty std::function would throw, so a view built without one reports no device
    // id.
    return map(state, thisDeviceId_ ? thisDeviceId_() : std::nullopt);
  }
  ThisDeviceId thisDeviceId_;
};

// The secure sign-out as the shell and the gates see it.
class SecureSignOutView final
    : public MappedHolderView<view::SecureSignOutHolder, SecureSignOutCubit> {
 public:
  using MappedHolderView::MappedHolderView;
  static view::SecureSignOutState map(const SecureSignOutState& state) {
    // The braces fill the view by position. Two message keys become flags of their own; with any
    // other key both are false. The status is cast by number, guarded by the sign-out assert in
    // the source file.
    return {static_cast<view::SecureSignOutStatus>(state.status),
            state.messageKey == QStringLiteral("keychainUnavailable"),
            state.messageKey == QStringLiteral("signOutStillPending")};
  }

 private:
  view::SecureSignOutState toView(const SecureSignOutState& state) const override {
    return map(state);
  }
};

}  // namespace nuvrel::app
