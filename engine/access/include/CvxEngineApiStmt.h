/* The flat interface's statement functions (SQL text, parameters, prepare,
 * execute, result cursor), the tokenizers and evaluators of the procedural
 * language, the procedure run and the print adapter that holds a host's
 * printing callbacks. Included by CvxEngineApi.h; same conventions. A
 * statement is used by one thread at a time; creating one takes the
 * statement-list lock. */
#ifndef CVX_ENGINE_API_STMT_H
#define CVX_ENGINE_API_STMT_H

#include <stdint.h>

/* The handles, records and text type of the interface. */
#include "CvxEngineApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The picture format handed to the drawing callback (a TCvxBlobFormat
 * value: 0 unknown, 1 BMP, 2 PCX, 3 WAV, 4 WMF, 5 GIF, 6 JPG, 7 PNG); C++
 * code has the enumeration of the data-set components. */
#ifndef __cplusplus
typedef int16_t TCvxBlobFormat;
#endif

/* The host's printing callbacks, in the order the print adapter keeps them. */
typedef int16_t (*TIntFunc)(void);
typedef int16_t (*TIntFuncInt)(int16_t Value);
typedef void (*TProc)(void);
typedef void (*TProcVarIntVarInt)(int32_t* Value1, int32_t* Value2);
typedef void (*TProcIntIntStr)(int32_t X, int32_t Y, const TCvxChar* Text);
typedef void (*TProcStrIntVarIntVarInt)(const TCvxChar* Text, int32_t Value, int32_t* Width, int32_t* Height);
typedef int16_t (*TIntFuncIntInt)(int16_t X, int16_t Y);
typedef int16_t (*TIntFuncPtrLngBlbFmt4Int)(const void* Data, int32_t Length, int16_t Format, int16_t X1,
                                             int16_t Y1, int16_t X2, int16_t Y2);

/* ---- Statements. CursorType of CvxStmtPrepare: 0 static, 1 key set,
 * 2 live result, anything else keeps the requested kind. */
int16_t CvxSessCreateStatement(int16_t SessHdl);
int16_t CvxStmtSetSqlText(int16_t StmtHdl, const TCvxChar* SqlText);
/* -71 for a name declared before. */
int16_t CvxStmtAddParam(int16_t StmtHdl, const TCvxChar* ParamName, int16_t ParamType, int32_t ParamSpec);
int16_t CvxStmtClearParams(int16_t StmtHdl);
/* ParamValue: a zero-terminated text, or ParamSize bytes of a blob
 * parameter; ParamSize -1 sets null. At any time after CvxStmtAddParam: a
 * value set before CvxStmtPrepare counts; one parameter may fill columns
 * of different collations. */
int16_t CvxStmtSetParam(int16_t StmtHdl, const TCvxChar* ParamName, const void* ParamValue, int32_t ParamSize);
int16_t CvxStmtPrepare(int16_t StmtHdl, int16_t CursorType);
int16_t CvxStmtUnprepare(int16_t StmtHdl);
/* The affected rows or a negative result; -46 before CvxStmtPrepare. Order:
 * CvxStmtSetSqlText, CvxStmtAddParam, CvxStmtPrepare, then CvxStmtExecute
 * (and CvxStmtCreateResultTableHdl after it) as often as needed; a new text
 * or CvxStmtUnprepare needs a new CvxStmtPrepare. */
int32_t CvxStmtExecute(int16_t StmtHdl);
int16_t CvxStmtGetErrorPos(int16_t StmtHdl, int32_t* Row, int32_t* Col);
/* A cursor on the result set; 0 when the statement has none. */
int16_t CvxStmtCreateResultTableHdl(int16_t StmtHdl);

/* ---- The procedural language. TableHdls/TableHdlCount: the cursors whose
 * relations the source may use, the first being the primary one; with none
 * every open relation is available. Token buffers receive an Int32 length
 * and the tokens. */
/* The column-type code of the expression's result; -103 when Size cannot
 * hold the tokens (the buffer stays untouched). */
int16_t CvxSessTokenize(int16_t SessHdl, int16_t ContextClassId, const int16_t* TableHdls, int16_t TableHdlCount,
                        uint8_t* Tokens, const TCvxChar* Source, int32_t Size);
/* A condition; an empty Source sets the buffer's first byte to 0. */
int16_t CvxSessTokenizeSelection(int16_t SessionHdl, const int16_t* TableHdls, int16_t TableHdlCount,
                                 int16_t ContextClassId, uint8_t* Tokens, const TCvxChar* Source,
                                 int32_t BufferSize);
/* Writes the value, converted to the column type ResultType, as a record
 * field into Value (Size bytes); the column-type code, -103 when the field
 * does not fit. */
int16_t CvxSessEvaluate(int16_t SessHdl, int32_t ObjectId, const int16_t* TableHdls, int16_t TableHdlCount,
                        int16_t ResultType, const uint8_t* Tokens, void* Value, int32_t Size);
/* Runs a procedure of the modules in AccessibleUnits (comma-separated):
 * 0 ended, 1 stopped at a break, 2 halted. DebugMode 1 run, 2 trace into. */
int16_t CvxSessRunProcedure(int16_t SessHdl, int32_t ObjectId, const int16_t* TableHdls, int16_t TableHdlCount,
                            const TCvxChar* AccessibleUnits, const TCvxChar* ProcedureName, int16_t DebugMode);
/* A tokenized selection against the current record of the first table
 * handle: 0 it holds, 1 it does not, negative an error. */
int16_t CvxSessEvaluateSelection(int16_t SessHdl, int32_t ObjectId, const int16_t* TableHdls, int16_t TableHdlCount,
                                 const uint8_t* Tokens);
/* Accepted and ignored. */
int16_t CvxSessLoadProgram(int16_t SessHdl, const TCvxChar* ProgramName);
int16_t CvxSessSelectObject(int16_t SessHdl, int32_t ObjectId);
int16_t CvxSessLoadModule(int16_t SessHdl, const TCvxChar* ModuleName);

/* ---- The print adapter: where a host hands its printing callbacks over. */
void CvxSetPrintCtlProcs(TIntFunc BeginPrinting, TIntFunc BeginPage, TIntFuncInt EndPage, TProc EndPrinting);
void CvxSetPrintProcs(TProcVarIntVarInt GetResolution, TProcVarIntVarInt GetPageSize, TProcIntIntStr PrintXY,
                      TProcVarIntVarInt GetCharSize, TProcStrIntVarIntVarInt GetTextSize, TIntFuncIntInt MoveTo,
                      TIntFuncIntInt LineTo, TIntFuncPtrLngBlbFmt4Int DrawPicture);

#ifdef __cplusplus
}
#endif

#endif
