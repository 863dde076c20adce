#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

#include "base/failure.h"
#include "client/l10n/generated/messages.h"

namespace nuvrel::app {

using l10n::InlineText;
using l10n::MessageId;

// A locale as language, script and country subtags. Kept apart from QLocale, which fills in
// the likely script ("zh-TW" becomes Traditional) where the catalogue choice must see that no
// script was given.
struct LocaleTag {
  QString language;  // lower case, deprecated codes replaced ("iw" becomes "he")
  QString script;    // title case ("Hant") or empty
  QString country;   // upper case or empty

  // "zh-Hant-TW", "zh_TW", "en": language, then an optional 4-letter script, then an optional
  // region; other subtags are ignored.
  static LocaleTag parse(QStringView tag);
  static LocaleTag fromQLocale(const QLocale& locale);
  QString toString() const;  // "zh-Hant-TW"

  bool operator==(const LocaleTag&) const = default;
};

// The message catalogue of one language. A small value: any code may make one at any time.
class AppLocalizations {
 public:
  enum class Kind { en, zh, zhHant, zhHans };

  Kind kind() const noexcept { return kind_; }
  // "en", "zh", "zh_Hant" or "zh_Hans".
  QString localeName() const;

  // The text of a message id: the exact key, else the part after the last ".", else `other`.
  QString ui(QStringView messageId) const;
  QString ui(MessageId id) const;
  // A holder's message key that may also name an inline text (exact key), else as ui().
  QString messageOrInline(QStringView key) const;
  // A subscription's billing status by the same rule; the empty text when unknown.
  QString billingStatus(QStringView status) const;
  QString tunnelStartFailedCode(QStringView code) const;

  QString language() const;
  QString languageSaveFailed() const;
  QString english() const;
  QString simplifiedChinese() const;
  QString traditionalChinese() const;

  // A text outside the message table, in this catalogue's language; `arguments` fill its
  // placeholders {0}, {1}, ... in order.
  QString pick(InlineText text) const;
  QString pick(InlineText text, const QStringList& arguments) const;
  // A counted text by the catalogue's plural rule: English takes `none` for 0 (when given),
  // `one` for 1, `more` otherwise; Chinese has the single form `more`.
  QString countForm(long long count, const std::optional<QString>& none, const QString& one,
                    const QString& more) const;

  bool operator==(const AppLocalizations&) const = default;

 private:
  friend AppLocalizations AppLocalizationsEn();
  friend AppLocalizations AppLocalizationsZh();
  friend AppLocalizations AppLocalizationsZhHant();
  friend AppLocalizations AppLocalizationsZhHans();
  explicit AppLocalizations(Kind kind) : kind_(kind) {}

  l10n::TextColumn column() const noexcept;

  Kind kind_;
};

AppLocalizations AppLocalizationsEn();
// Traditional Chinese for "zh" without a Chinese script; the parent of the next two.
AppLocalizations AppLocalizationsZh();
AppLocalizations AppLocalizationsZhHant();
AppLocalizations AppLocalizationsZhHans();

// Picks a catalogue by language and script; the country plays no part. Throws
// UnsupportedLocaleError for a language other than "en" and "zh".
AppLocalizations lookupAppLocalizations(const LocaleTag& locale);
AppLocalizations lookupAppLocalizations(const QLocale& locale);
bool isSupported(const LocaleTag& locale);

QString pick(const AppLocalizations& catalogue, InlineText text);
QString pick(const AppLocalizations& catalogue, InlineText text, const QStringList& arguments);

class UnsupportedLocaleError : public Failure {
 public:
  explicit UnsupportedLocaleError(const QString& locale);
};

}  // namespace nuvrel::app
