/*
 * Chooses a message catalogue for a locale and reads texts from the generated tables. A locale,
 * from a tag string or a QLocale, is first reduced to a LocaleTag, whose language and script
 * select one of four catalogue kinds. Each text lookup then maps the kind to one of three table
 * columns and converts the UTF-8 entry to a QString. A catalogue holds nothing but its kind, so
 * lookups share no mutable state and need no order of calls.
 */
#include "client/l10n/app_localizations.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringList>

namespace nuvrel::app {
namespace {

QString fromUtf8(const char* text) { return QString::fromUtf8(text); }

// The part after the last ".", or the whole key without one.
QStringView lastSegment(QStringView key) {
  // A key ending in "." gives an empty segment, which matches no id. The result is a view into the
  // caller's key and must not outlive it.
  const qsizetype dot = key.lastIndexOf(u'.');
  return dot < 0 ? key : key.mid(dot + 1);
}

QString canonicalLanguage(QString language) {
  // Lower-casing comes first, so that "IW" is also recognised as a deprecated code.
  language = language.toLower();
  // The toolkit's canonical codes replace the deprecated ones.
  if (language == u"iw") return QStringLiteral("he");
  if (language == u"in") return QStringLiteral("id");
  if (language == u"ji") return QStringLiteral("yi");
  if (language == u"jw") return QStringLiteral("jv");
  if (language == u"mo") return QStringLiteral("ro");
  return language;
}

}  // namespace

LocaleTag LocaleTag::parse(QStringView tag) {
  LocaleTag out;
  // Empty parts are kept, so "" and "-TW" both give an empty language, which the catalogue lookup
  // rejects.
  const QStringList parts = tag.toString().split(QRegularExpression(QStringLiteral("[-_]")));
  if (parts.isEmpty()) return out;
  out.language = canonicalLanguage(parts.front());
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& part = parts[i];
    // A script counts only directly after the language, and its length alone identifies it.
    // "zh_hant_tw" gives Hant and then TW, while "zh-TW-Hant" stops at TW and leaves the script
    // empty.
    if (i == 1 && part.size() == 4) {
      out.script = part.left(1).toUpper() + part.mid(1).toLower();
    } else if (out.country.isEmpty() && (part.size() == 2 || part.size() == 3)) {
      out.country = part.toUpper();
      break;
    } else {
      // The first part that fits neither form ends the parse, so "en-x-US" yields just "en" and no
      // country.
      break;
    }
  }
  return out;
}

LocaleTag LocaleTag::fromQLocale(const QLocale& locale) {
  LocaleTag out;
  // Only the language is taken from the name; script and territory are read from the locale below.
  // The C locale is named "C", so it becomes language "c" and is unsupported.
  const QStringList parts = locale.name().split(u'_');
  out.language = canonicalLanguage(parts.value(0));
  switch (locale.script()) {
    case QLocale::TraditionalHanScript:
      out.script = QStringLiteral("Hant");
      break;
    case QLocale::SimplifiedHanScript:
      out.script = QStringLiteral("Hans");
      break;
    case QLocale::AnyScript:
      break;
    default:
      // English locales usually get "Latn" here, which the catalogue lookup ignores for "en".
      out.script = QLocale::scriptToCode(locale.script());
  }
  if (locale.territory() != QLocale::AnyTerritory) {
    out.country = QLocale::territoryToCode(locale.territory());
  }
  return out;
}

QString LocaleTag::toString() const {
  QString out = language;
  if (!script.isEmpty()) out += u'-' + script;
  if (!country.isEmpty()) out += u'-' + country;
  return out;
}

UnsupportedLocaleError::UnsupportedLocaleError(const QString& locale)
    : Failure("l10n.unsupported_locale",
              QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"%1\". "
                             "The catalogue has English and Chinese only.")
                  .arg(locale)) {}

// Uses underscores, unlike LocaleTag::toString(), which joins with hyphens.
QString AppLocalizations::localeName() const {
  switch (kind_) {
    case Kind::en:
      return QStringLiteral("en");
    case Kind::zh:
      return QStringLiteral("zh");
    case Kind::zhHant:
      return QStringLiteral("zh_Hant");
    case Kind::zhHans:
      return QStringLiteral("zh_Hans");
  }
  return QStringLiteral("en");
}

l10n::TextColumn AppLocalizations::column() const noexcept {
  switch (kind_) {
    case Kind::en:
      return l10n::TextColumn::english;
    // Plain Chinese shares the Traditional column, so these two kinds differ in localeName() but
    // not in their texts.
    case Kind::zh:
    case Kind::zhHant:
      return l10n::TextColumn::traditional;
    case Kind::zhHans:
      return l10n::TextColumn::simplified;
  }
  return l10n::TextColumn::english;
}

QString AppLocalizations::ui(QStringView messageId) const {
  // Held in a local because the string_view below only points into these bytes.
  const QByteArray exact = messageId.toUtf8();
  if (auto id = l10n::findMessageId(std::string_view(exact.constData(), exact.size()))) {
    return ui(*id);
  }
  // The generator admits only letters and digits in message ids, so a dotted key is always
  // resolved by this second try: "a.b.other" finds "other".
  const QByteArray last = lastSegment(messageId).toUtf8();
  if (auto id = l10n::findMessageId(std::string_view(last.constData(), last.size()))) {
    return ui(*id);
  }
  return ui(MessageId::other);
}

QString AppLocalizations::messageOrInline(QStringView key) const {
  const QByteArray exact = key.toUtf8();
  // The generated enumerators run from 0 without gaps, so every index below the count is a valid
  // InlineText. An inline text wins over a message with the same key.
  for (std::size_t i = 0; i < l10n::kInlineTextCount; ++i) {
    const auto text = static_cast<InlineText>(i);
    if (l10n::inlineKey(text) == std::string_view(exact.constData(), exact.size())) {
      return pick(text);
    }
  }
  return ui(key);
}

QString AppLocalizations::ui(MessageId id) const {
  return fromUtf8(l10n::messageText(column(), id));
}

QString AppLocalizations::billingStatus(QStringView status) const {
  const QByteArray exact = status.toUtf8();
  auto index = l10n::findBillingStatus(std::string_view(exact.constData(), exact.size()));
  if (!index) {
    const QByteArray last = lastSegment(status).toUtf8();
    index = l10n::findBillingStatus(std::string_view(last.constData(), last.size()));
  }
  // The index is a row of the billing table only. Unlike ui(), an unknown status has no fallback
  // text.
  return index ? fromUtf8(l10n::billingText(column(), *index)) : QString();
}

QString AppLocalizations::tunnelStartFailedCode(QStringView code) const {
  // The table text serves as a prefix: the code and the closing bracket always follow it, in every
  // language.
  return fromUtf8(l10n::namedText(column(), l10n::NamedMessage::tunnelStartFailedCode)) +
         code.toString() + u']';
}

// These named texts are addressed by enum value, so there is no key to miss and no fallback.
QString AppLocalizations::language() const {
  return fromUtf8(l10n::namedText(column(), l10n::NamedMessage::language));
}
QString AppLocalizations::languageSaveFailed() const {
  return fromUtf8(l10n::namedText(column(), l10n::NamedMessage::languageSaveFailed));
}
QString AppLocalizations::english() const {
  return fromUtf8(l10n::namedText(column(), l10n::NamedMessage::english));
}
QString AppLocalizations::simplifiedChinese() const {
  return fromUtf8(l10n::namedText(column(), l10n::NamedMessage::simplifiedChinese));
}
QString AppLocalizations::traditionalChinese() const {
  return fromUtf8(l10n::namedText(column(), l10n::NamedMessage::traditionalChinese));
}

QString AppLocalizations::pick(InlineText text) const {
  return fromUtf8(l10n::inlineText(column(), text));
}

QString AppLocalizations::pick(InlineText text, const QStringList& arguments) const {
  const QString pattern = pick(text);
  QString out;
  out.reserve(pattern.size());
  // One pass, so that an argument containing "{1}" is never filled in itself.
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'{') {
      const qsizetype close = pattern.indexOf(u'}', i);
      bool ok = false;
      // Without a closing brace, or with something other than a number inside, the index is not
      // accepted and the brace is copied as ordinary text.
      const int index = close > i ? pattern.mid(i + 1, close - i - 1).toInt(&ok) : -1;
      if (ok && index >= 0) {
        // "{0} of {1}" with "3" and "5" gives "3 of 5". An index past the list yields an empty
        // string, so the placeholder just disappears.
        out += arguments.value(index);
        // Stops on the closing brace; the loop's own increment then steps past it.
        i = close;
        continue;
      }
    }
    out += pattern[i];
  }
  return out;
}

QString AppLocalizations::countForm(long long count, const std::optional<QString>& none,
                                    const QString& one, const QString& more) const {
  // Every Chinese kind leaves here, whatever the count, even when `none` is given.
  if (kind_ != Kind::en) return more;
  if (count == 0 && none) return *none;
  // Zero without a `none` text takes `more`, as do negative counts.
  return count == 1 ? one : more;
}

// The constructor is private, so new catalogues come from these four functions; other code can
// only copy them.
AppLocalizations AppLocalizationsEn() { return AppLocalizations(AppLocalizations::Kind::en); }
AppLocalizations AppLocalizationsZh() { return AppLocalizations(AppLocalizations::Kind::zh); }
AppLocalizations AppLocalizationsZhHant() {
  return AppLocalizations(AppLocalizations::Kind::zhHant);
}
AppLocalizations AppLocalizationsZhHans() {
  return AppLocalizations(AppLocalizations::Kind::zhHans);
}

bool isSupported(const LocaleTag& locale) {
  // Must name the same languages as lookupAppLocalizations(), so that a true result means the
  // lookup will not throw.
  return locale.language == u"en" || locale.language == u"zh";
}

AppLocalizations lookupAppLocalizations(const LocaleTag& locale) {
  // Parsing "zh-CN" gives no script and so ends at plain Chinese with Traditional texts, whereas a
  // QLocale for zh_CN supplies Hans and gets Simplified. A script other than these two is treated
  // as if none was given.
  if (locale.language == u"zh") {
    if (locale.script == u"Hans") return AppLocalizationsZhHans();
    if (locale.script == u"Hant") return AppLocalizationsZhHant();
  }
  if (locale.language == u"en") return AppLocalizationsEn();
  if (locale.language == u"zh") return AppLocalizationsZh();
  throw UnsupportedLocaleError(locale.toString());
}

AppLocalizations lookupAppLocalizations(const QLocale& locale) {
  return lookupAppLocalizations(LocaleTag::fromQLocale(locale));
}

QString pick(const AppLocalizations& catalogue, InlineText text) { return catalogue.pick(text); }

QString pick(const AppLocalizations& catalogue, InlineText text, const QStringList& arguments) {
  return catalogue.pick(text, arguments);
}

}  // namespace nuvrel::app
