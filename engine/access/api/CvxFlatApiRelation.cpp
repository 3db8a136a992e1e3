// The flat interface's relation functions: the session-level table
// functions (create, open, add, close, check, delete, find and list
// tables) and the functions over relation handles (names and information,
// indexes, check constraints, integrity rules, the link model and full-text
// indexes).
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/access/cursor/CvxCursor.h"
#include "engine/access/api/CvxFlatApi.h"
#include "engine/access/remote/CvxRemoteSession.h"
#include "engine/foundation/CvxData.h"
#include "engine/storage/kqFileSystem.h"
#include "engine/tables/CvxAdlModel.h"
#include "engine/tables/CvxBaseTable.h"
#include "engine/tables/CvxRelationIndex.h"

using namespace CvxFlatApi;
using CvxData::TCvxDataType;

namespace {

// CreateTable and CvxSessAddTable open tables with these rights, as their callers give none; the
// exclusive bit 0x100 is not among them.
constexpr uint16_t kAllRights = 15;
constexpr uint16_t kExclusiveRight = 0x100;
// This and kWrongKey are results of the catalog's AddTable that AddTableResult tells apart from
// other failures; CvxSessDeleteTable tests kWrongKey too.
constexpr int16_t kTooManyTables = -94;
constexpr int16_t kWrongKey = -38;
constexpr int16_t kLevelFeatureCode = 117;
constexpr int16_t kUnknownIdentifierCode = 50;

// Runs Local with the session and its catalog inside Guard, so Local may throw: an engine
// exception becomes EngineFail, any other -102. With NeedOpen the session's database must be open,
// otherwise a registered local session is enough.
template <class F>
int16_t SessionTableCall(int16_t SessHdl, bool NeedOpen, int16_t EngineFail, F&& Local) {
  return Guard<int16_t>(SessHdl, EngineFail, [&]() -> int16_t {
    switch (SessionHandleKind(SessHdl)) {
      case 1: {
        TCvxApiLocalSession* S = NeedOpen ? OpenLocalSession(SessHdl) : LocalSession(SessHdl);
        // The session is tested before its catalog is asked for; without either the call answers
        // -105 and Local does not run.
        return S && S->Catalog() ? Local(*S, *S->Catalog()) : kInvalidSession;
      }
      case 2:
        return RemoteUnavailable();
      default:
        return kInvalidSession;
    }
  });
}

// Runs Local on the relation of a local relation handle; Invalid for an
// invalid handle, Remote for a remote one.
template <class R, class F>
R RelationCall(int16_t RltnHdl, R Invalid, R Remote, F&& Local) {
  // The call frame is that of the session the relation handle belongs to, so calls on two
  // relations of one session share one frame. An engine exception that Local lets out answers -100
  // for every relation function; a function that needs another result has to catch it itself, as
  // CvxRltnCreateIndex does.
  return Guard<R>(TRelationList::GetSessionHandle(RltnHdl), static_cast<R>(kEngineError), [&]() -> R {
    switch (RelationHandleKind(RltnHdl)) {
      case 1:
        // Kind 1 has to mean that the relation, its local session and the catalog all exist, as
        // the three are dereferenced here without a test.
        return Local(*LocalRelation(RltnHdl), *RelationLocalSession(RltnHdl)->Catalog());
      case 2:
        return Remote;
      default:
        return Invalid;
    }
  });
}

// The usual form of RelationCall: -17 for an invalid handle and -106 for a remote one. Functions
// with other answers call RelationCall directly.
template <class F>
int16_t Rltn(int16_t RltnHdl, F&& Local) {
  return RelationCall<int16_t>(RltnHdl, kInvalidRelation, RemoteUnavailable(), std::forward<F>(Local));
}

// The same on a base table; other relations answer -17.
template <class F>
int16_t BaseRltn(int16_t RltnHdl, int16_t Invalid, F&& Local) {
  // Invalid covers only a bad handle; a good handle of another kind of relation answers -17
  // whatever Invalid is. CvxRltnDeleteFulltextIndex, for example, passes -105, so it answers -105
  // for a bad handle and -17 for a relation that is no base table.
  return RelationCall<int16_t>(RltnHdl, Invalid, RemoteUnavailable(), [&](TCvxRelation& R, TCvxCatalog& C) -> int16_t {
    auto* T = dynamic_cast<TCvxBaseTable*>(&R);
    return T ? Local(*T, C) : kInvalidRelation;
  });
}

// Gives bodies that receive only the catalog the session handle that Fail needs to store the last
// error.
int16_t SessionOf(const TCvxCatalog& C) { return C.Handle(); }

// Without a host callback the engine gets an empty function. Otherwise the pointer is captured by
// value, so the wrapper does not depend on this call's stack.
TCvxProgressFunc ProgressOf(TCvxProgressFuncPtr Host) {
  if (!Host) return {};
  return [Host](int32_t Current, int32_t Total) { Host(Current, Total); };
}

// As ProgressOf, with the host's Param handed back on each report. Only the pointer is kept, so
// what it points to must live as long as progress is reported.
TCvxProgressFunc ProgressOf2(TCvxProgressFunc2 Host, void* Param) {
  if (!Host) return {};
  return [Host, Param](int32_t Current, int32_t Total) { Host(Current, Total, Param); };
}

// Runs Open; any exception, an engine one too, becomes engine error 123
// with its message and -102, as opening a table answers it.
template <class F>
int16_t OpenGuard(int16_t SessHdl, F&& Open) {
  // The exception is caught here, before Guard can see it: Guard would store an engine exception
  // under its own code through RecordEngineError. An exception not derived from std::exception
  // passes on to Guard, which answers -102 as well.
  try {
    return Open();
  } catch (const std::exception& E) {
    RecordException(SessHdl, E);
    return kGeneralError;
  }
}

// The relation handle of an AddTable result, or its mapped failure.
int16_t AddTableResult(TCvxCatalog& C, int16_t r) {
  // The negated result is the engine's message code: -94 is stored as error 94, and the caller
  // gets -2.
  if (r == kTooManyTables) return Fail(SessionOf(C), kOutOfMemory, -kTooManyTables, u"");
  // The wrong key has its own result, -12, and stores no last error here.
  if (r == kWrongKey) return kWrongPassword;
  // A positive result is a relation index within the catalog and is turned into a handle; 0 and
  // the remaining negative results all become -1.
  return r > 0 ? C.CalcRltnHdl(static_cast<TCvxRltnIdx>(r)) : kCannotOpenTable;
}

// ---- Column definitions from field specs

const TCvxStringType* StringType(const TCvxFieldSpec& F, bool Nullable, int32_t MaxLen, const std::u16string& Default,
                                 int16_t Level) {
  // For the string types SelectOrLink carries the collation name. An empty one takes Default,
  // which CreateTable sets to the table's language.
  const std::u16string Collation = FieldText(F.SelectOrLink);
  return TCvxDataType::GetStringType(static_cast<TCvxColumnType>(F.FldType), Nullable, MaxLen,
                                     Collation.empty() ? Default : Collation, Level);
}

// Chooses the definition by field type. SelectOrLink changes its meaning with the type: collation
// for strings and memos, value list for ctEnum, index text for ctRecordId, linked table for ctLink
// and ctRelation. Param is the length of a string and an extra argument for ctFloat and ctTime. A
// new type that uses either field needs its own case, because the default case ignores both.
std::unique_ptr<TCvxColumnDef> ColumnDefOfType(const TCvxFieldSpec& F, int16_t Level,
                                               const std::u16string& DefaultCollation) {
  // Bit 0x20 of Options makes the data type nullable; the whole Options value goes to the column
  // definition as well.
  const bool Nullable = (F.Options & 0x20) != 0;
  const std::u16string Name = FieldText(F.Name);
  const auto Type = static_cast<TCvxColumnType>(F.FldType);
  switch (F.FldType) {
    case ctString:
    case ctWideString:
    case ctMemo:
    case ctWideMemo: {
      // Only the two plain string types have a length; memos pass 0 whatever Param holds.
      const int32_t Len = F.FldType == ctString || F.FldType == ctWideString ? F.Param : 0;
      return TCvxColumnDef::CreateStringColumnDef(Name, StringType(F, Nullable, Len, DefaultCollation, Level),
                                                  F.Options, FieldText(F.SelectOrLink));
    }
    case ctFloat:
      return TCvxColumnDef::CreateColumnDef(
          Name, TCvxDataType::GetFloatType(Type, Nullable, static_cast<int16_t>(F.Param), Level), F.Options);
    case ctEnum:
      return TCvxColumnDef::CreateColumnDef(
          Name, TCvxDataType::GetEnumType(Nullable, FieldText(F.SelectOrLink), u',', 0, Level), F.Options);
    case ctRecordId: {
      // A record id is made not nullable even when bit 0x20 of Options is set.
      auto Def = TCvxColumnDef::CreateColumnDef(Name, TCvxDataType::GetDataType(Type, false, Level), F.Options);
      // Ids start at 1, as for a column made with its index text.
      if (auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(Def.get())) {
        Id->SetIndexSpec(FieldText(F.SelectOrLink));
        Id->StartValue = 1;
      }
      return Def;
    }
    case ctLink:
    case ctRelation: {
      auto Def = TCvxColumnDef::CreateColumnDef(Name, TCvxDataType::GetDataType(Type, Nullable, Level), F.Options);
      // Only the name of the linked table is set here; the relation indexes that other functions
      // read from such a column, LinkedRltnIdx and RelatedRltnIdx, are not.
      if (auto* Adl = dynamic_cast<TCvxAdlColumnDef*>(Def.get())) Adl->LinkedTable = FieldText(F.SelectOrLink);
      return Def;
    }
    case ctTime:
      return TCvxColumnDef::CreateColumnDef(
          Name, TCvxDataType::GetDateTimeType(Type, Nullable, static_cast<int16_t>(F.Param), Level), F.Options);
    default:
      // Accepts the codes 1 to 21 without 14 and 15. A spec with type 22, for example, gives
      // nullptr, on which CreateTable stores error 144 with the field's name and answers -14.
      if (F.FldType <= 0 || F.FldType == 14 || F.FldType == 15 || F.FldType > 21) return nullptr;
      return TCvxColumnDef::CreateColumnDef(Name, TCvxDataType::GetDataType(Type, Nullable, Level), F.Options);
  }
}

// The column definition of a field spec; nullptr for a type without one.
std::unique_ptr<TCvxColumnDef> ColumnDefFromFieldSpec(const TCvxFieldSpec& F, int16_t Level,
                                                      const std::u16string& DefaultCollation, TCvxServices& Services) {
  // Builds the plain definition first and adds the calculation afterwards. With no definition the
  // formula is not compiled, so an unknown type is reported as such and not as a formula error.
  auto Def = ColumnDefOfType(F, Level, DefaultCollation);
  const std::u16string Formula = FieldText(F.RangeOrFormula);
  if (Def && !Formula.empty()) Def->SetCalculation(Services.CreateCalculation(Formula, Level));
  return Def;
}

// Turns the caller's records into definition lists, creates the table from them and then opens and
// closes it once in the catalog. The lists are complete before C.CreateTable is called, so a bad
// field, condition or formula ends the call before a table is made. An engine exception on the way
// becomes -14 through the caller's Guard.
int16_t CreateTable(TCvxApiLocalSession& S, TCvxCatalog& C, const TCvxTableInfo& Info, const std::u16string& Password,
                    const TCvxFieldSpec* Fields, int16_t FieldCount, const TCvxKeySpec* Keys, int16_t KeyCount,
                    const TCvxCheckSpec* Checks, int16_t CheckCount, const TCvxIntegrityRuleSpec* Rules,
                    int16_t RuleCount) {
  // An array may be nullptr only when its count is 0. A negative count is refused as well; these
  // cases answer -14 without storing a last error.
  if (FieldCount < 0 || KeyCount < 0 || CheckCount < 0 || RuleCount < 0 || (FieldCount > 0 && !Fields) ||
      (KeyCount > 0 && !Keys) || (CheckCount > 0 && !Checks) || (RuleCount > 0 && !Rules))
    return kCannotCreateTable;
  // Used twice: as the table's own language and as the default collation of string columns that
  // name none.
  const std::u16string Language = FieldText(Info.Language);
  TCvxColumnDefs Columns;
  for (int16_t i = 0; i < FieldCount; ++i) {
    auto Def = ColumnDefFromFieldSpec(Fields[i], Info.Level, Language, *S.Services());
    // The first field without a definition ends the call, and its name becomes the argument of the
    // message.
    if (!Def) return Fail(SessionOf(C), kCannotCreateTable, 144, FieldText(Fields[i].Name));
    Columns.Add(std::move(Def));
  }
  TCvxNamedDefs KeyDefs, CheckDefs, RuleDefs;
  for (int16_t i = 0; i < KeyCount; ++i)
    KeyDefs.Add(std::make_unique<TCvxCandidateKeyDef>(FieldText(Keys[i].Name), FieldText(Keys[i].Fields),
                                                      Keys[i].IsPrimaryKey != 0));
  // Each condition is compiled at the level of the new table, as the formulas of the columns are,
  // not at kCurrentTableLevel.
  for (int16_t i = 0; i < CheckCount; ++i)
    CheckDefs.Add(std::make_unique<TCvxCheckDef>(
        FieldText(Checks[i].Name), S.Services()->CreateCondition(FieldText(Checks[i].SearchCondition), Info.Level)));
  for (int16_t i = 0; i < RuleCount; ++i) RuleDefs.Add(ForeignKeyDefFromSpec(Rules[i]));
  const std::u16string FileName = FieldText(Info.FileName);
  const auto Method = static_cast<TCvxEncryptionMethod>(Info.EncryptionMethod);
  if (C.CreateTable(FileName, Language, Method, Password, Info.Level, Info.Capacity, &Columns, &KeyDefs, &CheckDefs,
                    &RuleDefs, nullptr, rfmList, nullptr) != 0)
    return kCannotCreateTable;
  // A table with an encryption method is opened again with the password it was just created with,
  // one without with the catalog's own key.
  const std::u16string Key = Info.EncryptionMethod != 0 ? Password : C.GetKey();
  // The table already exists at this point, so a failure to add it does not change the result: the
  // call still answers 0. When it was added, it is closed again, and the caller gets no handle
  // from here.
  const TCvxRltnIdx Idx = C.AddTable(FileName, Key, kAllRights, false);
  if (Idx > 0) C.TryCloseRelation(Idx, true, true);
  return 0;
}

// ---- Relation helpers

std::u16string TableNamesText(TCvxCatalog& C) {
  // Joins the names with commas, quoting those that would be ambiguous. The tables Orders and My
  // Data give Orders,"My Data".
  std::vector<std::u16string> Names;
  C.GetTableNames(Names);
  std::u16string Text;
  for (const std::u16string& N : Names) {
    if (!Text.empty()) Text += u',';
    // A space, comma or quote in a name asks for quotes around it; a quote inside is then doubled,
    // so a"b becomes "a""b".
    if (N.find_first_of(u" ,\"") == std::u16string::npos) {
      Text += N;
      continue;
    }
    Text += u'"';
    for (char16_t Ch : N) Text += Ch == u'"' ? std::u16string(u"\"\"") : std::u16string(1, Ch);
    Text += u'"';
  }
  return Text;
}

// Joins the names of the relation's index files with commas, in the order of their numbers.
std::u16string IndexNames(TCvxRelation& R) {
  std::u16string Names;
  for (int16_t No = R.FirstIndexNo(); No <= R.LastIndexNo(); ++No) {
    // The numbers may begin below 0; those, and numbers without an index file, add nothing and no
    // empty place in the list.
    TCvxIndexFile* File = No >= 0 ? R.GetIndexFile(No) : nullptr;
    if (!File) continue;
    if (!Names.empty()) Names += u',';
    Names += File->Name();
  }
  return Names;
}

// Writes the index's specification to Desc and answers its kind: 2 for the primary key, 1 for
// another unique index, 0 for the rest. A negative result leaves Desc as it was.
int16_t IndexDesc(TCvxRelation& R, const std::u16string& Name, TCvxChar* Desc, int16_t MaxLen, bool Readable,
                  bool IncludeLen) {
  const TCvxIndexNo No = GetIndexNo(R, Name);
  if (No < 0) return kNoIndex;
  // The index has to be open before its specification and its properties are read; one that cannot
  // be opened answers -32.
  if (!CheckIndexOpen(R, No, false)) return kIndexNotAvailable;
  CopyText(Desc, MaxLen, GetIndexSpecification(R, No, Readable, false, IncludeLen ? 1 : 0, false));
  TCvxIndexFile* File = R.GetIndexFile(No);
  // The primary key is tested first, as a unique primary key would otherwise be answered as 1.
  if (File && File->IsPrimaryKey()) return 2;
  return File && File->Unique() ? 1 : 0;
}

// The relation column whose relation-table file name is RelTableName.
int16_t FindRelTableColumn(TCvxRelation& R, const std::u16string& RelTableName) {
  // Columns count from 1, so 0 is free to mean that no column matches. Each relation column's file
  // name is calculated, given its ".rel" and compared by the catalog's own rule for table names.
  for (int32_t i = 1; i <= R.ColumnCount(); ++i)
    if (R.GetDataType(i) == ctRelation &&
        TCvxCatalog::IsTableNameEqual(R.CalcRelTableFileName(R.GetFieldName(i)) + u".rel", RelTableName))
      return static_cast<int16_t>(i);
  return 0;
}

// Answers the handle of R's parent in the link model and the fields that join the two: 0 without a
// parent, -103 when a text does not fit. The parent depends on the model's primary relation, which
// MasterLink changes for the length of its call. Where a relation table lies between the two, it
// is skipped, and the link is described by the name of the relation column instead of by index
// descriptions.
int16_t ParentRltn(TCvxRelation& R, TCvxCatalog& C, TCvxChar* ParentFields, TCvxChar* ChildFields, int16_t ParentMaxLen,
                   int16_t ChildMaxLen) {
  TCvxAdlModel& Model = *C.AdlModel();
  TCvxRltnIdx Parent = Model.GetParentRltnIdx(R.RltnIdx());
  // Without a parent both buffers stay untouched.
  if (Parent < 1) return 0;
  std::u16string Child, ParentText;
  TCvxRelation* P = C.GetRelation(Parent);
  // A relation table that is itself the primary relation is not skipped: it is then the real
  // parent and is described by its indexes.
  if (P && P->IsRelFile && Parent != Model.PrimaryRltnIdx()) {
    // The first column of the relation table links to the relation that owns the relation column.
    // Say it links to relation 3: if R is 3, R is the owner and the column's name goes to
    // ChildFields; if R is 5, the owner is the parent beyond the relation table and the name goes
    // to ParentFields. The other text stays empty.
    auto* First = dynamic_cast<TCvxAdlColumnDef*>(P->GetColumnDef(1));
    const TCvxRltnIdx L = First ? First->LinkedRltnIdx : 0;
    const TCvxRltnIdx RelTable = Parent;
    // From here Parent is the relation beyond the relation table, and it is also the one whose
    // handle is answered.
    Parent = Model.GetParentRltnIdx(RelTable);
    TCvxRelation* Owner = R.RltnIdx() == L ? &R : C.GetRelation(Parent);
    const int16_t Col = Owner ? FindRelTableColumn(*Owner, P->StdName()) : 0;
    // When no column matches, the name is empty and the call still goes on to answer the parent.
    const std::u16string Name = Col > 0 ? Owner->GetFieldName(Col) : std::u16string();
    if (R.RltnIdx() == L)
      Child = Name;
    else
      ParentText = Name;
  } else {
    Model.GetChildIndexDesc(R.RltnIdx(), Parent, Child);
    Model.GetParentIndexDesc(R.RltnIdx(), Parent, ParentText);
  }
  // Both lengths are checked before either text is copied, so -103 never leaves one buffer filled
  // and the other old. The limits do not count the terminating zero: a text of 6 characters passes
  // with a limit of 6 and writes 7 units.
  if (ChildMaxLen < static_cast<int32_t>(Child.size()) || ParentMaxLen < static_cast<int32_t>(ParentText.size()))
    return kBufferTooSmall;
  CopyText(ChildFields, static_cast<int32_t>(Child.size()), Child);
  CopyText(ParentFields, static_cast<int32_t>(ParentText.size()), ParentText);
  return C.CalcRltnHdl(Parent);
}

// Answers how R hangs below the given master: 2 when the master is its direct parent, 1 when its
// parent is another relation, 0 when it has no parent; negative results are failures. It makes the
// master the model's primary relation, asks ParentRltn and puts the old one back.
int16_t MasterLink(TCvxRelation& R, TCvxCatalog& C, int16_t MasterRltnHdl, TCvxChar* ParentDesc, TCvxChar* ChildDesc,
                   int16_t ParentMaxLen, int16_t ChildMaxLen) {
  TCvxAdlModel& Model = *C.AdlModel();
  // The primary relation is state of the model that other calls depend on, so every way out of
  // this function, an exception too, has to restore it.
  const TCvxRltnIdx Remembered = Model.PrimaryRltnIdx();
  const int16_t Set = Model.SetPrimaryRltnIdx(TRelationList::GetRltnIdx(MasterRltnHdl));
  int16_t Result = Set;
  if (Set >= 0) {
    try {
      const int16_t Parent = ParentRltn(R, C, ParentDesc, ChildDesc, ParentMaxLen, ChildMaxLen);
      // Passes on both "no parent" (0) and the failures, such as -103, before the handle is
      // compared.
      if (Parent <= 0)
        Result = Parent;
      else
        Result = TRelationList::GetRltnIdx(Parent) == Model.PrimaryRltnIdx() ? 2 : 1;
    } catch (...) {
      // Restores the model and throws again, so that the Guard around the call still records the
      // error.
      Model.SetPrimaryRltnIdx(Remembered);
      throw;
    }
  }
  // Reached also when setting the master failed; Result already holds that negative answer.
  Model.SetPrimaryRltnIdx(Remembered);
  return Result;
}

// Rebuilds the named index, or with no name the table's indexes and those of the relation tables
// its relation columns link to.
int16_t RefreshIndex(TCvxBaseTable& T, TCvxCatalog& C, const TCvxChar* IndexName, TCvxProgressFuncPtr ProgFun) {
  // A rebuilt index file is written outside the transaction's log, so no
  // rollback could take it back: refused as the other definitions are.
  if (C.Services()->IsolationLevel() != tilNone) return Fail(SessionOf(C), kEngineError, 183, TkqFormatArgs{});
  // A nullptr and an empty name both mean the whole table.
  if (IndexName && *IndexName) {
    const TCvxIndexNo No = GetIndexNo(T, Text(IndexName));
    if (No < 0) return kNoIndex;
    return ErzeugeIndexFile(T, No, 0, true, ProgressOf(ProgFun)) < 0 ? kEngineError : 0;
  }
  int16_t Result = T.RegenIndex(ProgressOf(ProgFun)) < 0 ? kEngineError : 0;
  // If the table's own indexes fail, the relation tables are not touched.
  if (Result < 0) return Result;
  for (int32_t i = 1; i <= T.ColumnCount(); ++i) {
    auto* Def = dynamic_cast<TCvxAdlColumnDef*>(T.GetColumnDef(i));
    // Passes over columns of other types and relation columns that have no linked relation.
    if (!Def || T.GetDataType(i) != ctRelation || Def->LinkedRltnIdx <= 0) continue;
    auto* Rel = dynamic_cast<TCvxBaseTable*>(C.GetRelation(Def->LinkedRltnIdx));
    // One failing relation table makes the result -100, but the loop goes on, so the remaining
    // ones are still rebuilt.
    if (Rel && Rel->RegenIndex(ProgressOf(ProgFun)) < 0) Result = kEngineError;
  }
  return Result;
}

// Names of the tables related through relation columns, each ended by a
// zero, the list by one more.
std::u16string FullTextIndexNames(TCvxRelation& R, TCvxCatalog& C) {
  // The tables A and B give the units A 0 B 0 0; without a related table the list is a single
  // zero. CopyNameList has to copy it, as CopyText is not told of a second zero.
  std::u16string List;
  for (int32_t i = 1; i <= R.ColumnCount(); ++i) {
    auto* Def = dynamic_cast<TCvxAdlColumnDef*>(R.GetColumnDef(i));
    // RelatedRltnIdx is the table at the far end of the relation; LinkedRltnIdx, which
    // RefreshIndex follows, is the relation table in between.
    if (!Def || R.GetDataType(i) != ctRelation || Def->RelatedRltnIdx == 0) continue;
    TCvxRelation* Related = C.GetRelation(Def->RelatedRltnIdx);
    if (!Related) continue;
    List += TCvxRelation::CalcStdTableName(Related->Name());
    List += u'\0';
  }
  List += u'\0';
  return List;
}

// Copies a zero-separated list; a list longer than MaxLen is cut to MaxLen
// units of which the last two are zero, so that it still ends as a list.
void CopyNameList(TCvxChar* Names, int16_t MaxLen, const std::u16string& List) {
  // MaxLen counts all units here, zeros included, while CopyText's limit leaves out the
  // terminating zero.
  if (!Names || MaxLen <= 0) return;
  const size_t Max = static_cast<size_t>(MaxLen);
  if (List.size() <= Max) {
    std::copy(List.begin(), List.end(), Names);
    return;
  }
  // The cut may fall inside a name: the six units A B C D 0 0 with MaxLen 5 become A B C 0 0, so
  // the caller reads the name ABC.
  std::copy_n(List.begin(), Max, Names);
  Names[Max - 1] = 0;
  // With MaxLen 1 there is room for one zero only; Max - 2 would wrap around as an unsigned value.
  if (Max >= 2) Names[Max - 2] = 0;
}

// Full-text indexes are numbered from 1. The name is filled in before the index is opened, so a
// result of -32 still tells the caller which index could not be opened; the other fields are then
// left as they were.
int16_t GetFulltextIndexSpec(TCvxBaseTable& T, int16_t IndexNo, TCvxFullTextIndexSpec* Spec) {
  if (IndexNo < 1 || IndexNo > T.FullTextIndexCount() || !T.GetFullTextIndex(IndexNo)) return kNoIndex;
  if (!Spec) return kBufferTooSmall;
  const TCvxFulltextIndexEntry& E = *T.GetFullTextIndex(IndexNo);
  SetField(Spec->Name, E.Name);
  if (!T.CheckFullTextIndexOpen(IndexNo)) return kIndexNotAvailable;
  SetField(Spec->Fields, E.FieldNames);
  SetField(Spec->Dictionary, E.DictionaryName);
  SetField(Spec->Separators, E.Separators);
  return 0;
}

// A field list of names each ended by a zero character, the list by one
// more, as the names separated by commas.
template <size_t Size>
std::u16string FullTextFieldList(const TCvxChar (&List)[Size]) {
  std::u16string Names;
  // The loop stops at an empty name, that is a zero at the start or right after another zero, and
  // never reads the last unit. The units A 0 B 0 0 give "A,B,": each single zero becomes a comma.
  for (size_t i = 0; i + 1 < Size && !(List[i] == 0 && (i == 0 || List[i - 1] == 0)); ++i)
    Names += List[i] == 0 ? u',' : static_cast<char16_t>(List[i]);
  // Removes the comma that came from the zero ending the last name.
  if (!Names.empty() && Names.back() == u',') Names.pop_back();
  return Names;
}

// Packs the definition's switches into the mode bits of C.CreateFullTextIndex. Bit 2 is the
// reverse of its switch: it is set when IncludeNewWords is off. UseExistingIndexTable and ScanHtml
// with IncludeNewWords on give 1 + 8 = 9; all switches off give 2.
uint16_t FullTextMode(const TCvxFullTextDefinition& D) {
  return static_cast<uint16_t>((D.UseExistingIndexTable ? 1 : 0) | (D.IncludeNewWords ? 0 : 2) |
                               (D.MinimalMode ? 4 : 0) | (D.ScanHtml ? 8 : 0) | (D.ScanRTF ? 16 : 0));
}

// Moves every cursor on the relation RltnIdx of C to its first record.
void FirstOnCursors(TCvxCatalog& C, TCvxRltnIdx RltnIdx) {
  // Works in two steps: the handles are collected under the cursor table's lock, and the cursors
  // are moved after it is released. The inner block ends the lock; without it CvxTableFirst, an
  // interface call of its own, would run with the cursor table locked.
  std::vector<int16_t> Handles;
  {
    std::lock_guard<TkqCriticalSection> Lock(CursorTableLock());
    // The catalog is compared as well as the index, because a relation index has a meaning only
    // within its own catalog.
    for (int32_t Hdl = 1; Hdl <= TCvxCursor::CVX_MAX_TABLE_HANDLES; ++Hdl)
      if (TCvxCursor* Cur = GetCursor(Hdl); Cur && Cur->Catalog() == &C && Cur->RltnIdx() == RltnIdx)
        Handles.push_back(static_cast<int16_t>(Hdl));
  }
  for (int16_t Hdl : Handles) CvxTableFirst(Hdl);
}

}  // namespace

extern "C" {

// ---- Session-level table functions

int16_t CvxSessCreateTable(int16_t SessHdl, const TCvxTableInfo* TableInfo, const TCvxChar* Password,
                           const TCvxFieldSpec* FieldSpecs, int16_t FieldCount, const TCvxKeySpec* KeySpecs,
                           int16_t KeyCount, const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                           const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount) {
  CVX_REMOTE_FORWARD(CvxSessCreateTable);
  return SessionTableCall(SessHdl, true, kCannotCreateTable, [&](TCvxApiLocalSession& S, TCvxCatalog& C) -> int16_t {
    // Without a table description there is nothing to create: -14, with no last error stored.
    if (!TableInfo) return kCannotCreateTable;
    // As CREATE TABLE: no new table inside a transaction.
    if (S.Services()->IsolationLevel() != tilNone) return Fail(SessHdl, kCannotCreateTable, 183, TkqFormatArgs{});
    return CreateTable(S, C, *TableInfo, Text(Password), FieldSpecs, FieldCount, KeySpecs, KeyCount, CheckSpecs,
                       CheckCount, RuleSpecs, RuleCount);
  });
}

// Answers a relation handle above 0, or a failure: -1, -2 or -12 from AddTableResult, -102 for an
// exception while opening.
int16_t CvxSessOpenTable(int16_t SessHdl, const TCvxChar* TableName, const TCvxChar* Key, uint16_t Rights,
                         TCvxBool WithRelTables, TCvxBool Force) {
  CVX_REMOTE_FORWARD(CvxSessOpenTable);
  return SessionTableCall(SessHdl, true, kGeneralError, [&](TCvxApiLocalSession& S, TCvxCatalog& C) -> int16_t {
    // An exclusive open, such as Rights 0x10F, is let through when the catalog itself is exclusive
    // or the data file system supports exclusive files. A session without a data file system
    // counts as one without that support.
    if ((Rights & kExclusiveRight) != 0 && !C.Exclusive() &&
        !(S.Services()->DataFileSystem() && S.Services()->DataFileSystem()->SupportsExclusiveFiles()))
      return Fail(SessHdl, kEngineError, kLevelFeatureCode, TkqFormatArgs{Text(TableName), u"Exlusive"});
    return OpenGuard(SessHdl,
                     [&] { return AddTableResult(C, C.AddTable(Text(TableName), Text(Key), Rights, Force != 0)); });
  });
}

int16_t CvxSessAddTable(int16_t SessHdl, const TCvxChar* TablePath) {
  CVX_REMOTE_FORWARD(CvxSessAddTable);
  return SessionTableCall(SessHdl, true, kGeneralError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    // The rights are fixed, so the exclusive bit cannot be set and the test made by
    // CvxSessOpenTable is not needed.
    return OpenGuard(SessHdl, [&] { return AddTableResult(C, C.AddTable(Text(TablePath), u"", kAllRights, false)); });
  });
}

int16_t CvxSessCloseUnneededTables(int16_t SessHdl) {
  CVX_REMOTE_FORWARD(CvxSessCloseUnneededTables);
  return SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    C.CloseUnneededTables(false, false);
    return 0;
  });
}

// Checks one relation (handle 0: every open one) into a result table and
// answers a cursor named "CheckDatabase_Result" on it.
int16_t CvxSessCheckTable(int16_t SessHdl, int16_t RltnHdl, TCvxProgressFuncPtr ProgFun) {
  CVX_REMOTE_FORWARD(CvxSessCheckTable);
  return SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    const TCvxRltnIdx Result = C.CheckTable(TRelationList::GetRltnIdx(RltnHdl), ProgressOf(ProgFun));
    // The check answers the index of its result table; 0 or less means there is none to put a
    // cursor on.
    if (Result <= 0) return kEngineError;
    // The answer is a table handle, not a relation handle. The nested interface call enters the
    // same session's call frame again, which the frame allows on one thread.
    return CvxTableCreate(C.CalcRltnHdl(Result), u"CheckDatabase_Result");
  });
}

int16_t CvxSessDeleteTable(int16_t SessHdl, const TCvxChar* APathName, const TCvxChar* AKey) {
  CVX_REMOTE_FORWARD(CvxSessDeleteTable);
  return SessionTableCall(SessHdl, true, kCannotDeleteTable, [&](TCvxApiLocalSession& S, TCvxCatalog& C) -> int16_t {
    // As DROP TABLE: no table deleted inside a transaction.
    if (S.Services()->IsolationLevel() != tilNone) return Fail(SessHdl, kCannotDeleteTable, 183, TkqFormatArgs{});
    const int16_t r = C.DeleteTable(Text(APathName), Text(AKey), rfmAll, {});
    if (r == 0) return 0;
    // Only the wrong key keeps a result of its own; every other failure is -51.
    return r == kWrongKey ? kWrongPassword : kCannotDeleteTable;
  });
}

int16_t CvxSessExistsTable(int16_t SessHdl, const TCvxChar* TableName) {
  CVX_REMOTE_FORWARD(CvxSessExistsTable);
  return SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    return C.ExistsTable(Text(TableName)) ? 1 : 0;
  });
}

int16_t CvxSessFindRltnHdl(int16_t SessHdl, const TCvxChar* Name) {
  CVX_REMOTE_FORWARD(CvxSessFindRltnHdl);
  return SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    const TCvxRltnIdx Idx = C.FindRltnIdx(Text(Name));
    // A result of 0 or less goes back unchanged, so callers test for a handle above 0, as
    // CvxRltnCreateFullTextIndex does.
    return Idx > 0 ? C.CalcRltnHdl(Idx) : Idx;
  });
}

// Answers the length of the whole list, even when the buffer takes only part of it. A caller can
// ask with MaxLen 0 first and then pass a buffer of that length plus one unit for the zero.
int32_t CvxSessGetTableNames(int16_t SessHdl, TCvxChar* TableNames, int32_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxSessGetTableNames);
  // The length leaves the body through this variable, as SessionTableCall answers 16 bits: a list
  // of 40000 characters would not fit its result, whose largest value is 32767.
  int32_t Length = 0;
  const int16_t r = SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    std::u16string Names = TableNamesText(C);
    Length = static_cast<int32_t>(Names.size());
    if (MaxLen > 0) {
      for (char16_t& Ch : Names)
        if (Ch == u',') Ch = u';';
      // The text is cut to MaxLen characters; Length was taken before and does not show the cut.
      CopyText(TableNames, MaxLen, Names);
    }
    return 0;
  });
  // A negative r is a result code and takes the place of the length.
  return r < 0 ? r : Length;
}

// Looks in the open relations for changes and answers 1 when any has one, 0 when none has.
int16_t CvxSessRegisterModifications(int16_t SessHdl) {
  return Guard<int16_t>(SessHdl, kEngineError, [&]() -> int16_t {
    // Uses Guard directly because a remote session answers 0 here, where SessionTableCall would
    // give -106.
    if (SessionHandleKind(SessHdl) == 2) return 0;
    TCvxApiLocalSession* S = OpenLocalSession(SessHdl);
    if (!S) return kInvalidSession;
    int16_t Changed = 0;
    // Goes through all relation indexes from 1 to 254 without stopping at the first change, so
    // CheckUpdate runs for each active relation.
    for (TCvxRltnIdx i = 1; i <= 254; ++i)
      if (TCvxRelation* R = S->Catalog()->GetRelation(i); R && R->Active() && R->CheckUpdate() > 0) Changed = 1;
    return Changed;
  });
}

int16_t CvxSessRemoveTable(int16_t SessHdl, const TCvxChar* TableName) {
  CVX_REMOTE_FORWARD(CvxSessRemoveTable);
  return SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    return C.RemoveTable(Text(TableName)) < 0 ? kEngineError : 0;
  });
}

int16_t CvxSessRenameTable(int16_t SessHdl, const TCvxChar* OldTableName, const TCvxChar* NewTableName,
                           const TCvxChar* Key) {
  CVX_REMOTE_FORWARD(CvxSessRenameTable);
  return SessionTableCall(SessHdl, true, kEngineError, [&](TCvxApiLocalSession&, TCvxCatalog& C) -> int16_t {
    const int16_t r = C.RenameTable(Text(OldTableName), Text(NewTableName), Text(Key));
    // A result of 0 or more is the catalog's own and is passed on as it is.
    return r < 0 ? kEngineError : r;
  });
}

// ---- Relation functions

int16_t CvxRltnGetName(int16_t RltnHdl, TCvxChar* Name, int16_t TextLen, TCvxBool FullName) {
  CVX_REMOTE_FORWARD(CvxRltnGetName);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
    // A name longer than TextLen is cut, and the result is still 0.
    CopyText(Name, TextLen, FullName ? R.FullName() : R.Name());
    return 0;
  });
}

int16_t CvxRltnGetTableInfo(int16_t RltnHdl, TCvxTableInfo* TableInfo) {
  CVX_REMOTE_FORWARD(CvxRltnGetTableInfo);
  return BaseRltn(RltnHdl, kInvalidRelation, [&](TCvxBaseTable& T, TCvxCatalog&) -> int16_t {
    if (!TableInfo) return kBufferTooSmall;
    SetField(TableInfo->FileName, T.FullName());
    TableInfo->Level = T.Level();
    SetField(TableInfo->Language, T.GetCollationName());
    TableInfo->EncryptionMethod = static_cast<uint8_t>(T.EncryptionMethod());
    TableInfo->Capacity = T.GetCapacity();
    return 0;
  });
}

int32_t CvxRltnRecordCount(int16_t RltnHdl) {
  CVX_REMOTE_FORWARD(CvxRltnRecordCount);
  // A bad handle answers -101 here, not -17. A negative count from the relation is raised to 0, so
  // a negative answer is always a result code.
  return RelationCall<int32_t>(RltnHdl, kInvalidTable, RemoteUnavailable(),
                               [&](TCvxRelation& R, TCvxCatalog&) { return std::max<int32_t>(R.RecordCount(), 0); });
}

int16_t CvxRltnClose(int16_t RltnHdl) {
  CVX_REMOTE_FORWARD(CvxRltnClose);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog& C) -> int16_t {
    // A table keeps a running transaction's write lock until the transaction ends.
    if (C.Services()->IsolationLevel() != tilNone)
      return Fail(SessionOf(C), kCannotDeleteTable, kMessageCode, u"A table cannot be closed in a running transaction");
    // A failed close answers -51, the same as the refusal in a transaction; the refusal also
    // stores its message as the last error.
    return C.TryCloseRelation(R.RltnIdx(), true, true) < 0 ? kCannotDeleteTable : 0;
  });
}

int16_t CvxRltnActivateEditLocks(int16_t RltnHdl, TCvxBool Value) {
  CVX_REMOTE_FORWARD(CvxRltnActivateEditLocks);
  // A bad handle answers -105 here, and any result of ActivateEditLocks other than 0 becomes -102.
  return RelationCall<int16_t>(RltnHdl, kInvalidSession, RemoteUnavailable(), [&](TCvxRelation& R, TCvxCatalog&) {
    return R.ActivateEditLocks(Value != 0) != 0 ? kGeneralError : static_cast<int16_t>(0);
  });
}

int16_t CvxRltnGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxRltnGetIndexNames);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
    CopyText(Names, MaxLen, IndexNames(R));
    return 0;
  });
}

int16_t CvxRltnGetIndexDesc(int16_t RltnHdl, const TCvxChar* Name, TCvxChar* Desc, int16_t MaxLen, TCvxBool Readable,
                            TCvxBool IncludeLen) {
  CVX_REMOTE_FORWARD(CvxRltnGetIndexDesc);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) {
    return IndexDesc(R, Text(Name), Desc, MaxLen, Readable != 0, IncludeLen != 0);
  });
}

int16_t CvxRltnGetRealIndexName(int16_t RltnHdl, const TCvxChar* IndexName, TCvxChar* RealIndexName, int16_t MaxLen) {
  return RelationCall<int16_t>(RltnHdl, kInvalidRelation, kCannotOpenTable,
                               [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
                                 // Catches engine exceptions itself and stores them through the
                                 // relation's services; the result is -100, as Guard would give. A
                                 // remote handle answers -1 here, not the usual -106.
                                 try {
                                   const std::u16string Real = R.GetRealIndexName(Text(IndexName));
                                   if (Real.empty()) return kNoIndex;
                                   CopyText(RealIndexName, MaxLen, Real);
                                   return 0;
                                 } catch (const ECvxEngine& E) {
                                   R.Services()->SetLastError(E);
                                   return kEngineError;
                                 }
                               });
}

int16_t CvxRltnCreateIndex(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Desc, TCvxBool MustBeUnique,
                           int32_t Capacity, TCvxProgressFuncPtr ProgFun) {
  CVX_REMOTE_FORWARD(CvxRltnCreateIndex);
  return BaseRltn(RltnHdl, kInvalidRelation, [&](TCvxBaseTable& T, TCvxCatalog&) -> int16_t {
    // An engine exception must be caught here to answer -18; left to Guard it would become -100.
    try {
      return T.CreateUserIndex(Text(Name), Text(Desc), MustBeUnique != 0, Capacity, ProgressOf(ProgFun)) < 0
                 ? kInvalidIndexDef
                 : 0;
    } catch (const ECvxEngine& E) {
      T.Services()->SetLastError(E);
      return kInvalidIndexDef;
    }
  });
}

int16_t CvxRltnDeleteIndex(int16_t RltnHdl, const TCvxChar* Name) {
  CVX_REMOTE_FORWARD(CvxRltnDeleteIndex);
  return BaseRltn(RltnHdl, kInvalidRelation, [&](TCvxBaseTable& T, TCvxCatalog&) -> int16_t {
    const TCvxIndexNo No = GetIndexNo(T, Text(Name));
    if (No < 0) {
      // The search for an unknown name may leave an error behind; it is cleared, so -16 comes
      // without a last error.
      T.Services()->ClearLastError();
      return kNoIndex;
    }
    return T.DeleteIndex(No) != 0 ? kCannotDeleteIndex : 0;
  });
}

int16_t CvxRltnRefreshIndex(int16_t RltnHdl, const TCvxChar* IndexName, TCvxProgressFuncPtr ProgFun) {
  CVX_REMOTE_FORWARD(CvxRltnRefreshIndex);
  return BaseRltn(RltnHdl, kInvalidRelation,
                  [&](TCvxBaseTable& T, TCvxCatalog& C) { return RefreshIndex(T, C, IndexName, ProgFun); });
}

int16_t CvxRltnRecalcAutoInc(int16_t RltnHdl) {
  // Casts to a base table itself instead of using BaseRltn, whose answer for a remote handle is
  // fixed to -106; this function answers -107.
  return RelationCall<int16_t>(RltnHdl, kInvalidRelation, kNotSupportedRemote,
                               [&](TCvxRelation& R, TCvxCatalog& C) -> int16_t {
                                 auto* T = dynamic_cast<TCvxBaseTable*>(&R);
                                 if (!T) return kInvalidRelation;
                                 // Outside a transaction the recalculation becomes one of its own
                                 // and is committed before the call returns; a failed commit is
                                 // answered as its negative result.
                                 return InCallTransaction<int16_t>(C, [&] {
                                   T->RecalcAutoInc();
                                   return int16_t{0};
                                 });
                               });
}

int16_t CvxRltnGetCheckCount(int16_t RltnHdl) {
  CVX_REMOTE_FORWARD(CvxRltnGetCheckCount);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) { return static_cast<int16_t>(R.ConstraintCount()); });
}

int16_t CvxRltnGetCheckSpec(int16_t RltnHdl, int16_t Index, TCvxCheckSpec* CheckSpec) {
  CVX_REMOTE_FORWARD(CvxRltnGetCheckSpec);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
    // Checks are numbered from 0, the integrity rules of CvxRltnGetIntegrityRuleSpec from 1.
    if (Index < 0 || Index >= R.ConstraintCount()) return kNoIndex;
    if (!CheckSpec) return kBufferTooSmall;
    TCvxCheckDef& Check = *R.GetConstraint(Index);
    SetField(CheckSpec->Name, Check.Name());
    // A check without a condition gives an empty text.
    SetField(CheckSpec->SearchCondition, Check.Condition() ? Check.Condition()->Source() : std::u16string());
    return 0;
  });
}

int16_t CvxRltnGetIntegrityRuleCount(int16_t RltnHdl) {
  CVX_REMOTE_FORWARD(CvxRltnGetIntegrityRuleCount);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) { return static_cast<int16_t>(R.IntegrityRuleCount()); });
}

int16_t CvxRltnGetIntegrityRuleSpec(int16_t RltnHdl, int16_t Index, TCvxIntegrityRuleSpec* IntegrityRuleSpec) {
  CVX_REMOTE_FORWARD(CvxRltnGetIntegrityRuleSpec);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
    // An index out of range answers -10 here, where a check out of range answers -16.
    if (Index < 1 || Index > R.IntegrityRuleCount()) return kUnknownColumn;
    if (!IntegrityRuleSpec) return kBufferTooSmall;
    // The caller's numbers start at 1 and the relation's at 0: Index 1 reads rule 0.
    TCvxForeignKeyDef& Rule = *R.GetIntegrityRule(Index - 1);
    SetField(IntegrityRuleSpec->Name, Rule.Name());
    SetField(IntegrityRuleSpec->MasterTable, Rule.ParentTableName());
    SetField(IntegrityRuleSpec->MasterIndexSpec, Rule.ParentColumnNamesStr());
    SetField(IntegrityRuleSpec->IndexSpec, Rule.ColumnNamesStr());
    IntegrityRuleSpec->InsertAction = Rule.InsertAction();
    IntegrityRuleSpec->UpdateAction = Rule.UpdateAction();
    IntegrityRuleSpec->DeleteAction = Rule.DeleteAction();
    return 0;
  });
}

int16_t CvxRltnGetParentRltn(int16_t RltnHdl, TCvxChar* ParentFields, TCvxChar* ChildFields, int16_t ParentMaxLen,
                             int16_t ChildMaxLen) {
  CVX_REMOTE_FORWARD(CvxRltnGetParentRltn);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog& C) {
    return ParentRltn(R, C, ParentFields, ChildFields, ParentMaxLen, ChildMaxLen);
  });
}

int16_t CvxRltnGetMasterLink(int16_t RltnHdl, int16_t MasterRltnHdl, TCvxChar* ParentIndexDesc,
                             TCvxChar* ChildIndexDesc, int16_t ParentMaxLen, int16_t ChildMaxLen) {
  CVX_REMOTE_FORWARD(CvxRltnGetMasterLink);
  // A bad relation handle answers -105 here, unlike CvxRltnGetParentRltn, which answers -17.
  return RelationCall<int16_t>(RltnHdl, kInvalidSession, RemoteUnavailable(), [&](TCvxRelation& R, TCvxCatalog& C) {
    return MasterLink(R, C, MasterRltnHdl, ParentIndexDesc, ChildIndexDesc, ParentMaxLen, ChildMaxLen);
  });
}

int16_t CvxRltnGetRelationTableName(int16_t RltnHdl, const TCvxChar* FieldName, TCvxChar* TableName, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxRltnGetRelationTableName);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
    // The name is calculated from the field name and comes without the ".rel" that
    // FindRelTableColumn adds for its comparison; whether the column exists is not tested here.
    CopyText(TableName, MaxLen, R.CalcRelTableFileName(Text(FieldName)));
    return 0;
  });
}

int16_t CvxRltnGetFullTextIndexCount(int16_t RltnHdl) {
  CVX_REMOTE_FORWARD(CvxRltnGetFullTextIndexCount);
  return BaseRltn(RltnHdl, kInvalidRelation, [&](TCvxBaseTable& T, TCvxCatalog&) { return T.FullTextIndexCount(); });
}

int16_t CvxRltnGetFulltextIndexSpec(int16_t RltnHdl, int16_t IndexNo, TCvxFullTextIndexSpec* FulltextSpec) {
  CVX_REMOTE_FORWARD(CvxRltnGetFulltextIndexSpec);
  return BaseRltn(RltnHdl, kInvalidRelation,
                  [&](TCvxBaseTable& T, TCvxCatalog&) { return GetFulltextIndexSpec(T, IndexNo, FulltextSpec); });
}

// Indexes the relation's full text through its Relation column into the
// keyword table IndexTable, then puts every cursor on that table on its
// first record.
int16_t CvxRltnCreateFullTextIndex(int16_t RltnHdl, TCvxFullTextDefinition* FullTextDefinition,
                                   TCvxProgressFuncPtr Progress) {
  CVX_REMOTE_FORWARD(CvxRltnCreateFullTextIndex);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog& C) -> int16_t {
    if (!FullTextDefinition) return kBufferTooSmall;
    TCvxFullTextDefinition& D = *FullTextDefinition;
    // The keyword table has to be known to the catalog already; it is looked up by name and not
    // opened here.
    const int16_t IndexHdl = CvxSessFindRltnHdl(SessionOf(C), D.IndexTable);
    if (IndexHdl <= 0) return kInvalidRelation;
    const std::u16string Column = FieldText(D.Relation);
    const int16_t FieldNo = R.FindColumn(Column, false);
    auto* Def = FieldNo > 0 ? dynamic_cast<TCvxAdlColumnDef*>(R.GetColumnDef(FieldNo)) : nullptr;
    // The column must be a relation column whose far end is this very keyword table. Anything else
    // stores error 50 with the column's name and answers -10.
    if (!Def || R.GetDataType(FieldNo) != ctRelation || Def->RelatedRltnIdx != TRelationList::GetRltnIdx(IndexHdl))
      return Fail(SessionOf(C), kUnknownColumn, kUnknownIdentifierCode, Column);
    // The relation table between the two must have a valid index as well, since the relation
    // column links through it.
    if (!C.IsValidRltnIdx(Def->LinkedRltnIdx)) return kInvalidRelation;
    const std::u16string Mask = FieldText(D.MaskField);
    // The mask field is optional: an empty name and a name that is not found both pass 0.
    const int16_t MaskFieldNo = Mask.empty() ? 0 : std::max<int16_t>(R.FindColumn(Mask, false), 0);
    const int16_t r = C.CreateFullTextIndex(R.RltnIdx(), Column, FullTextFieldList(D.FieldList),
                                            FieldText(D.ExtendedCharSet), MaskFieldNo, D.MaxReference,
                                            FieldText(D.ContraIndex), FullTextMode(D), D.WorkStep, ProgressOf(Progress),
                                            D.SizeOfRelTable, D.SizeOfIndexTable, D.RecordsRead);
    if (r < 0) return kEngineError;
    FirstOnCursors(C, TRelationList::GetRltnIdx(IndexHdl));
    return 0;
  });
}

int16_t CvxRltnCreateFullTextIndex2(int16_t RltnHdl, const TCvxChar* Name, const TCvxChar* Fields,
                                    const TCvxChar* Dictionary, const TCvxChar* Separators,
                                    TCvxProgressFunc2 ProgressFunc, void* ProgressParam) {
  CVX_REMOTE_FORWARD(CvxRltnCreateFullTextIndex2);
  return BaseRltn(RltnHdl, kInvalidRelation, [&](TCvxBaseTable& T, TCvxCatalog&) {
    // The table's result goes back unchanged, while CvxRltnRefreshFullTextIndex turns a negative
    // one into -100.
    return T.CreateFullTextIndex(Text(Name), Text(Fields), Text(Dictionary), Text(Separators),
                                 ProgressOf2(ProgressFunc, ProgressParam), 0);
  });
}

int16_t CvxRltnRefreshFullTextIndex(int16_t RltnHdl, const TCvxChar* IndexName, TCvxProgressFunc2 ProgressFunc,
                                    void* ProgressParam) {
  CVX_REMOTE_FORWARD(CvxRltnRefreshFullTextIndex);
  return BaseRltn(RltnHdl, kInvalidRelation, [&](TCvxBaseTable& T, TCvxCatalog& C) -> int16_t {
    // As RefreshIndex: the index file is written anew, outside any log.
    if (C.Services()->IsolationLevel() != tilNone) return Fail(SessionOf(C), kEngineError, 183, TkqFormatArgs{});
    const int16_t No = T.GetFullTextIndexNo(Text(IndexName));
    // Full-text index numbers start at 1, so a result below 1 means an unknown name.
    if (No < 1) return kNoIndex;
    const int16_t r = T.RefreshFullTextIndex(No, ProgressOf2(ProgressFunc, ProgressParam), 0);
    return r < 0 ? kEngineError : 0;
  });
}

int16_t CvxRltnDeleteFulltextIndex(int16_t RltnHdl, const TCvxChar* IndexName) {
  CVX_REMOTE_FORWARD(CvxRltnDeleteFulltextIndex);
  return BaseRltn(RltnHdl, kInvalidSession, [&](TCvxBaseTable& T, TCvxCatalog&) -> int16_t {
    const int16_t No = T.GetFullTextIndexNo(Text(IndexName));
    if (No <= 0) return kNoIndex;
    return T.DeleteFulltextIndex(No) < 0 ? kCannotDeleteIndex : 0;
  });
}

int16_t CvxRltnFullTextIndexGetIndexNames(int16_t RltnHdl, TCvxChar* Names, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxRltnFullTextIndexGetIndexNames);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog& C) -> int16_t {
    // MaxLen is the size of the whole buffer here, with both closing zeros.
    CopyNameList(Names, MaxLen, FullTextIndexNames(R, C));
    return 0;
  });
}

int16_t CvxRltnFullTextIndexGetRelationNames(int16_t RltnHdl, int16_t IndexHdl, TCvxChar* Names, int16_t MaxLen) {
  CVX_REMOTE_FORWARD(CvxRltnFullTextIndexGetRelationNames);
  return Rltn(RltnHdl, [&](TCvxRelation& R, TCvxCatalog&) -> int16_t {
    const TCvxRltnIdx Target = TRelationList::GetRltnIdx(IndexHdl);
    std::u16string Name;
    // Stops at the first relation column that leads to the given table, as Name is then no longer
    // empty. Without a match the caller gets an empty text and the result 0.
    for (int32_t i = 1; i <= R.ColumnCount() && Name.empty(); ++i) {
      auto* Def = dynamic_cast<TCvxAdlColumnDef*>(R.GetColumnDef(i));
      if (Def && R.GetDataType(i) == ctRelation && Def->RelatedRltnIdx == Target) Name = R.GetFieldName(i);
    }
    CopyText(Names, MaxLen, Name);
    return 0;
  });
}

}  // extern "C"

namespace CvxFlatApi {

// Builds the rule from the child's columns, the master table and the master's columns; the caller
// owns the result. Each action is masked to its low two bits, so a stored value is between 0 and
// 3: an action of 6 becomes 2. The constructor takes the update and delete actions, in that order,
// and the insert action is set afterwards.
std::unique_ptr<TCvxForeignKeyDef> ForeignKeyDefFromSpec(const TCvxIntegrityRuleSpec& Rule) {
  auto Key = std::make_unique<TCvxForeignKeyDef>(FieldText(Rule.Name), FieldText(Rule.IndexSpec),
                                                 FieldText(Rule.MasterTable), FieldText(Rule.MasterIndexSpec),
                                                 static_cast<TCvxReferentialAction>(Rule.UpdateAction & 3),
                                                 static_cast<TCvxReferentialAction>(Rule.DeleteAction & 3));
  Key->SetInsertAction(static_cast<TCvxReferentialAction>(Rule.InsertAction & 3));
  return Key;
}

// Makes the file-local ColumnDefFromFieldSpec available to the rest of the interface. The caller
// has to test for nullptr, as CreateTable does.
std::unique_ptr<TCvxColumnDef> FieldSpecColumnDef(const TCvxFieldSpec& F, int16_t Level,
                                                  const std::u16string& DefaultCollation, TCvxServices& Services) {
  return ColumnDefFromFieldSpec(F, Level, DefaultCollation, Services);
}

}  // namespace CvxFlatApi
