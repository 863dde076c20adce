/*
 * Builds the navigation drawer that lies over the shell, along with the brand picture and the
 * destination buttons that other navigation can reuse. The drawer covers its parent completely,
 * paints a barrier over it and keeps a fixed-width panel at the left edge. A click on a
 * destination goes straight to the callback given at construction, and the drawer neither changes
 * the section nor closes itself on that path. A press beside the panel does close it. Texts come
 * from the scope's catalogue and can be replaced while the drawer is open.
 */
#include "client/presentation/shell/product_drawer.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "client/presentation/scope/view_scope.h"
#include "client/presentation/shell/product_shell.h"
#include "client/presentation/style/icons.h"
#include "client/presentation/style/theme.h"
#include "client/presentation/widgets/accessibility.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

IconName iconOf(ProductSection section) {
  switch (section) {
    case ProductSection::connection:
      return IconName::shield;
    case ProductSection::account:
      return IconName::person;
    case ProductSection::settings:
      return IconName::tune;
  }
  return IconName::shield;
}

const char* keyOf(ProductSection section) {
  switch (section) {
    case ProductSection::connection:
      return "navigation-connection";
    case ProductSection::account:
      return "navigation-account";
    case ProductSection::settings:
      return "navigation-settings";
  }
  return "navigation-connection";
}

}  // namespace

QPushButton* makeDestination(ProductSection section, QWidget* parent) {
  QPushButton* button = makeButton(ButtonVariant::nav, QString::fromLatin1(keyOf(section)), parent);
  button->setCheckable(true);
  // Qt toggles a checkable button on click and nothing here unchecks its siblings, so the owner
  // has to set the checked state from the current section.
  button->setAutoExclusive(false);
  // The destinations are a tab list: each is a tab, selected while its section shows.
  setAccessibleRole(button, QAccessible::PageTab);
  QIcon icon = themedIcon(iconOf(section), appleLightTheme().onSurface);
  QIcon selected = themedIcon(iconOf(section), appleLightTheme().primary);
  QIcon both;
  // The icon is drawn at 20, and the 40 pixmaps serve screens with a pixel ratio of 2. The On
  // state takes the primary colour, so checking a button recolours its icon without further code.
  for (const QSize size : {QSize(20, 20), QSize(40, 40)}) {
    both.addPixmap(icon.pixmap(size), QIcon::Normal, QIcon::Off);
    both.addPixmap(selected.pixmap(size), QIcon::Normal, QIcon::On);
    both.addPixmap(icon.pixmap(size, QIcon::Disabled), QIcon::Disabled, QIcon::Off);
  }
  button->setIcon(both);
  button->setIconSize(QSize(20, 20));
  return button;
}

QString destinationText(ProductSection section, const AppLocalizations& catalogue) {
  switch (section) {
    case ProductSection::connection:
      return catalogue.ui(MessageId::connection);
    case ProductSection::account:
      return catalogue.ui(MessageId::account);
    case ProductSection::settings:
      return catalogue.ui(MessageId::settings);
  }
  // Reached only by a value outside the three sections, which yields a null string.
  return {};
}

BrandMark::BrandMark(QWidget* parent) : QLabel(parent) {
  setObjectName(QString::fromLatin1(kObjectName));
  setFixedSize(kSize, kSize);
  setAccessibleName(QStringLiteral("Nuvrel"));
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pixel ratio is read at each paint, so after a move to another screen the next paint asks
  // for a pixmap that fits it.
  painter.drawPixmap(rect(), brandPixmap(kSize, devicePixelRatioF()));
}

ProductDrawer::ProductDrawer(ViewScope& scope, ProductSection current,
                             std::function<void(ProductSection)> onChoose, QWidget* shell)
    : QWidget(shell),
      scope_(scope),
      panel_(new QWidget(this)),
      tagline_(new QLabel),
      onChoose_(std::move(onChoose)) {
  setObjectName(QString::fromLatin1(kObjectName));
  setGeometry(shell->rect());
  // The drawer is in no layout, so it must watch the shell to follow its size. Qt drops the filter
  // by itself when the drawer is destroyed.
  shell->installEventFilter(this);
  panel_->setObjectName(QStringLiteral("navigation-drawer-panel"));
  setAccessibleRole(panel_, QAccessible::PageTabList);
  panel_->setProperty("surface", QStringLiteral("drawer"));
  panel_->setAttribute(Qt::WA_StyledBackground);
  panel_->setGeometry(0, 0, ProductShell::kDrawerWidth, height());
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(12, 20, 12, 16);
  column->setSpacing(4);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(8, 0, 8, 12);
  header->setSpacing(12);
  header->addWidget(new BrandMark(panel_));
  auto* name = new QLabel(QStringLiteral("Nuvrel"), panel_);
  name->setProperty("role", QStringLiteral("drawerBrand"));
  header->addWidget(name, 1);
  column->addLayout(header);
  column->addWidget(makeDivider(panel_));
  column->addSpacing(8);
  for (ProductSection section :
       {ProductSection::connection, ProductSection::account, ProductSection::settings}) {
    QPushButton* button = makeDestination(section, panel_);
    button->setChecked(section == current);
    // The callback may close the drawer while this click is still being delivered, so closing has
    // to use deleteLater rather than delete.
    connect(button, &QPushButton::clicked, this, [this, section] { onChoose_(section); });
    // The enum value is the array index, so the three sections must keep the values 0 to 2.
    destinations_[static_cast<int>(section)] = button;
    column->addWidget(button);
  }
  column->addStretch(1);
  column->addWidget(makeDivider(panel_));
  column->addSpacing(8);
  tagline_->setParent(panel_);
  tagline_->setProperty("role", QStringLiteral("muted"));
  tagline_->setWordWrap(true);
  tagline_->setContentsMargins(8, 0, 8, 0);
  auto* platform = new QLabel(QString::fromUtf8(ProductShell::kDrawerPlatformLabel), panel_);
  platform->setProperty("role", QStringLiteral("caption"));
  platform->setContentsMargins(8, 0, 8, 0);
  column->addWidget(tagline_);
  column->addWidget(platform);
  // Must come after the loop above, because it dereferences each entry of destinations_.
  retranslate();
}

void ProductDrawer::retranslate() {
  const AppLocalizations catalogue = scope_.appStrings();
  for (ProductSection section :
       {ProductSection::connection, ProductSection::account, ProductSection::settings}) {
    QPushButton* button = destinations_[static_cast<int>(section)];
    button->setText(destinationText(section, catalogue));
    button->setAccessibleName(button->text());
  }
  tagline_->setText(catalogue.pick(InlineText::drawerTagline));
}

void ProductDrawer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), appleLightTheme().barrier);
}

void ProductDrawer::mousePressEvent(QMouseEvent* event) {
  // A press on an empty part of the panel also travels up to the drawer, so the position decides.
  // With a panel 260 wide, x = 100 keeps the drawer open and x = 300 closes it.
  if (!panel_->geometry().contains(event->position().toPoint())) {
    event->accept();
    hide();
    deleteLater();
  }
}

bool ProductDrawer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    // The drawer is resized first because the panel takes its height from it.
    setGeometry(parentWidget()->rect());
    panel_->setGeometry(0, 0, ProductShell::kDrawerWidth, height());
  }
  // The base class returns false here, so the shell still handles its own resize.
  return QWidget::eventFilter(watched, event);
}

}  // namespace nuvrel::app
