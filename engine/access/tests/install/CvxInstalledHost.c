/* A host built against an installed engine with nothing but
 * `pkg-config --cflags --libs cvxengine`: it makes a database in the folder
 * given as its argument, a table with one row, reads the row back and says
 * "ok". Exit status 0 when every call answered as it should. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <CvxEngineApi.h>

static const TCvxChar* W(const char* Text) {
  static TCvxChar Ring[4][512];
  static int Next = 0;
  TCvxChar* B = Ring[Next++ % 4];
  size_t i = 0;
  for (; Text[i] && i < 511; ++i) B[i] = (TCvxChar)(unsigned char)Text[i];
  B[i] = 0;
  return B;
}

static int Expect(const char* What, long Actual, long Expected) {
  if (Actual == Expected) return 0;
  fprintf(stderr, "%s answered %ld, expected %ld\n", What, Actual, Expected);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <empty folder>\n", argv[0]);
    return 2;
  }
  char Db[4096];
  snprintf(Db, sizeof Db, "%s/host", argv[1]);
  int Failures = Expect("CvxGetVersion", CvxGetVersion(), 8102);
  const int16_t S = CvxCreateSession(W(""));
  if (S <= 0) return Expect("CvxCreateSession", S, 1);
  Failures += Expect("CvxSessCreateDatabase", CvxSessCreateDatabase(S, 0, W(Db), 1, 0, W("")), 0);
  Failures += Expect("CvxSessOpenDb", CvxSessOpenDb(S, W(Db), W(""), W(""), 0, 0), 0);
  TCvxTableInfo Info;
  memset(&Info, 0, sizeof Info);
  memcpy(Info.FileName, W("t"), 2 * sizeof(TCvxChar));
  Info.Level = 6;
  TCvxFieldSpec Field;
  memset(&Field, 0, sizeof Field);
  memcpy(Field.Name, W("Id"), 3 * sizeof(TCvxChar));
  Field.FldType = 16;
  Failures += Expect("CvxSessCreateTable",
                     CvxSessCreateTable(S, &Info, W(""), &Field, 1, NULL, 0, NULL, 0, NULL, 0), 0);
  const int16_t R = CvxSessOpenTable(S, W("t"), W(""), 15, 0, 0);
  const int16_t T = R > 0 ? CvxTableCreate(R, W("t")) : R;
  if (T <= 0) return Expect("CvxTableCreate", T, 1);
  Failures += Expect("CvxTableAppend", CvxTableAppend(T), 0);
  Failures += Expect("CvxTableAppendConfirm", CvxTableAppendConfirm(T), 0);
  Failures += Expect("CvxTableGetRowCount", CvxTableGetRowCount(T), 1);
  Failures += Expect("CvxTableDelete", CvxTableDelete(T), 0);
  Failures += Expect("CvxRltnClose", CvxRltnClose(R), 0);
  Failures += Expect("CvxSessCloseDb", CvxSessCloseDb(S), 0);
  Failures += Expect("CvxSessDelete", CvxSessDelete(S), 0);
  if (Failures == 0) puts("ok");
  return Failures == 0 ? 0 : 1;
}
