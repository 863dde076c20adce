// Development tool, not part of the build: prints the region display names that seed
// client/l10n/country_names.tsv, one code per line (code, English, Traditional, Simplified).
// Traditional Chinese here is Hong Kong usage, so that column takes ICU's zh_Hant_HK names;
// the override table below carries the product's own names and the reviewed Hong Kong names
// ICU does not give, so the output is the reviewed file as it stands.
//   g++ -std=c++17 scripts/country_names_from_icu.cpp -licuuc -o /tmp/country_names
//   /tmp/country_names > client/l10n/country_names.tsv
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Names that differ from ICU's, per code: English, Traditional (Hong Kong), Simplified; an
// empty cell keeps ICU's name.
const std::map<std::string, std::array<const char*, 3>> kOverrides = {
    // The product names these regions plainly and gives Sark a name ICU lacks.
    {"CN", {"China mainland", "中國大陸", "中国大陆"}},
    {"CQ", {"Sark", "Sark", "Sark"}},
    {"HK", {"Hong Kong", "香港", "香港"}},
    {"MO", {"Macao", "澳門", "澳门"}},
    // Hong Kong names that zh_Hant_HK leaves at the Taiwan form.
    {"KI", {"", "基里巴斯", ""}},
    {"NZ", {"", "新西蘭", ""}},
    {"PW", {"", "帕勞", ""}},
    {"TN", {"", "突尼斯", ""}},
    // Full-width brackets, as every other name in the file writes them.
    {"CC", {"", "科科斯（基林）群島", ""}},
};

}  // namespace

int main() {
  const char* codes =
      "AC AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO "
      "BQ BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CP CQ CR CU CV CW CX CY CZ DE "
      "DG DJ DK DM DO DZ EA EC EE EG EH ER ES ET EU EZ FI FJ FK FM FO FR GA GB GD GE GF GG GH GI "
      "GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU IC ID IE IL IM IN IO IQ IR IS IT JE JM "
      "JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG "
      "MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM "
      "PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA QO RE RO RS RU RW SA SB SC SD SE SG SH SI SJ "
      "SK SL SM SN SO SR SS ST SV SX SY SZ TA TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA "
      "UG UM UN US UY UZ VA VC VE VG VI VN VU WF WS XK YE YT ZA ZM ZW";
  const icu::Locale displays[] = {icu::Locale("en"), icu::Locale("zh_Hant_HK"),
                                  icu::Locale("zh_Hans")};
  std::cout << "code\ten\tzh_Hant\tzh_Hans\n";
  std::istringstream in(codes);
  std::string code;
  while (in >> code) {
    const icu::Locale region(("und_" + code).c_str());
    const auto override = kOverrides.find(code);
    std::cout << code;
    for (std::size_t column = 0; column < std::size(displays); ++column) {
      icu::UnicodeString name;
      region.getDisplayCountry(displays[column], name);
      std::string text;
      name.toUTF8String(text);
      if (override != kOverrides.end() && *override->second[column] != '\0') {
        text = override->second[column];
      }
      std::cout << '\t' << text;
    }
    std::cout << '\n';
  }
  return 0;
}
