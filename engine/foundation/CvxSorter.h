// The engine's sorter: collects variable-size elements, sorts them with a
// caller's comparison (top-down merge sort) and hands them out in
// order. Sorts nest: InitSort parks the outer sort's state on the session's
// save stack and ExitSort restores it. Owned by the session's services
// object; not thread-safe.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "CvxStack.h"

// One collected element: a heap copy of its data and its two chain links.
struct TCvxSortElement {
  std::unique_ptr<uint8_t[]> Inhalt;
  int16_t Size = 0;
  TCvxSortElement* Rest = nullptr;  // next in sorted order
  TCvxSortElement* Next = nullptr;  // next in collection order
};

// The state of one sort; plain links into the sorter's element store, so it
// can be parked on the save stack as bytes.
struct SList {
  TCvxSortElement* Start = nullptr;    // first collected element
  TCvxSortElement* Anfang = nullptr;   // head of the sorted order
  TCvxSortElement* Aktuell = nullptr;  // next element to read
  TCvxSortElement* Ende = nullptr;     // tail of the sorted order
};

// Less (X, Y, Z, Options, Unique): true when element X sorts before Y. Z is
// the sorter's SortVar, Options the value given to SortStart; the sorter
// ignores Unique.
using TCompareFunction =
    std::function<bool(const void* X, const void* Y, void* Z, uint16_t Options, bool& Unique)>;

class TCvxSorter {
 public:
  // Stack: where nested sorts park the outer state; not owned, may be nullptr.
  explicit TCvxSorter(TCvxStack* Stack);
  TCvxSorter(const TCvxSorter&) = delete;
  TCvxSorter& operator=(const TCvxSorter&) = delete;

  // Begins a sort; with a bound stack the current sort is parked and comes
  // back with ExitSort, without one it is cleared.
  void InitSort();
  // Ends the current sort and restores the parked outer one.
  void ExitSort();
  void InitSortVar(void* V) { SortVar = V; }
  // Appends a copy of Size bytes at V (Size >= 0).
  void ToSort(const void* V, int16_t Size);
  // Appends uint16 length + UTF-16 characters; at most 16382 characters.
  void WStrToSort(const std::u16string& WStr);
  // Sorts the collected elements and positions the reader on the first.
  void SortStart(const TCompareFunction& Less, uint16_t Options);
  void ToStart() { SortList.Aktuell = SortList.Anfang; }
  // Copies the current element into V (which must hold it), advances and
  // returns its size; past the end sets SortError and returns -1.
  int16_t FromSort(void* V);
  // Reads an element written by WStrToSort; past the end sets SortError and
  // empties WStr.
  void WStrFromSort(std::u16string& WStr);
  bool SortEmpty() const { return SortList.Aktuell == nullptr; }
  // Frees every element of the current sort.
  void ClearSort();

  bool SortError() const { return FSortError; }
  void* GetSortVar() const { return SortVar; }

 private:
  TCvxSortElement* MergeSort(TCvxSortElement* Head, const TCompareFunction& Less, uint16_t Options);
  // Empties the current list without freeing (its elements are parked).
  void ResetList();

  TCvxStack* FStack;
  SList SortList;
  void* SortVar;
  bool FSortError = false;
  // Owns the elements of the current and of every parked sort; a nested
  // sort's elements always lie behind those of the sorts it is nested in.
  std::deque<TCvxSortElement> FElements;
};
