#pragma once

#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "client/presentation/widgets/sheet_host.h"

namespace nuvrel::app {

class ViewScope;
class LanguageSelector;

struct ProductSheetFrameOptions {
  QString title{};
  bool header = true;
  bool dragHandle = true;
  bool languageSelector = false;
  // The frame is a whole page: no handle, no title row, whatever is asked.
  bool fillPage = false;
  QString closeKey = QStringLiteral("close-product-sheet");
  // Runs instead of closing the sheet.
  std::function<void()> closeAction{};
};

// The shared frame of the application's sheets: height, top corners, drag handle and the
// title row with the close button. Its surface is keyed "product-sheet-surface".
class ProductSheetFrame final : public QWidget, public SheetContent {
  Q_OBJECT

 public:
  static constexpr const char* kSurfaceName = "product-sheet-surface";
  static constexpr const char* kHandleName = "product-sheet-drag-handle";
  static constexpr int kMaxHeight = 960;

  ProductSheetFrame(ViewScope& scope, ProductSheetFrameOptions options, QWidget* content,
                    QWidget* parent = nullptr);

  // 97 % of the available height, at most 960, in whole pixels.
  static int heightFor(int available);
  int sheetHeight(int available) const override { return heightFor(available); }

  void setTitle(const QString& title);
  QWidget* content() const { return content_; }

 private:
  void retranslate();
  void onClose();

  ViewScope& scope_;
  ProductSheetFrameOptions options_;
  QWidget* content_;
  QLabel* title_ = nullptr;
  QToolButton* close_ = nullptr;
};

}  // namespace nuvrel::app
