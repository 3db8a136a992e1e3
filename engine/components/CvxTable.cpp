// The table component: which engine table and index a data set opens, its
// structure as definitions, creating, emptying, renaming and deleting it,
// indexes, keys and ranges, locks, and the detail side of a master/detail
// link (records whose detail fields equal the master's fields).
#include <algorithm>
#include <cstring>

#include "CvxComponentText.h"
#include "CvxDataSet.h"

using namespace CvxDataSet;

namespace {
std::u16string Upper(std::u16string S) {
  for (auto& C : S) C = AsciiUpper(C);
  return S;
}

// The size test comes first because the subtraction is unsigned; a text shorter than the tail
// would otherwise give substr a huge start position and raise.
bool EndsWithNoCase(const std::u16string& S, std::u16string_view Tail) {
  return S.size() >= Tail.size() && SameFieldName(std::u16string_view(S).substr(S.size() - Tail.size()), Tail);
}

// Takes off one index file ending if there is one, so "byname.ind" and "byname.cvxi" both become
// "byname"; other names come back unchanged. Index names pass through here before they go to the
// engine for selecting, creating or deleting.
std::u16string NormalisedIndexName(const std::u16string& Name) {
  for (std::u16string_view Ext : {u".ind", u".cvxi"})
    if (EndsWithNoCase(Name, Ext)) return Name.substr(0, Name.size() - Ext.size());
  return Name;
}

// Cuts S at each Sep and drops empty pieces: "a;;b" gives a and b, and an empty text gives an
// empty list. Blanks around a piece are kept, so callers that may meet them trim for themselves.
std::vector<std::u16string> SplitList(const std::u16string& S, char16_t Sep) {
  std::vector<std::u16string> Out;
  size_t Start = 0;
  while (Start <= S.size()) {
    // A missing separator moves End to the end of the text. Start then becomes size + 1, which is
    // what ends the loop after the last piece.
    size_t End = S.find(Sep, Start);
    if (End == std::u16string::npos) End = S.size();
    if (End > Start) Out.push_back(S.substr(Start, End - Start));
    Start = End + 1;
  }
  return Out;
}

// Decides which definitions CreateTable has to build one by one after the table exists. Primary
// and unique ones are left out because BuildSpecs already hands them over as keys. Names beginning
// with "sys_" or ending in .id, .inr or .in1 to .in9 are left out too: "orders.in3" is skipped,
// while "orders.ind" and a name without a dot are created.
bool IsCreatedSecondaryIndex(const TIndexDef& D) {
  if (D.Options & (ixPrimary | ixUnique)) return false;
  if (D.Name.size() >= 4 && SameFieldName(std::u16string_view(D.Name).substr(0, 4), u"sys_")) return false;
  const size_t Dot = D.Name.rfind(u'.');
  if (Dot == std::u16string::npos) return true;
  const std::u16string Ext = D.Name.substr(Dot);
  if (SameFieldName(Ext, u".id") || SameFieldName(Ext, u".inr")) return false;
  return !(Ext.size() == 4 && SameFieldName(Ext.substr(0, 3), u".in") && Ext[3] >= u'1' && Ext[3] <= u'9');
}
}  // namespace

TCvxTable::TCvxTable() {
  FMasterLink.OnMasterChange = [this] { MasterChanged(); };
  FMasterLink.OnMasterDisable = [this] { MasterDisabled(); };
}

// Nothing may be thrown out of a destructor, so an error while closing is swallowed. The master
// link is detached afterwards even if Close failed.
TCvxTable::~TCvxTable() {
  try {
    Close();
  } catch (...) {
  }
  FMasterLink.SetDataSource(nullptr);
}

std::string TCvxTable::TableNameText() const { return U8(FTableName); }

// Setting the name it already has is accepted on an open table; a real change needs a closed one,
// because the open handles belong to the old table.
void TCvxTable::SetTableName(const std::u16string& Value) {
  if (Value == FTableName) return;
  CheckInactive();
  FTableName = Value;
  DataEvent(deLayoutChange);
}

// The level is only stored here. BuildSpecs passes it to the engine, so it takes effect with the
// next CreateTable or AlterTable; TableFileName also picks the file ending by it.
void TCvxTable::SetTableLevel(int32_t Value) {
  if (Value < 1 || Value > 6) throw EDatabaseError("Table level " + std::to_string(Value) + " is not between 1 and 6");
  FTableLevel6 = Value;
}

void TCvxTable::SetExclusive(bool Value) { CheckInactive(); FExclusive = Value; }
void TCvxTable::SetReadOnly(bool Value) { CheckInactive(); FReadOnly = Value; }

// Answers a relation handle of at least 1 or raises. It serves the normal open as well as work on
// a closed table, such as CreateTable building indexes, so it doesn't store the handle itself.
int16_t TCvxTable::OpenTableRelation() {
  ConnectDatabase();
  if (FTableName.empty()) throw EDatabaseError(FormatText("No table name defined for \"%s\".", Name));
  TCvxDatabase* D = Database();
  int16_t R = D->OpenRelation(FTableName, Password, OpenMode == tomForce,
                              D->GetRightsWord(FExclusive, AllAccessRights, FlushMode));
  // Only the result -1 leads to a second try, now with no access rights requested, and only if
  // neither the component nor the database is already read-only. Other errors go straight to the
  // check below.
  if (R == -1 && !FReadOnly && !D->ReadOnly()) {
    R = D->OpenRelation(FTableName, Password, OpenMode == tomForce, D->GetRightsWord(FExclusive, 0, FlushMode));
    // Opened for reading only: the component says so through ReadOnly, and
    // the data set refuses changes instead of failing at post.
    if (R >= 1) FReadOnly = true;
  }
  // Zero is no valid handle but carries no error code either, so -102 is reported in its place.
  if (R < 1) RaiseApiErrorFmt(D->Handle(), "Opening table \"%s\"", TableNameText(), R < 0 ? R : -102);
  return R;
}

// The relation is opened first because the cursor is created on it. Both handles are kept:
// FRltnHdl serves structure and index calls, FTableHdl serves records, order and ranges.
void TCvxTable::OpenTableHandle() {
  FRltnHdl = OpenTableRelation();
  // The cursor is named after the component, or after the table when the component has no name:
  // table "orders" then gives "VCLTable_For_orders".
  const std::u16string CursorName = Name.empty() ? u"VCLTable_For_" + FTableName : u"VCLTable_" + U16(Name);
  const int16_t H = CvxTableCreate(FRltnHdl, CursorName.c_str());
  if (H <= 0) RaiseApiErrorFmt(SessionHandle(), "Opening CorvoDB table %s", TableNameText(), H < 0 ? H : -102);
  FTableHdl = H;
}

// The order matters. The base class opens the cursor state first, then key buffers and definitions
// are set up, then the order and the master link are applied. FIndexDefs must be filled before key
// operations, since KeyFieldsOfIndex looks the index up there.
void TCvxTable::InternalOpen() {
  TCvxDataSet::InternalOpen();
  TCvxTableInfo Info{};
  // A failure to read the table info doesn't stop the open; collation, encryption method and
  // capacity then keep the values they had.
  if (CvxRltnGetTableInfo(FRltnHdl, &Info) >= 0) {
    Collation = TextOf(Info.Language, 41);
    EncryptionMethod = static_cast<TCvxEncryptionMethod>(Info.EncryptionMethod);
    Capacity = Info.Capacity;
  }
  FCanModify = FCanModify && !FReadOnly;
  AllocKeyBuffers();
  ReadIndexDefs();
  ReadOtherDefs();
  if (!FIndexFieldNames.empty()) ApplyIndexFieldNames();
  else if (!FIndexName.empty()) ApplyIndexName();
  if (MasterSource()) {
    RebuildMasterLink();
    LinkCursor();
  }
  // Positioning comes last, because the index and the master link chosen above decide which record
  // is the first.
  InternalFirst();
}

// The relation handle is cleared only after the base class has closed. Both link flags are reset
// so that the next open starts unlinked.
void TCvxTable::InternalClose() {
  TCvxDataSet::InternalClose();
  FRltnHdl = 0;
  FLinked = FModelLinked = false;
}

// An index name and a list of index fields exclude each other, so setting one clears the other. On
// a closed table the value is only stored, and InternalOpen applies it.
void TCvxTable::SetIndexName(const std::u16string& Value) {
  if (Value == FIndexName) return;
  FIndexFieldNames.clear();
  FIndexName = Value;
  if (FTableHdl > 0) {
    ApplyIndexName();
    // The cursor is put back on the record shown before the switch, so that Resync rebuilds the
    // buffers around it in the new order. An empty data set has no such record.
    if (ActiveBuffer() && !IsEmpty()) InternalSetToRecord(ActiveBuffer());
    Resync(false);
  }
}

// Counterpart of SetIndexName: the order is given by fields instead of a named index, and the
// current record is kept in the same way.
void TCvxTable::SetIndexFieldNames(const std::u16string& Value) {
  if (Value == FIndexFieldNames) return;
  FIndexName.clear();
  FIndexFieldNames = Value;
  if (FTableHdl > 0) {
    ApplyIndexFieldNames();
    if (ActiveBuffer() && !IsEmpty()) InternalSetToRecord(ActiveBuffer());
    Resync(false);
  }
}

// The normalised name is written back to FIndexName, because KeyFieldsOfIndex later compares it
// with the names in FIndexDefs and LocateKey passes it to the engine.
void TCvxTable::ApplyIndexName() {
  FIndexName = NormalisedIndexName(FIndexName);
  const int16_t R = CvxTableSetIndex(FTableHdl, FIndexName.c_str(), 0);
  if (R == -16) throw EDatabaseError(FormatText("The index %s does not exist", U8(FIndexName)));
  if (R < 0) RaiseApiErrorFmt(SessionHandle(), "The index %s does not exist", U8(FIndexName), R);
}

// Field lists are separated by semicolons in the component and by commas in the engine, so
// "Name;Date" is sent as "Name,Date".
void TCvxTable::ApplyIndexFieldNames() {
  const std::u16string List = ReplaceChar(FIndexFieldNames, u';', u',');
  CheckResult(CvxTableSetSortOrder(FTableHdl, List.c_str()), "Setting index field names");
}

// Rebuilds full-text indexes, checks and foreign keys from the open relation, replacing whatever
// was defined before. Without a relation the lists end up empty.
void TCvxTable::ReadOtherDefs() {
  FFulltextIndexDefs.Clear();
  FChecks.clear();
  ForeignKeyDefs().Clear();
  if (FRltnHdl <= 0) return;
  // Full-text indexes are asked for only from table level 4 on; below that the count is taken as
  // 0.
  const int16_t Texts = FTableLevel >= 4 ? CvxRltnGetFullTextIndexCount(FRltnHdl) : 0;
  for (int16_t i = 1; i <= Texts; ++i) {  // full-text indexes count from 1
    TCvxFullTextIndexSpec Spec{};
    auto& D = FFulltextIndexDefs.Add();
    // An unreadable full-text index keeps its place in the list with a marker text in Fields and
    // no name, whereas unreadable checks and foreign keys further down are left out.
    if (CvxRltnGetFulltextIndexSpec(FRltnHdl, i, &Spec) < 0) {
      D.Fields = u"CORRUPT: DELETE AND RECREATE";
      continue;
    }
    D.Name = TextOf(Spec.Name, 41);
    D.Fields = ReplaceChar(TextOf(Spec.Fields, 1024), u',', u';');
    D.Separators = TextOf(Spec.Separators, 1024);
    D.Dictionary = TextOf(Spec.Dictionary, 41);
  }
  const int16_t Checks = CvxRltnGetCheckCount(FRltnHdl);
  for (int16_t i = 0; i < Checks; ++i) {
    TCvxCheckSpec Spec{};
    if (CvxRltnGetCheckSpec(FRltnHdl, i, &Spec) >= 0)
      FChecks.push_back({TextOf(Spec.Name, 41), TextOf(Spec.SearchCondition, 256)});
  }
  const int16_t Rules = CvxRltnGetIntegrityRuleCount(FRltnHdl);
  for (int16_t i = 1; i <= Rules; ++i) {  // rules count from 1
    TCvxIntegrityRuleSpec Spec{};
    if (CvxRltnGetIntegrityRuleSpec(FRltnHdl, i, &Spec) < 0) continue;
    auto& F = ForeignKeyDefs().Add(TextOf(Spec.MasterTable, 45), ReplaceChar(TextOf(Spec.MasterIndexSpec, 256), u',', u';'),
                                   ReplaceChar(TextOf(Spec.IndexSpec, 256), u',', u';'),
                                   static_cast<TCvxForeignKeyAction>(Spec.UpdateAction),
                                   static_cast<TCvxForeignKeyAction>(Spec.DeleteAction));
    F.Name = TextOf(Spec.Name, 41);
  }
}

// Asks the engine for the index names as one comma-separated list and then for each index's
// description. The description is either an expression in parentheses or a list of fields, and is
// turned into the semicolon lists used by TIndexDef.
void TCvxTable::ReadIndexDefs() {
  FIndexDefs.clear();
  if (FRltnHdl <= 0) return;
  // The engine is told 4095 characters for a buffer of 4096 zeros, so the last one stays zero and
  // ends the text. The description buffer below keeps one spare in the same way.
  std::vector<TCvxChar> Names(4096, 0);
  if (CvxRltnGetIndexNames(FRltnHdl, Names.data(), 4095) < 0) return;
  for (const auto& N : SplitList(TextOf(Names.data(), Names.size()), u',')) {
    TIndexDef D;
    D.Name = N;
    TCvxChar Desc[1024] = {0};
    const int16_t R = CvxRltnGetIndexDesc(FRltnHdl, N.c_str(), Desc, 1023, 0, 0);
    const std::u16string Text = TextOf(Desc, 1024);
    if (R < 0) {
      D.Expression = u"CORRUPT: DELETE AND RECREATE";
    } else if (!Text.empty() && Text[0] == u'(') {
      // The outer parentheses are removed, so "(A+B)" becomes "A+B". The size test keeps a lone
      // "(" from making the length wrap around.
      D.Expression = Text.substr(1, Text.size() >= 2 ? Text.size() - 2 : 0);
      D.Options |= ixExpression;
    } else {
      // Each piece loses its blanks, then a leading minus, then the ${...} wrapping, in that
      // order. "${Name}, -${Date}" gives Fields "Name;Date" and DescFields "Date": a descending
      // field stands in both lists.
      for (auto F : SplitList(Text, u',')) {
        while (!F.empty() && F.front() == u' ') F.erase(0, 1);
        while (!F.empty() && F.back() == u' ') F.pop_back();
        const bool Desc = !F.empty() && F[0] == u'-';
        if (Desc) F.erase(0, 1);
        // The engine writes a field as ${Name}.
        if (!F.empty() && F[0] == u'$') F.erase(0, 1);
        if (F.size() >= 2 && F.front() == u'{' && F.back() == u'}') F = F.substr(1, F.size() - 2);
        if (Desc) D.DescFields += (D.DescFields.empty() ? u"" : u";") + F;
        D.Fields += (D.Fields.empty() ? u"" : u";") + F;
      }
    }
    // The description call also answers the kind of index: 2 is primary, which implies unique, and
    // 1 is unique. Any other result sets neither option.
    if (R == 2) D.Options |= ixPrimary | ixUnique;
    else if (R == 1) D.Options |= ixUnique;
    FIndexDefs.push_back(D);
  }
}

// Runs Body on an open data set and leaves the data set as it was found. If it was closed, it is
// opened for the call and closed again, also when Body throws; one that was already open stays
// open.
template <class F>
void TCvxTable::WithOpenCursor(F&& Body) {
  const bool WasActive = Active();
  if (!WasActive) Open();
  try {
    Body();
  } catch (...) {
    if (!WasActive) Close();
    throw;
  }
  if (!WasActive) Close();
}

void TCvxTable::UpdateIndexDefs() {
  // On a closed table an empty body is enough, because opening already reads the definitions in
  // InternalOpen.
  if (Active()) ReadIndexDefs();
  else WithOpenCursor([] {});
}

std::vector<std::u16string> TCvxTable::GetIndexNames() {
  UpdateIndexDefs();
  std::vector<std::u16string> Out;
  for (const auto& D : FIndexDefs) Out.push_back(D.Name);
  return Out;
}

// An open table exists by definition and an unnamed one doesn't, so neither asks the engine. For
// the rest only the answer 1 counts as existing; an error code reads as false.
bool TCvxTable::Exists() {
  if (Active()) return true;
  if (FTableName.empty()) return false;
  ConnectDatabase();
  return CvxSessExistsTable(Database()->Handle(), FTableName.c_str()) == 1;
}

// An open table gets its file name from the engine. For a closed one it is put together from the
// table name, the database directory and the ending that fits the table level.
std::u16string TCvxTable::TableFileName() {
  if (Active()) {
    TCvxTableInfo Info{};
    CheckResult(CvxRltnGetTableInfo(FRltnHdl, &Info), "Retrieving table info");
    return TextOf(Info.FileName, 256);
  }
  std::u16string Name = FTableName;
  // A name that starts with a slash or backslash is taken as a full path and gets no directory.
  // Testing for an empty name first keeps Name[0] valid.
  if (Name.empty() || (Name[0] != u'/' && Name[0] != u'\\')) {
    std::u16string Dir = DatabaseDirectory();
    if (!Dir.empty() && Dir.back() != u'/' && Dir.back() != u'\\') Dir += u'/';
    Name = Dir + Name;
  }
  // The search for a dot starts at the last slash, so a dot in a directory doesn't count as an
  // ending: at level 6 "db.v1/orders" becomes "db.v1/orders.cvxt".
  const size_t Slash = Name.find_last_of(u"/\\");
  if (Name.find(u'.', Slash == std::u16string::npos ? 0 : Slash) == std::u16string::npos)
    Name += FTableLevel6 == 6 ? u".cvxt" : u".dat";
  return Name;
}

// Reduces the name to a form that can be compared: without directory, without table ending and in
// upper case. "data/Orders.dat" gives "ORDERS", which is how GotoCurrent recognises the same table
// under two spellings.
std::u16string TCvxTable::ShortName() const {
  std::u16string N = FTableName;
  const size_t Slash = N.find_last_of(u"/\\");
  if (Slash != std::u16string::npos) N = N.substr(Slash + 1);
  for (std::u16string_view Ext : {u".dat", u".cvxt"})
    if (EndsWithNoCase(N, Ext)) N.resize(N.size() - Ext.size());
  return Upper(N);
}

// Translates the component's definitions into the engine's records, for both CreateTable and
// AlterTable. It only reads the definitions and fills Specs, raising if a field can't be
// expressed, so callers run it before they change anything in the engine.
void TCvxTable::BuildSpecs(TSpecs& Specs) {
  TCvxTableInfo& Info = Specs.Info;
  Info = TCvxTableInfo{};
  CopyText(Info.FileName, 256, FTableName);
  Info.Level = static_cast<int16_t>(FTableLevel6);
  CopyText(Info.Language, 41, Collation);
  Info.EncryptionMethod = static_cast<uint8_t>(EncryptionMethod);
  Info.Capacity = Capacity;
  std::vector<TCvxFieldSpec>& Fields = Specs.Fields;
  Fields.assign(FieldDefsCvx().Count(), TCvxFieldSpec{});
  for (int32_t i = 0; i < FieldDefsCvx().Count(); ++i) {
    TCvxFieldDef& D = FieldDefsCvx()[i];
    TCvxFieldSpec& S = Fields[i];
    S = TCvxFieldSpec{};
    S.No = D.FInitialFieldNo;
    CopyText(S.Name, 41, D.Name());
    S.FldType = DataTypeToEngineType(D.DataTypeCvx());
    // Besides required fields, some engine types can't be nullable: type 9 at any level, and types
    // 1 and 18 up to level 3. An optional field of type 1 is therefore not nullable at level 3 but
    // is at level 4.
    const bool Nullable =
        !D.Required() && !(FTableLevel6 <= 3 && (S.FldType == 1 || S.FldType == 9 || S.FldType == 18)) &&
        !(FTableLevel6 >= 4 && S.FldType == 9);
    if (Nullable) S.Options |= 0x20;
    if (!D.FCalcExpression.empty()) {
      CopyText(S.RangeOrFormula, 256, D.FCalcExpression);
      if (D.InternalCalcField()) S.Options |= 0x01;
    }
    // What Param and SelectOrLink hold depends on the engine type: a size, a precision, a list of
    // values or a linked table. Types 8, 10 and 12 are refused without a specification.
    switch (S.FldType) {
      case 1: case 18: S.Param = D.Size(); CopyText(S.SelectOrLink, 41, D.FSpec); break;
      case 7: case 19: CopyText(S.SelectOrLink, 41, D.FSpec); break;
      case 8:
        if (D.FSpec.empty())
          throw EDatabaseError("Enumeration field must specify enumeration values in Specification property.");
        CopyText(S.SelectOrLink, 256, D.FSpec);
        break;
      case 9:
        CopyText(S.SelectOrLink, 256, ReplaceChar(D.FSpec, u';', u','));
        S.Param = 1;
        if (D.IsSpecial()) S.Options |= 0x40;
        break;
      case 10: case 12:
        if (D.FSpec.empty())
          throw EDatabaseError("Link and relation fields must specify linked table in Specification property.");
        CopyText(S.SelectOrLink, 256, D.FSpec);
        if (D.Required()) S.Options |= 0x08;
        if (D.IsSpecial()) S.Options |= 0x40;
        break;
      case 3: case 13: S.Param = D.Precision(); break;
      default:
        // Types without a case of their own need no extra data; only numbers outside 0 to 21 are
        // refused.
        if (S.FldType > 21 || S.FldType < 0)
          throw EDatabaseError(FormatText("Data type of field %s is not available with CorvoDB tables.", U8(D.Name())));
    }
  }
  std::vector<TCvxKeySpec>& Keys = Specs.Keys;
  Keys.clear();
  for (const auto& I : FIndexDefs) {
    // Only primary and unique indexes go along as keys. The remaining ones are not part of Specs,
    // and CreateTable builds them afterwards.
    if (!(I.Options & (ixPrimary | ixUnique))) continue;
    TCvxKeySpec K{};
    K.IsPrimaryKey = (I.Options & ixPrimary) != 0;
    CopyText(K.Name, 41, I.Name);
    CopyText(K.Fields, 256, IndexSpecText(I.Options & ixExpression ? I.Expression : I.Fields, I.Options, I.DescFields));
    Keys.push_back(K);
  }
  std::vector<TCvxCheckSpec>& Checks = Specs.Checks;
  Checks.clear();
  for (const auto& C : FChecks) {
    TCvxCheckSpec K{};
    CopyText(K.Name, 41, C.Name);
    CopyText(K.SearchCondition, 256, C.Condition);
    Checks.push_back(K);
  }
  std::vector<TCvxIntegrityRuleSpec>& Rules = Specs.Rules;
  Rules.clear();
  // Mirror of the rule reading in ReadOtherDefs: child fields go to IndexSpec and parent fields to
  // MasterIndexSpec, with semicolons turned back into commas.
  for (int32_t i = 0; i < ForeignKeyDefs().Count(); ++i) {
    const auto& F = ForeignKeyDefs()[i];
    TCvxIntegrityRuleSpec R{};
    CopyText(R.Name, 41, F.Name);
    CopyText(R.IndexSpec, 256, ReplaceChar(F.ChildFields, u';', u','));
    CopyText(R.MasterTable, 45, F.ParentTableName);
    CopyText(R.MasterIndexSpec, 256, ReplaceChar(F.ParentFields, u';', u','));
    R.UpdateAction = static_cast<int16_t>(F.UpdateAction);
    R.DeleteAction = static_cast<int16_t>(F.DeleteAction);
    Rules.push_back(R);
  }
}

// Works in two phases. The engine first creates the table with its keys, checks and rules; then
// the table is opened and the secondary and full-text indexes are built on it. If an index fails,
// the exception leaves the table in place with the indexes finished so far.
void TCvxTable::CreateTable() {
  CheckInactive();
  ConnectDatabase();
  const int16_t Sess = Database()->Handle();
  TSpecs Specs;
  BuildSpecs(Specs);
  const auto& [Info, Fields, Keys, Checks, Rules] = Specs;
  CheckApiResult(CvxSessCreateTable(Sess, &Info, Password.c_str(), Fields.data(), static_cast<int16_t>(Fields.size()),
                                    Keys.data(), static_cast<int16_t>(Keys.size()), Checks.data(),
                                    static_cast<int16_t>(Checks.size()), Rules.data(),
                                    static_cast<int16_t>(Rules.size())),
                 Sess, "Creating table \"%s\"", TableNameText());
  bool AnySecondary = FFulltextIndexDefs.Count() > 0;
  for (const auto& I : FIndexDefs) AnySecondary |= IsCreatedSecondaryIndex(I);
  if (!AnySecondary) return;
  const int16_t Rltn = OpenTableRelation();
  // Closes the relation on every way out, including an exception from one of the index calls. The
  // data set itself stays closed throughout, so nothing else would release this handle.
  struct TCloseRelation {
    int16_t H;
    ~TCloseRelation() { CvxRltnClose(H); }
  } CloseRelation{Rltn};
  for (const auto& I : FIndexDefs)
    if (IsCreatedSecondaryIndex(I)) CreateIndex(Rltn, I);
  for (int32_t i = 0; i < FFulltextIndexDefs.Count(); ++i) {
    const TCvxFulltextIndexDef& D = FFulltextIndexDefs[i];
    const std::u16string Fields = ReplaceChar(D.Fields, u';', u',');
    CheckApiResult(CvxRltnCreateFullTextIndex2(Rltn, D.Name.c_str(), Fields.c_str(), D.Dictionary.c_str(),
                                               D.Separators.c_str(), &DataSetProgressCallback, this),
                   Sess, "Creating full-text index %s", U8(D.Name));
  }
}

// Builds one index on the given relation, which needn't be the data set's own. CreateTable calls
// it while the data set is closed, hence the database handle as a substitute when there is no
// session handle.
void TCvxTable::CreateIndex(int16_t Rltn, const TIndexDef& Def) {
  const std::u16string Fields = IndexSpecText(Def.Options & ixExpression ? Def.Expression : Def.Fields, Def.Options,
                                              Def.DescFields);
  const std::u16string IndexName = NormalisedIndexName(Def.Name);
  CheckApiResult(CvxRltnCreateIndex(Rltn, IndexName.c_str(), Fields.c_str(), (Def.Options & ixUnique) != 0, Capacity,
                                    &TableProgressCallback),
                 SessionHandle() ? SessionHandle() : Database()->Handle(), "Creating index \"%s\"", U8(Def.Name));
}

// Fields is taken as an expression when Options contains ixExpression, otherwise as a field list.
// A closed table is opened just for the call.
void TCvxTable::AddIndex(const std::u16string& IndexName, const std::u16string& Fields, uint8_t Options,
                         const std::u16string& DescFields) {
  TIndexDef D;
  D.Name = IndexName;
  D.Options = Options;
  D.DescFields = DescFields;
  (Options & ixExpression ? D.Expression : D.Fields) = Fields;
  WithOpenCursor([&] {
    // The progress callback receives no context argument, so the table it reports to is set
    // beforehand. The local guard clears it again even if creating the index throws.
    SetProgressTable(this);
    struct TReset { ~TReset() { SetProgressTable(nullptr); } } Reset;
    CreateIndex(FRltnHdl, D);
    ReadIndexDefs();
  });
}

void TCvxTable::DeleteIndex(const std::u16string& IndexName) {
  const int16_t Rltn = Active() ? FRltnHdl : OpenTableRelation();
  const std::u16string N = NormalisedIndexName(IndexName);
  CheckApiResult(CvxRltnDeleteIndex(Rltn, N.c_str()), Database()->Handle(), "Deleting index \"%s\"", U8(IndexName));
  // A closed table needs no refresh here, because its next open reads the definitions anew.
  if (Active()) ReadIndexDefs();
}

void TCvxTable::UpdateIndex(const std::u16string& IndexName) {
  CheckActive();
  SetProgressTable(this);
  struct TReset { ~TReset() { SetProgressTable(nullptr); } } Reset;
  CheckApiResult(CvxRltnRefreshIndex(FRltnHdl, IndexName.c_str(), &TableProgressCallback), SessionHandle(),
                 "Updating index %s", U8(IndexName));
}

void TCvxTable::DeleteTable() {
  CheckInactive();
  ConnectDatabase();
  Database()->CloseUnneededTables();
  CheckApiResult(CvxSessDeleteTable(Database()->Handle(), FTableName.c_str(), Password.c_str()),
                 Database()->Handle(), "Deleting table \"%s\"", TableNameText());
}

// Both the table and the data set keep their place: a new name containing a directory is refused
// before the engine is asked.
void TCvxTable::RenameTable(const std::u16string& NewTableName) {
  CheckInactive();
  if (NewTableName.find_first_of(u"/\\") != std::u16string::npos)
    throw EDatabaseError("Renaming a table cannot move it. Omit directory");
  ConnectDatabase();
  CheckApiResult(CvxSessRenameTable(Database()->Handle(), FTableName.c_str(), NewTableName.c_str(), Password.c_str()),
                 Database()->Handle(), "Renaming table %s", TableNameText());
  // Taken over only after the engine has accepted the change, so after a failure the component
  // still names the existing table.
  FTableName = NewTableName;
}

// The record buffers still hold deleted records once the engine has emptied the table, so they are
// cleared before First positions anew.
void TCvxTable::EmptyTable() {
  WithOpenCursor([&] {
    CheckBrowseMode();
    CheckApiResult(CvxTableEmpty(FTableHdl), SessionHandle(), "Emptying table %s", TableNameText());
    ClearBuffers();
    First();
  });
}

// Deletes in one of three ways: record by record when an active OnFilterRecord decides, through
// marks when there is a filter text, and otherwise by emptying the whole table. The filter text
// limits the deletion even while Filtered is off.
void TCvxTable::DeleteAll() {
  CheckBrowseMode();
  if (Filtered() && OnFilterRecord()) {
    // Only the records that pass the filter are deleted, highest record
    // number first: a delete moves the table's last record into the hole,
    // which then never is one of the numbers still to delete.
    std::vector<int32_t> Passing;
    {
      TRecordBuffer Tmp = AllocRecordBuffer();
      struct TFree { TCvxTable& T; TRecordBuffer& B; ~TFree() { T.FreeRecordBuffer(B); } } Free{*this, Tmp};
      // The state is set to before the first record so that the first gmNext delivers record one
      // instead of skipping it.
      FOutOfTableState = ootBOT;
      CvxTableFirst(FTableHdl);
      while (GetRecord(Tmp, gmNext, true) == grOK) Passing.push_back(CvxTableGetRecordNo(FTableHdl));
    }
    // Say records 3 and 10 of 10 pass. Deleting 3 first would move record 10 to number 3, and
    // number 10 would no longer exist; deleting 10 first leaves 3 where it was.
    std::sort(Passing.rbegin(), Passing.rend());
    for (int32_t No : Passing) {
      CvxTableSetRecNo(FTableHdl, No);
      CheckApiResult(CvxTableDeleteRecord(FTableHdl), SessionHandle(), "Emptying table %s", TableNameText());
    }
  } else if (!FilterW().empty()) {
    UpdateFilter();
    // The marks become exactly the records of the filter text, so that the
    // marked-record deletion takes nothing else.
    const int16_t Session = SessionHandle();
    // Marks left from before the call would be deleted too, so they are cleared first. They are
    // not restored afterwards.
    CheckApiResult(CvxTableUnmark(FTableHdl), Session, "Emptying table %s", TableNameText());
    CheckApiResult(CvxTableSetSQLFilter(FTableHdl, FilterW().c_str(), 7, 1), Session, "Emptying table %s",
                   TableNameText());
    if (Filtered()) CvxTableActivateFilter(FTableHdl, 0);
    // The result is kept and checked only after the marks are gone and the filter is set up again,
    // so a failed deletion leaves the cursor in its usual state.
    const int16_t R = CvxTableDeleteMarkedRecs(FTableHdl, nullptr, 0);
    CvxTableUnmark(FTableHdl);
    MarkFilterStale();
    if (Filtered()) UpdateFilter();
    CheckApiResult(R, Session, "Emptying table %s", TableNameText());
  } else {
    CheckApiResult(CvxTableEmpty(FTableHdl), SessionHandle(), "Emptying table %s", TableNameText());
  }
  ResetFilteredCount();
  First();
}

void TCvxTable::SetNextAutoIncValue(int16_t FieldNo, int32_t Value) {
  CheckActive();
  CheckResult(CvxTableSetNextRecordId(FTableHdl, FieldNo, Value), "Setting AutoInc value");
}

void TCvxTable::LockTable(TCvxLockType LockType) {
  CheckActive();
  // The engine is given 1 for a write lock and 2 for the other kind. UnlockTable maps the type the
  // same way, so a lock must be released with the type it was taken with.
  CheckApiResult(CvxTableLock(FTableHdl, LockType == tltWriteLock ? 1 : 2, 100), SessionHandle(), "Locking table %s",
                 TableNameText());
}

void TCvxTable::UnlockTable(TCvxLockType LockType) {
  CheckActive();
  CheckApiResult(CvxTableUnlock(FTableHdl, LockType == tltWriteLock ? 1 : 2), SessionHandle(), "Unlocking table %s",
                 TableNameText());
}

void TCvxTable::GetUsage(TCvxTableUsage& TableUsage) {
  CheckActive();
  CheckResult(CvxTableGetUsage(FTableHdl, &TableUsage), "Retrieving table usage");
}

// Uses the range buffers as they were filled earlier and passes 0 for both field counts, whereas
// SetRange fills the buffers itself and passes the number of values given.
void TCvxTable::ApplyRange() {
  CheckBrowseMode();
  const int16_t R = CvxTableSetRange(FTableHdl, KeyBuffer(kiRangeStart), KeyBuffer(kiRangeEnd), FRecordSize, 0, 0);
  if (R < 0) CheckResult(R, "Setting range");
  First();
}

// Writes the start and end values into their key buffers through the ordinary fields, then sets
// the range. With the index fields "Name;Date" and one value on each side, both counts are 1 and
// only Name limits the range.
void TCvxTable::SetRange(const std::vector<std::u16string>& StartValues, const std::vector<std::u16string>& EndValues) {
  CheckBrowseMode();
  const auto Assign = [&](TKeyIndex K, const std::vector<std::u16string>& Values) {
    // In key state, assigning to a field writes into the key buffer K instead of the current
    // record. That is why FieldByName can be used below, and why Post has to end the state before
    // the range is set.
    EnterKeyState(K, true);
    const auto Names = SplitList(FIndexFieldNames.empty() ? KeyFieldsOfIndex() : FIndexFieldNames, u';');
    for (size_t i = 0; i < Values.size(); ++i) {
      // Fewer values than index fields are fine, since the count is passed along; one more than
      // there are fields raises.
      if (i >= Names.size())
        throw EDatabaseError(FormatText("Active index has only %d fields", std::to_string(Names.size())));
      FieldByName(Names[i]).SetAsString(Values[i]);
    }
  };
  Assign(kiRangeStart, StartValues);
  Assign(kiRangeEnd, EndValues);
  Post();
  const int16_t R = CvxTableSetRange(FTableHdl, KeyBuffer(kiRangeStart), KeyBuffer(kiRangeEnd), FRecordSize,
                                     static_cast<int16_t>(StartValues.size()), static_cast<int16_t>(EndValues.size()));
  if (R < 0) CheckResult(R, "Setting range");
  First();
}

// Finds the fields of the named index in FIndexDefs. An expression index has no field list and an
// unknown name no entry; both give an empty text, so callers then count no key fields.
std::u16string TCvxTable::KeyFieldsOfIndex() {
  if (FIndexName.empty() && FIndexFieldNames.empty()) throw EDatabaseError("This operation requires an active index.");
  for (const auto& D : FIndexDefs)
    if (SameFieldName(D.Name, FIndexName)) return D.Fields;
  return {};
}

void TCvxTable::CancelRange() {
  CheckBrowseMode();
  // The cursor is placed on the shown record before the range is lifted, so the same record stays
  // current while its neighbours outside the range come into view.
  if (ActiveBuffer() && !IsEmpty()) InternalSetToRecord(ActiveBuffer());
  CheckResult(CvxTableClearRange(FTableHdl), "Clearing range");
  Resync(false);
}

// Moves this data set to the record on which Table stands. Record numbers mean the same only
// within one table, so both must agree in database name and short table name.
void TCvxTable::GotoCurrent(TCvxTable& Table) {
  CheckBrowseMode();
  Table.CheckBrowseMode();
  if (!SameFieldName(DatabaseName(), Table.DatabaseName()) || ShortName() != Table.ShortName())
    throw EDatabaseError("Source and destination tables are incompatible");
  const int32_t No = CvxTableGetRecordNo(Table.Handle());
  const int32_t R = CvxTableSetRecNo(FTableHdl, No);
  if (R < 0) RaiseApiErrorFmt(SessionHandle(), "Setting to record number %d", std::to_string(No), R);
  // The engine answers the number it really went to; any other number than the one asked for means
  // that the record can't be reached here.
  if (R != No) throw EDatabaseError(FormatText("Record %d not found", std::to_string(No)));
  FOutOfTableState = ootNone;
  Resync(true);
}

// Adapts formulas when the table level crosses the line between 4 and 5. From level 5 on such a
// formula carries a leading "@", up to level 4 it doesn't: "a+b" becomes "@a+b" on the way up and
// loses the sign on the way down. If both levels are on the same side, it stays as it is.
void TCvxTable::TranslateFormulas(TSpecs& Specs, int32_t CurrentLevel) {
  const std::string Context = FormatText("Altering table %s", TableNameText());
  for (TCvxFieldSpec& S : Specs.Fields) {
    std::u16string F = TextOf(S.RangeOrFormula, 256);
    if (F.empty()) continue;
    const std::string Field = U8(TextOf(S.Name, 41));
    const int32_t NewLevel = Specs.Info.Level;
    if (CurrentLevel >= 5 && NewLevel <= 4) {
      if (F[0] != u'@')
        throw EDatabaseError(Context + FormatText(": Expression for calculated field \"%s\" can not be translated to "
                                                  "CorvoPL. Translate it manually, prefix it with \"@\" and try again",
                                                  Field));
      F.erase(0, 1);
    } else if (CurrentLevel <= 4 && NewLevel >= 5) {
      // The field holds 256 characters including the closing zero, so 254 plus the "@" is the
      // longest that fits.
      if (F.size() > 254)
        throw EDatabaseError(Context + FormatText(": Expression for calculated field \"%s\" is too long to add the "
                                                  "necessary \"@\" marker. Make it one character shorter",
                                                  Field));
      F.insert(0, 1, u'@');
    }
    CopyText(S.RangeOrFormula, 256, F);
  }
}

// Restructures the open table to match the current definitions. Everything that can be refused
// beforehand, in BuildSpecs and TranslateFormulas, runs while the cursor still exists, so such an
// error leaves the data set open and the table untouched.
void TCvxTable::AlterTable() {
  CheckActive();
  TSpecs Specs;
  BuildSpecs(Specs);
  TCvxTableInfo Current{};
  CheckApiResult(CvxRltnGetTableInfo(FRltnHdl, &Current), SessionHandle(), "Altering table %s", TableNameText());
  TranslateFormulas(Specs, Current.Level);
  const int16_t Session = SessionHandle();
  SetProgressTable(this);
  // The cursor is given up before the restructuring, while the relation stays open because the
  // call works on it. Clearing the handle keeps the old one from being used again.
  CvxTableDelete(FTableHdl);
  FTableHdl = 0;
  const int16_t R = CvxRltnRestructure(FRltnHdl, &Specs.Info, Password.c_str(), Specs.Fields.data(),
                                       static_cast<int16_t>(Specs.Fields.size()), Specs.Keys.data(),
                                       static_cast<int16_t>(Specs.Keys.size()), Specs.Checks.data(),
                                       static_cast<int16_t>(Specs.Checks.size()), Specs.Rules.data(),
                                       static_cast<int16_t>(Specs.Rules.size()), &TableProgressCallback);
  SetProgressTable(nullptr);
  // The data set always comes back open, on the table as it now is.
  const std::u16string CursorName = Name.empty() ? u"VCLTable_For_" + FTableName : u"VCLTable_" + U16(Name);
  FTableHdl = CvxTableCreate(FRltnHdl, CursorName.c_str());
  // An error code must not be left behind as a handle, because Close runs next.
  if (FTableHdl < 0) FTableHdl = 0;
  Close();
  Open();
  // The result of the restructuring is checked only now, so that the data set is open again by the
  // time a failure is reported.
  CheckApiResult(R, Session, "Altering table %s", TableNameText());
}

// Fills the lookup key buffer with values in the order of the index fields. Too many values are
// refused before the key state is entered; if a value can't be converted, Cancel leaves that state
// before the error goes on.
void TCvxTable::AssignKeyValues(const std::vector<std::u16string>& KeyValues) {
  const auto Names = SplitList(FIndexFieldNames.empty() ? KeyFieldsOfIndex() : FIndexFieldNames, u';');
  if (KeyValues.size() > Names.size())
    throw EDatabaseError(FormatText("Active index has only %d fields", std::to_string(Names.size())));
  EnterKeyState(kiLookup, true);
  try {
    for (size_t i = 0; i < KeyValues.size(); ++i) FieldByName(Names[i]).SetAsString(KeyValues[i]);
  } catch (...) {
    Cancel();
    throw;
  }
  Post();
}

// Searches with the lookup buffer, comparing the first Count key fields, and moves only the engine
// cursor. Errors raise; callers treat 0 as nothing found and must call Resync after a hit to bring
// the buffers along.
int32_t TCvxTable::LocateKey(bool Exact, int16_t Count, const char* Context) {
  TCvxBool Match = Exact ? 1 : 0;
  const int32_t R = CvxTableLocateRec2(FTableHdl, FIndexName.c_str(), KeyBuffer(kiLookup), Count, &Match);
  if (R < 0) CheckResult(R, Context);
  return R;
}

// Looks for the key already in the lookup buffer and compares all fields of the index. Without a
// match it answers false and skips Resync, so the data set's buffers stay as they were.
bool TCvxTable::GotoKey() {
  CheckBrowseMode();
  if (FIndexName.empty()) throw EDatabaseError("GotoKey needs an active index");
  const auto Names = SplitList(KeyFieldsOfIndex(), u';');
  if (LocateKey(true, static_cast<int16_t>(Names.size()), "Searching record by key") <= 0) return false;
  FOutOfTableState = ootNone;
  Resync(true);
  return true;
}

// Like GotoKey, but takes the values as arguments and compares only as many fields as were given:
// with the index "Name;Date", a single value searches by Name alone.
bool TCvxTable::FindKey(const std::vector<std::u16string>& KeyValues) {
  CheckBrowseMode();
  if (FIndexName.empty()) throw EDatabaseError("GotoKey needs an active index");
  AssignKeyValues(KeyValues);
  if (LocateKey(true, static_cast<int16_t>(KeyValues.size()), "Searching record by key") <= 0) return false;
  FOutOfTableState = ootNone;
  Resync(true);
  return true;
}

// Accepts an inexact match. If the engine finds no record at all, the data set goes to its last
// record instead of reporting a failure.
void TCvxTable::GotoNearest() {
  CheckBrowseMode();
  const auto Names = SplitList(KeyFieldsOfIndex(), u';');
  if (LocateKey(false, static_cast<int16_t>(Names.size()), "Searching nearest record") <= 0) {
    Last();
    return;
  }
  FOutOfTableState = ootNone;
  Resync(true);
}

// Fills the lookup buffer from the arguments and then behaves like GotoNearest. A field order set
// through FIndexFieldNames is enough here, since AssignKeyValues can take the names from it.
void TCvxTable::FindNearest(const std::vector<std::u16string>& KeyValues) {
  CheckBrowseMode();
  AssignKeyValues(KeyValues);
  if (LocateKey(false, static_cast<int16_t>(KeyValues.size()), "Searching nearest record") <= 0) {
    Last();
    return;
  }
  FOutOfTableState = ootNone;
  Resync(true);
}
