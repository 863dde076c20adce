/*
 * Builds the white bordered cards for settings-like content: a bare frame around a given widget,
 * and a card with an icon, three text lines and an optional button. Both carry their own style
 * sheet, with a selector that keeps the border off the labels inside. InfoCard lays out empty
 * labels once; setContent fills them and may be called again whenever the content changes.
 */
#include "client/presentation/account/info_card.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/presentation/style/theme.h"

namespace nuvrel::app {

QWidget* settingsStyleCard(QWidget* child, const QString& key, QWidget* parent) {
  auto* card = new QWidget(parent);
  if (!key.isEmpty()) card->setObjectName(key);
  card->setProperty("surface", QStringLiteral("settingsCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(
      QStringLiteral("QWidget[surface=\"settingsCard\"] { background: #FFFFFF; border: 1px solid "
                     "%1; border-radius: 10px; }")
          .arg(cssColor(appleLightTheme().outlineVariant)));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(0, 0, 0, 0);
  if (child) layout->addWidget(child);
  return card;
}

InfoCard::InfoCard(const QString& key, QPushButton* action, QWidget* parent) : QWidget(parent) {
  setObjectName(key);
  setProperty("surface", QStringLiteral("settingsCard"));
  // A QWidget subclass does not paint its style sheet background by itself; this attribute makes
  // Qt draw the fill and border.
  setAttribute(Qt::WA_StyledBackground);
  // The key doubles as the id selector, so it must be non-empty and valid as a style sheet name.
  setStyleSheet(QStringLiteral("QWidget#%1 { background: #FFFFFF; border: 1px solid %2; "
                               "border-radius: 10px; }")
                    .arg(key, cssColor(appleLightTheme().outlineVariant)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(18, 18, 18, 18);
  row->setSpacing(16);
  icon_ = new QLabel(this);
  icon_->setFixedSize(28, 28);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  label_ = new QLabel(this);
  label_->setStyleSheet(QStringLiteral("font-size: 10.5pt; font-weight: 500;"));
  value_ = new QLabel(this);
  value_->setProperty("role", QStringLiteral("title"));
  value_->setWordWrap(true);
  body_ = new QLabel(this);
  body_->setProperty("role", QStringLiteral("muted"));
  body_->setWordWrap(true);
  column->addWidget(label_);
  column->addWidget(value_);
  column->addWidget(body_);
  if (action) {
    column->addSpacing(8);
    column->addWidget(action, 0, Qt::AlignLeft);
  }
  row->addLayout(column, 1);
}

void InfoCard::setContent(IconName icon, const QString& label, const QString& value,
                          const QString& body, bool positive) {
  positive_ = positive;
  const QColor color = positive ? QColor::fromRgba(kPositive) : appleLightTheme().primary;
  icon_->setPixmap(themedIcon(icon, color).pixmap(QSize(28, 28), devicePixelRatioF()));
  label_->setText(label);
  value_->setText(value);
  body_->setText(body);
  // An empty body is hidden so that it takes no room or spacing in the column.
  body_->setVisible(!body.isEmpty());
  setAccessibleName(label + QStringLiteral(": ") + value);
}

}  // namespace nuvrel::app
