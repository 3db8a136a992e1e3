/*
 * Turns engine result codes into exceptions with readable texts, and supplies small helpers for
 * relation index sets, location strings, encryption codes, comma texts and foreign key
 * definitions. A failed result goes through CheckEngineResult into ECvxEngine, which takes the
 * text for its code from one message table shared by the whole process and fills in the arguments.
 * That table is loaded with the default texts on first use; replacement texts belong after the
 * load. Relation index sets are bit sets, and their complement depends on AllRltnIdxSet, which is
 * filled during static initialization. Foreign keys keep their column names as lists and use the
 * comma text functions to read and write them.
 */
#include "CvxCommon.h"

#include <array>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "CvxCollation.h"
#include "platform/rtl/Unicode.h"

namespace {

// Pairs a code with its default text. The code is stored explicitly because the numbering has
// gaps: a code without an entry, such as 15, keeps an empty text until SetEngineMessage gives it
// one.
struct TEngineMessageEntry {
  uint16_t Code;
  const char16_t* Text;
};

// The default English texts of the engine codes (190 is German by design).
constexpr TEngineMessageEntry kEngineMessageTexts[] = {
    {1, u"Cannot open file \"%s\""},
    {2, u"Error while reading from file \"%s\""},
    {3, u"Error while writing to file \"%s\""},
    {4, u"Cannot insert into index \"%s\""},
    {5, u"Cannot delete from index \"%s\""},
    {6, u"No suitable index found for \"%s\""},
    {7, u"The search-condition is invalid: %s"},
    {8, u"Import error"},
    {9, u"Error in output format"},
    {10, u"Error while closing file \"%s\""},
    {11, u"Index data too large: %s"},
    {12, u"Error while opening index \"%s\""},
    {13, u"Index \"%s\" does not match table"},
    {14, u"\"%s\" is not a data field"},
    {16, u"Cannot link tables in different databases"},
    {18, u"Invalid text file handle"},
    {19, u"Record not found"},
    {20, u"Module \"%s\" not found. (If this is a call to ExcecMacro, please replace it with a direct call, since ExecMacro is not recommended. Read the online-help on ExecMacro)"},
    {22, u"Index file \"%s\" already exists"},
    {23, u"Index \"%s\" already open"},
    {25, u"Syntax error in expression \"%s\""},
    {26, u"Invalid file name"},
    {28, u"Inconsistent definition for index \"%s\""},
    {29, u"Wrong program file version"},
    {30, u"Records must be unique with respect to \"%s\""},
    {31, u"Cannot open memo file \"%s\""},
    {32, u"Memo and blob fields not allowed"},
    {33, u"Error while writing to memo file"},
    {34, u"Permission to perform this operation not granted"},
    {35, u"A table named \"%s\" is already open"},
    {36, u"Index \"%s\" was not found or is invalid"},
    {37, u"File not found or access denied: \"%s\""},
    {38, u"The supplied user credentials are invalid"},
    {41, u"Expression not complete"},
    {42, u"Operator not allowed for operand: %s"},
    {43, u"The value is outside the allowed range: \"%s\""},
    {44, u"Type mismatch: %s"},
    {45, u"The character \"%s\" is not allowed here"},
    {46, u"\"%s\" is not a valid number"},
    {47, u"\"%s\" does not accept NULL values"},
    {48, u"Logical operand missing"},
    {49, u"Parameter \"%s\" has an invalid value"},
    {50, u"Unknown identifier \"%s\""},
    {51, u"Array variable expected"},
    {52, u"Unknown error: %s"},
    {53, u"Too many variables"},
    {54, u"'=' missing"},
    {55, u"Number expected"},
    {56, u"\"%s\" expected but \"%s\" found"},
    {57, u"The number of columns given does not fit"},
    {58, u"\"%s\" is not a valid table or index name. (These identifiers must be valid file names without extension.)"},
    {59, u"Number of columns exceeds 1000 or total record size larger than 32 KB"},
    {60, u"The expression is too long or contains too many nested levels"},
    {61, u"Hierarchical index has too many levels (maximum is 10 for table level 1-4 and 256 from table level 5 on)"},
    {64, u"Table \"%s\" has no record id column"},
    {65, u"Table not found for L(NAME) or R(NAME)"},
    {66, u"Right for restructuring the table \"%s\" is missing"},
    {67, u"Number of indexes per table exceeds the maximum"},
    {68, u"Selection is empty"},
    {69, u"Missing formula"},
    {70, u"Invalid range constraint"},
    {71, u"Duplicate identifier \"%s\""},
    {72, u"File or directory \"%s\" already exists"},
    {73, u"Table may have up to 9 indexed link fields"},
    {74, u"Up to 15 digits allowed"},
    {75, u"Expressions and statements must must not exceed 255 characters"},
    {76, u"More than one auto increment field"},
    {77, u"Not enough place holders"},
    {78, u"Too many place holders"},
    {79, u"Not enough space on page"},
    {80, u"More than one standard indexes"},
    {81, u"Value %s of type %s exceeds the allowed range from %s to %s"},
    {82, u"The command \"%s\" must not be used here"},
    {83, u"Data field not found: %s"},
    {84, u"No standard index defined"},
    {85, u"Definition missing"},
    {86, u"Report bands have to follow the sequence prologue, header, footer, group, data, epilogue and the module type (report, letter, class) must be found in the first line"},
    {87, u"Invalid access"},
    {88, u"Table \"%s\" not found"},
    {89, u"Variable expected"},
    {90, u"Error while writing to index"},
    {91, u"Error while reading from index \"%s\""},
    {92, u"End of subreport not found"},
    {93, u"Keyword not allowed in current area"},
    {94, u"Cannot open more than 255 tables per session"},
    {95, u"Index \"%s\" is corrupt and must be deleted"},
    {97, u"The block \"%s\" is not terminated correctly"},
    {98, u"Invalid index specification \"%s\""},
    {99, u"Not enough memory"},
    {101, u"Local procedures not permitted"},
    {102, u"\"endproc\" expected"},
    {103, u"Table \"%s\" is still in use by this or another application"},
    {104, u"Table is locked by another session"},
    {105, u"Record is being edited by another user"},
    {106, u"Error in login"},
    {107, u"Invalid connection id"},
    {108, u"Timeout"},
    {109, u"Unknown network error"},
    {110, u"Locking error"},
    {111, u"Cannot open blob storage of table \"%s\""},
    {112, u"Memo storage of tables \"%s\" is damaged. Try to repair the table"},
    {113, u"Blob storage of table \"%s\" is damaged. Try to repair the table"},
    {114, u"Operation canceled"},
    {115, u"No write access to file \"%s\""},
    {116, u"Index is in use"},
    {117, u"\"%s\" uses a feature that is not supported by tables of this level: %s"},
    {118, u"The external procedure \"%s\" has either thrown an exception or the dllproc declaration is incorrect"},
    {119, u"External procedure not found: %s"},
    {120, u"Cannot inititialize ODBC"},
    {121, u"Cannot open ODBC data source"},
    {122, u"Error in SQL query"},
    {123, u"Exception: %s"},
    {124, u"Old version of table file. Please repair/upgrade with a current version of CorvoDB Viewer and try again"},
    {125, u"Cannot assign to constant"},
    {126, u"This procedures needs an object, for which it can be executed"},
    {127, u"Array to large (up to 16 MB allowed)"},
    {128, u"Full-text search condition contains an error"},
    {129, u"The version of the dBase file is unknown"},
    {130, u"The file is in use by another user"},
    {132, u"Unknown class \"%s\""},
    {133, u"Invalid object reference"},
    {134, u"Table is of an unknown version (level > 6) or table file header is corrupt"},
    {135, u"%s"},
    {136, u"\"%s\" is not a method or property of class \"%s\""},
    {137, u"\"%s\" is not a valid date"},
    {138, u"Collation \"%s\" does not exist"},
    {139, u"The argument of an aggregate must be a numeric expression"},
    {140, u"\"%s\" is not a valid time"},
    {141, u"Permission denied to create file \"%s\""},
    {142, u"Permission denied to read file %s"},
    {143, u"Field size of field \"%s\" is zero"},
    {144, u"Type of column, parameter or variable \"%s\" is not known"},
    {145, u"Indication for AutoInc field \"%s\" undefined"},
    {146, u"The join \"%s\" contains an incompatible field pair"},
    {147, u"All tables within one session must use the same language driver"},
    {149, u"Permission denied to create an index"},
    {150, u"The value list contains more items the the column list"},
    {151, u"Equate join has exactly one table on each side of the ="},
    {152, u"DBase III files unable to hold this data structure"},
    {153, u"External table error: %s"},
    {154, u"Relation table for \"%s\" could not be opened"},
    {155, u"At least one file could not be deleted (\"%s\")"},
    {156, u"Memo/blob storage of table \"%s\" exceeds maximum size"},
    {157, u"AutoInc field must not be modified"},
    {158, u"\"%s\" is not a valid timestamp"},
    {159, u"LanguageDriver \"%s\" not supported by operating system"},
    {160, u"Write permission for table %s is missing"},
    {161, u"The expression does not evaluate to a value"},
    {162, u"The data field \"%s\" is not of the required type"},
    {164, u"\"%s\" is not a known type for variables and parameters"},
    {165, u"Error in OLE function call: %s"},
    {166, u"Module uses indirectly itself"},
    {167, u"The record violates a constraint: \"%s\""},
    {168, u"Blob field expected"},
    {169, u"Memo field expected"},
    {170, u"There are locks on table \"%s\""},
    {171, u"The maximimum capacity for \"%s\" is reached"},
    {172, u"The GROUP BY clause must list all aggregated SELECT elements but no non-aggregated SELECT element. \"%s\" does not satisfy this rule"},
    {173, u"\"%s\" is not a valid identifier (maximum length is 40 and column names for level 3 and below may not contain spaces or other special characters)"},
    {174, u"The identifier \"%s\" is ambigous. Please prefix field names by the table and add a dollar sign ($) to differentiate between fields and variables or procedures"},
    {175, u"The table \"%s\" is still accessed by this session"},
    {176, u"\"%s\" is not a valid index name. Index names must be valid CorvoDB identifiers and must not start with \"sys\" or \"tmpIdx\""},
    {177, u"Not enough arguments given for procedure call"},
    {178, u"Division by zero"},
    {179, u"No row could be found in the parent table for integrity rule \"%s\""},
    {180, u"The operation violates integrity rule \"%s\""},
    {181, u"The record ist not in edit mode (call NewRec or ModfiyRec)"},
    {182, u"The cursor is not positioned on a valid record"},
    {183, u"There is already a transaction running"},
    {184, u"Parent table \"%s\" could not be found or opened"},
    {185, u"The locking file \"%s\" is either invalid or is not compatible with this application. Delete it and try again"},
    {186, u"The password is invalid (too short, too long or misses the numeric code part for classic encryption)"},
    {187, u"This feature is not supported: %s"},
    {188, u"Items in the ORDER BY clause must refer to the columns of the result table"},
    {189, u"String type has a length of %d, which is outside the allowed range of %d to %d"},
    {190, u"Ungültige Relationstabelle"},
    {191, u"Invalid database name \"%s\". Using a relative file path is not allowed"},
};

// Kept apart from the table because the constructor uses it as it stands, without formatting or
// arguments.
const char16_t kInternalExceptionText[] =
    u"A non-critical internal CorvoDB exception occurred. It is not visible outside the debugger and can "
    u"safely be ignored in the development environment.";

// The code itself is the array index, hence the one extra element; slot 0 is never filled.
// Creating the table inside the function means it exists before its first use, even when that
// happens during static initialization.
std::array<std::u16string, CVX_MAX_ENGINE_MESSAGE + 1>& EngineMessages() {
  // Never destroyed: the sessions still open at exit are closed by a static
  // destructor that may run after this object's would, and use it.
  static auto& table = *new std::array<std::u16string, CVX_MAX_ENGINE_MESSAGE + 1>;
  return table;
}

// Guards the single load of the default texts. Threads that arrive while the load is running wait
// for it, so none of them goes on with a half-filled table.
std::once_flag gMessagesLoaded;

}  // namespace

// Codes outside 1 to CVX_MAX_ENGINE_MESSAGE are ignored without an error. Call LoadEngineMessages
// before replacing a default text: a text set earlier is overwritten when the defaults are loaded.
// The assignment takes no lock, and references handed out by EngineMessage see the new text.
void SetEngineMessage(uint16_t Code, const std::u16string& Text) {
  if (Code >= 1 && Code <= CVX_MAX_ENGINE_MESSAGE) EngineMessages()[Code] = Text;
}

void LoadEngineMessages() {
  // Later calls do nothing, so texts replaced after the first load survive every further
  // EngineMessage call.
  std::call_once(gMessagesLoaded, [] {
    for (const auto& e : kEngineMessageTexts) SetEngineMessage(e.Code, e.Text);
  });
}

const std::u16string& EngineMessage(int Code) {
  // The function returns a reference, so the answer for an invalid code must also be an object
  // that outlives the call.
  static const std::u16string empty;
  // Loading here spares callers any setup: the first lookup, from whatever thread, fills the
  // table.
  LoadEngineMessages();
  // This also catches negative values, so a raw result that was not negated yields the empty text
  // instead of an access outside the array.
  if (Code < 1 || Code > CVX_MAX_ENGINE_MESSAGE) return empty;
  return EngineMessages()[Code];
}

// The description becomes the only format argument: code 88 with "Orders" gives: Table "Orders"
// not found.
ECvxEngine::ECvxEngine(int16_t ACode, const std::u16string& ADescription)
    : ECvxEngine(ACode, TkqFormatArgs{ADescription}) {}

// Builds the message from the table text of the code and the arguments. The code is stored even
// when it has no text; the message is then made from an empty string.
ECvxEngine::ECvxEngine(int16_t ACode, const TkqFormatArgs& Args) : FCode(ACode) {
  // The arguments are dropped here, and the message table is neither loaded nor read.
  if (ACode == CVX_INTERNAL_EXCEPTION) {
    SetMessage(kInternalExceptionText);
    return;
  }
  const std::u16string& text = EngineMessage(ACode);
  // Arguments that do not fit the text must not replace the engine error by a format error. If
  // kqFormat rejects them, for example too few for the four placeholders of code 81, the message
  // is the raw text with its placeholders still visible.
  try {
    SetMessage(kqFormat(text, Args));
  } catch (const EkqFormatError&) {
    SetMessage(text);
  }
}

// Takes a finished message: it is neither looked up nor formatted, so a percent sign in it stays
// as it is. The code is not checked against the table either.
ECvxEngine ECvxEngine::CreateMsg(int16_t ACode, const std::u16string& AMessage) {
  ECvxEngine e;
  e.FCode = ACode;
  e.SetMessage(AMessage);
  return e;
}

// The only place here that writes the two forms of the message, which keeps them in step. The
// UTF-8 form is made from FMessage because AMessage has already been moved from.
void ECvxEngine::SetMessage(std::u16string AMessage) {
  FMessage = std::move(AMessage);
  FWhat = Utf16ToUtf8(FMessage);
}

// The base class formats the message; unit, line text and position are only stored beside it and
// do not appear in the message.
ECvxCompilerError::ECvxCompilerError(int16_t Code, const std::u16string& UnitName, const std::u16string& Line,
                                     int32_t LineNo, int32_t CharNo, const TkqFormatArgs& Args)
    : ECvxEngine(Code, Args), FErrorUnitName(UnitName), FErrorLine(Line), FErrorLineNo(LineNo), FErrorCharNo(CharNo) {}

// Lets a call be wrapped directly: a result that is no error comes back unchanged. Errors arrive
// as negated codes, so an error result of -88 raises code 88. The negation is done in int, hence
// the cast back to 16 bits.
int16_t CheckEngineResult(int16_t Result, const TkqFormatArgs& Args) {
  if (!IsEngineError(Result)) return Result;
  throw ECvxEngine(static_cast<int16_t>(-Result), Args);
}

// Every error becomes the one internal exception with its fixed text. The original code is not
// carried along, so use CheckEngineResult where a handler has to tell errors apart.
int16_t CheckEngineResultInternal(int16_t Result) {
  if (!IsEngineError(Result)) return Result;
  throw ECvxEngine(CVX_INTERNAL_EXCEPTION, std::u16string());
}

// Never returns normally.
void RaiseEngineError(int16_t ACode, const std::u16string& ADescription) { throw ECvxEngine(ACode, ADescription); }

// ---------------------------------------------------------------------------
// Relation indexes

TCvxRltnIdxSet AllRltnIdxSet;

namespace {
// Exists only for its side effect: its initializer fills AllRltnIdxSet before main starts. It must
// stay below the definition of that set, because objects of one source file are initialized in the
// order of their definitions. Static initializers in other source files may run earlier and still
// find the set unfilled.
const bool kAllRltnIdxSetBuilt = (InitAllRltnIdxSet(), true);
}

void InitAllRltnIdxSet() { SetAllRltnIdx(AllRltnIdxSet); }

// Indexes start at 1, so bit 0 stays clear. Clearing first removes whatever the caller's set held,
// including bits above CVX_MAX_RLTN_IDX.
void SetAllRltnIdx(TCvxRltnIdxSet& S) {
  ClearRltnIdxSet(S);
  for (int i = 1; i <= CVX_MAX_RLTN_IDX; ++i) IncludeRltnIdx(S, i);
}

// Compares with a default-constructed set, so the test covers the whole value and not just the
// indexes from 1 to CVX_MAX_RLTN_IDX.
bool IsEmptyRltnIdxSet(const TCvxRltnIdxSet& S) { return S == TCvxRltnIdxSet(); }

// Relies on a default-constructed set having no members.
TCvxRltnIdxSet SingleRltnIdxSet(int32_t Idx) {
  TCvxRltnIdxSet S;
  IncludeRltnIdx(S, Idx);
  return S;
}

// Index N is bit N % 8 of byte N / 8. Index 10 is bit 2 of byte 1, so that byte is masked with
// 0xFB. The cast cuts the inverted 32-bit mask down to the byte. Indexes outside 0 to 255 are
// ignored.
void ExcludeRltnIdx(TCvxRltnIdxSet& S, int32_t Idx) {
  if (Idx >= 0 && Idx <= 255) S.Bytes[Idx / 8] &= static_cast<uint8_t>(~(1u << (Idx % 8)));
}

// Uses the same bit layout as ExcludeRltnIdx. The range test comes first, so a negative index
// never reaches the division and the shift; it simply counts as absent. LastRltnIdxInSet depends
// on this for unused vector slots, which hold -1.
bool RltnIdxInSet(const TCvxRltnIdxSet& S, int32_t Idx) {
  return Idx >= 0 && Idx <= 255 && ((S.Bytes[Idx / 8] >> (Idx % 8)) & 1);
}

// Masking with AllRltnIdxSet keeps bit 0 and the bits above the highest index out of the result; a
// plain inversion would set them. With a first byte of 0xFE in the full set and 0x06 (indexes 1
// and 2) in S, the result is 0xF8, indexes 3 to 7. AllRltnIdxSet must already be filled, otherwise
// the result is empty.
TCvxRltnIdxSet ComplementRltnIdxSet(const TCvxRltnIdxSet& S) {
  TCvxRltnIdxSet R;
  for (size_t i = 0; i < R.Bytes.size(); ++i) R.Bytes[i] = static_cast<uint8_t>(AllRltnIdxSet.Bytes[i] & ~S.Bytes[i]);
  return R;
}

bool SameRltnIdxSet(const TCvxRltnIdxSet& A, const TCvxRltnIdxSet& B) { return A == B; }

// The value -1 marks an unused slot. Used slots must stand together at the front, because
// IndexOfRltnIdx stops at the first negative one.
TCvxRltnIdxVector EmptyRltnIdxVector() {
  TCvxRltnIdxVector V;
  V.fill(-1);
  return V;
}

// Answers the slot of Idx, or -1 when it is absent. The bound is tested before V[i] is read, since
// a full vector has no negative slot to end the loop. Entries behind an unused slot are not found.
int IndexOfRltnIdx(const TCvxRltnIdxVector& V, TCvxRltnIdx Idx) {
  for (int i = 0; i < CVX_MAX_RLTN_IDX && V[i] >= 0; ++i)
    if (V[i] == Idx) return i;
  return -1;
}

// Count belongs to the caller and must equal the number of used slots at the front; it grows only
// when an entry is really added.
void AddRltnIdx(TCvxRltnIdxVector& V, int& Count, TCvxRltnIdx Idx) {
  // The duplicate test comes before the capacity test, so adding an index that is already present
  // succeeds quietly even in a full vector.
  if (IndexOfRltnIdx(V, Idx) >= 0) return;
  // Checked before the write, so vector and Count are unchanged when this throws.
  if (Count < 0 || Count >= CVX_MAX_RLTN_IDX) throw std::out_of_range("relation index vector is full");
  V[Count++] = Idx;
}

// Searches from the back and answers a slot in V, not a relation index. With V = 3, 7, 5 and S
// holding 3 and 7, the result is 1, the slot of 7.
int LastRltnIdxInSet(const TCvxRltnIdxVector& V, const TCvxRltnIdxSet& S) {
  // Starts at the last slot without knowing the number of used ones; unused slots hold -1 and are
  // never in the set.
  for (int i = CVX_MAX_RLTN_IDX - 1; i >= 0; --i)
    if (RltnIdxInSet(S, V[i])) return i;
  // The answer 0 also stands for "no entry of V is in S", so it looks the same as a match in the
  // first slot. Callers that need the difference must test V[0] themselves.
  return 0;
}

// ---------------------------------------------------------------------------
// Locations and blob lists

bool IsRemoteLocation(const std::u16string& Loc) { return Loc.find(u'@') != std::u16string::npos; }

// The first "@" separates database and server. Without one, find gives npos and substr returns the
// whole text, so a local location is its own database name.
std::u16string LocationDatabase(const std::u16string& Loc) { return Loc.substr(0, Loc.find(u'@')); }

std::u16string LocationServer(const std::u16string& Loc) {
  // The test for npos is needed: npos + 1 wraps round to 0, and a local location would be returned
  // whole as its server name. With more than one "@", everything after the first belongs to the
  // server part.
  const size_t At = Loc.find(u'@');
  return At == std::u16string::npos ? std::u16string() : Loc.substr(At + 1);
}

// Resets the entries in place; the list keeps its length.
void ClearBlobDataList(TCvxBlobDataList& List) {
  for (TCvxBlobData& Entry : List) Entry = TCvxBlobData();
}

// ---------------------------------------------------------------------------
// Encryption method codes

TCvxEncryptionMethod CryptorToEncryptionMethod(TkqEncryptionMethod M) {
  // The top bit is masked off before the comparison, so a code with that bit set gives the same
  // method as without it, and the bit is not passed on.
  switch (static_cast<uint8_t>(M) & 0x7F) {
    case emProtection: return temProtection;
    // Both classic variants fall together here, so the difference between them is lost in the
    // result.
    case emClassic1:
    case emClassic5: return temClassic;
    case emFast: return temFastEncrypt;
    case emBlowfish: return temBlowfish;
    case emRijndael: return temRijndael;
    default: return temNone;
  }
}

TkqEncryptionMethod EncryptionMethodToCryptor(TCvxEncryptionMethod M) {
  // Ignores the top bit in the same way as CryptorToEncryptionMethod.
  switch (static_cast<uint8_t>(M) & 0x7F) {
    case temProtection: return emProtection;
    // The engine has one classic method, and it always maps to emClassic5. A value that began as
    // emClassic1 therefore does not survive the way there and back.
    case temClassic: return emClassic5;
    case temFastEncrypt: return emFast;
    case temBlowfish: return emBlowfish;
    case temRijndael: return emRijndael;
    // Unknown codes also end up as no encryption, so a caller that must reject them has to check
    // before converting.
    default: return emNone;
  }
}

// ---------------------------------------------------------------------------
// Comma texts

namespace {

// These are the characters that would change the meaning of an unquoted item: a comma ends it, a
// leading blank is skipped, and a leading quote starts a quoted item. Control characters count as
// blanks, as in SkipBlanks. An empty item needs no quotes here; MakeCommaText handles the one case
// where it does.
bool NeedsQuotes(const std::u16string& Item) {
  for (char16_t c : Item)
    if (c <= u' ' || c == u',' || c == u'"') return true;
  return false;
}

// Quotes inside the item are doubled, so a"b becomes "a""b"; ReadQuoted undoes this.
std::u16string Quoted(const std::u16string& Item) {
  std::u16string Out = u"\"";
  for (char16_t c : Item) {
    if (c == u'"') Out += u'"';
    Out += c;
  }
  return Out + u"\"";
}

// Reads a quoted item from Text[Pos] (the opening quote) and moves Pos past it.
std::u16string ReadQuoted(const std::u16string& Text, size_t& Pos) {
  std::u16string Item;
  // The first increment steps over the opening quote. If the closing quote is missing, the item
  // runs to the end of the text and no error is reported.
  for (++Pos; Pos < Text.size(); ++Pos) {
    if (Text[Pos] != u'"') {
      Item += Text[Pos];
    } else if (Pos + 1 < Text.size() && Text[Pos + 1] == u'"') {
      Item += u'"';
      // Skips the second quote of a doubled pair; otherwise the next round would take it for the
      // closing quote.
      ++Pos;
    } else {
      // Leaves Pos behind the closing quote, where SplitCommaText goes on looking for the comma.
      ++Pos;
      break;
    }
  }
  return Item;
}

void SkipBlanks(const std::u16string& Text, size_t& Pos) {
  while (Pos < Text.size() && Text[Pos] <= u' ') ++Pos;
}

// Removes one "$" at most: "$$A" becomes "$A", and a name without the prefix stays unchanged.
std::u16string WithoutPrefix(const std::u16string& Name) {
  return !Name.empty() && Name[0] == u'$' ? Name.substr(1) : Name;
}

// Joins with bare commas and no quotes, so a name that contains a comma cannot be told from two
// names in the result. MakeCommaText is the form that can be split again.
std::u16string JoinWithoutPrefix(const std::vector<std::u16string>& Names) {
  std::u16string Out;
  for (size_t i = 0; i < Names.size(); ++i) Out += (i ? u"," : u"") + WithoutPrefix(Names[i]);
  return Out;
}

// Works on the parsed items, not on the text, so that the "$" lands inside the quotes: "First
// Name",City becomes "$First Name",$City. A name that already has the prefix gets a second one.
std::u16string PrefixEach(const std::u16string& CommaText) {
  std::vector<std::u16string> Names = SplitCommaText(CommaText);
  for (std::u16string& Name : Names) Name.insert(0, u"$");
  return MakeCommaText(Names);
}

}  // namespace

std::u16string MakeCommaText(const std::vector<std::u16string>& Items) {
  // A list with one empty item would otherwise give an empty text, which SplitCommaText reads as a
  // list without items. In longer lists the commas already show where the empty items are.
  if (Items.size() == 1 && Items[0].empty()) return u"\"\"";
  std::u16string Out;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) Out += u',';
    Out += NeedsQuotes(Items[i]) ? Quoted(Items[i]) : Items[i];
  }
  return Out;
}

// Reverses MakeCommaText. Blanks before an item and after a quoted one are skipped; an empty or
// blank text gives no items. Each round consumes an item, a comma or both, so the loop ends for
// any input.
std::vector<std::u16string> SplitCommaText(const std::u16string& Text) {
  std::vector<std::u16string> Items;
  size_t Pos = 0;
  SkipBlanks(Text, Pos);
  while (Pos < Text.size()) {
    std::u16string Item;
    if (Text[Pos] == u'"') {
      Item = ReadQuoted(Text, Pos);
    } else {
      // An unquoted item runs to the next comma and keeps its inner and trailing blanks: "a b ,c"
      // gives "a b " and "c". Quotes after its first character are ordinary text. When Pos is
      // already at a comma, the item is empty, which is how "a,,b" gets its middle item.
      const size_t End = Text.find(u',', Pos);
      Item = Text.substr(Pos, End == std::u16string::npos ? std::u16string::npos : End - Pos);
      Pos = End == std::u16string::npos ? Text.size() : End;
    }
    Items.push_back(std::move(Item));
    SkipBlanks(Text, Pos);
    // The comma is optional after a quoted item: if other text follows the closing quote, the next
    // round reads it as a new item.
    if (Pos < Text.size() && Text[Pos] == u',') {
      ++Pos;
      SkipBlanks(Text, Pos);
      // The loop ends at the end of the text, so without this line "a," would give one item
      // instead of two.
      if (Pos == Text.size()) Items.emplace_back();  // a trailing "," ends an empty item
    }
  }
  return Items;
}

// ---------------------------------------------------------------------------
// Named definitions

int32_t TCvxNamedDefs::FindByName(const std::u16string& Name) const {
  // A linear search that answers the first match or -1. CompareIdentifiers ignores case, so
  // "ORDERS" finds "Orders"; a name match is therefore wider than string equality. Empty entries
  // are skipped.
  for (int32_t i = 0; i < Count(); ++i) {
    const TCvxNamedDef* Def = GetItem(i);
    if (Def && CompareIdentifiers(Def->Name(), Name) == 0) return i;
  }
  return -1;
}

// Removes the first match only; an unknown name is no error and changes nothing.
void TCvxNamedDefs::DeleteByName(const std::u16string& Name) {
  const int32_t Index = FindByName(Name);
  if (Index >= 0) Delete(Index);
}

// ---------------------------------------------------------------------------
// Foreign keys

TCvxForeignKeyDef::TCvxForeignKeyDef(const std::u16string& Name, const std::u16string& ColumnNames,
                                     const std::u16string& ParentTableName, const std::u16string& ParentColumnNames,
                                     TCvxReferentialAction UpdateAction, TCvxReferentialAction DeleteAction)
    : TCvxNamedDef(Name),
      FColumnNames(SplitCommaText(ColumnNames)),
      FParentTableName(ParentTableName),
      FParentColumnNames(SplitCommaText(ParentColumnNames)),
      FUpdateAction(UpdateAction),
      FDeleteAction(DeleteAction),
      FInsertAction(UpdateAction) {}

// For plain column names: the "$" that the stored lists carry is added to each one here. The
// constructor stores names exactly as given, so names that already have the prefix go to it
// directly. The parent table name is passed on unchanged.
std::unique_ptr<TCvxForeignKeyDef> TCvxForeignKeyDef::CreateStr(const std::u16string& Name,
                                                                const std::u16string& ColumnNames,
                                                                const std::u16string& ParentTableName,
                                                                const std::u16string& ParentColumnNames,
                                                                TCvxReferentialAction UpdateAction,
                                                                TCvxReferentialAction DeleteAction) {
  return std::make_unique<TCvxForeignKeyDef>(Name, PrefixEach(ColumnNames), ParentTableName,
                                             PrefixEach(ParentColumnNames), UpdateAction, DeleteAction);
}

std::unique_ptr<TCvxNamedDef> TCvxForeignKeyDef::Clone() const {
  // The column lists are passed as empty texts and copied below as vectors, which avoids writing
  // them to comma text and parsing them again.
  auto Copy = std::make_unique<TCvxForeignKeyDef>(FName, u"", FParentTableName, u"", FUpdateAction, FDeleteAction);
  Copy->FColumnNames = FColumnNames;
  Copy->FParentColumnNames = FParentColumnNames;
  // Must be copied explicitly: the constructor sets the insert action from the update action, so a
  // different value would be lost in the copy.
  Copy->FInsertAction = FInsertAction;
  return Copy;
}

// Gives the names as stored, prefix included and quoted where needed, so that SetColumnNamesCvx
// can read the text back into the same list.
std::u16string TCvxForeignKeyDef::ColumnNamesCvx() const { return MakeCommaText(FColumnNames); }

std::u16string TCvxForeignKeyDef::ParentColumnNamesCvx() const { return MakeCommaText(FParentColumnNames); }

// Replaces the whole list and adds no "$"; the text must already carry the prefix. An empty text
// leaves the key without columns.
void TCvxForeignKeyDef::SetColumnNamesCvx(const std::u16string& CommaText) {
  FColumnNames = SplitCommaText(CommaText);
}

// The number of names is not compared with FColumnNames; whoever changes one list must keep the
// other matching.
void TCvxForeignKeyDef::SetParentColumnNamesCvx(const std::u16string& CommaText) {
  FParentColumnNames = SplitCommaText(CommaText);
}

// The counterpart for plain names: the prefix is removed and nothing is quoted, so the result does
// not fit SetColumnNamesCvx, which would store the names without "$".
std::u16string TCvxForeignKeyDef::ColumnNamesStr() const { return JoinWithoutPrefix(FColumnNames); }

std::u16string TCvxForeignKeyDef::ParentColumnNamesStr() const { return JoinWithoutPrefix(FParentColumnNames); }
