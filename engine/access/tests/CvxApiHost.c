/* A host written in C against the engine's shared library and its C header:
 * "host" creates a database, tables, indexes and constraints, fills and
 * reads them and checks every result; "twoproc" runs writer and reader
 * processes of this program on one database and checks what they wrote and
 * saw; "twowriters" runs two writers at once; "writer DB ID COUNT" and
 * "reader DB ROWS" are those processes. */
#define _POSIX_C_SOURCE 200809L
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CvxEngineApi.h>
#include "testing/TempFolderC.h"

/* POSIX leaves the declaration of environ to the program. Start hands it to posix_spawn so that
   the child processes run with this process's environment. */
extern char** environ;

/* Counts the failed checks of this process alone. A spawned reader or writer has its own copy,
   which reaches the parent only as a non-zero exit status that Await turns into one more failure
   here. */
static int Failures = 0;

/* Evaluates both arguments once, so calls with side effects can stand inside it, and compares them
   as long long whatever their types. A mismatch is printed and counted but does not stop the run.
   The do/while (0) makes it one statement, usable as the body of a for or an else without braces. */
#define CHECK_EQ(Actual, Expected)                                                                          \
  do {                                                                                                      \
    long long A_ = (long long)(Actual), E_ = (long long)(Expected);                                         \
    if (A_ != E_) {                                                                                         \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #Actual, A_, E_);           \
      ++Failures;                                                                                           \
    }                                                                                                       \
  } while (0)

#define CHECK(Cond)                                                                 \
  do {                                                                              \
    if (!(Cond)) {                                                                  \
      fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #Cond);     \
      ++Failures;                                                                   \
    }                                                                               \
  } while (0)

/* UTF-16 text of an ASCII text, in a static ring of buffers. */
static const TCvxChar* W(const char* Text) {
  /* Eight buffers let up to eight results of W live at once, as in a call that takes a path and
     two empty texts. The ninth call reuses the first buffer, so a result must not be kept for
     later use. Text beyond 511 characters is cut off. */
  static TCvxChar Ring[8][512];
  static int Next = 0;
  TCvxChar* B = Ring[Next++ % 8];
  size_t i = 0;
  for (; Text[i] && i < 511; ++i) B[i] = (TCvxChar)(unsigned char)Text[i];
  B[i] = 0;
  return B;
}

/* Size counts characters, not bytes, and must be at least 1. Longer text is cut to leave room for
   the zero: with Size 4, "people" becomes "peo". */
static void SetText(TCvxChar* Field, size_t Size, const char* Text) {
  size_t i = 0;
  for (; Text[i] && i + 1 < Size; ++i) Field[i] = (TCvxChar)(unsigned char)Text[i];
  Field[i] = 0;
}
/* Field must be a true array, since the character count comes from its sizeof; a pointer would
   give a wrong count. */
#define SET_TEXT(Field, Text) SetText((Field), sizeof(Field) / sizeof((Field)[0]), (Text))

/* A shorter A differs at its terminating zero, so the loop does not read past it; a longer A
   passes the loop and fails the last test. "people;visits" is thus not the same as "people". */
static int SameText(const TCvxChar* A, const char* B) {
  size_t i = 0;
  for (; B[i]; ++i)
    if (A[i] != (TCvxChar)(unsigned char)B[i]) return 0;
  return A[i] == 0;
}

static void PrintLastError(int16_t Sess, const char* Where) {
  int16_t Code = 0;
  TCvxChar Msg[256];
  char Ascii[256];
  /* The length passed is one less than the buffer, which leaves a place for the terminator; the
     calls with 79, 127, 63 and 15 do the same. */
  CvxSessGetLastError(Sess, &Code, Msg, 255);
  size_t i = 0;
  for (; Msg[i] && i < 255; ++i) Ascii[i] = Msg[i] < 128 ? (char)Msg[i] : '?';
  Ascii[i] = 0;
  fprintf(stderr, "%s: last error %d %s\n", Where, Code, Ascii);
}

/* Clearing the whole record first gives zero to the members not set here. In this program, fields
   of type 16 are written as 32-bit integers and the "Name" field of type 18 as counted wide text,
   so the type must agree with the Put function used. */
static TCvxFieldSpec Field(const char* Name, int16_t Type, int32_t Param) {
  TCvxFieldSpec F;
  memset(&F, 0, sizeof F);
  SET_TEXT(F.Name, Name);
  F.FldType = Type;
  F.Param = Param;
  return F;
}

/* Field numbers start at 1: in "people" 1 is Id, 2 is Name and 3 is Age. The result is a byte
   offset into a record buffer, asked from the engine so that no record layout is fixed in this
   program. */
static int16_t FieldPos(int16_t Table, int16_t FieldNo) {
  TCvxFieldSpec S;
  CHECK_EQ(CvxTableGetFieldSpec(Table, FieldNo, &S), 0);
  return S.InternalPosition;
}

/* Copies bytes instead of casting the pointer, because a field may start at an offset that is not
   aligned for an int32_t. */
static void PutInt32(uint8_t* Rec, int16_t Pos, int32_t V) { memcpy(Rec + Pos, &V, 4); }
static int32_t GetInt32(const uint8_t* Rec, int16_t Pos) {
  int32_t V;
  memcpy(&V, Rec + Pos, 4);
  return V;
}
/* A wide string field: 16-bit character count, then the characters. */
static void PutText(uint8_t* Rec, int16_t Pos, const char* Text) {
  /* "Anna" takes ten bytes from Pos: the count 4 in two bytes, then four characters of two bytes,
     with no terminator. Text must fit both the field and the 511 characters that W can hold. */
  uint16_t N = (uint16_t)strlen(Text);
  memcpy(Rec + Pos, &N, 2);
  memcpy(Rec + Pos + 2, W(Text), 2u * N);
}
static int TextIs(const uint8_t* Rec, int16_t Pos, const char* Text) {
  uint16_t N;
  memcpy(&N, Rec + Pos, 2);
  /* Comparing the counts first keeps the loop within both texts. Bytes of the field after the
     counted characters are not looked at. */
  if (N != strlen(Text)) return 0;
  for (uint16_t i = 0; i < N; ++i) {
    TCvxChar C;
    memcpy(&C, Rec + Pos + 2 + 2 * i, 2);
    if (C != (TCvxChar)(unsigned char)Text[i]) return 0;
  }
  return 1;
}

static TCvxTestFolder* MakeTempDir(const char* Prefix, int InMemory) {
  TCvxTestFolder* Dir = InMemory ? CvxTestFolderCreateInMemory(Prefix) : CvxTestFolderCreate(Prefix);
  if (!Dir) {
    fprintf(stderr, "cannot make a temporary folder\n");
    /* Nothing can be checked without a folder, so the program ends at once. Status 2 keeps this
       apart from the 1 that reports failed checks. */
    exit(2);
  }
  return Dir;
}

/* ---- host: one process drives the whole interface */

/* Creates "people" and "visits"; answers the relation handle of "people",
 * which stays open as the parent of the visits' foreign key. */
static int16_t CreateTables(int16_t S) {
  TCvxTableInfo Info;
  memset(&Info, 0, sizeof Info);
  SET_TEXT(Info.FileName, "people");
  Info.Level = 6;
  Info.Capacity = 100;
  TCvxFieldSpec PeopleFields[3];
  PeopleFields[0] = Field("Id", 9, 0);
  PeopleFields[1] = Field("Name", 18, 30);
  PeopleFields[2] = Field("Age", 16, 0);
  TCvxKeySpec Key;
  memset(&Key, 0, sizeof Key);
  Key.IsPrimaryKey = 1;
  SET_TEXT(Key.Name, "PK_People");
  SET_TEXT(Key.Fields, "Id");
  TCvxCheckSpec Check;
  memset(&Check, 0, sizeof Check);
  SET_TEXT(Check.Name, "AgeAtLeastZero");
  SET_TEXT(Check.SearchCondition, "@Age >= 0");
  CHECK_EQ(CvxSessCreateTable(S, &Info, W(""), PeopleFields, 3, &Key, 1, &Check, 1, NULL, 0), 0);
  /* Bad arguments must be refused with -14: here a missing table description, then a negative
     field count. The second call names the existing "people" and must still report the argument. */
  CHECK_EQ(CvxSessCreateTable(S, NULL, W(""), PeopleFields, 3, NULL, 0, NULL, 0, NULL, 0), -14);
  CHECK_EQ(CvxSessCreateTable(S, &Info, W(""), PeopleFields, -1, NULL, 0, NULL, 0, NULL, 0), -14);

  /* A foreign key's parent table must be open. */
  const int16_t People = CvxSessOpenTable(S, W("people"), W(""), 15, 0, 0);
  CHECK(People > 0);
  /* While the first handle is open, opening the same table again in this session must answer -1. */
  CHECK_EQ(CvxSessOpenTable(S, W("people"), W(""), 15, 0, 0), -1);
  /* Info is used again with only the name changed, so "visits" gets the level and capacity of
     "people". */
  SET_TEXT(Info.FileName, "visits");
  TCvxFieldSpec Visits[2];
  Visits[0] = Field("PersonId", 16, 0);
  Visits[1] = Field("Place", 18, 20);
  TCvxIntegrityRuleSpec Rule;
  memset(&Rule, 0, sizeof Rule);
  SET_TEXT(Rule.Name, "FK_Visitor");
  SET_TEXT(Rule.MasterTable, "people");
  SET_TEXT(Rule.MasterIndexSpec, "Id");
  SET_TEXT(Rule.IndexSpec, "PersonId");
  CHECK_EQ(CvxSessCreateTable(S, &Info, W(""), Visits, 2, NULL, 0, NULL, 0, &Rule, 1), 0);
  return People;
}

/* Appends four rows in an order that is not alphabetical, so that ReadPeople can tell the index
   order from the order of insertion. Id is not written here; ReadPeople expects it to be above
   zero, so its value has to come from the engine. */
static void FillPeople(int16_t T) {
  const char* Names[] = {"Zoltan", "Anna", "Bela", "Erzsi"};
  const int32_t Ages[] = {40, 31, 25, 57};
  const int16_t Size = CvxTableGetRecordSize(T);
  uint8_t* Rec = calloc((size_t)Size, 1);
  for (int i = 0; i < 4; ++i) {
    CHECK_EQ(CvxTableAppend(T), 0);
    /* Reads the new row's record before changing it, so that SetRecord hands back the fields not
       written here, such as Id, as the engine prepared them. */
    CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
    PutText(Rec, FieldPos(T, 2), Names[i]);
    PutInt32(Rec, FieldPos(T, 3), Ages[i]);
    CHECK_EQ(CvxTableSetRecord(T, Rec, Size), 0);
    CHECK_EQ(CvxTableAppendConfirm(T), 0);
  }
  /* The size must match the record size: one byte less answers -103. ReadPeople expects the same
     of GetRecord, also for a missing buffer. */
  CHECK_EQ(CvxTableSetRecord(T, Rec, Size - 1), -103);
  free(Rec);
}

static void ReadPeople(int16_t S, int16_t T) {
  const int16_t Size = CvxTableGetRecordSize(T);
  uint8_t* Rec = calloc((size_t)Size, 1);
  CHECK_EQ(CvxTableGetRowCount(T), 4);
  /* Needs the index that RunHost creates on the relation before the rows are filled in. */
  CHECK_EQ(CvxTableSetIndex(T, W("ByName"), 0), 0);
  TCvxChar Access[16];
  CHECK_EQ(CvxTableGetAccess(T, Access, 15), 0);
  CHECK(SameText(Access, "ByName"));
  const char* Sorted[] = {"Anna", "Bela", "Erzsi", "Zoltan"};
  int n = 0;
  /* The bound on n protects Sorted from a cursor that does not end. After "Zoltan" the fourth
     MoveBy leaves the last row and n becomes 4; one further move must then answer -11, which would
     catch a fifth row that n alone cannot show. */
  for (int32_t r = CvxTableFirst(T); r >= 0 && n < 4; r = CvxTableMoveBy(T, 1), ++n) {
    CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
    CHECK(TextIs(Rec, FieldPos(T, 2), Sorted[n]));
    CHECK(GetInt32(Rec, FieldPos(T, 1)) > 0);
  }
  CHECK_EQ(n, 4);
  CHECK_EQ(CvxTableMoveBy(T, 1), -11);
  CHECK_EQ(CvxTableGetRecord(T, Rec, Size - 1), -103);
  CHECK_EQ(CvxTableGetRecord(T, NULL, Size), -103);

  CHECK_EQ(CvxTableSetRecNo(T, 3), 3);
  CHECK_EQ(CvxTableEdit(T), 0);
  CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
  /* 26 is none of the ages FillPeople wrote (40, 31, 25, 57), so reading it back after the confirm
     shows that the edit was stored. */
  PutInt32(Rec, FieldPos(T, 3), 26);
  CHECK_EQ(CvxTableSetRecord(T, Rec, Size), 0);
  CHECK_EQ(CvxTableEditConfirm(T), 0);
  CHECK_EQ(CvxTableSetRecNo(T, 3), 3);
  CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
  CHECK_EQ(GetInt32(Rec, FieldPos(T, 3)), 26);
  /* The edit was confirmed above, so a second confirm has no open edit to end and must answer -57. */
  CHECK_EQ(CvxTableEditConfirm(T), -57);
  /* The direct result and the session's last error may carry different codes: this call answers
     -100 while the last error reads -19. */
  CHECK_EQ(CvxTableAddMark(T, 0), -100);
  int16_t Code = 0;
  TCvxChar Msg[128];
  CHECK_EQ(CvxSessGetLastError(S, &Code, Msg, 127), 0);
  CHECK_EQ(Code, -19);
  CHECK_EQ(CvxTableAddMark(T, 2), 0);
  CHECK_EQ(CvxSessGetLastError(S, &Code, Msg, 127), 0);
  CHECK_EQ(Code, 0); /* the last call succeeded: no earlier failure shows */
  CHECK_EQ(CvxTableIsMarked(T, 2), 1);
  CHECK_EQ(CvxTableCompareBookmarks(T, W(""), 2, 1), 0);
  free(Rec);
}

/* A table named "t" and U+1F600 (a surrogate pair) is listed whole and
 * once, also while it is open. */
static void CheckNameOutsideTheBmp(int16_t S) {
  /* Written out as UTF-16 units because W turns one byte into one unit and cannot form a surrogate
     pair. */
  const TCvxChar Name[] = {'t', 0xD83D, 0xDE00, 0};
  TCvxTableInfo Info;
  memset(&Info, 0, sizeof Info);
  memcpy(Info.FileName, Name, sizeof Name);
  Info.Level = 6;
  Info.Capacity = 10;
  TCvxFieldSpec F = Field("A", 16, 0);
  CHECK_EQ(CvxSessCreateTable(S, &Info, W(""), &F, 1, NULL, 0, NULL, 0, NULL, 0), 0);
  const int16_t R = CvxSessOpenTable(S, Name, W(""), 15, 0, 0);
  CHECK(R > 0);
  TCvxChar Names[64];
  /* The result counts UTF-16 units: 13 for "people;visits", one for the separator, and three for
     "t" with its pair, 17 in all. R is still open here, so a table listed from both disk and open
     handles would show up as a longer result. */
  CHECK_EQ(CvxSessGetTableNames(S, Names, 63), 17);
  const TCvxChar Expected[] = {'p', 'e', 'o', 'p', 'l', 'e', ';', 'v', 'i', 's', 'i',
                               't', 's', ';', 't', 0xD83D, 0xDE00, 0};
  /* The size includes the final zero, so a list that runs on after the expected names fails too. */
  CHECK(memcmp(Names, Expected, sizeof Expected) == 0);
  CHECK_EQ(CvxRltnClose(R), 0);
}

/* A parameter set before CvxStmtPrepare counts, compared with the primary
 * key; the successful run leaves no last error. */
static void CheckParameterSetBeforePrepare(int16_t S) {
  const int16_t St = CvxSessCreateStatement(S);
  CHECK(St > 0);
  CHECK_EQ(CvxStmtSetSqlText(St, W("SELECT Id, Name FROM people WHERE Id >= :lo ORDER BY Id")), 0);
  CHECK_EQ(CvxStmtAddParam(St, W("lo"), 16, 0), 0);
  /* The value goes in as text although the parameter is declared with type 16, the type used for
     integer fields. */
  CHECK_EQ(CvxStmtSetParam(St, W("lo"), W("3"), 0), 0);
  CHECK_EQ(CvxStmtPrepare(St, 0), 0);
  CHECK(CvxStmtExecute(St) >= 0);
  /* Starts at 1 so that the 0 expected below must have been written by the call. The missing
     message buffer with length 0 asks for the code alone. */
  int16_t Code = 1;
  CHECK_EQ(CvxSessGetLastError(S, &Code, NULL, 0), 0);
  CHECK_EQ(Code, 0);
  const int16_t T = CvxStmtCreateResultTableHdl(St);
  CHECK(T > 0);
  /* The four people have Ids 1 to 4, so Id >= 3 keeps two rows; the count shows that the value set
     before the prepare was used. */
  CHECK_EQ(CvxTableGetRowCount(T), 2);
  CHECK_EQ(CvxTableDelete(T), 0);
  CHECK_EQ(CvxStmtDelete(St), 0);
}

static int RunHost(void) {
  TCvxTestFolder* Dir = MakeTempDir("cvxapihost", 0);
  char DbPath[4096];
  snprintf(DbPath, sizeof DbPath, "%s/jokes", CvxTestFolderPath(Dir));

  CHECK_EQ(CvxGetVersion(), 8102);
  TCvxChar Msg[80];
  CHECK_EQ(CvxGetErrorMsg(-105, Msg, 79), 0);
  CHECK(SameText(Msg, "The session handle is invalid"));
  CHECK_EQ(CvxGetErrorMsg(-59, Msg, 79), 0);
  CHECK(SameText(Msg, "The SQL command has an error")); /* no placeholder a host cannot fill */
  /* No server answers there: no session can be made. */
  CHECK_EQ(CvxCreateSession(W("jokes@dbserver")), -53);
  CHECK_EQ(CvxSessOpenDb(0, W(DbPath), W(""), W(""), 0, 0), -105);

  const int16_t S = CvxCreateSession(W(""));
  CHECK(S > 0);
  CHECK_EQ(SessionHandleKind(S), 1);
  /* Opening must fail with -58 as long as the database has not been created; the same call
     succeeds after the create. */
  CHECK_EQ(CvxSessOpenDb(S, W(DbPath), W(""), W(""), 0, 0), -58);
  CHECK_EQ(CvxSessCreateDatabase(S, 0, W(DbPath), 1, 0, W("")), 0);
  CHECK_EQ(CvxSessCreateDatabase(S, 5, W(DbPath), 1, 0, W("")), -54);
  CHECK_EQ(CvxSessOpenDb(S, W(DbPath), W(""), W(""), 0, 0), 0);
  TCvxDatabaseInfo Info;
  CHECK_EQ(CvxSessGetDbInfo(S, &Info), 0);
  CHECK_EQ(Info.ManagementLevel, 1);
  CHECK_EQ(CvxSessIsSingleFile(S), 0);

  const int16_t People = CreateTables(S);
  CHECK(People > 0);
  CHECK_EQ(RelationHandleKind(People), 1);
  CHECK_EQ(CvxRltnCreateIndex(People, W("ByName"), W("Name"), 1, 0, NULL), 0);
  CHECK_EQ(CvxRltnCreateIndex(People, W("Broken"), W("NoColumn"), 0, 0, NULL), -18);
  CHECK_EQ(CvxRltnGetCheckCount(People), 1);
  TCvxCheckSpec Check;
  /* Checks are numbered from 0: with one check, 0 is valid and 1 answers -16. */
  CHECK_EQ(CvxRltnGetCheckSpec(People, 0, &Check), 0);
  CHECK(SameText(Check.Name, "AgeAtLeastZero"));
  CHECK_EQ(CvxRltnGetCheckSpec(People, 1, &Check), -16);
  const int16_t Visits = CvxSessOpenTable(S, W("visits"), W(""), 15, 0, 0);
  CHECK(Visits > 0);
  CHECK_EQ(CvxRltnGetIntegrityRuleCount(Visits), 1);
  TCvxIntegrityRuleSpec Rule;
  /* Integrity rules are numbered from 1, unlike checks: with one rule, 1 is valid and 0 answers
     -10. */
  CHECK_EQ(CvxRltnGetIntegrityRuleSpec(Visits, 1, &Rule), 0);
  CHECK(SameText(Rule.MasterTable, "people"));
  CHECK_EQ(CvxRltnGetIntegrityRuleSpec(Visits, 0, &Rule), -10);

  /* People stands for the open table, T for a cursor on it with its own position and record state.
     Rows are read and written through T, while indexes and constraints are reached through People. */
  const int16_t T = CvxTableCreate(People, W("people"));
  CHECK(T > 0);
  CHECK_EQ(TableHandleKind(T), 1);
  FillPeople(T);
  ReadPeople(S, T);
  if (Failures) PrintLastError(S, "host");
  CHECK_EQ(CvxRltnRecordCount(People), 4);

  TCvxChar Names[64];
  CHECK_EQ(CvxSessGetTableNames(S, Names, 63), 13);
  CHECK(SameText(Names, "people;visits"));
  CheckNameOutsideTheBmp(S);
  CheckParameterSetBeforePrepare(S);
  CHECK_EQ(CvxTableDelete(T), 0);
  /* A deleted handle must be refused, not served: deleting it again and moving with it both answer
     -101. */
  CHECK_EQ(CvxTableDelete(T), -101);
  CHECK_EQ(CvxTableFirst(T), -101);
  CHECK_EQ(CvxRltnClose(Visits), 0);
  CHECK_EQ(CvxRltnGetCheckCount(Visits), -17);
  CHECK_EQ(CvxSessCloseDb(S), 0);
  /* People was not closed by a call of its own; closing the database must have ended its handle. */
  CHECK_EQ(CvxRltnRecordCount(People), -101);
  CHECK_EQ(CvxSessDelete(S), 0);
  CHECK_EQ(CvxSessDelete(S), -105);
  CvxTestFolderFree(Dir);
  return Failures ? 1 : 0;
}

/* ---- twoproc: two processes write one table of one database */

static int16_t OpenWriterTable(const char* DbPath, int16_t* Sess) {
  *Sess = CvxCreateSession(W(""));
  /* The tests run left to right, so the database is opened only with a valid session. Readers and
     CheckLog open the table through this function as well; they get a table handle above zero, or
     -1. */
  if (*Sess <= 0 || CvxSessOpenDb(*Sess, W(DbPath), W(""), W(""), 0, 0) != 0) return -1;
  CvxSessSetSettings(*Sess, 0, 0, 1, 20000);
  const int16_t R = CvxSessOpenTable(*Sess, W("log"), W(""), 15, 0, 0);
  return R > 0 ? CvxTableCreate(R, W("log")) : -1;
}

/* Each writer appends Count records (Writer, Seq), pausing up to 20 ms
 * after each so that the two take turns at the table's lock, and every
 * tenth step reads the whole table: its own records are all there, the
 * count never shrinks, and every record read is whole. */
static int RunWriter(const char* DbPath, int32_t Writer, int32_t Count) {
  int16_t S;
  const int16_t T = OpenWriterTable(DbPath, &S);
  if (T <= 0) {
    fprintf(stderr, "writer %d could not open the table\n", Writer);
    return 1;
  }
  const int16_t Size = CvxTableGetRecordSize(T);
  /* Looked up once, since the table's layout does not change during the run and the scans below
     need both offsets for every row. */
  const int16_t WPos = FieldPos(T, 1), SPos = FieldPos(T, 2);
  uint8_t* Rec = calloc((size_t)Size, 1);
  int32_t LastCount = 0;
  /* Mixing in the writer's number gives two writers started in the same second different seeds, so
     their pauses do not run in step. */
  srand((unsigned)(time(NULL) ^ (Writer * 7919)));
  for (int32_t Seq = 1; Seq <= Count && !Failures; ++Seq) {
    CHECK_EQ(CvxTableAppend(T), 0);
    CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
    PutInt32(Rec, WPos, Writer);
    PutInt32(Rec, SPos, Seq);
    CHECK_EQ(CvxTableSetRecord(T, Rec, Size), 0);
    CHECK_EQ(CvxTableAppendConfirm(T), 0);
    /* rand() % 20000 is taken as microseconds and times 1000 gives nanoseconds: 0 to 19.999 ms,
       within the range nanosleep accepts. */
    struct timespec Pause = {0, (long)(rand() % 20000) * 1000L};
    nanosleep(&Pause, NULL);
    /* Seq != Count adds a scan after the last record when Count is no multiple of ten; with 25 the
       scans come at 10, 20 and 25. */
    if (Seq % 10 != 0 && Seq != Count) continue;
    CHECK(CvxTableRefresh(T, 1) >= 0);
    const int32_t Rows = CvxTableGetRowCount(T);
    /* The other writer may have added rows, so only a lower bound is known: the rows this process
       has confirmed and the count it saw last. */
    CHECK(Rows >= LastCount && Rows >= Seq);
    LastCount = Rows;
    int32_t Own = 0;
    for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
      CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
      const int32_t W1 = GetInt32(Rec, WPos), S1 = GetInt32(Rec, SPos);
      /* Count is this process's own argument but is applied to the other writer's rows too, so
         both writers must be started with the same count. */
      CHECK((W1 == 1 || W1 == 2) && S1 >= 1 && S1 <= Count);
      if (W1 == Writer) ++Own;
    }
    /* Own rows can be checked exactly even while the other process appends, because no one else
       writes this writer's number. */
    CHECK_EQ(Own, Seq);
  }
  if (Failures) {
    fprintf(stderr, "writer %d failed after %d records\n", Writer, LastCount);
    PrintLastError(S, "writer");
  }
  free(Rec);
  CvxTableDelete(T);
  CvxSessDelete(S);
  return Failures ? 1 : 0;
}

/* A reader that counts the table's rows every few milliseconds until it
 * has seen Expected rows (or gives up after a bounded time); the counts it
 * sees never shrink. */
static int RunReader(const char* DbPath, int32_t Expected) {
  int16_t S;
  const int16_t T = OpenWriterTable(DbPath, &S);
  if (T <= 0) return 1;
  int32_t Last = 0;
  /* At most 4000 rounds with a pause of 5 ms, so a reader whose rows do not come gives up after
     some 20 seconds plus the time of its scans, and the check below reports the shortfall. */
  for (int i = 0; i < 4000 && Last < Expected; ++i) {
    CHECK(CvxTableRefresh(T, 1) >= 0);
    int32_t Rows = 0;
    /* Counts by moving through the rows instead of asking for the row count, so a row counts only
       when the cursor can reach it. */
    for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) ++Rows;
    CHECK(Rows >= Last);
    Last = Rows;
    struct timespec Pause = {0, 5000000L};
    nanosleep(&Pause, NULL);
  }
  CHECK_EQ(Last, Expected);
  if (Failures) PrintLastError(S, "reader");
  CvxTableDelete(T);
  CvxSessDelete(S);
  return Failures ? 1 : 0;
}

/* Self must be a path, since posix_spawn does not search PATH. Both A and B are passed in every
   mode; a reader gets an empty B, which main ignores. A failed start gives -1, which Await
   reports. */
static pid_t Start(const char* Self, const char* Mode, const char* DbPath, const char* A, const char* B) {
  char* Argv[] = {(char*)Self, (char*)Mode, (char*)DbPath, (char*)A, (char*)B, NULL};
  pid_t Pid;
  if (posix_spawn(&Pid, Self, NULL, NULL, Argv, environ) != 0) return -1;
  return Pid;
}

static void Await(pid_t Pid, const char* What) {
  int Status = -1;
  /* The test of Pid must come first: to waitpid, -1 means any child, so a failed start could
     otherwise collect another process's status. An end by a signal counts as a failure, as does a
     non-zero exit status. */
  if (Pid <= 0 || waitpid(Pid, &Status, 0) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    fprintf(stderr, "%s did not end well\n", What);
    ++Failures;
  }
}

static void CreateLogTable(const char* DbPath) {
  int16_t S = CvxCreateSession(W(""));
  CHECK_EQ(CvxSessCreateDatabase(S, 0, W(DbPath), 0, 0, W("")), 0);
  CHECK_EQ(CvxSessOpenDb(S, W(DbPath), W(""), W(""), 0, 0), 0);
  TCvxTableInfo Info;
  memset(&Info, 0, sizeof Info);
  SET_TEXT(Info.FileName, "log");
  Info.Level = 6;
  Info.Capacity = 1000;
  TCvxFieldSpec F[2];
  F[0] = Field("Writer", 16, 0);
  F[1] = Field("Seq", 16, 0);
  CHECK_EQ(CvxSessCreateTable(S, &Info, W(""), F, 2, NULL, 0, NULL, 0, NULL, 0), 0);
  /* The session ends before any reader or writer starts, so each of them opens the database for
     itself. */
  CHECK_EQ(CvxSessDelete(S), 0);
}

/* Every (writer, seq) pair of both writers is there exactly once. */
static void CheckLog(const char* DbPath, int32_t Count) {
  int16_t S;
  const int16_t T = OpenWriterTable(DbPath, &S);
  CHECK(T > 0);
  CHECK_EQ(CvxTableGetRowCount(T), 2 * Count);
  /* Indexed directly by writer and sequence number, with row and column 0 unused. Count may
     therefore be at most 1000. */
  static int Seen[3][1001];
  memset(Seen, 0, sizeof Seen);
  const int16_t Size = CvxTableGetRecordSize(T);
  uint8_t* Rec = calloc((size_t)Size, 1);
  for (int32_t r = CvxTableFirst(T); r >= 0; r = CvxTableMoveBy(T, 1)) {
    CHECK_EQ(CvxTableGetRecord(T, Rec, Size), 0);
    const int32_t Wr = GetInt32(Rec, FieldPos(T, 1)), Sq = GetInt32(Rec, FieldPos(T, 2));
    /* The range test guards the index into Seen; a row outside it counts as a failure instead. */
    if (Wr >= 1 && Wr <= 2 && Sq >= 1 && Sq <= Count) ++Seen[Wr][Sq];
    else CHECK(0);
  }
  /* A lost record leaves 0 and a doubled one gives 2, so this finds errors that cancel out in the
     total row count. */
  for (int w = 1; w <= 2; ++w)
    for (int q = 1; q <= Count; ++q) CHECK_EQ(Seen[w][q], 1);
  free(Rec);
  CvxTableDelete(T);
  CvxSessDelete(S);
}

/* Two processes on one database. Writers = 1: a writer and a reader at the
 * same time, then a second writer with a second reader, each reader seeing
 * every row the writers confirmed. Writers = 2: both writers at once,
 * taking turns at the table's lock at every append. */
static int RunTwoProcesses(const char* Self, int Writers) {
  const int32_t Count = 150;
  /* The processes' turns at the lock are the subject, not the disk: the
   * database lives in memory. */
  TCvxTestFolder* Dir = MakeTempDir("cvxapishared", 1);
  char DbPath[4096], CountText[16], Total[16];
  snprintf(DbPath, sizeof DbPath, "%s/shared", CvxTestFolderPath(Dir));
  snprintf(CountText, sizeof CountText, "%d", Count);
  CreateLogTable(DbPath);
  if (Writers == 2) {
    /* Both writers are started before either is awaited, so that they run at the same time. */
    const pid_t A = Start(Self, "writer", DbPath, "1", CountText);
    const pid_t B = Start(Self, "writer", DbPath, "2", CountText);
    Await(A, "writer 1");
    Await(B, "writer 2");
  } else {
    for (int w = 1; w <= 2; ++w) {
      char Id[4];
      snprintf(Id, sizeof Id, "%d", w);
      /* The rows of the first round stay in the table, so the readers wait for 150 rows and then
         for 300. */
      snprintf(Total, sizeof Total, "%d", w * Count);
      const pid_t R = Start(Self, "reader", DbPath, Total, "");
      const pid_t A = Start(Self, "writer", DbPath, Id, CountText);
      /* Awaiting the writer first cannot hang on the reader, whose rounds are bounded even when
         the writer fails. */
      Await(A, "writer");
      Await(R, "reader");
    }
  }
  /* Runs after all the processes have ended, so the table no longer changes while the pairs are
     counted. */
  CheckLog(DbPath, Count);
  CvxTestFolderFree(Dir);
  return Failures ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "host") == 0) return RunHost();
  /* On Linux this path names the running program itself, so the children run the same executable
     whatever argv[0] or the working directory is. */
  if (argc >= 2 && strcmp(argv[1], "twoproc") == 0) return RunTwoProcesses("/proc/self/exe", 1);
  if (argc >= 2 && strcmp(argv[1], "twowriters") == 0) return RunTwoProcesses("/proc/self/exe", 2);
  if (argc >= 4 && strcmp(argv[1], "reader") == 0) return RunReader(argv[2], atoi(argv[3]));
  if (argc >= 5 && strcmp(argv[1], "writer") == 0) return RunWriter(argv[2], atoi(argv[3]), atoi(argv[4]));
  fprintf(stderr, "usage: %s host | twoproc | writer DB ID COUNT\n", argv[0]);
  return 2;
}
