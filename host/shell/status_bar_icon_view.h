#pragma once

#include <QImage>
#include <QWidget>
#include <optional>

#include "host/tunnel_platform/status_bar_traffic.h"

namespace nuvrel::host {

enum class StatusBarIconVariant { kDisconnected, kConnected };

// The status icon: connected only while the tunnel is; template images drawn in the
// palette's text colour, since trays do not recolour them.
class StatusBarIconView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kIconSize = 18;

  StatusBarIconView(std::optional<QImage> disconnectedImage, std::optional<QImage> connectedImage,
                    QWidget* parent = nullptr);

  void update(StatusBarConnectionState state);
  StatusBarIconVariant variant() const { return variant_; }
  // The image of the current variant, none when that one does not ship.
  const std::optional<QImage>& currentImage() const;

  QSize sizeHint() const override { return {kIconSize, kIconSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QImage> disconnectedImage_;
  std::optional<QImage> connectedImage_;
  StatusBarIconVariant variant_ = StatusBarIconVariant::kDisconnected;
};

}  // namespace nuvrel::host
