// The jokes per category of the table Datas, as the statistics window shows
// them: one row per non-empty category with its count, through a query
// component of its own, so the browsing tables keep their position and
// filter. GUI thread; failures raise EDatabaseError.
#pragma once
#include <QString>

#include <string>
#include <vector>

#include "engine/components/CvxDataSet.h"

struct TCategoryCount {
  QString Tip;
  int32_t Count = 0;
};

// Counts the jokes of Datas in the database named DatabaseName (open).
std::vector<TCategoryCount> CountJokesPerCategory(const std::u16string& DatabaseName);
