/*
 * Provides stand-still holders that let screens be built before, or without, the real ones. All
 * share one template that returns a fixed state and an empty subscription, so a screen reads it
 * once and is never notified.
 */
#pragma once

#include "base/async/future.h"
#include "base/failure.h"
#include "client/presentation/scope/holders.h"

// The account and connection holders as the screens see them, until the composition binds
// adapters over the real holders: signed out and nothing enrolled.
namespace nuvrel::app::pending {

// Implements only state() and stream(). An interface with further pure virtual methods needs a
// subclass, as Customer does for refreshUsage.
template <class Interface, class State>
class StaticHolder : public Interface {
 public:
  explicit StaticHolder(State state = {}) : state_(std::move(state)) {}
  State state() const override { return state_; }
  // The state never changes.
  Subscription stream(typename Interface::StateCallback) override { return Subscription(); }

 private:
  State state_;
};

inline StateError runtimeNotConfigured() {
  return StateError(QStringLiteral("Nuvrel runtime is not configured."), "runtime.config_missing");
}

class Customer final : public StaticHolder<view::CustomerHolder, view::CustomerState> {
 public:
  Future<void> refreshUsage(bool) override { return Future<void>::ready(); }
};

using Activation = StaticHolder<view::ActivationHolder, view::ActivationState>;
using Device = StaticHolder<view::DeviceHolder, view::DeviceState>;
using RoutingCatalog = StaticHolder<view::RoutingCatalogHolder, view::RoutingCatalogState>;

class StartupSafety final
    : public StaticHolder<view::StartupSafetyHolder, view::StartupSafetyState> {
 public:
  // The status is given explicitly, so that screens do not depend on whichever value a
  // default-constructed state holds.
  StartupSafety() : StaticHolder(view::StartupSafetyState{view::StartupSafetyStatus::ready}) {}
};

class SecureSignOut final
    : public StaticHolder<view::SecureSignOutHolder, view::SecureSignOutState> {
 public:
  SecureSignOut() : StaticHolder(view::SecureSignOutState{view::SecureSignOutStatus::idle}) {}
};

}  // namespace nuvrel::app::pending
