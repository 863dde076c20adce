/*
 * Shows the save dialog without blocking and turns its finished signal into one completion call:
 * the first selected path when the dialog is accepted, none otherwise.
 */
#include "host/diagnostics/save_panel.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <memory>

namespace nuvrel::host {

void QFileDialogSavePanel::open(const QString& proposedName, Completion completion) {
  auto* dialog = new QFileDialog(parent_);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("diagnosticsSavePanel"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilter(QStringLiteral("JSON (*.json)"));
  dialog->setDefaultSuffix(QStringLiteral("json"));
  // Reports go where the user keeps documents, not wherever the process was started.
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  dialog->setDirectory(QDir(documents).exists() ? documents : QDir::homePath());
  dialog->selectFile(proposedName);
  // Held in a shared pointer because the captures of a non-mutable lambda are const, and the
  // handler must still be able to empty the completion.
  auto answer = std::make_shared<Completion>(std::move(completion));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer](int result) {
    if (!*answer) return;
    // The completion is emptied before it is called, so a second finished signal, even one raised
    // from inside the reply, returns at the test above.
    const Completion reply = std::exchange(*answer, {});
    const QStringList files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
      reply(files.front());
    } else {
      reply(std::nullopt);
    }
  });
  dialog_ = dialog;
  dialog->open();
}

}  // namespace nuvrel::host
