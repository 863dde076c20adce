#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "client/presentation/style/icons.h"

namespace nuvrel::app {

// The flat white card of the account and settings screens: radius 10, a thin light-grey
// border, no margin.
QWidget* settingsStyleCard(QWidget* child, const QString& key, QWidget* parent = nullptr);

// A settings-style card: the icon on the left (green when positive, else the primary colour),
// then the label, the value, the muted body and the action button below them.
class InfoCard final : public QWidget {
  Q_OBJECT

 public:
  static constexpr QRgb kPositive = 0xFF16855B;

  InfoCard(const QString& key, QPushButton* action, QWidget* parent = nullptr);
  void setContent(IconName icon, const QString& label, const QString& value, const QString& body,
                  bool positive);

  QLabel* label() const { return label_; }
  QLabel* value() const { return value_; }
  QLabel* body() const { return body_; }
  bool positive() const { return positive_; }

 private:
  QLabel* icon_;
  QLabel* label_;
  QLabel* value_;
  QLabel* body_;
  bool positive_ = false;
};

}  // namespace nuvrel::app
