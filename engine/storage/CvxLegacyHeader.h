// The headers of heap table files of levels 1 to 4: a sequential layout of
// fixed and length-prefixed 8-bit fields, an index-name area of ShortStrings,
// packed column descriptors, a scrambled pass-phrase field and (level 4) a
// check string, keys, checks and foreign keys. Records follow the header
// directly. Used by the heap data file that owns it, under the table's locks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/CvxDefinitions.h"

class TCvxHeapDataFile;
namespace CvxLegacyDetail {
class TLegacyReader;
}

// Header positions and sizes of levels 1 to 4.
namespace CvxLegacyConstants {
constexpr int32_t CollationOffset = 6;  // levels 3 and 4, ShortString[3]
constexpr int32_t CollationLength = 3;
constexpr int32_t IndexNameLength = 44;  // ShortString[44] entries of 45 bytes
constexpr int32_t IndexNameEntrySize = IndexNameLength + 1;
constexpr int32_t DescriptorSize12 = 46;
constexpr int32_t DescriptorSize3 = 54;
constexpr int32_t DescriptorNameLength = 40;
constexpr int32_t LinkNameLength12 = 35;
constexpr int32_t PassPhraseLength = 10;
constexpr int32_t EnumNameLength = 20;
constexpr int32_t CalculationLength = 255;
constexpr int32_t RangeRecordSize = 16;
constexpr int32_t DefaultCapacity = 10000000;
// Option bits with a meaning in these headers.
constexpr uint32_t OptionCalculated = 0x01;
constexpr uint32_t OptionRange = 0x02;
constexpr uint32_t OptionFullForm = 0x80;  // level 4: options stored whole, not as a nibble
// The level 4 check string: 40 random lower-case letters, two of which carry
// the record size and the column count. Files depend on these positions.
constexpr int32_t CheckStringLength = 40;
constexpr int32_t CheckRecordSizePosition = 7;
constexpr int32_t CheckColumnCountPosition = 23;
// The texts stored in place of a pass phrase for the strong ciphers.
constexpr char FastMarker[] = "_en:cv_";
constexpr char BlowfishMarker[] = "_en:bf_";
constexpr char RijndaelMarker[] = "_en:rj_";
}  // namespace CvxLegacyConstants

// Index-name area positions and sizes by level (1 to 4).
int32_t LegacyRecordCountOffset(int16_t Level);
int32_t LegacyIndexNamesOffset(int16_t Level);
int32_t LegacyIndexNamesSize(int16_t Level);
// Names the index-name area of a level has room for.
int32_t LegacyIndexNameCapacity(int16_t Level);

// The 4-bit option form of levels 1 to 3 and its reading back.
uint8_t OptionNibble(uint32_t Options);
uint32_t OptionsOfNibble(uint8_t Nibble, TCvxColumnType ColumnType, int16_t Level);

// Reads and writes one legacy header through its heap file; borrows the file.
class TCvxLegacyHeader {
 public:
  explicit TCvxLegacyHeader(TCvxHeapDataFile& File) : FFile(File) {}
  TCvxLegacyHeader(const TCvxLegacyHeader&) = delete;
  TCvxLegacyHeader& operator=(const TCvxLegacyHeader&) = delete;

  // Writes the header of a new file from position 0 and sets the data
  // start; raises 3 ("Internal file creation error") and 186 (classic
  // cipher without a pass phrase).
  void Write(int32_t Capacity, const std::u16string& CollationName, const TCvxColumnDefs& ColumnDefs,
             const TCvxNamedDefs& CheckDefs, const TCvxNamedDefs& KeyDefs, const TCvxNamedDefs& ForeignKeyDefs);
  // Reads the header after magic and level; raises 134 (damage), 124 (a
  // Memo column not of size 4), 38 (pass phrase or cipher) and 2 (reading).
  void Read(int32_t& Capacity, std::u16string& CollationName, TCvxNamedDefs& Types, TCvxColumnDefs& ColumnDefs,
            TCvxNamedDefs& CheckDefs, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& ForeignKeyDefs);
  // The index-name area at the level's position: 0 or a negative code.
  int16_t ReadIndexNames();
  int16_t WriteIndexNames();

 private:
  using TLegacyReader = CvxLegacyDetail::TLegacyReader;
  // The descriptors; answers the item count of each Enum column in order.
  std::vector<int16_t> ReadColumns(TLegacyReader& R, uint16_t ColumnCount, uint16_t RecordSize,
                                   const std::u16string& CollationName, TCvxColumnDefs& ColumnDefs);
  void ReadEnumNames(TLegacyReader& R, TCvxColumnDefs& ColumnDefs, const std::vector<int16_t>& EnumCounts);
  void ReadCalculations(TLegacyReader& R, TCvxColumnDefs& ColumnDefs);
  void ReadRanges(TLegacyReader& R, const TCvxColumnDefs& ColumnDefs);
  void ReadConstraints(TLegacyReader& R, TCvxNamedDefs& KeyDefs, TCvxNamedDefs& CheckDefs,
                       TCvxNamedDefs& ForeignKeyDefs);
  void ReadRecordIdIndex(TLegacyReader& R, const TCvxColumnDefs& ColumnDefs);
  // Lowers a stored record count beyond what the file holds and stores it.
  void RepairRecordCount(int64_t FileSize);
  // Interprets the pass-phrase field, initialises the cryptor and checks
  // the level 4 check string; raises 38 when they do not fit.
  void UsePassPhrase(const std::string& Field, const std::vector<uint8_t>& Check, uint16_t RecordSize,
                     uint16_t ColumnCount);

  TCvxHeapDataFile& FFile;
};
