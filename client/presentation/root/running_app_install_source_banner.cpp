/*
 * Shows a warning strip above the page content while the app runs from a mounted disk image, with
 * a button that opens the applications folder. State flows one way: the update cubit triggers
 * rebuild, which stores the build info and error key it last showed, and retranslate writes the
 * texts from those stored values. A language change therefore needs only retranslate. The layout
 * keeps a fixed order of strip, divider and child, which rebuild relies on.
 */
#include "client/presentation/root/running_app_install_source_banner.h"

#include <QHBoxLayout>
#include <QPalette>
#include <QStyle>
#include <QVBoxLayout>

#include "client/presentation/scope/view_scope.h"
#include "client/presentation/widgets/controls.h"

namespace nuvrel::app {
namespace {

constexpr int kMaxStripWidth = 960;

}  // namespace

// An unconfigured channel is replaced whole by catalogue text, and any language kind other than en
// takes the Chinese suffix. Version 2.1, build 40 and channel beta give, in English, "2.1", the
// catalogue's build word with "40", and "beta channel", joined by middle dots.
QString runningBuildSummary(const AppLocalizations& strings, const AppBuildInfo& buildInfo) {
  QString channel;
  if (buildInfo.channel == QStringLiteral("unconfigured")) {
    channel = strings.ui(QStringLiteral("notConfiguredBuild"));
  } else if (strings.kind() == AppLocalizations::Kind::en) {
    channel = buildInfo.channel + QStringLiteral(" channel");
  } else {
    channel = buildInfo.channel + QStringLiteral(" 渠道");
  }
  const QString separator = QStringLiteral(" · ");
  return buildInfo.version + separator + strings.ui(QStringLiteral("build")) + QLatin1Char(' ') +
         buildInfo.build + separator + channel;
}

RunningAppInstallSourceBanner::RunningAppInstallSourceBanner(ViewScope& scope,
                                                             AppUpdateCubit* updates,
                                                             QWidget* parent)
    : QWidget(parent), scope_(scope), updates_(updates) {
  setObjectName(QString::fromLatin1(kObjectName));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  strip_ = new QWidget(this);
  strip_->setObjectName(QStringLiteral("installSourceBanner.strip"));
  // A warm strip, apart from the page surfaces below it.
  strip_->setAutoFillBackground(true);
  QPalette palette = strip_->palette();
  palette.setColor(QPalette::Window, QColor(0xFF, 0xF6, 0xE0));
  strip_->setPalette(palette);
  auto* stripLayout = new QHBoxLayout(strip_);
  stripLayout->setContentsMargins(16, 12, 16, 12);
  auto* content = new QWidget(strip_);
  content->setMaximumWidth(kMaxStripWidth);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  icon_ = new QLabel(content);
  icon_->setAlignment(Qt::AlignTop);
  row->addWidget(icon_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  title_ = new QLabel(content);
  title_->setProperty("role", QStringLiteral("title"));
  title_->setWordWrap(true);
  summary_ = new QLabel(content);
  summary_->setProperty("role", QStringLiteral("muted"));
  body_ = new QLabel(content);
  body_->setWordWrap(true);
  open_ = makeButton(ButtonVariant::outlined,
                     QStringLiteral("installSourceBanner.openApplications"), content);
  error_ = new QLabel(content);
  error_->setObjectName(QStringLiteral("installSourceBanner.error"));
  error_->setProperty("role", QStringLiteral("error"));
  error_->setWordWrap(true);
  column->addWidget(title_);
  column->addWidget(summary_);
  column->addWidget(body_);
  column->addSpacing(4);
  column->addWidget(open_, 0, Qt::AlignLeft);
  column->addWidget(error_);
  row->addLayout(column, 1);
  stripLayout->addStretch(1);
  // The large stretch gives the content nearly all the width until its maximum applies. In a strip
  // 1400 wide, 1368 remain inside the margins, the content stops at 960 and the side stretches
  // share the other 408, which centres it.
  stripLayout->addWidget(content, 100);
  stripLayout->addStretch(1);
  layout->addWidget(strip_);
  layout->addWidget(makeDivider(this));

  connect(open_, &QPushButton::clicked, this, [this] {
    if (updates_ != nullptr) (void)updates_->openApplicationsFolder();
  });
  connect(&scope_, &ViewScope::catalogueChanged, this, [this] { retranslate(); });
  // Subscribed after the widgets and divider exist, since rebuild writes to them. Without a cubit
  // the strip stays hidden.
  if (updates_ != nullptr) {
    subscription_ = updates_->stream([this](const AppUpdateState&) { rebuild(); });
  }
  rebuild();
  retranslate();
}

// The child must not be null or the one already set, because the current child is scheduled for
// deletion first. The banner becomes its parent and so owns it.
void RunningAppInstallSourceBanner::setChild(QWidget* child) {
  if (child_ != nullptr) child_->deleteLater();
  child_ = child;
  child->setParent(this);
  static_cast<QVBoxLayout*>(layout())->addWidget(child, 1);
}

void RunningAppInstallSourceBanner::rebuild() {
  const std::optional<AppBuildInfo> info =
      updates_ != nullptr ? updates_->state().buildInfo : std::nullopt;
  const std::optional<QString> errorKey =
      updates_ != nullptr ? updates_->state().applicationsFolderErrorKey : std::nullopt;
  // On the first pass the values may equal the empty stored ones, so built_ makes sure the
  // visibility is still set once.
  if (built_ && info == shownInfo_ && errorKey == shownError_) return;
  built_ = true;
  shownInfo_ = info;
  shownError_ = errorKey;
  const bool visible =
      info.has_value() && info->installationSource == AppInstallationSource::mountedDiskImage;
  // The icons are fetched only when the strip first shows, and then kept.
  if (visible && !iconsDrawn_) {
    iconsDrawn_ = true;
    icon_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(24, 24));
    open_->setIcon(style()->standardIcon(QStyle::SP_DirIcon));
  }
  strip_->setVisible(visible);
  // Item 1 is the divider added in the constructor; inserting anything before it would hide the
  // wrong widget.
  layout()->itemAt(1)->widget()->setVisible(visible);
  retranslate();
}

void RunningAppInstallSourceBanner::retranslate() {
  const AppLocalizations strings = scope_.appStrings();
  title_->setText(strings.ui(QStringLiteral("diskImageRunningTitle")));
  body_->setText(strings.ui(QStringLiteral("diskImageRunningBody")));
  open_->setText(strings.ui(QStringLiteral("openApplicationsFolder")));
  summary_->setText(shownInfo_ ? runningBuildSummary(strings, *shownInfo_) : QString());
  // The stored error is a catalogue key, not a text, so it can be translated again after a
  // language change.
  error_->setVisible(shownError_.has_value());
  error_->setText(shownError_ ? strings.ui(*shownError_) : QString());
}

}  // namespace nuvrel::app
