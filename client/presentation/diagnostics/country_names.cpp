#include "client/presentation/diagnostics/country_names.h"

#include <QFile>
#include <QHash>
#include <QStringList>
#include <array>

// Outside any namespace, as Q_INIT_RESOURCE requires; the resource lives in a static library.
static void initCountryNameResources() { Q_INIT_RESOURCE(country_names); }

namespace nuvrel::app {
namespace {

// English, Traditional Chinese, Simplified Chinese, each code to its name.
using Tables = std::array<QHash<QString, QString>, 3>;

const Tables& tables() {
  static const Tables kTables = [] {
    Tables tables;
    initCountryNameResources();
    QFile file(QStringLiteral(":/diagnostics/country_names.tsv"));
    if (!file.open(QIODevice::ReadOnly)) return tables;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // The first line names the columns.
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QStringList cells = lines[i].split(QLatin1Char('\t'));
      if (cells.size() != 4) continue;
      for (std::size_t column = 0; column < tables.size(); ++column) {
        tables[column].insert(cells[0], cells[static_cast<qsizetype>(column) + 1]);
      }
    }
    return tables;
  }();
  return kTables;
}

}  // namespace

QString countryName(const QString& code, const QString& localeName) {
  std::size_t column = 0;
  if (localeName.startsWith(QStringLiteral("zh"))) {
    column = localeName.contains(QStringLiteral("Hans")) ? 2 : 1;
  }
  return tables()[column].value(code, code);
}

}  // namespace nuvrel::app
