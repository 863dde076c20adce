#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

namespace nuvrel::host {

// Where the user picks the file of a diagnostics report. The completion runs once, on the
// main thread, with the chosen path or none for a cancel.
class SavePanel {
 public:
  using Completion = std::function<void(std::optional<QString> path)>;
  virtual ~SavePanel() = default;
  virtual void open(const QString& proposedName, Completion completion) = 0;
};

// A non-modal save dialog over the main window: JSON files only, the proposed name selected,
// answered when it finishes.
class QFileDialogSavePanel final : public SavePanel {
 public:
  explicit QFileDialogSavePanel(QWidget* parent) : parent_(parent) {}
  void open(const QString& proposedName, Completion completion) override;
  // The dialog opened last, while it is open.
  QFileDialog* dialog() const { return dialog_; }

 private:
  QPointer<QWidget> parent_;
  QPointer<QFileDialog> dialog_;
};

}  // namespace nuvrel::host
