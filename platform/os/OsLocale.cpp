/*
 * Turns the C library's locale data into the settings record. ReadSettings asks nl_langinfo_l for
 * the texts, passes the strftime formats through OsPictureOfStrftime, and cuts the seconds from
 * the long time picture to get the short one. OsRegionalSettings runs it once and hands out the
 * same record afterwards.
 */
#include "OsLocale.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>

namespace {

// The picture of one conversion letter, or nullptr for none.
const char* PictureOf(char c) {
  switch (c) {
    case 'd': return "dd";
    case 'e': return "d";
    case 'm': return "mm";
    case 'y': return "yy";
    case 'Y': return "yyyy";
    case 'b':
    case 'h': return "mmm";
    case 'B': return "mmmm";
    case 'a': return "ddd";
    case 'A': return "dddd";
    case 'H':
    case 'I': return "hh";
    case 'k':
    case 'l': return "h";
    case 'M': return "nn";
    case 'S': return "ss";
    case 'p': return "ampm";
    case 'r': return "hh:nn:ss ampm";
    case 'R': return "hh:nn";
    case 'T': return "hh:nn:ss";
    case 'D': return "mm/dd/yy";
    case 'F': return "yyyy-mm-dd";
    case 'n':
    case 't': return " ";
    case '%': return "%";
    default: return nullptr;
  }
}

std::string Info(locale_t loc, nl_item item) {
  const char* s = ::nl_langinfo_l(item, loc);
  return s ? s : "";
}

TOsRegionalSettings ReadSettings() {
  locale_t loc = ::newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
  // An environment naming a locale that is not installed makes the first call fail; the C locale
  // always exists.
  if (!loc) loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  TOsRegionalSettings s;
  s.DecimalSeparator = Info(loc, RADIXCHAR);
  if (s.DecimalSeparator.empty()) s.DecimalSeparator = ".";
  const nl_item days[7] = {DAY_1, DAY_2, DAY_3, DAY_4, DAY_5, DAY_6, DAY_7};
  for (int i = 0; i < 7; ++i) s.LongDayNames[i] = Info(loc, days[i]);
  s.ShortDateFormat = OsPictureOfStrftime(Info(loc, D_FMT));
  s.LongTimeFormat = OsPictureOfStrftime(Info(loc, T_FMT));
  s.ShortTimeFormat = OsPictureWithoutSeconds(s.LongTimeFormat);
  ::freelocale(loc);
  return s;
}

}  // namespace

const TOsRegionalSettings& OsRegionalSettings() {
  // A function-local static is initialised once even when several threads arrive together.
  static const TOsRegionalSettings settings = ReadSettings();
  return settings;
}

std::string OsPictureOfStrftime(const std::string& Format) {
  std::string out;
  for (size_t i = 0; i < Format.size(); ++i) {
    char c = Format[i];
    if (c == '%' && i + 1 < Format.size()) {
      c = Format[++i];
      // E and O only modify the letter after them, so %Ey is read as %y and gives yy.
      if ((c == 'E' || c == 'O') && i + 1 < Format.size()) c = Format[++i];
      if (const char* p = PictureOf(c)) out += p;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      // Unquoted, the letter would read as a placeholder: %Hh%M gives hh"h"nn.
      out += '"';
      out += c;
      out += '"';
    } else {
      out += c;
    }
  }
  return out;
}

std::string OsPictureWithoutSeconds(const std::string& Picture) {
  size_t s = Picture.find("ss");
  if (s == std::string::npos) return Picture;
  // The separator before the seconds goes too, while a letter or a quote stops the walk: "hh:nn:ss
  // ampm" gives "hh:nn ampm".
  size_t from = s;
  while (from > 0 && !std::isalpha(static_cast<unsigned char>(Picture[from - 1])) && Picture[from - 1] != '"') --from;
  return Picture.substr(0, from) + Picture.substr(s + 2);
}
