// The user's regional settings as the C library's locale of the environment
// gives them (LANG, LC_*), read once at first use and fixed afterwards, so
// any thread may read them without a lock. Texts are UTF-8; date and time
// formats use the run-time library's picture letters (yyyy mm dd hh nn ss).
#pragma once
#include <string>

struct TOsRegionalSettings {
  std::string DecimalSeparator;
  std::string LongDayNames[7];  // Sunday first
  std::string ShortDateFormat;
  std::string LongTimeFormat;
  std::string ShortTimeFormat;
};

const TOsRegionalSettings& OsRegionalSettings();

// The picture of a strftime format ("%d.%m.%Y" gives "dd.mm.yyyy"); Latin
// letters that are not placeholders are quoted.
std::string OsPictureOfStrftime(const std::string& Format);
// The picture without its seconds ("hh:nn:ss" gives "hh:nn").
std::string OsPictureWithoutSeconds(const std::string& Picture);
