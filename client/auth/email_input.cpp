/*
 * Checks a typed e-mail address, repairs known misspellings of five service domains and offers
 * completions. The list from serviceDomains drives both the misspelling table and the completions,
 * and the table addresses it by position. The functions keep no state beyond patterns and tables
 * built on first use, so they can be called in any order; correction and suggestions do not
 * require a valid address.
 */
#include "client/auth/email_input.h"

#include <QHash>
#include <QRegularExpression>

#include "base/decoding.h"

namespace nuvrel::app {
namespace {

constexpr qsizetype kMaxEmailChars = 320;
constexpr qsizetype kMaxLocalChars = 64;
constexpr qsizetype kMaxLabelChars = 63;
constexpr qsizetype kMaxSuggestions = 5;

struct Domain {
  QString name;
  QString topLevel;
  QString whole() const { return name + QLatin1Char('.') + topLevel; }
};

// Cuts at the first dot: "gmail.com" gives "gmail" and "com".
Domain split(const QString& domain) {
  const qsizetype dot = domain.indexOf(QLatin1Char('.'));
  return {domain.left(dot), domain.mid(dot + 1)};
}

QString withoutLast(const QString& text) { return text.left(text.size() - 1); }
QString withoutAt(const QString& text, qsizetype index) { return QString(text).remove(index, 1); }
// Exchanges the characters at first and first + 1, so first + 1 must still lie inside the text:
// swapped("gmail", 2) is "gmial".
QString swapped(const QString& text, qsizetype first) {
  QString copy = text;
  std::swap(copy[first], copy[first + 1]);
  return copy;
}
QString lastReplacedByN(const QString& text) { return withoutLast(text) + QLatin1Char('n'); }

// The misspellings of each service, as edits of its domain's name and top-level label.
const QHash<QString, QString>& typos() {
  // Built once, on first use. Keys are whole misspelt domains in lower case, values the right
  // ones. The edits below rely on the order and spelling of serviceDomains, so a change there
  // means going through the positions here.
  static const QHash<QString, QString> table = [] {
    QHash<QString, QString> entries;
    const auto& domains = EmailInput::serviceDomains();
    const auto add = [&entries](const Domain& typo, const QString& target) {
      entries.insert(typo.whole(), target);
    };
    const Domain gmail = split(domains[0]);
    // The six gmail entries are gmai.com, gmial.com, gamil.com, gmail.con, gmail.co and gmail.cm;
    // the last comes from 3 / 2 = 1, which removes the "o" of "com".
    add({withoutLast(gmail.name), gmail.topLevel}, domains[0]);
    add({swapped(gmail.name, 2), gmail.topLevel}, domains[0]);
    add({swapped(gmail.name, 1), gmail.topLevel}, domains[0]);
    add({gmail.name, lastReplacedByN(gmail.topLevel)}, domains[0]);
    add({gmail.name, withoutLast(gmail.topLevel)}, domains[0]);
    add({gmail.name, withoutAt(gmail.topLevel, gmail.topLevel.size() / 2)}, domains[0]);
    const Domain outlook = split(domains[1]);
    // Takes one "o" out of the pair, which gives outlok.com; the next entry is outloo.com.
    add({withoutAt(outlook.name, outlook.name.indexOf(QLatin1String("oo"))), outlook.topLevel},
        domains[1]);
    add({withoutLast(outlook.name), outlook.topLevel}, domains[1]);
    const Domain hotmail = split(domains[2]);
    // Gives hotmai.com, and then hotmial.com by exchanging the characters at 4 and 5.
    add({withoutLast(hotmail.name), hotmail.topLevel}, domains[2]);
    add({swapped(hotmail.name, 4), hotmail.topLevel}, domains[2]);
    const Domain icloud = split(domains[3]);
    // Gives iclod.com without the "u", and then icoud.com without the "l".
    add({withoutAt(icloud.name, 4), icloud.topLevel}, domains[3]);
    add({withoutAt(icloud.name, 2), icloud.topLevel}, domains[3]);
    const Domain yahoo = split(domains[4]);
    // Gives yaho.com, and then yahoo.con.
    add({withoutLast(yahoo.name), yahoo.topLevel}, domains[4]);
    add({yahoo.name, lastReplacedByN(yahoo.topLevel)}, domains[4]);
    return entries;
  }();
  return table;
}

}  // namespace

const std::array<QString, 5>& EmailInput::serviceDomains() {
  static const std::array<QString, 5> domains{
      QStringLiteral("gmail.com"), QStringLiteral("outlook.com"), QStringLiteral("hotmail.com"),
      QStringLiteral("icloud.com"), QStringLiteral("yahoo.com")};
  return domains;
}

bool EmailInput::isValid(const QString& email) {
  static const QRegularExpression localPattern =
      anchoredRegex(QStringLiteral("[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]{1,64}"));
  static const QRegularExpression labelPattern =
      anchoredRegex(QStringLiteral("[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?"));
  static const QRegularExpression whiteSpace(QStringLiteral("\\s"));
  // Space around the address is forgiven; white space inside it is not.
  const QString text = email.trimmed();
  if (text.toUcs4().size() > kMaxEmailChars || text.contains(whiteSpace)) return false;
  const QStringList parts = text.split(QLatin1Char('@'));
  if (parts.size() != 2) return false;
  const QString& local = parts[0];
  if (local.size() > kMaxLocalChars || !localPattern.match(local).hasMatch()) return false;
  // The pattern allows dots anywhere, so their position is tested here: ".me", "me." and "m..e"
  // are refused.
  if (local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.')) ||
      local.contains(QLatin1String(".."))) {
    return false;
  }
  const QStringList labels = parts[1].split(QLatin1Char('.'));
  // The domain needs at least one dot, so "me@localhost" is refused. In "me@mail..com" the split
  // yields an empty label, which the label pattern rejects, as it does a hyphen at either end.
  if (labels.size() < 2) return false;
  for (const QString& label : labels) {
    if (label.size() > kMaxLabelChars || !labelPattern.match(label).hasMatch()) return false;
  }
  return true;
}

std::optional<QString> EmailInput::correction(const QString& input) {
  const QStringList parts = input.trimmed().split(QLatin1Char('@'));
  if (parts.size() != 2) return std::nullopt;
  const auto found = typos().constFind(parts[1].toLower());
  if (found == typos().constEnd()) return std::nullopt;
  return parts[0] + QLatin1Char('@') + *found;
}

QStringList EmailInput::suggestions(const QString& input, const QStringList& history) {
  const QString trimmed = input.trimmed();
  const QString query = trimmed.toLower();
  QStringList result;
  const auto add = [&](const QString& candidate) {
    // Skips what is already typed in full and what is already listed, both regardless of case, so
    // a history entry takes precedence over an equal completion.
    if (candidate.toLower() == query || result.contains(candidate, Qt::CaseInsensitive)) return;
    result.push_back(candidate);
  };
  // With empty input the prefix is empty, so the history is offered as it stands; the service
  // completions then need an "@" and add nothing.
  for (const QString& entry : history) {
    if (entry.toLower().startsWith(query)) add(entry);
  }
  const QStringList parts = trimmed.split(QLatin1Char('@'));
  if (parts.size() == 2 && !parts[0].isEmpty()) {
    const QString typedDomain = parts[1].toLower();
    for (const QString& domain : serviceDomains()) {
      if (domain.startsWith(typedDomain)) add(parts[0] + QLatin1Char('@') + domain);
    }
  }
  // Cut after collecting, so five matching history entries leave no room for completions.
  return result.mid(0, kMaxSuggestions);
}

}  // namespace nuvrel::app
