// The random selection of jokes: the checks of the wanted number, the draw
// of distinct positions, and the copy of the drawn jokes into the selection
// table in the order drawn. The copy visits the positions in ascending
// order once, so it never walks the table from its start for each pick.
// GUI thread; the tables belong to the caller. Failures raise
// EDatabaseError.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "platform/dataset/DataSet.h"

constexpr int32_t MAX_SELECTION = 500;

// The warning for the wanted number Text (trimmed) when Available jokes are
// shown, or an empty text when Count jokes can be drawn.
QString CheckSelection(const QString& Text, int32_t Available, int32_t& Count);

// Count distinct positions, each uniformly from 1 to Available (Count <
// Available), in the order drawn.
std::vector<int32_t> DrawPositions(std::mt19937& Random, int32_t Count, int32_t Available);

// Replaces the rows of Target (a table) with the jokes of Source at
// Positions (1-based, as Source shows them), in the order of Positions, in
// one transaction; Progress(i) follows the i-th append.
void CopySelection(TDataSet& Source, TDataSet& Target, const std::vector<int32_t>& Positions,
                   const std::function<void(int32_t)>& Progress);
