#pragma once

#include <QString>
#include <array>
#include <optional>

namespace nuvrel::host {

// The language of the host's update windows; the raw values are the UI's language tags.
enum class UpdateDialogLanguage { kEnglish, kTraditionalChinese, kSimplifiedChinese };

inline constexpr std::array<UpdateDialogLanguage, 3> kUpdateDialogLanguages{
    UpdateDialogLanguage::kEnglish, UpdateDialogLanguage::kTraditionalChinese,
    UpdateDialogLanguage::kSimplifiedChinese};

QString updateDialogLanguageTag(UpdateDialogLanguage language);
// "en" and "zh-Hans" exactly select their language; everything else, none included, selects
// Traditional Chinese, the UI's own default.
UpdateDialogLanguage updateDialogLanguage(const std::optional<QString>& tag);
// The three tags exactly, for the channel's setLocale.
std::optional<UpdateDialogLanguage> updateDialogLanguageNamed(const QString& tag);

// Every fixed text of the update windows.
enum class UpdateText {
  kWindowTitle,
  kFoundTitle,
  kReadyTitle,
  kNotesHeader,
  kSkip,
  kCancelUpdate,
  kRemindLater,
  kInstallOnQuit,
  kInstallUpdate,
  kInstallAndRestart,
  kViewDetails,
  kChecking,
  kDownloading,
  kPreparing,
  kInstalling,
  kCancel,
  kTryAgain,
  kOk,
  kErrorTitle,
  kErrorMessage,
  kNoUpdateTitle,
  kNoVersion,
};

QString updateText(UpdateText text, UpdateDialogLanguage language);
// The notice on every update dialog and after the release notes.
QString updateVpnNotice(UpdateDialogLanguage language);
// Earlier wordings of the notice, removed from release notes.
const std::array<QString, 6>& legacyUpdateNotices();

// "Nuvrel <version> is available. You’re using <current>." and its translations.
QString updateAvailableMessage(const QString& version, const QString& currentVersion,
                               UpdateDialogLanguage language);
// The item's description as plain text: "plain-text" and "text/plain" pass unchanged, all
// else is read as HTML (tags removed, entities decoded, trimmed).
QString plainTextReleaseNotes(const QString& description, const std::optional<QString>& format);
// Paragraphs trimmed, empty ones and legacy notices removed, joined by one blank line.
QString cleanReleaseNotes(const QString& notes);
// The cleaned notes, a blank line and the notice; the notice alone without notes.
QString releaseNotesWithNotice(const QString& notes, UpdateDialogLanguage language);

}  // namespace nuvrel::host
