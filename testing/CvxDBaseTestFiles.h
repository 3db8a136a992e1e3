// Helpers of the dBase tests: the temporary folder with string paths, whole-file reads
// and writes, a builder of dBase table images from the file layout, and the
// independent reader (python3-dbfread) run on a written file.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/TempFolder.h"
#include "testing/TestFiles.h"

// The shared temporary folder, with the paths inside it as strings.
class TTempDir : public TTempFolder {
 public:
  explicit TTempDir(TTempMedium Medium = TTempMedium::Disk) : TTempFolder("cvxdbf", Medium) {}
  std::string Path(const std::string& Name) const { return (*this / Name).string(); }
};

inline std::string Le16(uint32_t V) { return {static_cast<char>(V & 0xFF), static_cast<char>((V >> 8) & 0xFF)}; }
inline std::string Le32(uint32_t V) { return Le16(V & 0xFFFF) + Le16(V >> 16); }
inline std::string Be16(uint32_t V) { return {static_cast<char>((V >> 8) & 0xFF), static_cast<char>(V & 0xFF)}; }
inline std::string Be32(uint32_t V) { return Be16(V >> 16) + Be16(V & 0xFFFF); }

struct TDbfFieldSpec {
  std::string Name;
  char Typ;
  uint8_t Len;
  uint8_t Dezimal;
};

// The image of a dBase table: header, descriptors, 0D, the records (each the
// flag byte and its field bytes, given whole), 1A.
inline std::string DbfImage(uint8_t Version, const std::vector<TDbfFieldSpec>& Fields,
                            const std::vector<std::string>& Records) {
  uint32_t RecSize = 1;
  for (const auto& F : Fields) RecSize += F.Len;
  const uint32_t Offset = 32 * static_cast<uint32_t>(Fields.size()) + 33;
  std::string B;
  B += static_cast<char>(Version);
  B += std::string("\x5A\x06\x1A", 3);
  B += Le32(static_cast<uint32_t>(Records.size())) + Le16(Offset) + Le16(RecSize) + std::string(20, '\0');
  uint32_t Ofs = 1;
  for (const auto& F : Fields) {
    std::string Name = F.Name;
    Name.resize(11, '\0');
    B += Name + F.Typ + Le32(Ofs) + static_cast<char>(F.Len) + static_cast<char>(F.Dezimal) + std::string(14, '\0');
    Ofs += F.Len;
  }
  B += '\x0D';
  for (const auto& R : Records) B += R;
  B += '\x1A';
  return B;
}

// The records of a file as dbfread gives them, one line per record with the
// values' repr joined by "|"; "ERROR <text>" when it refuses the file.
inline std::string DbfReadRecords(const std::string& Path, const std::string& Encoding) {
  static const char* Script =
      "import sys\n"
      "try:\n"
      "    import dbfread\n"
      "    t = dbfread.DBF(sys.argv[1], encoding=sys.argv[2], lowernames=False)\n"
      "    print(','.join(t.field_names))\n"
      "    for r in t:\n"
      "        print('|'.join(repr(v) for v in r.values()))\n"
      "except Exception as e:\n"
      "    print('ERROR', e)\n";
  const std::string ScriptPath = Path + ".py";
  WriteTestFile(ScriptPath, Script);
  // timeout bounds the wait should the reader hang.
  const std::string Command = "timeout 60 /usr/bin/python3 '" + ScriptPath + "' '" + Path + "' " + Encoding;
  std::string Out;
  if (FILE* P = ::popen(Command.c_str(), "r")) {
    char Buf[4096];
    size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
    ::pclose(P);
  }
  return Out;
}
