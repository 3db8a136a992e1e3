/*
 * Raises SQL node errors with their arguments kept, and resolves table names to relations.
 */
#include "engine/sql/CvxSqlCommon.h"

ESqlCommand::ESqlCommand(int16_t ACode, const TkqFormatArgs& AArgs) : ECvxEngine(ACode, AArgs), FArgs(AArgs) {}

void RaiseSqlCommandError(int16_t Code, const TkqFormatArgs& Args) { throw ESqlCommand(Code, Args); }

// An unknown name gives index 0, which GetRelation answers with nil.
TCvxRelation* ICvxSqlCatalog::FindRelation(const std::u16string& Name) { return GetRelation(FindRltnIdx(Name)); }
