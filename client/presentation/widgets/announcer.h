#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QString>

namespace nuvrel::app {

// Speaks a message to assistive tools. Qt 6.4 has no announcement call, so the message
// becomes the name and description of an unobtrusive live region, followed by a NameChanged
// event that screen readers read out.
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
