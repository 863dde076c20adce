#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/updates/update_texts.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace nuvrel::host {

// A top-level update window: light, fixed in size, never modal. Escape and the close box run
// `cancel` when set and never close the window themselves; only the owner hides it.
class UpdateWindow : public QWidget {
  Q_OBJECT

 public:
  explicit UpdateWindow(QSize size);
  std::function<void()> cancel;
  // Return runs this when set.
  std::function<void()> accept;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// One step or result of an update: a title, a message or a progress bar, at most one button.
class UpdateStatusController {
 public:
  static constexpr int kWidth = 440;
  static constexpr int kHeight = 180;

  UpdateStatusController(const QString& title, const QString& message,
                         const std::optional<QString>& buttonTitle, bool showsProgress,
                         std::function<void()> action);
  ~UpdateStatusController();

  // The button runs `action` on every press; no title hides the button.
  void setButton(const std::optional<QString>& title, std::function<void()> action);
  // Determinate 0..1; not finite counts as 0, and the value is clamped.
  void setProgress(double fraction);
  // Escape and the close box run the action only while this is set.
  void setAllowsDismissal(bool allows) { allowsDismissal_ = allows; }
  bool allowsDismissal() const { return allowsDismissal_; }
  // The owner's close: the action is removed without running, the bar stops, the window hides.
  void close();
  void show();

  UpdateWindow* window() const { return window_; }
  QProgressBar* progress() const { return progress_; }
  QPushButton* button() const { return button_; }
  bool hasAction() const { return static_cast<bool>(action_); }

 private:
  void performAction();

  QPointer<UpdateWindow> window_;
  QLabel* titleLabel_;
  QProgressBar* progress_;
  QPushButton* button_;
  std::function<void()> action_;
  bool allowsDismissal_ = false;
};

enum class UpdateDialogChoice { kInstall, kDismiss, kSkip };

// The one window in which the user answers the updater; answers exactly once.
class UpdateDialogController {
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeightWithNotes = 520;
  static constexpr int kHeightWithoutNotes = 320;

  struct Inputs {
    UpdateDialogLanguage language = UpdateDialogLanguage::kTraditionalChinese;
    QString version;
    QString currentVersion;
    QString releaseNotes;
    bool ready = false;
    bool critical = false;
    bool informationOnly = false;
    bool installPrompt = false;
  };

  UpdateDialogController(const Inputs& inputs, std::function<void(UpdateDialogChoice)> reply);
  ~UpdateDialogController();

  // Answers once: hides the window, then calls the reply; later calls do nothing.
  void finish(UpdateDialogChoice choice);
  // The owner's close: the reply is removed without being called and the window hides.
  void close();
  void show();

  UpdateWindow* window() const { return window_; }
  const std::vector<UpdateDialogChoice>& choices() const { return choices_; }
  bool answered() const { return !reply_; }

 private:
  void addChoiceButton(const QString& title, UpdateDialogChoice choice, QWidget* row);

  QPointer<UpdateWindow> window_;
  std::function<void(UpdateDialogChoice)> reply_;
  std::vector<UpdateDialogChoice> choices_;
  std::vector<QPushButton*> buttons_;
};

}  // namespace nuvrel::host
