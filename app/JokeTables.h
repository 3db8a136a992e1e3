// The two joke tables of the program's working folder: Datas (the jokes,
// browsed through its index TIP in category order) and Datas_tmp (the
// current random selection, in the order its records were added), the 29
// category names, and the conversions between the components' UTF-16 texts
// and Qt's. Used on the GUI thread by the windows; the caller owns every
// component it passes in. Failures raise the components' EDatabaseError.
#pragma once
#include <QString>
#include <QStringList>

#include <string>

#include "engine/components/CvxDataSet.h"

inline const std::u16string JOKE_TABLE = u"Datas";
inline const std::u16string JOKE_TMP_TABLE = u"Datas_tmp";
inline const std::u16string JOKE_INDEX = u"TIP";
inline const std::u16string FIELD_TIP = u"TIP";
inline const std::u16string FIELD_SZOV = u"SZOV";
// Wide enough for every category name (the longest has 23 characters) and
// for the 30 characters the filter window takes.
constexpr int32_t TIP_SIZE = 30;
constexpr int CATEGORY_COUNT = 29;

// The category names in the order of the maintenance window's pop-up menu.
const QStringList& JokeCategories();
// The names of the pop-up menu's items, in the same order.
const QStringList& JokeCategoryItems();
// The same names in the order of the filter window's combo box.
const QStringList& FilterCategories();

inline QString Q(const std::u16string& Text) { return QString::fromStdU16String(Text); }
inline std::u16string U(const QString& Text) { return Text.toStdU16String(); }

// Creates Datas (with its index TIP) and Datas_tmp in the open Database
// where they are missing; existing tables are left as they are.
void EnsureJokeTables(TCvxDatabase& Database);

// Sets Table up for Name in the database named DatabaseName (closed).
void SetUpJokeTable(TCvxTable& Table, const std::u16string& DatabaseName, const std::u16string& Name);

// The category and the text of Table's current record.
QString JokeTip(TDataSet& Table);
QString JokeText(TDataSet& Table);
// Appends a joke to Table (open, in browse state) and posts it.
void AppendJoke(TDataSet& Table, const QString& Tip, const QString& Text);
