#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QSet>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "client/l10n/app_localizations.h"
#include "client/presentation/routing/routing_service_presentation.h"

class QVBoxLayout;
class QToolButton;

namespace nuvrel::app {

struct RoutingCatalogEntry {
  QString packId{};
  QString displayName{};
  bool mandatory = false;
  bool operator==(const RoutingCatalogEntry&) const = default;
};

// The routing catalogue holder's state as the card reads it.
struct RoutingCatalogCardState {
  std::vector<RoutingCatalogEntry> entries{};
  bool hasCatalog = false;
  bool isBusy = false;
  bool loadFailed = false;
  bool canEdit = true;
  std::optional<QString> messageKey{};
  bool operator==(const RoutingCatalogCardState&) const = default;
};

// One service: its mark, a title of up to two lines and a lock or check indicator. One
// checkable element for assistive tools; Space toggles it.
class RoutingServiceTile final : public QAbstractButton {
  Q_OBJECT

 public:
  RoutingServiceTile(const QString& packId, const QString& title, const QString& subtitle,
                     bool selected, bool mandatory, bool interactive, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  bool mandatory() const { return mandatory_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString packId_;
  QString subtitle_;
  RoutingServicePresentation presentation_;
  bool mandatory_;
  bool hovered_ = false;
};

// The services of the routing catalogue by group, filtered by a search field.
class RoutingCatalogCard final : public QWidget {
  Q_OBJECT

 public:
  using Change = std::function<void(const QString& packId, bool selected)>;

  RoutingCatalogCard(const AppLocalizations& catalogue, const RoutingCatalogLabels& labels,
                     Change onChange, QWidget* parent = nullptr);

  void present(const RoutingCatalogCardState& state, const QSet<QString>& selected,
               bool allowsChanges, bool locked);
  bool editable() const { return editable_; }
  QLineEdit* searchField() const { return search_; }

 private:
  void rebuild();

  AppLocalizations catalogue_;
  RoutingCatalogLabels labels_;
  Change onChange_;
  QLineEdit* search_;
  QToolButton* clear_;
  QWidget* body_;
  QVBoxLayout* bodyLayout_;
  RoutingCatalogCardState state_;
  QSet<QString> selected_;
  bool allowsChanges_ = true;
  bool locked_ = false;
  bool editable_ = false;
};

}  // namespace nuvrel::app
