#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <chrono>

#include "base/async/scheduler.h"

namespace nuvrel::app {

class Announcer;

// The window's message area for transient messages ("… has been signed out."): one message
// at a time at the bottom centre, gone after a few seconds, and announced.
class ToastArea final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* kObjectName = "product-toast";
  static constexpr std::chrono::milliseconds kShownFor{4000};

  ToastArea(QWidget* window, Scheduler& scheduler, Announcer* announcer = nullptr);

  void show(const QString& text);
  QString text() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void place();

  Scheduler& scheduler_;
  QPointer<Announcer> announcer_;
  QLabel* label_;
  std::uint64_t generation_ = 0;
};

}  // namespace nuvrel::app
