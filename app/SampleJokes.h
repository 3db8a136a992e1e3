// The sample database of a newcomer: the two joke tables in a folder with a
// few hundred short jokes of our own in all 29 categories. Used by the
// sample creator program and the tests; runs on the calling thread with
// components of its own. Failures raise EDatabaseError.
#pragma once
#include <QString>

#include <string>
#include <utility>
#include <vector>

// The sample jokes as (category, text) pairs, every category present.
std::vector<std::pair<QString, QString>> SampleJokes();

// Creates Folder when missing and the joke tables in it; when Datas holds
// no joke yet, fills it with the sample jokes. Answers the jokes added.
int32_t CreateSampleDatabase(const std::u16string& Folder);
