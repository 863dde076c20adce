#pragma once

#include <QWidget>

#include "base/async/subscription.h"
#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {

class ViewScope;
class ProductSheetFrame;

// The login sheet: the product sheet frame (header, no handle) around the sign-in page. It
// closes with success when an account becomes signed in while it is open. It opens with the
// focus in the page (the sign-in page sends it to the address field), not on the header.
class LoginBottomSheet final : public QWidget, public SheetContent {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "login-bottom-sheet";
  static constexpr const char* kCloseName = "close-login-sheet";
  // Route results.
  static constexpr int kSuccess = 0;
  static constexpr int kCancelled = 1;

  explicit LoginBottomSheet(ViewScope& scope, QWidget* parent = nullptr);

  int sheetHeight(int available) const override;
  ProductSheetFrame* frame() const { return frame_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void retitle();
  void closeWith(int result);

  ViewScope& scope_;
  ProductSheetFrame* frame_;
  bool signedIn_ = false;
  bool focused_ = false;
  Subscription activation_;
};

}  // namespace nuvrel::app
