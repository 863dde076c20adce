#pragma once

#include <QString>

namespace nuvrel::app {

// The display name of a region code in the catalogue's language: the Simplified names for a
// locale name starting with "zh" that contains "Hans", the Traditional names for any other
// "zh" locale name, else the English names. A code without a name is returned as it is.
QString countryName(const QString& code, const QString& localeName);

}  // namespace nuvrel::app
