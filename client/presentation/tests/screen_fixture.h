/*
 * Builds a complete root view for each test, with fakes behind the scope and a scheduler that
 * moves only when told to. SetUp creates the root and scope, attaches the host, announcer and
 * toast area, then leaves an empty layout for the test's own content. Tests change a fake, call
 * pump to let the effects settle, and look widgets up by object name. Derived fixtures add holders
 * by overriding one virtual method, which SetUp calls while building the scope.
 */
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>
#include <memory>

#include "client/localization/locale_cubit.h"
#include "client/localization/locale_preference_store.h"
#include "client/presentation/nuvrel_app.h"
#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/announcer.h"
#include "client/presentation/widgets/sheet_host.h"
#include "client/presentation/widgets/toast_area.h"
#include "testing/screens/fake_holders.h"
#include "testing/support/future_testing.h"

namespace nuvrel::app::test {

// A root view with its sheet host, announcer and toast area over fake holders, on virtual
// time. Widgets are shown under the offscreen platform.
class ScreenTest : public nuvrel::test::ManualTimeTest {
 protected:
  void SetUp() override {
    root_ = std::make_unique<NuvrelApp>();
    root_->resize(960, 680);
    // The clock is fixed at 09:07 UTC on 5 March 2024, so text derived from the time is the same
    // on each run and machine.
    scope_ = std::make_unique<ViewScope>(holders(), scheduler_, [] {
      return QDateTime(QDate(2024, 3, 5), QTime(9, 7), QTimeZone::utc());
    });
    scope_->setLocale(AppLocale::english);
    scope_->bindTheme(root_.get());
    host_ = new SheetHost(root_.get());
    announcer_ = new Announcer(root_.get());
    // The toast area takes the announcer in its constructor, so the announcer has to exist first.
    toasts_ = new ToastArea(root_.get(), scheduler_, announcer_);
    scope_->setSheetHost(host_);
    scope_->setAnnouncer(announcer_);
    scope_->setToastArea(toasts_);
    scope_->setPageFactory(&pages_);
    layout_ = new QVBoxLayout(root_.get());
    layout_->setContentsMargins(0, 0, 0, 0);
  }

  void TearDown() override {
    // Views hold their scope by reference: they go first.
    root_.reset();
    scope_.reset();
    // Deletions posted with deleteLater would otherwise wait for an event loop and could run
    // during a later test, after this fixture's members are gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Called from SetUp rather than a constructor, so an override is reached and the derived
  // fixture's members are already built.
  virtual ViewScopeHolders holders() {
    return ViewScopeHolders{.tunnelControl = &tunnel_,
                            .activation = &activation_,
                            .customer = &customer_,
                            .device = &device_,
                            .startupSafety = &startup_,
                            .secureSignOut = &signOut_,
                            .productShell = &section_};
  }

  void show() {
    root_->show();
    QApplication::setActiveWindow(root_.get());
    root_->activateWindow();
    QApplication::processEvents();
  }

  // Lets queued Qt work and virtual-time work run.
  void pump() {
    // One round is not enough when work chains: a Qt event can schedule a task whose result posts
    // another event. Four rounds bound the wait, so a longer chain needs another pump. Deferred
    // deletes are sent explicitly because processEvents alone does not deliver them here.
    for (int i = 0; i < 4; ++i) {
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      scheduler_.runUntilIdle();
    }
  }

  template <class T = QWidget>
  T* find(const QString& name) const {
    // The search is recursive and gives null when no child has both the name and the type, which
    // tests use to prove absence.
    return root_->findChild<T*>(name);
  }

 public:
  // The fakes are public so that table rows can arrange them.

  testing::FakeTunnelControl tunnel_{
      view::TunnelControlState{.status = TunnelStatus::disconnected,
                               .accessAvailable = true,
                               .accessResolved = true,
                               .extensionStatus = SystemExtensionStatus::enabled}};
  testing::FakeActivation activation_;
  testing::FakeCustomer customer_{view::CustomerState{.status = view::CustomerAccessStatus::ready,
                                                      .usage = view::CustomerUsage{}}};
  testing::FakeDevice device_{view::DeviceState{.hasDeviceId = true, .hasUsableProvision = true}};
  testing::FakeStartupSafety startup_{view::StartupSafetyState{view::StartupSafetyStatus::ready}};
  testing::FakeSecureSignOut signOut_{view::SecureSignOutState{view::SecureSignOutStatus::idle}};
  ProductShellCubit section_;
  PlaceholderPageFactory pages_;

  std::unique_ptr<NuvrelApp> root_;
  std::unique_ptr<ViewScope> scope_;
  // These raw pointers are owned by root_ as its Qt children and dangle once TearDown resets it.
  SheetHost* host_ = nullptr;
  Announcer* announcer_ = nullptr;
  ToastArea* toasts_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};

// A fixture whose scope also holds a language holder; its choice is never stored.
template <class Base>
class WithLanguageHolder : public Base {
 protected:
  ViewScopeHolders holders() override {
    // Extending the base set keeps the other fakes in scope; returning a fresh set would drop
    // them.
    ViewScopeHolders h = Base::holders();
    h.locale = &locale_;
    return h;
  }
  std::shared_ptr<UnavailableLocalePreferences> unavailable_ =
      std::make_shared<UnavailableLocalePreferences>();
  // Must stay below unavailable_, which its initialiser reads. Both are destroyed before the base
  // members, which is sound because TearDown has already released the views and the scope.
  LocaleCubit locale_{AppLocale::english, LocalePreferenceStore(unavailable_)};
};

}  // namespace nuvrel::app::test
