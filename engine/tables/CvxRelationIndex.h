// The index machinery of a relation beside its keys: index specifications
// turned into sort definitions and checked against the columns, the limits
// by table level, the kinds and names of user, temporary and system indexes
// and of their files, opening an index on demand (rebuilding a lost engine
// index), building an index file from all records, and creating, finding and
// dropping indexes. Runs on the session's thread; the build holds a read
// (new file) or write (repair) lock, dropping holds the exclusive lock.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/tables/CvxRelation.h"

// ---- Limits by table level

// Key levels: 10 up to level 3, 256 above.
int16_t GetMaxIndLevelCount(TCvxRelation& Relation);
// Key bytes with the 4-byte reference: 512 up to level 3, 32767 above.
int32_t GetMaxIndSize(TCvxRelation& Relation);
// 40 up to level 3, 255 above.
int32_t GetMaxIndexExpressionLength(TCvxRelation& Relation);
// False for Memo, Blob, Relation and WideMemo.
bool CanIndexColumnType(TCvxColumnType ColumnType);

// ---- Definitions (errors are recorded as the session's last error)

// A specification "( expression )" gives a calculated definition, any other
// text a list of columns. On failure IndexDef is empty and the recorded
// error's negative code is the answer.
int16_t CalcIndexDefinition(TCvxRelation& Relation, const std::u16string& IndexSpecification, bool Unique,
                            std::unique_ptr<TCvxSortDef>& IndexDef);
// Resolves IndexDef's source into levels or a calculation.
int16_t CalcIndexDefinition(TCvxRelation& Relation, TCvxSortDef& IndexDef);
// Whether the definition fits the relation's columns and limits; an error is
// recorded before false.
bool CheckIndexDefinition(TCvxRelation& Relation, const TCvxSortDef& IndexDefinition);
std::u16string CalcIndexSpecification(TCvxRelation& Relation, const TCvxSortDef& IndexDef, bool Readable,
                                      bool FieldNumbers, int16_t WithSize, bool Reverse);
// Of an index that can be opened; empty otherwise.
std::u16string GetIndexSpecification(TCvxRelation& Relation, TCvxIndexNo IndexNo, bool Readable, bool FieldNumbers,
                                     int16_t WithSize, bool Reverse);
// Forces the calculation's result onto a type a key can hold; false when the
// result cannot be indexed.
bool AdjustCalcIndexType(TCvxRelation& Relation, TCvxCalculation& Calculation);
// Prepares a calculated definition's calculation for the relation and adjusts
// its type; failures raise ECvxEngine.
void PrepareIndexCalculation(TCvxRelation& Relation, TCvxSortDef& IndexDef);
// The definition of system index -2, -1 or 1..9; nullptr when there is none.
std::unique_ptr<TCvxSortDef> CreateSysIndexDef(TCvxRelation& Relation, int16_t SysIndexNo);

// ---- Names and kinds

TCvxIndexKind GetIndexKind(TCvxRelation& Relation, const std::u16string& IndexName);
// -3 primary, -2 record-id specification, -1 record id, 1..9 the n-th link.
std::u16string CalcSysIndexName(TCvxRelation& Relation, int16_t SysIndexNo);
std::u16string CalcTempIndexName(TCvxRelation& Relation, int32_t Number);
// The system index number of a name; -9999 for any other name.
int16_t SysIndexNoOfName(TCvxRelation& Relation, const std::u16string& IndexName);
// The number of a temporary index name; 0 when it holds none.
int32_t TempIndexNoOfName(TCvxRelation& Relation, const std::u16string& IndexName);
// The index number of a name; -36 after recording when there is none.
int16_t GetIndexNo(TCvxRelation& Relation, const std::u16string& IndexName);
// The lowest free index slot; NO_FREE_INDEX_SLOT when there is none.
constexpr int16_t NO_FREE_INDEX_SLOT = 255;
int16_t FindFreeIndexSlot(TCvxRelation& Relation);
// What every relation that keeps index files does to register one: copies
// the definition (preparing a calculated order and sizing its key), finds a
// free slot and sets the index file up over the storage that MakeStorage
// gives for the index's kind. The slot, with File set, or a negative code
// after recording; the caller places File in the slot.
int16_t MakeIndexFile(TCvxRelation& Relation, const std::u16string& IndexName, const TCvxSortDef* IndexDef,
                      const std::function<std::unique_ptr<TCvxClientStorage>(TCvxIndexKind Kind)>& MakeStorage,
                      std::unique_ptr<TCvxIndexFile>& File);

// ---- Changes of the index slots

// A count of this process that moves whenever an index slot of any relation
// is filled or emptied (an index made, registered or dropped, here or as
// another session's or process's change is read in): what was laid out for
// the indexes under one count still meets them while the count holds.
uint64_t IndexSlotEditCount();
// Moves the count: for whatever fills, empties or moves a slot, or gives an
// index another definition, outside MakeIndexFile and DeleteIndexFile.
void NoteIndexSlotEdit();

// ---- Opening

// Opens the index when needed; whether it is open afterwards. CheckSize is
// kept for the callers: the open always checks the definition.
bool CheckIndexOpen(TCvxRelation& Relation, TCvxIndexNo IndexNo, bool CheckSize);
// The same; raises the internal error when the index cannot be opened.
void CheckIndexOpen(TCvxRelation& Relation, TCvxIndexNo IndexNo);
// 0, or a negative code after recording; never raises. A lost or
// inconsistent engine index is rebuilt.
int16_t OpenIndex(TCvxRelation& Relation, TCvxIndexNo IndexNo);

// ---- Creating and building

int16_t CreateIndex(TCvxRelation& Relation, const std::u16string& IndexName, const std::u16string& Specification,
                    bool Unique, int32_t Capacity, const TCvxProgressFunc& ProgFun);
int16_t CreateIndex(TCvxRelation& Relation, TCvxSortDef& IndexDef, int32_t Capacity, const TCvxProgressFunc& ProgFun);
// A temporary index under the first free name tmp001 .. tmp099 (by level);
// the index number, or the last negative answer.
int16_t CreateTempIndex(TCvxRelation& Relation, std::unique_ptr<TCvxSortDef> IndexDef);
// Creates the index file anew (or empties it with Repair) and fills it from
// every record; the file is closed afterwards. -9999 when the definition
// fails its check or a repair target cannot be opened.
int16_t ErzeugeIndexFile(TCvxRelation& Relation, TCvxIndexNo IndexNo, int32_t Capacity, bool Repair,
                         const TCvxProgressFunc& ProgFun);

// Builds an engine index's file anew from every record; never raises. A
// build that fails (a read or write, a full disk, a lock) removes the file
// it began, so that no opening takes it for the index and the next call
// builds again; the index is lost only when that file cannot be removed.
int16_t BuildAutomaticIndexFile(TCvxRelation& Relation, TCvxIndexNo IndexNo);

// The parameter of GetBulkIndexItem during a build.
struct TBulkInsertInfo {
  std::unique_ptr<TCvxSorter> Sorter;
  int16_t IndexNo = -1;
  int32_t RecNo = 0;      // items delivered so far
  int32_t LastRecNo = 0;  // the last record read into a batch; 0 before the first
};
// The item source of the build: the next key in sorted batches of at most
// 41943040 key bytes; false when the records are exhausted.
bool GetBulkIndexItem(TCvxRelation& Relation, void* Param, void* Item, uint16_t& ItemSize, bool& Ordered);

// ---- Finding (the virtual form is TCvxRelation::FindIndex)

TCvxSortNo FindIndex(TCvxRelation& Relation, const TCvxSortDef& IndexDef, TCvxIndexFindOptions Options);
// The index serving a sort order text; -6 when none does.
int16_t FindIndex(TCvxRelation& Relation, const std::u16string& SortOrder, TCvxIndexFindOptions Options, bool Check,
                  bool& Reverse);
// The same with -1 for every failure.
TCvxSortNo FindIndex(TCvxRelation& Relation, const std::u16string& SortOrder, TCvxIndexFindOptions Options,
                     bool& Reverse);
TCvxSortNo FindIndex(TCvxRelation& Relation, const std::u16string& SortOrder, TCvxIndexFindOptions Options);

// ---- Dropping

// 0, -34 (automatic, or no index rights) or -116 (a listener reads through
// it); nothing recorded.
int16_t CheckIndexRemovable(TCvxRelation& Relation, TCvxIndexNo IndexNo);
// Drops pending changes, closes, deletes the file and forgets the slot;
// false, with the slot kept (its index closed, opened again when next
// used), when the file is there and cannot be deleted. Nothing recorded.
bool DeleteIndexFile(TCvxRelation& Relation, TCvxIndexNo IndexNo);
// Deletes the removable temporary indexes and the lost automatic ones; one
// whose file cannot be deleted stays. False when none went or the exclusive
// lock could not be had.
bool DropTemporaryIndexes(TCvxRelation& Relation);
