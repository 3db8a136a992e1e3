// The registration of the run-time library: which classes, enumerations and
// procedures exist, with their declaration texts, descriptions and languages.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/foundation/CvxDataNumeric.h"
#include "engine/language/CvpContext.h"
#include "engine/language/CvpDatabase.h"
#include "engine/language/CvpFile.h"
#include "engine/language/CvpSystem.h"
#include "platform/rtl/Unicode.h"

using CvxData::TCvxDataType;

namespace {

// The tables below copy these sets, so they must stay defined above them.
const TCvpLanguages kEnglish{tlnEnglish};
const TCvpLanguages kGerman{tlnGerman};
const TCvpLanguages kBoth{tlnEnglish, tlnGerman};

// One row registers one procedure under one name. Where the English and German names differ, two
// rows share an id and so run the same code, each with declaration texts in its own language.
struct TProcedureSpec {
  // The number that the Execute methods switch on. It has to be unique only within the procedure
  // class that implements it, apart from such language pairs.
  int16_t Id;
  const char16_t* Name;
  TCvpLanguages Languages;
  // The parameter list in the language's own syntax, empty for none. The implementation reads
  // arguments by position, so the order here must match its indexes, while the parameter names may
  // differ between languages.
  const char16_t* Parameters;
  // The result type by name; empty means that the procedure has no result, and its implementation
  // must then leave the result slot alone.
  const char16_t* Result;
  const char16_t* Description;
};

// clang-format off
const TProcedureSpec kSystemProcedures[] = {
    {1, u"Abs", kBoth, u"Value: Real", u"Real", u"Removes the sign from a number."},
    {2, u"Sin", kBoth, u"Value: Real", u"Real", u"Returns the sine of the argument in radians"},
    {3, u"Cos", kBoth, u"Value: Real", u"Real", u"Returns the cosine of a number."},
    {4, u"ArcTan", kBoth, u"Value: Real", u"Real", u"Returns the arc tangent of the number."},
    {5, u"Log", kBoth, u"Value: Real", u"Real", u"Returns the natural log of the value."},
    {6, u"Sqrt", kBoth, u"Value: Real", u"Real", u"Returns the square root of the argument"},
    {7, u"Int", kBoth, u"Value: Real", u"Real", u"Returns the integral part of the value."},
    {8, u"Frac", kBoth, u"Value: Real", u"Real", u"Returns the fractional part of X."},
    {9, u"Floor", kBoth, u"Value: Real", u"Real",
     u"Returns the greatest integral number less or equal to the argument."},
    {10, u"Ceil", kBoth, u"Value: Real", u"Real",
     u"Returns the least integral number greater or equal to the argument."},
    {11, u"Heute", kGerman, u"", u"String", u"Indicates the current date as a string."},
    {12, u"Jetzt", kGerman, u"", u"String", u"Indicates the current time of day as a string."},
    {15, u"Now", kBoth, u"", u"Time", u"Indicates the current time of day."},
    {17, u"Seite", kGerman, u"", u"String", u"Indicates the current document page as a string."},
    {18, u"Str", kBoth, u"Value: Real", u"String", u"Converts the number to a string."},
    {19, u"Today", kBoth, u"", u"Date", u"Indicates the current date."},
    {20, u"Zeile", kGerman, u"", u"String", u"Indicates the current document line as a string."},
    {21, u"Month", kEnglish, u"ADate: Date", u"Integer", u"Extracts the month out of a date."},
    {22, u"Round", kBoth, u"Value: Real; Digits: Integer", u"Real",
     u"Rounds the value to the indicated number of digits."},
    {23, u"CombineDateTime", kEnglish, u"ADate: Date; ATime: Time", u"DateTime",
     u"Calculates the time stamp defined by a date and a time."},
    {50, u"DB", kBoth, u"", u"Database", u"Returns a reference to the default database."},
};

// These rows are run by TCvpSystemProcedure too, so their ids must be 201 or higher to reach its
// string branch. A list such as "S, Old, New: String" declares three parameters, which the code
// reads as arguments 0, 1 and 2.
const TProcedureSpec kStringProcedures[] = {
    {201, u"Length", kEnglish, u"Str: String", u"Integer", u"Returns the number of characters in the string."},
    {201, u"Länge", kGerman, u"Str: String", u"Integer", u"Returns the number of characters in the string."},
    {202, u"Upper", kEnglish, u"Str: String", u"String", u"Returns the string in upper case."},
    {202, u"Groß", kGerman, u"Str: String", u"String", u"Returns the string in upper case."},
    {203, u"Exchange", kEnglish, u"S, Old, New: String", u"String", u"Replaces all occurences of Old in S by New."},
    {204, u"FillStr", kEnglish, u"Str, FillStr: String; Length: Integer", u"String",
     u"Returns S filled up to length Length with Fill."},
    {205, u"HexStr", kEnglish, u"Value: Integer; Digits: Integer", u"String",
     u"Returns the hexadecimal representation of a number."},
    {206, u"Lower", kEnglish, u"Str: String", u"String", u"Returns the string in lowercase."},
    {206, u"Klein", kGerman, u"Str: String", u"String", u"Returns the string in lowercase."},
    {207, u"LTrim", kEnglish, u"Str: String", u"String", u"Returns the string without leading blanks."},
    {208, u"RightStr", kEnglish, u"Str: String; Count: Integer", u"String", u"Returns the right part of the string."},
};

// Ids from 101 to 200 reach the IO branch. The path has to stay the first parameter, because that
// branch reads it before it looks at the id. The texts name FileType, FileAccess and File or their
// German forms, which must all be registered before this table is parsed.
const TProcedureSpec kIOProcedures[] = {
    {101, u"OpenFile", kEnglish, u"FilePath: String; Type: FileType; Access: FileAccess", u"File",
     u"Opens a file and returns the file object."},
    {101, u"DateiÖffnen", kGerman, u"DateiPfad: String; Typ: DateiTyp; Zugriff: DateiZugriff", u"Datei",
     u"Opens a file and returns the file object."},
    {102, u"CreateFile", kEnglish, u"FilePath: String; Type: FileType", u"File",
     u"Create a file and returns the file object."},
    {102, u"DateiErstellen", kGerman, u"DateiPfad: String; Typ: DateiTyp", u"Datei",
     u"Create a file and returns the file object."},
    {105, u"FileExists", kEnglish, u"FilePath: String", u"Boolean",
     u"Returns true if a file with the given name exists."},
    {105, u"ExistiertDatei", kGerman, u"DateiPfad: String", u"Boolean",
     u"Returns true if a file with the given name exists."},
    {106, u"DirectoryExists", kEnglish, u"FilePath: String", u"Boolean",
     u"Returns true if a directory with the given name exists."},
    {106, u"ExistiertVerzeichnis", kGerman, u"DateiPfad: String", u"Boolean",
     u"Returns true if a directory with the given name exists."},
    {107, u"EraseFile", kEnglish, u"FilePath: String", u"", u"Deletes a file."},
    {107, u"DateiLöschen", kGerman, u"DateiPfad: String", u"", u"Deletes a file."},
    {108, u"EraseDirectory", kEnglish, u"DirPath: String; WithContent: Boolean", u"",
     u"Deletes a directory including all its content."},
    {108, u"VerzeichnisLöschen", kGerman, u"VerzeichnisPfad: String; MitInhalt: Boolean", u"",
     u"Deletes a directory including all its content."},
    {109, u"CreateDirectory", kEnglish, u"FilePath: String", u"",
     u"Creates a new directory including parent directories."},
    {109, u"VerzeichnisErstellen", kGerman, u"DateiPfad: String", u"",
     u"Creates a new directory including parent directories."},
};

// The ids start at 1 again without clashing with the system table, since TCvpFileProcedure has a
// switch of its own. The file object is not listed as a parameter; it lies on the stack below the
// declared ones.
const TProcedureSpec kFileProcedures[] = {
    {1, u"IsEndOfFile", kEnglish, u"", u"Boolean", u"Returns true when the current file position is at its end."},
    {1, u"IstDateiEnde", kGerman, u"", u"Boolean", u"Returns true when the current file position is at its end."},
    {2, u"ReadLine", kEnglish, u"", u"String", u"Reads a text line from the file."},
    {2, u"ZeileLesen", kGerman, u"", u"String", u"Reads a text line from the file."},
    {3, u"ReadChar", kEnglish, u"", u"String", u"Reads a character from the file."},
    {3, u"ZeichenLesen", kGerman, u"", u"String", u"Reads a character from the file."},
    {4, u"WriteString", kEnglish, u"Str: String", u"", u"Writes a string to the file."},
    {4, u"StringSchreiben", kGerman, u"Str: String", u"", u"Writes a string to the file."},
    {5, u"WriteLine", kEnglish, u"Line: String", u"", u"Writes a text line to the file."},
    {5, u"ZeileSchreiben", kGerman, u"Zeile: String", u"", u"Writes a text line to the file."},
    {6, u"Close", kEnglish, u"", u"", u"Closes the file."},
    {6, u"Schließen", kGerman, u"", u"", u"Closes the file."},
};

// There are no declaration texts here: a directive takes its one integer straight from the top of
// the stack and has no result.
struct TDotSpec {
  int16_t Id;
  const char16_t* Name;
  TCvpLanguages Languages;
  const char16_t* Description;
};

// "PO" and "ML" share id 1, so both set the left margin; the other names are the same in both
// languages.
const TDotSpec kDotProcedures[] = {
    {1, u"PO", kGerman, u"Defines the size of the left margin."},
    {1, u"ML", kEnglish, u"Defines the size of the left margin."},
    {2, u"MT", kBoth, u"Defines the size of the top margin."},
    {3, u"MR", kBoth, u"Defines the size of the right margin."},
    {4, u"MB", kBoth, u"Defines the size of the bottom margin."},
};
// clang-format on

// Names split at "|", items at ",", values after "=": one enumeration per
// language.
void AddEnumerations(TCvpLibrary& Library, std::u16string_view Names, std::u16string_view Items) {
  // The part before the bar is the English name, the part after it the German one; index 0 and 1
  // of Name and Lists follow that order.
  const size_t Bar = Names.find(u'|');
  const std::u16string_view Name[2] = {Names.substr(0, Bar), Names.substr(Bar + 1)};
  std::vector<TCvxEnumItem> Lists[2];
  size_t From = 0;
  // The bound is inclusive, and the last item ends at the clamped npos, which sets From to size +
  // 1 and stops the loop. An empty text or a trailing comma therefore still produces an empty
  // item, on which std::stoi throws std::invalid_argument.
  while (From <= Items.size()) {
    const size_t Comma = std::min(Items.find(u',', From), Items.size());
    const std::u16string_view Item = Items.substr(From, Comma - From);
    const size_t ItemBar = Item.find(u'|');
    const size_t Equal = Item.find(u'=');
    // Each item needs both its bar and its "=" with a number behind it. In "Binary|Binär=4" the
    // bar is at 6 and the "=" at 12, so the value text is "4", the English name the first 6
    // characters and the German name the 12 - 6 - 1 = 5 characters from position 7.
    const int32_t Value = std::stoi(Utf16ToUtf8(Item.substr(Equal + 1)));
    Lists[0].push_back({std::u16string(Item.substr(0, ItemBar)), Value});
    Lists[1].push_back({std::u16string(Item.substr(ItemBar + 1, Equal - ItemBar - 1)), Value});
    From = Comma + 1;
  }
  // Both enumerations carry the same numbers, so a procedure sees the same value whichever
  // language the program was written in.
  for (int Language = 0; Language < 2; ++Language)
    Library.AddEnumeration(
        std::make_unique<TCvxEnumType>(std::u16string(Name[Language]), false, false, Lists[Language], 6));
}

// Turns table rows into procedures and hands classes to the library. It keeps references only, so
// library and parser must outlive it.
class TRegistrar {
 public:
  TRegistrar(TCvpLibrary& Library, ICvpDeclarationParser& Parser) : FLibrary(Library), FParser(Parser) {}

  template <class TProcedure, size_t N>
  void AddAll(TCvpClass& Class, const TProcedureSpec (&Specs)[N], TCvpProcedureAttributes Attributes) {
    // The attributes apply to the whole table, so static and non-static procedures cannot share
    // one. The rows are parsed one after another, and a type named in a row must be known to the
    // library by then.
    for (const TProcedureSpec& Spec : Specs) Class.AddProcedure(Make<TProcedure>(Spec, Attributes));
  }

  template <class TProcedure>
  std::unique_ptr<TProcedure> Make(const TProcedureSpec& Spec, TCvpProcedureAttributes Attributes) {
    const std::u16string ResultText = Spec.Result;
    const std::u16string ParameterText = Spec.Parameters;
    // The result type is parsed while the procedure is constructed; an empty text gives nullptr,
    // not a parse of nothing.
    auto Procedure = std::make_unique<TProcedure>(
        Spec.Id, Spec.Name, ResultText.empty() ? nullptr : FParser.ParseDataType(ResultText), Attributes,
        Spec.Description);
    // Parameters are set only when there is a text. The count that results is what TFrame later
    // uses to find the arguments and the result slot, so a wrong declaration shifts every stack
    // position.
    if (!ParameterText.empty()) Procedure->SetParameters(FParser.ParseParameterList(ParameterText));
    Procedure->SetLanguages(Spec.Languages);
    return Procedure;
  }

  TCvpClass& Add(std::unique_ptr<TCvpClass> Class) {
    // The reference is taken before the move; ownership passes to the library, and the caller can
    // go on adding procedures to the class.
    TCvpClass& Added = *Class;
    FLibrary.AddClass(std::move(Class));
    return Added;
  }
  TCvpClass& AddPlain(const char16_t* English, const char16_t* German, bool IsDefault) {
    return Add(std::make_unique<TCvpClass>(English, German, nullptr, IsDefault));
  }

 private:
  TCvpLibrary& FLibrary;
  ICvpDeclarationParser& FParser;
};

}  // namespace

// The steps are ordered by dependency: a declaration text can name only types that are registered
// when it is parsed. Enumerations come first, then the classes that later procedures mention, and
// the procedures of each class directly after the class itself.
void SetupCvpLibrary(TCvpLibrary& Library, const TCvpDeclarationParserFactory& MakeParser) {
  TCvpDbEnvironment Environment(&Library, nullptr);
  // Both languages are switched on before the parser is made, since the tables mix English type
  // names such as FileType with German ones such as DateiTyp.
  Environment.SetLanguages(kBoth);
  // Declared after the environment, so the parser is destroyed first and never outlives the
  // environment it resolves names in.
  std::unique_ptr<ICvpDeclarationParser> Parser = MakeParser(Environment);
  TRegistrar Registrar(Library, *Parser);

  AddEnumerations(Library, u"FileType|DateiTyp", u"Oem|Oem=1,Ansi|Ansi=2,Unicode|Unicode=3,Binary|Binär=4");
  AddEnumerations(Library, u"FileAccess|DateiZugriff", u"Read|Lesen=0,Write|Schreiben=1,ReadWrite|LesenSchreiben=2");

  Registrar.AddPlain(u"Object", u"Objekt", false);
  // The cursor class must precede the database procedure below, whose parameter list names Cursor.
  Registrar.Add(std::make_unique<TCvpCursorClass>());
  // Registered before System, whose procedure DB has the result type Database.
  TCvpClass& Database = Registrar.Add(std::make_unique<TCvpDatabaseClass>(u"Database", u"Datenbank", nullptr, true));
  Database.AddProcedure(Registrar.Make<TCvpBuiltInProcedure>(
      {CVP_DATABASE_READREC_ID, u"ReadRec", kEnglish, u"Cur: Cursor; RecNo: Integer", u"", u"Reads the given record"},
      {cmaStatic}));
  // No static attribute: these procedures work on a file object that the caller pushes below the
  // arguments. The class also has to exist before the IO table, which uses File and Datei as
  // result types.
  Registrar.AddAll<TCvpFileProcedure>(Registrar.AddPlain(u"File", u"Datei", false), kFileProcedures, {});
  Registrar.AddAll<TCvpSystemProcedure>(Registrar.AddPlain(u"System", u"System", true), kSystemProcedures,
                                        {cmaStatic});
  Registrar.AddAll<TCvpSystemProcedure>(Registrar.AddPlain(u"String", u"String", true), kStringProcedures,
                                        {cmaStatic});
  // Last of the three static tables, when both enumerations and the File class can be resolved.
  Registrar.AddAll<TCvpSystemProcedure>(Registrar.AddPlain(u"IO", u"IO", true), kIOProcedures, {cmaStatic});

  for (const TDotSpec& Spec : kDotProcedures) {
    // The constructor takes the description before the name, the reverse of the order in TDotSpec.
    // Both are strings, so the compiler would not notice a swap.
    auto Dot = std::make_unique<TCvpDotProcedure>(Spec.Id, Spec.Description, Spec.Name);
    Dot->SetLanguages(Spec.Languages);
    Library.AddDotProcedure(std::move(Dot));
  }

  const struct {
    const char16_t* Name;
    TCvxColumnType ElementType;
  } Arrays[] = {{u"__IntegerArray", ctInt64}, {u"__StringArray", ctWideString}, {u"__RealArray", ctFloat},
                {u"__TimeArray", ctTime},     {u"__DateArray", ctDate},         {u"__DateTimeArray", ctDateTime}};
  // Each array class takes its element type from the language type that belongs to the column
  // type, so the table lists column types only.
  for (const auto& Array : Arrays) {
    TCvpClass& Class =
        Registrar.Add(std::make_unique<TCvpArrayClass>(Array.Name, TCvxDataType::GetCorvoPLDataType(Array.ElementType)));
    // Clear has neither parameters nor a result, so the array object alone is on top of the stack,
    // which is the one entry TCvpClearProcedure pops at the end.
    if (Array.ElementType == ctWideString)
      Class.AddProcedure(Registrar.Make<TCvpClearProcedure>(
          {1, u"Clear", kBoth, u"", u"", u"Sets all elements of the array to their default value."}, {}));
  }
}

void TeardownCvpLibrary(TCvpLibrary& Library) {
  // Counts down so that IO, whose procedures are typed with File, goes before File does. The
  // highest id is read once, before anything is removed, and ids without a class are skipped.
  for (int32_t Id = Library.MaxClassId(); Id >= 1; --Id)
    if (const TCvpClass* Class = Library.GetClass(Id)) Library.RemoveClass(Class->EnglishName());
  TCvpFileObject::EraseAllMemoryFiles();
}
