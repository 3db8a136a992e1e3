// Writes small ZIP archives for tests with libzip: files with or without a
// Unix mode, folders and symbolic links, under any name (also names that a
// safe extractor must refuse). Used from one test thread.
#pragma once
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct TZipTestEntry {
  std::string Name;
  std::string Data;      // contents, or the target of a link
  uint32_t UnixMode = 0;  // full st_mode (type and permissions); 0: none recorded
};

inline void WriteTestZip(const std::string& Path, const std::vector<TZipTestEntry>& Entries) {
  int code = 0;
  zip_t* za = zip_open(Path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) throw std::runtime_error("cannot create " + Path);
  for (const auto& e : Entries) {
    zip_int64_t index;
    if (S_ISDIR(e.UnixMode)) {
      index = zip_dir_add(za, e.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.Data.data(), e.Data.size(), 0);
      index = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error("cannot add " + e.Name + ": " + zip_strerror(za));
    const zip_uint8_t opsys = e.UnixMode ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, opsys, e.UnixMode << 16);
  }
  if (zip_close(za) != 0) {
    const std::string text = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("cannot write " + Path + ": " + text);
  }
}
