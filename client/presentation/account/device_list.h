#pragma once

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <vector>

#include "base/async/future.h"
#include "base/async/subscription.h"
#include "client/presentation/account/account_views.h"

namespace nuvrel::app {

class ViewScope;
class Spinner;

// This device first; then the most recently seen, devices never seen last; then by id.
std::vector<view::AccountDevice> sortedDevices(std::vector<view::AccountDevice> devices,
                                               const std::optional<QString>& thisDeviceId);
// The model, else "Nuvrel iPhone", "Nuvrel Android" or "Nuvrel Mac" by platform.
QString deviceName(const view::AccountDevice& device);

// The account page's device card: the devices linked to the account, each with its sign-out
// action and the progress of its removal.
class DeviceList final : public QWidget {
  Q_OBJECT

 public:
  DeviceList(ViewScope& scope, view::DeviceListHolder* holder,
             std::function<Future<void>()> startSecureSignOut, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  QWidget* card(const view::AccountDevice& device, const view::DeviceListState& state);
  Future<void> remove(view::AccountDevice device, bool confirm);
  void checkStatus(const view::AccountDevice& device);
  void reportCompletion(Future<bool> answer, const QString& name);

  ViewScope& scope_;
  view::DeviceListHolder* holder_;
  std::function<Future<void>()> startSecureSignOut_;
  QLabel* count_;
  QLabel* title_;
  Spinner* refreshing_;
  QVBoxLayout* body_;
  std::optional<view::DeviceListState> shown_;
  bool reconciled_ = false;
  Subscription subscription_;
};

}  // namespace nuvrel::app
