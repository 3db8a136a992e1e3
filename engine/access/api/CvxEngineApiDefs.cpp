// The flat interface's restructuring of a table from definition records:
// new columns (existing ones keep their rows through the transfer vector),
// keys, checks with their column brackets converted for the new level, and
// integrity rules, rebuilt by the catalog under its own locks.
#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"

using namespace CvxFlatApi;

namespace {

// The one result for refused arguments, a level too low for keys or checks, a field without a
// column and a negative result of AlterTable. A caller can't tell these apart by the number alone.
constexpr int16_t kCannotRestructure = -21;
constexpr int16_t kLevelTooLowCode = 117;

// Changes the column brackets From into To outside string literals.
std::u16string ConvertBrackets(const std::u16string& Text, char16_t FromOpen, char16_t FromClose, char16_t ToOpen,
                               char16_t ToClose) {
  std::u16string R = Text;
  char16_t Quote = 0;
  // Quote holds the character that opened the current literal, so the other kind of quote inside
  // it changes nothing. A doubled quote closes and reopens the literal at once: in 'a''{b}' the
  // braces stay as they are.
  for (char16_t& C : R) {
    if (Quote) {
      if (C == Quote) Quote = 0;
      continue;
    }
    if (C == u'\'' || C == u'"')
      Quote = C;
    else if (C == FromOpen)
      C = ToOpen;
    else if (C == FromClose)
      C = ToClose;
  }
  return R;
}

}  // namespace

// Level 5 is where the column brackets change. From level 4 to 5 the condition {Net} > 0 becomes
// [Net] > 0, and from 5 to 4 the reverse; between two levels on the same side, such as 5 and 7,
// the text comes back unchanged.
std::u16string CvxFlatApi::ConvertConditionSyntax(const std::u16string& Condition, int16_t OldLevel, int16_t NewLevel) {
  if (OldLevel < 5 && NewLevel > 4) return ConvertBrackets(Condition, u'{', u'}', u'[', u']');
  if (OldLevel >= 5 && NewLevel < 5) return ConvertBrackets(Condition, u'[', u']', u'{', u'}');
  return Condition;
}

int16_t CvxRltnRestructure(int16_t RltnHdl, const TCvxTableInfo* TableInfo, const TCvxChar* NewKey,
                           const TCvxFieldSpec* FieldSpecs, int16_t FieldCount, const TCvxKeySpec* KeySpecs,
                           int16_t KeyCount, const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                           const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount, TCvxProgressFuncPtr ProgFun) {
  // A remote relation is handed over before any argument is checked here, and ProgFun is not
  // passed along.
  if (TCvxRemoteSession* R = RemoteOfRelation(RltnHdl))
    return R->CvxRltnRestructure(RltnHdl, TableInfo, NewKey, FieldSpecs, FieldCount, KeySpecs, KeyCount, CheckSpecs,
                                 CheckCount, RuleSpecs, RuleCount);
  const int16_t SessHdl = TRelationList::GetSessionHandle(RltnHdl);
  return Guard<int16_t>(SessHdl, kEngineError, [&]() -> int16_t {
    switch (RelationHandleKind(RltnHdl)) {
      case 1:
        break;
      case 2:
        return RemoteUnavailable();
      default:
        return kInvalidRelation;
    }
    TCvxApiLocalSession& S = *RelationLocalSession(RltnHdl);
    TCvxRelation& R = *LocalRelation(RltnHdl);
    // Everything is checked before the first array access. A null array is accepted with a count
    // of 0. FieldCount is bounded because each field can add one pair to the transfer vector,
    // which has room for MAX_PAIRS.
    if (!TableInfo || FieldCount < 0 || KeyCount < 0 || CheckCount < 0 || RuleCount < 0 ||
        (FieldCount > 0 && !FieldSpecs) || (KeyCount > 0 && !KeySpecs) || (CheckCount > 0 && !CheckSpecs) ||
        (RuleCount > 0 && !RuleSpecs) || FieldCount > TCvxTransferVector::MAX_PAIRS)
      return kCannotRestructure;
    const TCvxTableInfo& Info = *TableInfo;
    // At level 3 or below a single key, check or rule refuses the call; the message says Checks
    // whichever of them was given.
    if (Info.Level <= 3 && (KeyCount > 0 || CheckCount > 0 || RuleCount > 0))
      return Fail(SessHdl, kCannotRestructure, kLevelTooLowCode, TkqFormatArgs{FieldText(Info.FileName), u"Checks"});
    const std::u16string Language = FieldText(Info.Language);
    TCvxColumnDefs Columns;
    TCvxTransferVector Transfer;
    for (int16_t i = 0; i < FieldCount; ++i) {
      const TCvxFieldSpec& F = FieldSpecs[i];
      auto Def = FieldSpecColumnDef(F, Info.Level, Language, *S.Services());
      // A field of a type without a column is refused, not dropped.
      if (!Def) return Fail(SessHdl, kCannotRestructure, 144, FieldText(F.Name));
      Columns.Add(std::move(Def));
      // No is the column's number in the old table; 0 or a number outside it makes a new column
      // without a pair. With three old columns and the numbers 3, 0, 1 the pairs are 3 to 1 and 1
      // to 3, and the second new column takes over no values.
      if (F.No > 0 && F.No <= R.ColumnCount()) {
        Transfer.FieldNos[0][static_cast<size_t>(Transfer.Size)] = F.No;
        Transfer.FieldNos[1][static_cast<size_t>(Transfer.Size)] = static_cast<int16_t>(i + 1);
        ++Transfer.Size;
      }
    }
    TCvxNamedDefs KeyDefs, CheckDefs, RuleDefs;
    for (int16_t i = 0; i < KeyCount; ++i)
      KeyDefs.Add(std::make_unique<TCvxCandidateKeyDef>(FieldText(KeySpecs[i].Name), FieldText(KeySpecs[i].Fields),
                                                        KeySpecs[i].IsPrimaryKey != 0));
    for (int16_t i = 0; i < CheckCount; ++i) {
      // The caller's text is read in the syntax of the table's present level, so it must be
      // converted before CreateCondition takes it at the new level.
      const std::u16string Condition =
          ConvertConditionSyntax(FieldText(CheckSpecs[i].SearchCondition), R.Level(), Info.Level);
      CheckDefs.Add(std::make_unique<TCvxCheckDef>(FieldText(CheckSpecs[i].Name),
                                                   S.Services()->CreateCondition(Condition, Info.Level)));
    }
    for (int16_t i = 0; i < RuleCount; ++i) RuleDefs.Add(ForeignKeyDefFromSpec(RuleSpecs[i]));
    // Progress stays empty without a ProgFun. The lambda holds a copy of the pointer, not a
    // reference to the parameter.
    TCvxStopProgressFunc Progress;
    if (ProgFun) Progress = [ProgFun](int32_t Position, int32_t Total) { return ProgFun(Position, Total); };
    // The definition lists are locals passed by address; they live until this lambda returns.
    const int16_t r = S.Catalog()->AlterTable(TRelationList::GetRltnIdx(RltnHdl), Language,
                                              static_cast<TCvxEncryptionMethod>(Info.EncryptionMethod), Text(NewKey),
                                              Info.Level, Info.Capacity, &Columns, &KeyDefs, &CheckDefs, &RuleDefs,
                                              Transfer, Progress);
    return r < 0 ? kCannotRestructure : 0;
  });
}
