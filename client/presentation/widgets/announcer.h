#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>

namespace nuvrel::app {

// Speaks a message to assistive tools. Qt 6.4 has no announcement event, so the message goes
// to a live region: a shown notification-role label, one pixel in the window's corner, that
// is shown afresh with the message as its text, name and value. The accessibility bridge sends
// that as showing, name and value changes of a notification, which screen readers speak.
class Announcer final : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kLiveRegionName = "live-region";

  explicit Announcer(QWidget* window);

  // `source`, when given, carries the message as its accessible description too.
  void announce(const QString& text, QWidget* source = nullptr);

  const QString& lastAnnouncement() const noexcept { return last_; }
  int announcementCount() const noexcept { return count_; }

 private:
  QPointer<QLabel> region_;
  QString last_;
  int count_ = 0;
};

}  // namespace nuvrel::app
