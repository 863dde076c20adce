/*
 * Adapts the lifecycle holder to the narrow interface of the settings sheet: state is translated
 * on the way out, and edits pass straight to the source holder.
 */
#pragma once

#include "client/app/customer_views.h"
#include "client/lifecycle/lifecycle_cubit.h"
#include "client/presentation/settings/settings_sheet.h"

namespace nuvrel::app {

// The lifecycle holder as the settings sheet's menu-bar traffic row sees it.
class LifecycleView final : public MappedHolderView<view::LifecycleHolder, LifecycleCubit> {
 public:
  using MappedHolderView::MappedHolderView;
  // Static, so the translation needs no view instance; toView only forwards to it. The sheet's
  // loaded flag follows restored, and its saving flag follows busy.
  static view::LifecycleState map(const LifecycleState& state) {
    return view::LifecycleState{.statusBarTraffic = state.preferences.statusBarTraffic,
                                .loaded = state.restored,
                                .saving = state.busy,
                                .errorMessageId = state.errorKey};
  }
  Future<void> setStatusBarTraffic(bool value) override {
    return source_.setStatusBarTraffic(value);
  }

 private:
  view::LifecycleState toView(const LifecycleState& state) const override { return map(state); }
};

}  // namespace nuvrel::app
