// TCvxRelation: lifetime, the virtual operations' own bodies, listeners,
// names, errors and the column description; and the relation registry.
#include "engine/tables/CvxRelation.h"

#include <algorithm>
#include <array>

#include "engine/foundation/CvxCollation.h"
#include "engine/foundation/CvxDataNumeric.h"
#include "engine/foundation/kqStrUtils.h"
#include "engine/storage/CvxFileNames.h"

// The constexpr constructor lets this table be set up before any run-time initialiser, with every
// slot null, so start-up code elsewhere may already look up handles.
TRelationList RelationList;

namespace {

constexpr int16_t kNoNativeKey = -187;

bool EndsWithNoCase(const std::u16string& S, std::u16string_view Suffix) {
  // The length test must come first: with a shorter S the unsigned difference would wrap and
  // substr would throw std::out_of_range.
  return S.size() >= Suffix.size() &&
         CompareIdentifiers(std::u16string_view(S).substr(S.size() - Suffix.size()), Suffix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifetime

TCvxRelation::TCvxRelation(TCvxServices* Services)
    : FServices(Services), FColumnDefs(std::make_unique<TCvxColumnDefs>()) {}

TCvxRelation::~TCvxRelation() = default;

int16_t TCvxRelation::Open(bool Force) {
  IsRelFile = false;
  const int16_t Result = OpenTableFiles(Force);
  if (Result < 0) {
    // Close's own result is dropped so that the caller sees why the opening failed. Positive
    // results count as success and are passed on below.
    Close();
    return Result;
  }
  // The names come after OpenTableFiles, which loads the column definitions whose linked tables
  // are normalised here. Linked names can then be compared with the FStdName of other relations.
  FStdName = CalcStdTableName(FullName());
  for (int32_t i = 0; i < FColumnDefs->Count(); ++i)
    if (auto* Adl = dynamic_cast<TCvxAdlColumnDef*>(FColumnDefs->GetColumnDef(i)))
      Adl->LinkedTable = CalcStdTableName(Adl->LinkedTable);
  return Result;
}

int16_t TCvxRelation::GetRltnHdl() const {
  return TRelationList::CalcRltnHdl(static_cast<int16_t>(FServices->SessionHdl()), FRltnIdx);
}

int16_t TCvxRelation::ActivateEditLocks(bool Value) {
  FUseEditLocks = Value;
  return 0;
}

void TCvxRelation::AllocRecBuffer() {
  FRecBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(std::max<int32_t>(RecordSize(), 1)));
}

// ---------------------------------------------------------------------------
// Virtual operations with a body of their own

void TCvxRelation::ClearDefinitions() {
  FColumnDefs->Clear();
  FHasMemo = false;
  FHasBlob = false;
  FRecordIdFieldNo = 0;
}

std::u16string TCvxRelation::GetDirectory(TCvxIndexKind) { return std::u16string(); }

TCvxEncryption* TCvxRelation::Encryption() { return nullptr; }

void TCvxRelation::IndexRemoved(TCvxIndexNo) {}

// Rebuilds the summary from nothing, so it can be run again after the column list changes. The
// purposes of all columns are joined by OR, wide memos count as blobs and not as memos, and with
// several record-id columns the last one would win.
void TCvxRelation::ScanColumnDefs() {
  FCalculationPurposes = 0;
  FHasMemo = false;
  FHasBlob = false;
  FRecordIdFieldNo = 0;
  for (int32_t No = 1; No <= ColumnCount(); ++No) {
    const TCvxColumnDef* Col = GetColumnDef(No);
    FCalculationPurposes |= Col->CalculationPurposes();
    switch (Col->ColumnType()) {
      case ctRecordId: FRecordIdFieldNo = static_cast<int16_t>(No); break;
      case ctMemo: FHasMemo = true; break;
      case ctBlob:
      case ctWideMemo: FHasBlob = true; break;
      default: break;
    }
  }
}

int16_t TCvxRelation::CloseTableFiles() { return 0; }

int16_t TCvxRelation::FirstIndexNo() { return 0; }
int16_t TCvxRelation::LastIndexNo() { return FLastIndexNo; }
// Index numbers start at 0 and FLastIndexNo at -1, so no index gives 0 and a last number of 3
// gives 4. Unused numbers in between are counted too.
int16_t TCvxRelation::IndexCount() { return static_cast<int16_t>(FLastIndexNo + 1); }

void TCvxRelation::IndexAdded() {}

TkqFileSystem* TCvxRelation::GetIndexFileSystem(TCvxIndexKind) { return FServices->LockFileSystem(); }

bool TCvxRelation::IsSameTableName(const std::u16string& /*TableName*/, const std::u16string& StdName) {
  return CompareIdentifiers(StdName, FStdName) == 0;
}

int16_t TCvxRelation::OpenForTranslate() {
  FStdName = CalcStdTableName(FullName());
  return 0;
}

int16_t TCvxRelation::Setup(bool) {
  const TCvxRltnIdxSet Own = SingleRltnIdxSet(FRltnIdx);
  for (int32_t i = 0; i < ConstraintCount(); ++i) {
    // Each constraint has its own try, so one that fails does not keep the later ones from being
    // prepared. Exceptions other than ECvxEngine leave Setup.
    try {
      if (TCvxCondition* Condition = GetConstraint(i)->Condition()) Condition->Prepare(Own, FRltnIdx, 0);
    } catch (const ECvxEngine&) {
      // A constraint that cannot be prepared is reported when it is used.
    }
  }
  return 0;
}

int16_t TCvxRelation::Close() {
  const int16_t Result = CloseTableFiles();
  if (Result != 0) return Result;
  ClearDefinitions();
  FRecBuffer.reset();
  return 0;
}

int16_t TCvxRelation::CloseForTranslate() { return 0; }

int16_t TCvxRelation::FindColumn(const std::u16string& S, bool CaseSensitive) {
  for (int32_t No = 1; No <= ColumnCount(); ++No) {
    const std::u16string& Name = GetColumnDef(No)->Name;
    if (CaseSensitive ? Name == S : CompareIdentifiers(Name, S) == 0) return static_cast<int16_t>(No);
  }
  return 0;
}

std::u16string TCvxRelation::CalcRelTableFileName(const std::u16string& RelFieldName) {
  return CalcRelTableFileName(FStdName, RelFieldName, Level());
}

std::u16string TCvxRelation::GetPhysicalColumnName(int16_t AFieldNo) { return GetFieldName(AFieldNo); }

int16_t TCvxRelation::GetNativeSortInfo(int32_t, TCvxLongIndexInfo&) { return kNoNativeKey; }

int32_t TCvxRelation::HighestRecordNo() {
  if (RecordCount() <= 0) return 0;
  const int32_t Last = GetLastRecordNo();
  return Last > 0 ? Last : 0;
}

int16_t TCvxRelation::ReplaceRecord(const uint8_t*, const uint8_t*, const TCvxBlobDataList&, int32_t) { return 0; }

// ---------------------------------------------------------------------------
// Listeners and notifications

// The search starts at the back, next to where the last one was.
void TCvxRelation::RemoveEarlierAccessor(IRelationListener* Accessor) {
  auto It = std::find(FClientAccessors.rbegin(), FClientAccessors.rend(), Accessor);
  // base() of a reverse iterator points one element further on, hence the step. In A, B, C with B
  // found, It.base() is at C and std::next(It).base() at B. An accessor that is not listed leaves
  // the list alone.
  if (It != FClientAccessors.rend()) FClientAccessors.erase(std::next(It).base());
}

void TCvxRelation::EnableNotifications(bool Enabled) {
  if (!Enabled) {
    ++FNotificationDisableCount;
    return;
  }
  if (FNotificationDisableCount == 0) return;
  // Notes held back meanwhile are not replayed; the one RelationChanged stands for them. After
  // False, False, True, True it is sent at the second True only.
  if (--FNotificationDisableCount == 0)
    for (IRelationListener* Listener : FClientAccessors) Listener->RelationChanged();
}

void TCvxRelation::NotifyRelationChanged() {
  if (FNotificationDisableCount > 0) return;
  // The live list is walked, so a listener must not register or unregister on this relation from
  // inside the call.
  for (IRelationListener* Listener : FClientAccessors) Listener->RelationChanged();
}

void TCvxRelation::NotifyRelationEmptied() {
  if (FNotificationDisableCount > 0) return;
  for (IRelationListener* Listener : FClientAccessors) Listener->RelationEmptied();
}

namespace {
// A deletion or a rewrite note: whether a listener takes it, and the call
// that tells it.
struct TDeletionNote {
  int32_t DeletedRecNo, MovedRecNo;
  // Both note types offer the same Needs and Tell, so the templates below serve deletions and
  // rewrites alike. Needs takes a const listener, as asking must not change it.
  bool Needs(const IRelationListener& L) const { return L.NeedsDeletionNote(DeletedRecNo, MovedRecNo); }
  void Tell(IRelationListener& L) const { L.RecordDeleted(DeletedRecNo, MovedRecNo); }
};
struct TRewriteNote {
  int32_t RecNo;
  bool Needs(const IRelationListener& L) const { return L.NeedsRewriteNote(RecNo); }
  void Tell(IRelationListener& L) const { L.RecordRewritten(RecNo); }
};

// The first of a relay's listeners that takes the note, or their count.
template <typename Note>
size_t FirstTaking(const std::vector<IRelationListener*>& Listeners, const Note& N) {
  size_t First = 0;
  while (First < Listeners.size() && !N.Needs(*Listeners[First])) ++First;
  // Equal to the size when nobody takes the note; callers must test for that, as TellFrom reads
  // the listener at First without a check of its own.
  return First;
}

template <typename Note>
void TellCopied(IRelationListener* const* Copy, size_t Count, const Note& N) {
  // The first was already asked by FirstTaking. The others are asked only now, since telling an
  // earlier one may have changed their positions or callbacks.
  N.Tell(*Copy[0]);
  for (size_t I = 1; I < Count; ++I)
    if (N.Needs(*Copy[I])) N.Tell(*Copy[I]);
}

// Tells a relay's listener First, which takes the note, and each after it
// that takes it, asked at its turn, as the relay itself would. Those before
// First were only asked, which left them and the list as they are; a
// listener may leave the list while it is told, so the list is copied from
// First, as it stood when the relay was told: on the stack when short. The
// last one alone has no turn after it to copy for.
template <typename Note>
void TellFrom(const std::vector<IRelationListener*>& Listeners, size_t First, const Note& N) {
  constexpr size_t kOnStack = 8;
  if (First + 1 == Listeners.size()) {
    N.Tell(*Listeners[First]);
    return;
  }
  const auto From = Listeners.begin() + static_cast<std::ptrdiff_t>(First);
  // Ten listeners with First 4 leave six to copy, which fit in the array; with First 0 all ten go
  // to a vector on the heap.
  if (const size_t Count = Listeners.size() - First; Count <= kOnStack) {
    std::array<IRelationListener*, kOnStack> Copy;
    std::copy(From, Listeners.end(), Copy.begin());
    TellCopied(Copy.data(), Count, N);
    return;
  }
  const std::vector<IRelationListener*> Copy(From, Listeners.end());
  TellCopied(Copy.data(), Copy.size(), N);
}

// A listener that the note would leave as it is is not told. A relay's
// listeners are told here as the relay itself would tell them: a relay that
// none of them takes the note from costs their questions only.
template <typename Note>
void TellListeners(const std::vector<IRelationListener*>& Listeners, const Note& N) {
  for (IRelationListener* Listener : Listeners) {
    // A relay is not asked itself, only its listeners. A relay among those is not unfolded here:
    // it is told like any other and passes the note on from its own handler.
    if (const std::vector<IRelationListener*>* Relayed = Listener->RelayedListeners()) {
      if (const size_t First = FirstTaking(*Relayed, N); First < Relayed->size()) TellFrom(*Relayed, First, N);
    } else if (N.Needs(*Listener)) {
      N.Tell(*Listener);
    }
  }
}
}  // namespace

void TCvxRelation::NotifyRecordDeleted(int32_t DeletedRecNo, int32_t MovedRecNo) {
  if (FNotificationDisableCount > 0) return;
  TellListeners(FClientAccessors, TDeletionNote{DeletedRecNo, MovedRecNo});
}

void TCvxRelation::NotifyRecordChanged(int32_t RecNo) {
  if (FNotificationDisableCount > 0) return;
  TellListeners(FClientAccessors, TRewriteNote{RecNo});
}

void TCvxRelation::RelayRecordDeleted(const std::vector<IRelationListener*>& Listeners, int32_t DeletedRecNo,
                                      int32_t MovedRecNo) {
  // The relay's side of the same path, so a note reaches its listeners alike whether a relation
  // unfolds the relay or calls it. Being static, it does not see a relation's
  // FNotificationDisableCount.
  const TDeletionNote Note{DeletedRecNo, MovedRecNo};
  if (const size_t First = FirstTaking(Listeners, Note); First < Listeners.size()) TellFrom(Listeners, First, Note);
}

void TCvxRelation::RelayRecordRewritten(const std::vector<IRelationListener*>& Listeners, int32_t RecNo) {
  const TRewriteNote Note{RecNo};
  if (const size_t First = FirstTaking(Listeners, Note); First < Listeners.size()) TellFrom(Listeners, First, Note);
}

// ---------------------------------------------------------------------------
// Names

std::u16string TCvxRelation::CalcStdTableName(const std::u16string& TableName) {
  if (IsBareTableName(TableName)) return TableName;
  const size_t Slash = TableName.find_last_of(u"/\\");
  std::u16string Name = Slash == std::u16string::npos ? TableName : TableName.substr(Slash + 1);
  // At most one extension goes, because of the break: "data/Orders.dat" gives "Orders", and
  // "Orders.dat.dat" would keep one. Other extensions, as in "Orders.txt", stay part of the name.
  for (std::u16string_view Ext : {CvxFileExt(TCvxFileKind::Table, 5), CvxFileExt(TCvxFileKind::Table, 6)}) {
    if (EndsWithNoCase(Name, Ext)) {
      Name.resize(Name.size() - Ext.size());
      break;
    }
  }
  return Name;
}

std::u16string TCvxRelation::CalcRelTableFileName(const std::u16string& TableStdName,
                                                  const std::u16string& RelationColumnName, int16_t Level) {
  // Above level 5 the table's name goes into the file name, together with "rel_Tags" for a column
  // Tags; at lower levels the column name alone, with its extension, names the file.
  if (Level > 5) return CvxTablePartFileName(ExtractFileBaseName(TableStdName), u"rel_" + RelationColumnName, CvxFileExt(TCvxFileKind::Table, 6));
  return RelationColumnName + CvxFileExt(TCvxFileKind::Table, 5, true);
}

// ---------------------------------------------------------------------------
// Errors

ECvxEngine TCvxRelation::RaiseEngineError(int16_t Code, const TkqFormatArgs& Args) { return ECvxEngine(Code, Args); }

int16_t TCvxRelation::SetErrorResult(int16_t Code, const TkqFormatArgs& Args) {
  FServices->SetLastError(Code, Args);
  // The result is the same for every Code; which error it was can only be learnt from the
  // session's last error.
  return -CVX_INTERNAL_EXCEPTION;
}

// ---------------------------------------------------------------------------
// Column description

void TCvxRelation::ConvertColumnDefToFieldSpec(int16_t FieldNo, TCvxColumnDef& ColumnDef, int16_t TableLevel,
                                               TCvxFieldSpec& FieldSpec) {
  // Each limit is one less than its array in TCvxFieldSpec (41, 2001 and 256), leaving room for
  // the closing zero.
  constexpr int kMaxName = 40, kMaxSelect = 2000, kMaxFormula = 255;
  FieldSpec = TCvxFieldSpec{};
  FieldSpec.No = FieldNo;
  StrToWideBufMax(FieldSpec.Name, ColumnDef.Name, kMaxName);
  FieldSpec.FldType = ColumnDef.ColumnType();
  // Only the low eight option bits fit: options of 0x0140 are reported as 0x40.
  FieldSpec.Options = static_cast<uint8_t>(ColumnDef.Options & 0xFF);
  FieldSpec.InternalPosition = static_cast<int16_t>(ColumnDef.Position);
  FieldSpec.InternalSize = ColumnDef.Size;

  std::u16string Select;
  auto* Text = dynamic_cast<TCvxTextColumnDef*>(&ColumnDef);
  // Param and Select change meaning with the type: Param is a length, scale or precision, Select a
  // collation, value list, index specification or linked table. A definition whose class does not
  // match its type code fails the cast and leaves them unset.
  switch (ColumnDef.ColumnType()) {
    case ctChar:
      FieldSpec.FldType = ctString;
      FieldSpec.Param = 1;
      break;
    case ctString:
    case ctWideString:
      if (Text) {
        FieldSpec.Param = Text->MaxLen();
        Select = Text->CollationName();
      }
      break;
    case ctFloat:
      if (auto* Number = dynamic_cast<TCvxNumberColumnDef*>(&ColumnDef)) FieldSpec.Param = Number->Scale();
      break;
    case ctMemo:
    case ctWideMemo:
      FieldSpec.Param = 0;
      if (Text) Select = Text->CollationName();
      break;
    case ctEnum:
      if (auto* Enum = dynamic_cast<TCvxEnumColumnDef*>(&ColumnDef)) Select = Enum->CalcEnumValueList(u',');
      break;
    case ctRecordId:
      FieldSpec.Param = 1;
      if (auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(&ColumnDef)) Select = Id->IndexSpec;
      break;
    case ctLink:
    case ctRelation:
      if (auto* Adl = dynamic_cast<TCvxAdlColumnDef*>(&ColumnDef)) Select = Adl->LinkedTable;
      break;
    case ctTime:
      if (auto* Time = dynamic_cast<TCvxTimeColumnDef*>(&ColumnDef)) FieldSpec.Param = Time->Precision();
      break;
    default: break;
  }
  StrToWideBufMax(FieldSpec.SelectOrLink, Select, kMaxSelect);

  if (const TCvxCalculation* Calculation = ColumnDef.Calculation()) {
    std::u16string Formula = Calculation->Source();
    if (TableLevel >= 5 && Calculation->Kind() == tesCorvoPL) Formula = u"@" + Formula;
    StrToWideBufMax(FieldSpec.RangeOrFormula, Formula, kMaxFormula);
  }
  // The "computed on append only" mark is reported once.
  ColumnDef.Options &= ~CVX_COL_CALC_ON_APPEND;
}

void TCvxRelation::GetFieldSpec(int16_t FieldNo, TCvxFieldSpec& FieldSpec) {
  // Asking for a description changes the relation: the conversion clears CVX_COL_CALC_ON_APPEND in
  // the column's own definition. FieldNo must lie in 1..ColumnCount, as the definition is
  // dereferenced at once.
  ConvertColumnDefToFieldSpec(FieldNo, *GetColumnDef(FieldNo), Level(), FieldSpec);
}

// ---------------------------------------------------------------------------
// Properties

std::u16string TCvxRelation::IdIndexExpression() const {
  if (FRecordIdFieldNo <= 0) return std::u16string();
  auto* Id = dynamic_cast<TCvxRecordIdColumnDef*>(GetColumnDef(FRecordIdFieldNo));
  return Id ? Id->IndexSpec : std::u16string();
}

bool TCvxRelation::IdUnique() const {
  // The number is tested first, because 0 stands for no record-id column and has no definition to
  // ask.
  return FRecordIdFieldNo > 0 && IsOptionSet(FRecordIdFieldNo, CVX_COL_UNIQUE_ID_INFO);
}

// ---------------------------------------------------------------------------
// TRelationList

int16_t TRelationList::CalcRltnHdl(int16_t SessHdl, TCvxRltnIdx RltnIdx) {
  if (RltnIdx <= 0) return RltnIdx;
  // Session 3 with relation 5 gives 2 * 256 + 5 = 517, from which GetRltnIdx and GetSessionHandle
  // get 5 and 3 back. Session 129 with relation 1 gives 32769, which wraps to -32767 and is
  // refused by the range checks below.
  return static_cast<int16_t>(static_cast<uint16_t>((SessHdl - 1) * 256 + RltnIdx));
}

TCvxRelation* TRelationList::GetRelation(int16_t RltnHdl) const {
  if (RltnHdl < 1 || RltnHdl > MAX_RELATION_HANDLE) return nullptr;
  return FRelations[RltnHdl];
}

void TRelationList::SetRelation(int16_t RltnHdl, TCvxRelation* Relation) {
  if (RltnHdl < 1 || RltnHdl > MAX_RELATION_HANDLE) ::RaiseEngineError(CVX_INTERNAL_EXCEPTION, std::u16string());
  FRelations[RltnHdl] = Relation;
}

bool TRelationList::IsValidRltnHdl(int16_t RltnHdl) const {
  // The limit works out as 99 * 256 + 254 = 25598, below MAX_RELATION_HANDLE, so GetRelation may
  // answer a relation for a handle that is refused here.
  if (RltnHdl < 1 || RltnHdl > CalcRltnHdl(100, 254)) return false;
  TCvxRelation* Relation = FRelations[RltnHdl];
  return Relation && Relation->Active();
}
