/*
 * Turns the updater's callbacks into windows, at most one at a time: a dialog that asks for a
 * choice, or a status window for checking, download, extraction, installation and errors. An
 * update moves from showUpdateFound through the download and extraction calls to
 * showReadyToInstallAndRelaunch, which relies on the item that showUpdateFound stored. The open
 * question is kept beside its dialog so that the dialog can be rebuilt when release notes arrive
 * later. Window callbacks hold the driver weakly but the updater's replies strongly. Each method
 * that opens a window closes its predecessor first.
 */
#include "host/updates/localized_update_user_driver.h"

#include <QCoreApplication>
#include <QStringDecoder>
#include <limits>

namespace nuvrel::host {
namespace {

QString releaseNotesOf(const UpdateItem& item) {
  return plainTextReleaseNotes(item.description.value_or(QString()), item.descriptionFormat);
}

// Windows are replaced from inside their own callbacks; delete them once control is back
// in the event loop.
template <class T>
void retire(std::unique_ptr<T> window) {
  // The caller's member was moved into this parameter, so it is already null while close() runs,
  // and retiring an absent window does nothing.
  if (!window) return;
  window->close();
  T* raw = window.release();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [raw] { delete raw; }, Qt::QueuedConnection);
}

}  // namespace

// The base is initialized before options_, so options.delegate is read before the move empties
// options.
LocalizedUpdateUserDriver::LocalizedUpdateUserDriver(Options options)
    : StandardUserDriver(options.delegate), options_(std::move(options)) {
  if (!options_.appBundle) options_.appBundle = std::make_shared<RunningBundleInfoSource>();
  if (!options_.preference) options_.preference = [] { return std::optional<QString>(); };
  if (!options_.opener) options_.opener = std::make_shared<DesktopUrlOpener>();
}

LocalizedUpdateUserDriver::~LocalizedUpdateUserDriver() {
  closeDialog();
  closeStatus();
}

// Asked anew for each text or window, so a changed preference shows from the next window on; an
// open one keeps its language.
UpdateDialogLanguage LocalizedUpdateUserDriver::language() const {
  return updateDialogLanguage(options_.preference());
}

QString LocalizedUpdateUserDriver::currentVersion() const {
  // The table is returned by value: keep it alive while its entry is read.
  const ValueMap info = options_.appBundle->informationTable();
  const Value* version = info.find("CFBundleShortVersionString");
  // A missing or non-string entry falls through to the localized placeholder.
  if (version != nullptr && version->isString()) return QString::fromStdString(version->asString());
  return updateText(UpdateText::kNoVersion, language());
}

void LocalizedUpdateUserDriver::closeDialog() { retire(std::move(dialog_)); }

void LocalizedUpdateUserDriver::closeStatus() { retire(std::move(status_)); }

// Tries strict UTF-8, then UTF-16, and returns an empty string when neither fits. The bytes FF FE
// 41 00 are not valid UTF-8, so the mark selects little-endian, is cut off, and 41 00 gives "A".
QString LocalizedUpdateUserDriver::decodeReleaseNotes(const QByteArray& data) {
  {
    // Stateless makes a sequence cut off at the end an error instead of input held for a next
    // call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() is lazy: the conversion to QString does the work, so hasError() means something
    // only after it.
    const QString text = utf8.decode(data);
    if (!utf8.hasError()) return text;
  }
  QStringDecoder::Encoding encoding = QStringDecoder::Utf16LE;
  QByteArray body = data;
  if (data.startsWith("\xFE\xFF")) {
    encoding = QStringDecoder::Utf16BE;
    body = data.mid(2);
  } else if (data.startsWith("\xFF\xFE")) {
    body = data.mid(2);
  }
  // UTF-16 units take two bytes, so an odd remainder cannot be whole text.
  if (body.size() % 2 != 0) return {};
  QStringDecoder utf16(encoding, QStringDecoder::Flag::Stateless);
  const QString text = utf16.decode(body);
  return utf16.hasError() ? QString() : text;
}

// Expects the caller to have closed the old dialog and set prompt_. The answer clears prompt_,
// then runs the hook, then replies, so the hook acts before the updater moves on.
void LocalizedUpdateUserDriver::showDialog(const UpdateItem& item, const QString& notes, bool ready,
                                           bool installPrompt,
                                           std::function<void(UpdaterChoice)> onChoice,
                                           Reply reply) {
  UpdateDialogController::Inputs inputs;
  inputs.language = language();
  inputs.version = item.displayVersion;
  inputs.currentVersion = currentVersion();
  inputs.releaseNotes = notes;
  inputs.ready = ready;
  inputs.critical = item.critical;
  inputs.informationOnly = item.informationOnly;
  inputs.installPrompt = installPrompt;
  const std::weak_ptr<LocalizedUpdateUserDriver> weak = weak_from_this();
  const std::shared_ptr<UrlOpener> opener = options_.opener;
  // Holds the reply and the hook strongly, so the updater hears the answer even when the
  // driver is gone.
  auto answer = [weak, item, onChoice, reply, opener](UpdateDialogChoice choice) {
    if (const auto self = weak.lock()) self->prompt_.reset();
    UpdaterChoice framework = UpdaterChoice::kDismiss;
    if (choice == UpdateDialogChoice::kInstall) {
      // An information-only item has nothing to install: the button opens its https page, if there
      // is one, and the updater hears kDismiss.
      if (item.informationOnly) {
        if (item.informationURL && item.informationURL->scheme() == QLatin1String("https"))
          opener->open(*item.informationURL, [](bool) {});
      } else {
        framework = UpdaterChoice::kInstall;
      }
    } else if (choice == UpdateDialogChoice::kSkip) {
      framework = UpdaterChoice::kSkip;
    }
    if (onChoice) onChoice(framework);
    reply(framework);
  };
  dialog_ = std::make_unique<UpdateDialogController>(inputs, std::move(answer));
  dialog_->show();
}

void LocalizedUpdateUserDriver::showUpdateFound(const UpdateItem& item, const UpdateState& state,
                                                Reply reply) {
  closeStatus();
  // The qualified call reaches only the base; the override would also clear this driver's own
  // state.
  StandardUserDriver::dismissUpdateInstallation();
  update_ = item;
  closeDialog();
  const bool ready = state.stage == UpdateStage::kInstalling;
  // Copies reply into the prompt before the next line moves it away; the reverse order would store
  // an empty function.
  prompt_ = Prompt{item, ready, nullptr, reply};
  showDialog(item, releaseNotesOf(item), ready, false, nullptr, std::move(reply));
  if (state.userInitiated && options_.bringToFront) options_.bringToFront();
}

void LocalizedUpdateUserDriver::showUpdateReleaseNotes(const QByteArray& data,
                                                       const QString& mimeType) {
  // Notes that arrive after the answer, or once the dialog is hidden, are dropped.
  if (!prompt_ || !dialog_ || !dialog_->window() || !dialog_->window()->isVisible()) return;
  const QString notes = plainTextReleaseNotes(decodeReleaseNotes(data), mimeType);
  // prompt_ stays set through the swap, so the new dialog can still be answered or replaced again.
  // A prompt from showUpdateFound has no hook, so its rebuilt dialog again gets installPrompt
  // false.
  const Prompt prompt = *prompt_;
  closeDialog();
  showDialog(prompt.item, notes, prompt.ready, static_cast<bool>(prompt.onChoice), prompt.onChoice,
             prompt.reply);
}

void LocalizedUpdateUserDriver::showReadyToInstallAndRelaunch(Reply reply) {
  // Without a stored item there is nothing to ask about, so the updater is answered at once.
  if (!update_) return reply(UpdaterChoice::kSkip);
  closeStatus();
  // Must not be the override: that resets update_, which is dereferenced below.
  StandardUserDriver::dismissUpdateInstallation();
  closeDialog();
  prompt_ = Prompt{*update_, true, options_.readyChoice, reply};
  showDialog(*update_, releaseNotesOf(*update_), true, true, options_.readyChoice,
             std::move(reply));
  if (options_.bringToFront) options_.bringToFront();
}

// Wraps an action so that the status window closes first. The action still runs when the driver is
// gone, and retire's delayed deletion keeps the window alive during its own callback.
LocalizedUpdateUserDriver::Action LocalizedUpdateUserDriver::closingThen(Action then) {
  const std::weak_ptr<LocalizedUpdateUserDriver> weak = weak_from_this();
  return [weak, then] {
    if (const auto self = weak.lock()) self->closeStatus();
    if (then) then();
  };
}

// Callers close the previous status window first; assigning over a live one would delete it
// immediately, perhaps inside its own callback.
void LocalizedUpdateUserDriver::openStatus(UpdateText title, const QString& message,
                                           std::optional<UpdateText> button, bool showsProgress,
                                           Action action, bool dismissible) {
  const UpdateDialogLanguage lang = language();
  status_ = std::make_unique<UpdateStatusController>(
      updateText(title, lang), message,
      button ? std::optional<QString>(updateText(*button, lang)) : std::nullopt, showsProgress,
      std::move(action));
  status_->show();
  status_->setAllowsDismissal(dismissible);
}

void LocalizedUpdateUserDriver::showUserInitiatedUpdateCheck(Action cancel) {
  closeDialog();
  closeStatus();
  openStatus(UpdateText::kChecking, {}, UpdateText::kCancel, true, closingThen(std::move(cancel)),
             true);
}

void LocalizedUpdateUserDriver::showDownloadInitiated(Action cancel) {
  // Both counters restart, or a second download would begin with the first one's progress.
  expectedLength_ = 0;
  receivedLength_ = 0;
  closeDialog();
  closeStatus();
  openStatus(UpdateText::kDownloading, {}, UpdateText::kCancel, true,
             closingThen(std::move(cancel)), true);
}

void LocalizedUpdateUserDriver::showProgressOfDownload() {
  // An unknown length is zero and would divide by zero, so progress waits for it. With 50 of 200
  // bytes received, the fraction is 0.25.
  if (expectedLength_ != 0 && status_) {
    status_->setProgress(static_cast<double>(receivedLength_) /
                         static_cast<double>(expectedLength_));
  }
}

void LocalizedUpdateUserDriver::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
  expectedLength_ = length;
  showProgressOfDownload();
}

void LocalizedUpdateUserDriver::showDownloadDidReceiveData(std::uint64_t length) {
  // Adds without wrapping: with room for 10 more and a length of 25, the total stays at the
  // maximum instead of restarting near zero.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - receivedLength_;
  receivedLength_ =
      length > room ? std::numeric_limits<std::uint64_t>::max() : receivedLength_ + length;
  showProgressOfDownload();
}

void LocalizedUpdateUserDriver::showDownloadDidStartExtractingUpdate() {
  closeDialog();
  closeStatus();
  // No button, no action and no dismissal: extraction offers the user no way to cancel.
  openStatus(UpdateText::kPreparing, {}, std::nullopt, true, nullptr, false);
}

void LocalizedUpdateUserDriver::showExtractionReceivedProgress(double progress) {
  if (status_) status_->setProgress(progress);
}

void LocalizedUpdateUserDriver::showInstallingUpdate(bool applicationTerminated,
                                                     Action retryTerminatingApplication) {
  closeDialog();
  closeStatus();
  if (applicationTerminated) {
    openStatus(UpdateText::kInstalling, {}, std::nullopt, true, nullptr, false);
  } else {
    // The retry action is passed without closingThen, so pressing the button does not make this
    // driver close the window.
    openStatus(UpdateText::kInstalling, {}, UpdateText::kTryAgain, true,
               std::move(retryTerminatingApplication), false);
  }
}

// The error's details are not shown; the user gets a general localized message, and the updater is
// acknowledged through the button's action.
void LocalizedUpdateUserDriver::showUpdaterError(const UpdaterError&, Action acknowledgement) {
  closeDialog();
  closeStatus();
  openStatus(UpdateText::kErrorTitle, updateText(UpdateText::kErrorMessage, language()),
             UpdateText::kOk, false, closingThen(std::move(acknowledgement)), true);
}

void LocalizedUpdateUserDriver::showUpdateNotFound(const UpdaterError&, Action acknowledgement) {
  closeDialog();
  closeStatus();
  openStatus(UpdateText::kNoUpdateTitle, {}, UpdateText::kOk, false,
             closingThen(std::move(acknowledgement)), true);
}

void LocalizedUpdateUserDriver::showUpdateInstalledAndRelaunched(bool, Action acknowledgement) {
  // Opens no window, so the acknowledgement is given directly.
  if (acknowledgement) acknowledgement();
}

void LocalizedUpdateUserDriver::showUpdateInFocus() {
  if (dialog_ && dialog_->window() && dialog_->window()->isVisible()) {
    dialog_->window()->raise();
    dialog_->window()->activateWindow();
  } else if (status_ && status_->window()) {
    status_->window()->raise();
    status_->window()->activateWindow();
  } else {
    StandardUserDriver::showUpdateInFocus();
  }
}

void LocalizedUpdateUserDriver::dismissUpdateInstallation() {
  closeDialog();
  // Forgetting the item ends the session: a later ready prompt is answered with kSkip until
  // showUpdateFound stores another.
  update_.reset();
  prompt_.reset();
  closeStatus();
  StandardUserDriver::dismissUpdateInstallation();
}

}  // namespace nuvrel::host
