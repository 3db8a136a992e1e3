/*
 * Unpacks a ZIP archive held in memory into an existing folder through libzip. The constructor
 * opens the archive over the object's own bytes, and Entry turns each stored name into checked
 * path parts plus type and mode. ExtractAll checks all names before it writes anything, then makes
 * folders and files one by one. Folders are resolved on disk as they are made, so links already
 * there can't lead the output outside the target. Failures are thrown as EZipError.
 */
#include "ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr mode_t DEFAULT_FILE_MODE = 0644;
constexpr mode_t MAX_FILE_MODE = 0755;

[[noreturn]] void Fail(const std::string& What) { throw EZipError("ZIP: " + What); }

[[noreturn]] void FailErrno(const std::string& What, const fs::path& Path) {
  Fail(What + " " + Path.string() + ": " + std::strerror(errno));
}

// Compares whole path components, so /a/bc does not count as inside /a/b. Both paths must be
// canonical, since ".." and links are not resolved here.
bool Inside(const fs::path& Root, const fs::path& Path) {
  auto [r, p] = std::mismatch(Root.begin(), Root.end(), Path.begin(), Path.end());
  return r == Root.end();
}

// Makes every folder of Parts below Root and returns the real path of the
// last; fails when one of them turns out to lie outside Root.
fs::path MakeFolders(const fs::path& Root, const std::vector<std::string>& Parts) {
  fs::path dir = Root;
  std::error_code ec;
  for (const auto& part : Parts) {
    dir /= part;
    // symlink_status does not follow links, so an existing link counts as present; canonical then
    // resolves it and the Inside test judges where it leads.
    if (!fs::exists(fs::symlink_status(dir)) && !fs::create_directory(dir, ec) && ec)
      Fail("cannot create the folder " + dir.string() + ": " + ec.message());
    dir = fs::canonical(dir, ec);
    if (ec) Fail("cannot resolve the folder " + (Root / part).string() + ": " + ec.message());
    if (!Inside(Root, dir)) Fail("entry leads outside the target folder: " + dir.string());
  }
  return dir;
}

void WriteAll(int Fd, const char* Data, size_t Size, const fs::path& Target) {
  while (Size > 0) {
    const ssize_t n = ::write(Fd, Data, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FailErrno("cannot write", Target);
    Data += n;
    Size -= static_cast<size_t>(n);
  }
}

// An existing regular file keeps its own permissions. Otherwise the archive's mode applies, cut to
// 0755, so 0775 becomes 0755 and 0666 becomes 0644; a mode without permission bits falls back to
// 0644.
mode_t ModeFor(const fs::path& Target, bool HasUnixMode, mode_t ArchiveMode) {
  struct stat st;
  if (::lstat(Target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  if (HasUnixMode && (ArchiveMode & 0777) != 0) return ArchiveMode & MAX_FILE_MODE;
  return DEFAULT_FILE_MODE;
}

}  // namespace

struct TZipArchive::TEntry {
  unsigned long long Index = 0;
  std::string Name;
  std::vector<std::string> Parts;  // the relative path, without "." and empty parts
  bool Safe = true;                // neither absolute nor with a ".." part
  bool Folder = false;
  bool Link = false;
  bool HasUnixMode = false;
  mode_t Mode = 0;
};

TZipArchive::TZipArchive(std::string Bytes) : FBytes(std::move(Bytes)) {
  // libzip reads zero bytes as an archive without entries; no file is that.
  if (FBytes.empty()) Fail("not a valid archive: no bytes");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer's ownership here: libzip reads straight from FBytes, which must stay
  // unchanged while the archive is open.
  zip_source_t* source = zip_source_buffer_create(FBytes.data(), FBytes.size(), 0, &error);
  if (source) {
    FZip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // A successful open takes over the source; after a failed one it still has to be freed here.
    if (!FZip) zip_source_free(source);
  }
  if (!FZip) {
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    Fail("not a valid archive: " + text);
  }
  zip_error_fini(&error);
}

TZipArchive::~TZipArchive() {
  // Closes the archive without writing anything back.
  if (FZip) zip_discard(FZip);
}

TZipArchive::TEntry TZipArchive::Entry(unsigned long long Index) const {
  TEntry e;
  e.Index = Index;
  const char* raw = zip_get_name(FZip, Index, ZIP_FL_ENC_GUESS);
  if (!raw) Fail(std::string("cannot read an entry name: ") + zip_strerror(FZip));
  e.Name = raw;
  std::string name = e.Name;
  // Backslashes count as separators, so "..\x" is caught by the ".." test below like "../x".
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  e.Safe = !drive && !name.starts_with('/');
  e.Folder = name.ends_with('/');
  size_t start = 0;
  // The bound includes name.size(), so the text after the last slash is handled too: "a/b/" gives
  // "a", "b" and an empty part, which is dropped.
  while (start <= name.size()) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string part = name.substr(start, end - start);
    if (part == "..") e.Safe = false;
    if (!part.empty() && part != "." && part != "..") e.Parts.push_back(part);
    start = end + 1;
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(FZip, Index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // Unix archives keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
    // file with mode 0755.
    const mode_t mode = attributes >> 16;
    e.HasUnixMode = mode != 0;
    e.Mode = mode;
    e.Link = S_ISLNK(mode);
    e.Folder = e.Folder || S_ISDIR(mode);
  }
  return e;
}

void TZipArchive::ExtractAll(const std::string& Folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(Folder, ec);
  if (ec) Fail("cannot resolve the target folder " + Folder + ": " + ec.message());
  // The first pass only reads names, so one unsafe entry stops the extraction while the folder is
  // still untouched.
  std::vector<TEntry> entries;
  const zip_int64_t count = zip_get_num_entries(FZip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    entries.push_back(Entry(static_cast<unsigned long long>(i)));
    if (!entries.back().Safe) Fail("entry leads outside the target folder: " + entries.back().Name);
  }
  for (const auto& e : entries) {
    // Symbolic links are left out, as are names such as "./" that have no part left to create.
    if (e.Link || e.Parts.empty()) continue;
    if (e.Folder)
      MakeFolders(root, e.Parts);
    else
      ExtractFile(e, root);
  }
}

// Needs at least one part, which ExtractAll ensures: for "a/b.txt" the folder is "a" and the last
// part names the file.
void TZipArchive::ExtractFile(const TEntry& File, const std::string& Root) {
  const fs::path dir = MakeFolders(Root, {File.Parts.begin(), File.Parts.end() - 1});
  const fs::path target = dir / File.Parts.back();
  if (fs::is_directory(fs::symlink_status(target))) Fail("a folder stands where a file goes: " + target.string());
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(FZip, File.Index, 0), &zip_fclose);
  if (!in) Fail("cannot read " + File.Name + ": " + zip_strerror(FZip));
  // The file is written beside its target and renamed over it once whole, so
  // a running program can be replaced and a failure leaves no half file.
  std::string temp = (dir / ("." + File.Parts.back() + ".XXXXXX")).string();
  // The temporary file lies in the target's folder because rename can't cross file systems;
  // mkostemp replaces the X characters in temp with a unique ending.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) FailErrno("cannot create a file in", dir);
  try {
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t n; (n = zip_fread(in.get(), buffer.data(), buffer.size())) != 0;) {
      if (n < 0) Fail("cannot read " + File.Name + ": " + zip_file_strerror(in.get()));
      WriteAll(fd, buffer.data(), static_cast<size_t>(n), target);
    }
    // Set before the rename, so the file already has its final mode when it appears under its
    // name.
    if (::fchmod(fd, ModeFor(target, File.HasUnixMode, File.Mode)) != 0) FailErrno("cannot set the mode of", target);
    // The exchange marks the descriptor as closed even if close fails, so the handler below
    // doesn't close it twice.
    if (::close(std::exchange(fd, -1)) != 0) FailErrno("cannot write", target);
    // Rename replaces a link standing at the target itself and leaves the file it points to alone.
    if (::rename(temp.c_str(), target.c_str()) != 0) FailErrno("cannot replace", target);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}
