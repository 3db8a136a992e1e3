/* The flat interface's exchange of a cursor's rows with delimited text files,
 * XML data packets, dBase files and other engine tables. Included by
 * CvxEngineApi.h; same conventions.
 * TargetColumns holds one entry per cursor column (entry c - 1 for column
 * c): the 1-based column of the file it goes to, 0 for none. ColumnMap holds
 * one entry per table column: the 1-based file column it comes from.
 * CharSet 0 the engine's ANSI code page, 1 OEM 850, 2 UTF-8; a text that the
 * code page cannot hold fails the export. Results: rows written or imported;
 * -204 a failed export, -205 a failed or cancelled import (last error 114
 * when cancelled). An export stopped by its progress function answers the
 * rows written with last error 114 (a whole export leaves no last error).
 * A condition is an SQL search condition. */
#ifndef CVX_ENGINE_API_EXCHANGE_H
#define CVX_ENGINE_API_EXCHANGE_H

#include <stdint.h>

/* The handles, records and text type of the interface. */
#include "CvxEngineApi.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t CvxTableExportToSdf(int16_t TableHdl, const TCvxChar* FileName, char Quote, char Separator,
                            TCvxBool ColumnNames, int16_t CharSet, const int16_t* TargetColumns, int16_t TargetCount,
                            const TCvxChar* Condition, TCvxProgressFuncPtr ProgFun);
/* Every column goes to the packet (a Guid column as text of width 38); the
 * target numbers choose which receive values. */
int32_t CvxTableExportToXml(int16_t TableHdl, const TCvxChar* FileName, const int16_t* TargetColumns,
                            int16_t TargetCount, const TCvxChar* Condition, TCvxProgressFuncPtr ProgFun);
/* Mode 0 appends, 1 updates, 2 appends or updates, 3 empties the table
 * first and appends, 4 deletes; modes 1, 2 and 4 find the record of a row by
 * the key of the cursor's current index (in record order none is found).
 * An updated record keeps its record id. ErrorCount receives the rows
 * refused. A row the file cannot give whole (cut off inside a quoted field;
 * with CharSet 2 bytes that are no UTF-8) fails the import, the last error
 * naming it by its number in the file, the column row counted. */
int32_t CvxTableImportFromSdf(int16_t TableHdl, const TCvxChar* FileName, int16_t Mode, char Quote, char Separator,
                              TCvxBool ColumnNames, int16_t CharSet, const int16_t* ColumnMap, int16_t ColumnMapCount,
                              const TCvxChar* Condition, int32_t Reserved, TCvxBool ImportRecordIds,
                              TCvxProgressFuncPtr ProgFun, int32_t* ErrorCount);

/* Another engine table. The export creates PathName with the cursor's
 * columns (without their calculations) at the cursor table's level and with
 * its encryption and pass phrase; the import reads FileName, opened with
 * PassPhrase (empty: the database's key). Unused is not read. */
int32_t CvxTableExportToCvx(int16_t TableHdl, const TCvxChar* PathName, const int16_t* TargetColumns,
                            int16_t TargetCount, const TCvxChar* Condition, TCvxProgressFuncPtr ProgFun);
int32_t CvxTableImportFromCvx(int16_t TableHdl, const TCvxChar* FileName, const TCvxChar* PassPhrase, int32_t Unused,
                              int16_t Mode, const int16_t* ColumnMap, int16_t ColumnMapCount, const TCvxChar* Condition,
                              int32_t Reserved, TCvxBool ImportRecordIds, TCvxProgressFuncPtr ProgFun,
                              int32_t* ErrorCount);

/* dBase files (CharSet 0 ANSI, 1 OEM) on the session's lock file system.
 * A time column is written as hh:mm, a time stamp as its date, a float
 * without a scale in its general form. */
int32_t CvxTableExportToDBase(int16_t TableHdl, const TCvxChar* FileName, int16_t CharSet,
                              const int16_t* TargetColumns, int16_t TargetCount, const TCvxChar* Condition,
                              TCvxProgressFuncPtr ProgFun);
int32_t CvxTableImportFromDBase(int16_t TableHdl, const TCvxChar* FileName, int16_t Mode, int16_t CharSet,
                                const int16_t* ColumnMap, int16_t ColumnMapCount, const TCvxChar* Condition,
                                int32_t Reserved, TCvxBool ImportRecordIds, TCvxProgressFuncPtr ProgFun,
                                int32_t* ErrorCount);

/* Rebuilds the table from definition records: a field spec with No > 0
 * keeps that existing column's values; 0 or -21 (last error 114 when the
 * progress function stopped it, the table then unchanged). */
int16_t CvxRltnRestructure(int16_t RltnHdl, const TCvxTableInfo* TableInfo, const TCvxChar* NewKey,
                           const TCvxFieldSpec* FieldSpecs, int16_t FieldCount, const TCvxKeySpec* KeySpecs,
                           int16_t KeyCount, const TCvxCheckSpec* CheckSpecs, int16_t CheckCount,
                           const TCvxIntegrityRuleSpec* RuleSpecs, int16_t RuleCount, TCvxProgressFuncPtr ProgFun);

#ifdef __cplusplus
}
#endif

#endif
