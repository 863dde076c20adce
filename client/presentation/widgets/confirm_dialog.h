#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "base/async/future.h"

namespace nuvrel::app {

class SheetHost;

// A modal confirmation: title, body, a cancel and a confirm button. It answers once: true
// (confirmed), false (cancelled) or none (closed otherwise: Escape), never by a click outside.
// open() presents it and returns at once; the answer arrives through finished() and result().
class ConfirmDialog final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "confirmation-dialog";
  static constexpr const char* kCancelName = "confirmation-dialog-cancel";
  static constexpr const char* kConfirmName = "confirmation-dialog-confirm";

  // finished() codes.
  static constexpr int kConfirmed = 1;
  static constexpr int kCancelled = 0;
  static constexpr int kClosed = -1;

  struct Texts {
    QString title;
    QString body;
    QString cancelLabel;
    QString confirmLabel;
    bool destructive = false;
  };

  ConfirmDialog(SheetHost& host, Texts texts);

  void open();
  Future<std::optional<bool>> result() const { return answer_.future(); }

  QSize sizeHint() const override;

 Q_SIGNALS:
  void finished(int result);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  void close(bool confirmed);
  void settle(std::optional<bool> answer);

  SheetHost& host_;
  QPushButton* cancel_;
  QPushButton* confirm_;
  bool closing_ = false;
  Completer<std::optional<bool>> answer_;
};

}  // namespace nuvrel::app
