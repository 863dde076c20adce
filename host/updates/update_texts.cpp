#include "host/updates/update_texts.h"

#include <QRegularExpression>
#include <QStringList>
#include <vector>

namespace nuvrel::host {
namespace {

struct Texts {
  UpdateText key;
  const char* english;
  const char* traditional;
  const char* simplified;
};

// Sources are UTF-8; the apostrophes are U+2019 and the ellipses U+2026.
constexpr Texts kTexts[] = {
    {UpdateText::kWindowTitle, "Nuvrel", "Nuvrel", "Nuvrel"},
    {UpdateText::kFoundTitle, "An Nuvrel update is available", "Nuvrel 有可用更新",
     "Nuvrel 有可用更新"},
    {UpdateText::kReadyTitle, "Ready to update Nuvrel", "準備更新 Nuvrel", "准备更新 Nuvrel"},
    {UpdateText::kNotesHeader, "What\u2019s new", "更新內容", "更新内容"},
    {UpdateText::kSkip, "Skip This Version", "跳過此版本", "跳过此版本"},
    {UpdateText::kCancelUpdate, "Cancel Update", "取消更新", "取消更新"},
    {UpdateText::kRemindLater, "Remind Me Later", "稍後提醒", "稍后提醒"},
    {UpdateText::kInstallOnQuit, "Install on Quit", "退出時安裝", "退出时安装"},
    {UpdateText::kInstallUpdate, "Install Update", "安裝更新", "安装更新"},
    {UpdateText::kInstallAndRestart, "Install and Restart", "安裝並重新啟動", "安装并重新启动"},
    {UpdateText::kViewDetails, "View Details", "查看詳情", "查看详情"},
    {UpdateText::kChecking, "Checking for updates\u2026", "正在檢查更新\u2026",
     "正在检查更新\u2026"},
    {UpdateText::kDownloading, "Downloading update\u2026", "正在下載更新\u2026",
     "正在下载更新\u2026"},
    {UpdateText::kPreparing, "Preparing update\u2026", "正在準備更新\u2026", "正在准备更新\u2026"},
    {UpdateText::kInstalling, "Installing update\u2026", "正在安裝更新\u2026",
     "正在安装更新\u2026"},
    {UpdateText::kCancel, "Cancel", "取消", "取消"},
    {UpdateText::kTryAgain, "Try Again", "再試一次", "重试"},
    {UpdateText::kOk, "OK", "好", "好"},
    {UpdateText::kErrorTitle, "Unable to update Nuvrel", "未能更新 Nuvrel", "无法更新 Nuvrel"},
    {UpdateText::kErrorMessage, "Try again later. If the issue persists, contact support.",
     "請稍後再試。若問題持續，請聯絡支援。", "请稍后重试。若问题持续，请联系支持。"},
    {UpdateText::kNoUpdateTitle, "No compatible update is available", "目前沒有相容的更新",
     "当前没有兼容的更新"},
    {UpdateText::kNoVersion, "\u2014", "\u2014", "\u2014"},
};

const char* pick(UpdateDialogLanguage language, const char* english, const char* traditional,
                 const char* simplified) {
  switch (language) {
    case UpdateDialogLanguage::kEnglish:
      return english;
    case UpdateDialogLanguage::kSimplifiedChinese:
      return simplified;
    case UpdateDialogLanguage::kTraditionalChinese:
      break;
  }
  return traditional;
}

QString replaceNumericReferences(QString text) {
  static const QRegularExpression kReference(QStringLiteral("&#(x[0-9a-fA-F]+|[0-9]+);"));
  std::vector<QRegularExpressionMatch> matches;
  for (auto it = kReference.globalMatch(text); it.hasNext();) matches.push_back(it.next());
  for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
    const QString capture = match->captured(1);
    bool ok = false;
    const uint value =
        capture.startsWith(u'x') ? capture.mid(1).toUInt(&ok, 16) : capture.toUInt(&ok, 10);
    if (!ok || (value >= 0xD800 && value <= 0xDFFF) || value >= 0x110000) continue;
    const char32_t scalar = value;
    text.replace(match->capturedStart(), match->capturedLength(), QString::fromUcs4(&scalar, 1));
  }
  return text;
}

}  // namespace

QString updateDialogLanguageTag(UpdateDialogLanguage language) {
  return QString::fromLatin1(pick(language, "en", "zh-Hant", "zh-Hans"));
}

UpdateDialogLanguage updateDialogLanguage(const std::optional<QString>& tag) {
  if (tag == QLatin1String("en")) return UpdateDialogLanguage::kEnglish;
  if (tag == QLatin1String("zh-Hans")) return UpdateDialogLanguage::kSimplifiedChinese;
  return UpdateDialogLanguage::kTraditionalChinese;
}

std::optional<UpdateDialogLanguage> updateDialogLanguageNamed(const QString& tag) {
  for (UpdateDialogLanguage language : kUpdateDialogLanguages) {
    if (updateDialogLanguageTag(language) == tag) return language;
  }
  return std::nullopt;
}

QString updateText(UpdateText text, UpdateDialogLanguage language) {
  for (const Texts& entry : kTexts) {
    if (entry.key == text)
      return QString::fromUtf8(pick(language, entry.english, entry.traditional, entry.simplified));
  }
  return {};
}

QString updateVpnNotice(UpdateDialogLanguage language) {
  return QString::fromUtf8(pick(
      language,
      "Updating may briefly interrupt your VPN connection. If you\u2019re connected and update "
      "now, Nuvrel will try to reconnect once after restarting. Updates installed when you quit "
      "won\u2019t reconnect automatically. Check your connection after reopening Nuvrel.",
      "更新可能會短暫中斷 VPN 連線。若目前已連線並立即更新，Nuvrel "
      "會在重新啟動後嘗試重連一次。退出時安裝的更新不會自動重連。重新開啟 Nuvrel 後，請檢查連線。",
      "更新可能会短暂中断 VPN 连接。若目前已连接并立即更新，Nuvrel "
      "会在重新启动后尝试重连一次。退出时安装的更新不会自动重连。重新打开 Nuvrel "
      "后，请检查连接。"));
}

const std::array<QString, 6>& legacyUpdateNotices() {
  static const std::array<QString, 6> kNotices{
      QStringLiteral(
          "Installing an update may briefly interrupt VPN. Check your connection after reopening."),
      QString::fromUtf8("安裝更新可能會短暫中斷 VPN。重新開啟後請檢查連線。"),
      QString::fromUtf8("安装更新可能会短暂中断 VPN。重新打开后请检查连接。"),
      QStringLiteral("Installing briefly interrupts VPN. If connected, an immediate update and "
                     "relaunch will attempt to restore your original connection once. Later or "
                     "install-on-quit does not reconnect automatically."),
      QString::fromUtf8("安裝更新會短暫中斷 VPN。若目前已連線，立即更新並重新開啟後會嘗試恢復原本"
                        "連線一次。稍後安裝或退出時安裝不會自動重連。"),
      QString::fromUtf8("安装更新会短暂中断 VPN。若目前已连接，立即更新并重新打开后会尝试恢复原本"
                        "连接一次。稍后安装或退出时安装不会自动重连。"),
  };
  return kNotices;
}

QString updateAvailableMessage(const QString& version, const QString& currentVersion,
                               UpdateDialogLanguage language) {
  const QString middle =
      QString::fromUtf8(pick(language, " is available. You\u2019re using ",
                             " 已可下載。目前版本為 ", " 已可下载。当前版本为 "));
  const QString end = QString::fromUtf8(pick(language, ".", "。", "。"));
  return QStringLiteral("Nuvrel ") + version + middle + currentVersion + end;
}

QString plainTextReleaseNotes(const QString& description, const std::optional<QString>& format) {
  if (format == QLatin1String("plain-text") || format == QLatin1String("text/plain"))
    return description;
  static const QRegularExpression kScripts(
      QStringLiteral("(?is)<(script|style)\\b[^>]*>.*?</\\1\\s*>"));
  static const QRegularExpression kBlockEnds(QStringLiteral("(?i)</(?:p|div|h[1-6]|li)\\s*>"));
  static const QRegularExpression kBreaks(QStringLiteral("(?i)<br\\s*/?>"));
  static const QRegularExpression kTags(QStringLiteral("(?s)<[^>]*>"));
  QString text = description;
  text.replace(kScripts, QString());
  text.replace(kBlockEnds, QStringLiteral("\n\n"));
  text.replace(kBreaks, QStringLiteral("\n"));
  text.replace(kTags, QString());
  text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
  text.replace(QLatin1String("&lt;"), QLatin1String("<"));
  text.replace(QLatin1String("&gt;"), QLatin1String(">"));
  text.replace(QLatin1String("&quot;"), QLatin1String("\""));
  text.replace(QLatin1String("&apos;"), QLatin1String("'"));
  text.replace(QLatin1String("&amp;"), QLatin1String("&"));
  return replaceNumericReferences(text).trimmed();
}

QString cleanReleaseNotes(const QString& notes) {
  QString text = notes;
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QStringList kept;
  for (const QString& piece : text.split(QStringLiteral("\n\n"))) {
    const QString paragraph = piece.trimmed();
    if (paragraph.isEmpty()) continue;
    const auto& legacy = legacyUpdateNotices();
    if (std::find(legacy.begin(), legacy.end(), paragraph) != legacy.end()) continue;
    kept.append(paragraph);
  }
  return kept.join(QStringLiteral("\n\n"));
}

QString releaseNotesWithNotice(const QString& notes, UpdateDialogLanguage language) {
  const QString cleaned = cleanReleaseNotes(notes);
  if (cleaned.isEmpty()) return updateVpnNotice(language);
  return cleaned + QStringLiteral("\n\n") + updateVpnNotice(language);
}

}  // namespace nuvrel::host
