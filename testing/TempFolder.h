// One temporary folder for a test: a fresh, private folder under $TMPDIR
// (or /tmp) made at construction and removed with everything in it at
// destruction. One owner, not copyable; safe to create from any thread.
// A test whose subject is not durability may ask for a folder in memory
// (/dev/shm where it can be written and has room, else the disk): there a
// sync, a truncation or a new file costs no disk wait.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

// Where a temporary folder lives.
enum class TTempMedium { Disk, Memory };

class TTempFolder {
 public:
  // Prefix starts the folder's name (the rest is unique).
  explicit TTempFolder(std::string_view Prefix = "cvxtest", TTempMedium Medium = TTempMedium::Disk);
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  // A path inside the folder.
  std::filesystem::path operator/(const std::filesystem::path& Name) const { return FPath / Name; }
  // The folder, or Name inside it, as UTF-16, as file systems and catalogs
  // take it.
  std::u16string Dir(const std::filesystem::path& Name = {}) const;
  // The folder's path as a string.
  std::string Str() const { return FPath.string(); }

 private:
  std::filesystem::path FPath;
};
