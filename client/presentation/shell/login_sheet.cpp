/*
 * Wraps the sign-in page in a product sheet frame and turns two events into route results: the
 * header's close control gives kCancelled, and a change from signed out to signed in gives
 * kSuccess. Both go through closeWith, which does nothing without a sheet host. The title is set
 * again on catalogue changes and activation states.
 */
#include "client/presentation/shell/login_sheet.h"

#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "client/presentation/scope/page_factory.h"
#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/product_sheet_frame.h"

namespace nuvrel::app {

LoginBottomSheet::LoginBottomSheet(ViewScope& scope, QWidget* parent)
    : QWidget(parent), scope_(scope), frame_(nullptr) {
  setObjectName(QString::fromLatin1(kObjectName));
  QWidget* page =
      scope_.pageFactory() ? scope_.pageFactory()->createSignInPage(scope_, nullptr) : new QWidget;
  ProductSheetFrameOptions options;
  options.header = true;
  options.dragHandle = false;
  options.languageSelector = true;
  options.closeKey = QString::fromLatin1(kCloseName);
  options.closeAction = [this] { closeWith(kCancelled); };
  // The frame has to exist before the subscription below, because its callback calls retitle,
  // which uses frame_.
  frame_ = new ProductSheetFrame(scope_, std::move(options), page, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(frame_);
  if (view::ActivationHolder* activation = scope_.holders().activation) {
    // Seeding from the current state keeps a sheet opened while signed in from closing at once:
    // true followed by true is no change, false followed by true closes.
    signedIn_ = activation->state().signedIn;
    activation_ = activation->stream([this](const view::ActivationState& state) {
      const bool wasSignedIn = std::exchange(signedIn_, state.signedIn);
      retitle();
      if (!wasSignedIn && state.signedIn) closeWith(kSuccess);
    });
  }
  connect(&scope_, &ViewScope::catalogueChanged, this, &LoginBottomSheet::retitle);
  retitle();
}

void LoginBottomSheet::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (std::exchange(focused_, true)) return;
  // After this event: the sheet host first focuses the first control in the chain.
  QTimer::singleShot(0, this, [this] {
    QWidget* page = frame_->content();
    // A page with neither a focus proxy nor a focus policy is skipped, which leaves the host's
    // choice of focus in place.
    if (page && page->isVisible() && (page->focusProxy() || page->focusPolicy() != Qt::NoFocus)) {
      page->setFocus(Qt::OtherFocusReason);
    }
  });
}

int LoginBottomSheet::sheetHeight(int available) const {
  return ProductSheetFrame::heightFor(available);
}

void LoginBottomSheet::retitle() {
  const AppLocalizations catalogue = scope_.appStrings();
  bool open = true;
  if (view::ActivationHolder* activation = scope_.holders().activation) {
    open = activation->state().registrationOpen;
  }
  frame_->setTitle(catalogue.pick(open ? InlineText::signInOrCreateAccount : InlineText::signIn));
}

void LoginBottomSheet::closeWith(int result) {
  if (SheetHost* host = scope_.sheetHost()) host->close(this, QVariant(result));
}

}  // namespace nuvrel::app
