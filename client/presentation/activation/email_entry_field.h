#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>

#include "base/async/future.h"
#include "client/presentation/activation/sign_in_views.h"

namespace nuvrel::app {

class ViewScope;

// The e-mail field of the sign-in page: remembered addresses and completions listed under the
// field with headings and remove buttons, keyboard choice among them, the validity check with
// its error line, the offer to correct a misspelt mail domain, and clearing the history. The
// field and everything under it form one focus group.
class EmailEntryField final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kMaxOffers = 5;

  struct Options {
    view::EmailHistory* history = nullptr;
    view::EmailRules rules{};
    // Submitting without offers runs onSubmit; otherwise it does nothing.
    bool submitRequestsCode = true;
    std::function<void()> onSubmit{};
  };

  EmailEntryField(ViewScope& scope, Options options, QWidget* parent = nullptr);
  ~EmailEntryField() override;

  QLineEdit* edit() const { return edit_; }
  QString text() const { return edit_->text(); }
  void setText(const QString& text) { edit_->setText(text); }

  // True when the trimmed text is valid with no correction to offer; otherwise shows the
  // error or the correction and takes the focus.
  bool validate();
  // Stores the address in the history, then reloads it.
  Future<void> remember(QString email);

  // The offers listed now (empty while hidden).
  QStringList offers() const;
  int highlight() const { return highlight_; }
  bool historyFailed() const { return historyFailed_; }
  std::optional<QString> correction() const { return correction_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void edited();
  void groupFocusChanged();
  Future<void> loadHistory();
  void deleteHistory(std::optional<QString> email);
  void select(const QString& offer);
  void submit();
  void rebuild();
  void rebuildOffers(const QStringList& list);
  void retranslate();

  ViewScope& scope_;
  Options options_;
  QLabel* label_;
  QLineEdit* edit_;
  QLabel* error_;
  QWidget* correctionBox_;
  QLabel* correctionLine_;
  QPushButton* correctButton_;
  QPushButton* originalButton_;
  QWidget* offersBox_;
  QVBoxLayout* offersLayout_;
  QPushButton* clearButton_;
  QLabel* historyError_;

  QStringList history_;
  bool offersShown_ = true;
  bool invalid_ = false;
  bool historyFailed_ = false;
  bool groupFocused_ = false;
  std::optional<QString> correction_;
  std::optional<QString> keptAddress_;
  int highlight_ = -1;
  int generation_ = 0;
  QString lastText_;
  QStringList shownOffers_;
  QString lastCorrectionAnnounced_;
  bool lastHistoryErrorAnnounced_ = false;
};

}  // namespace nuvrel::app
