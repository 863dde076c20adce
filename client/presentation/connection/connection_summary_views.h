#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/l10n/app_localizations.h"
#include "client/presentation/connection/connection_views.h"

class QVBoxLayout;

namespace nuvrel::app {

// The catalogue text of a region code; exact, case-sensitive matches only.
QString regionLabel(const AppLocalizations& catalogue, const QString& region);
// Decimal gigabytes: no decimals when whole, else one decimal rounded half up ("1.5", "2").
QString formatUsageGigabytes(std::int64_t bytes);

// "Connection location" and one line per assigned server, or one line saying why there is none.
class AssignedServerHeading final : public QWidget {
  Q_OBJECT

 public:
  struct Inputs {
    std::vector<view::AssignedServer> servers{};
    bool detailsSyncing = false;
    bool noticeIsError = false;
    bool connected = false;
  };

  AssignedServerHeading(const AppLocalizations& catalogue, const Inputs& inputs,
                        QWidget* parent = nullptr);
};

// The usage chip: one button whose name is its title and value.
class ConnectionUsageWidget final : public QPushButton {
  Q_OBJECT

 public:
  struct Inputs {
    std::optional<view::CustomerUsage> usage{};
    bool refreshing = false;
    bool failed = false;
  };

  ConnectionUsageWidget(const AppLocalizations& catalogue, const Inputs& inputs,
                        std::function<void()> onPress, QWidget* parent = nullptr);
  QSize sizeHint() const override;

  QString title() const { return title_->text(); }
  QString value() const { return value_->text(); }

 private:
  QLabel* title_;
  QLabel* value_;
};

class ConnectionManageRoutingButton final : public QPushButton {
  Q_OBJECT

 public:
  ConnectionManageRoutingButton(const QString& label, std::function<void()> onPress,
                                QWidget* parent = nullptr);
  QSize sizeHint() const override;

 private:
  QLabel* label_;
};

// The manage-routing button and the usage chip, arranged by the available width.
class ConnectionQuickActions final : public QWidget {
  Q_OBJECT

 public:
  enum class Arrangement { none, chipOnly, buttonOnly, singleRow, endToEnd, stacked };

  ConnectionQuickActions(QWidget* button, QWidget* chip, QWidget* parent = nullptr);

  // The arrangement at width `width` (880 stands for unbounded).
  Arrangement arrangementFor(int width) const;
  Arrangement arrangement() const { return arrangementFor(width()); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Placement {
    QRect button;
    QRect chip;
    int height = 0;
  };
  Placement place(int width) const;

  QWidget* button_;
  QWidget* chip_;
};

}  // namespace nuvrel::app
