// Whole-file reads and writes for tests that set up folders of files.
// Plain functions; safe from any thread.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

inline std::string ReadTestFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes Data to Path, creating the folders on the way.
inline void WriteTestFile(const std::filesystem::path& Path, const std::string& Data) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}

// The files under Folders (and their subfolders) whose bytes hold Text, as
// it stands or as UTF-16LE (for ASCII text); a folder that is missing holds
// none.
inline std::vector<std::string> FilesHolding(const std::string& Text,
                                             const std::vector<std::filesystem::path>& Folders) {
  std::string Wide;
  for (char C : Text) Wide += {C, '\0'};
  std::vector<std::string> Found;
  for (const std::filesystem::path& Folder : Folders) {
    std::error_code Error;
    for (auto It = std::filesystem::recursive_directory_iterator(Folder, Error);
         !Error && It != std::filesystem::recursive_directory_iterator(); It.increment(Error)) {
      if (!It->is_regular_file()) continue;
      const std::string Bytes = ReadTestFile(It->path());
      if (Bytes.find(Text) != std::string::npos || Bytes.find(Wide) != std::string::npos)
        Found.push_back(It->path().string());
    }
  }
  return Found;
}

// Every file of Folder (not its subfolders) by name with its bytes, but for
// files whose extension is one of Skip.
inline std::map<std::string, std::string> FolderFileBytes(const std::filesystem::path& Folder,
                                                          const std::vector<std::string>& Skip) {
  std::map<std::string, std::string> Result;
  for (const auto& Entry : std::filesystem::directory_iterator(Folder)) {
    const std::string Extension = Entry.path().extension().string();
    if (!Entry.is_regular_file() || std::find(Skip.begin(), Skip.end(), Extension) != Skip.end()) continue;
    Result[Entry.path().filename().string()] = ReadTestFile(Entry.path());
  }
  return Result;
}

// " name" for each file of Before changed or gone in Now and " +name" for
// each new one; empty when the two are alike.
inline std::string ChangedFiles(const std::map<std::string, std::string>& Before,
                                const std::map<std::string, std::string>& Now) {
  std::string Text;
  for (const auto& [Name, Bytes] : Before)
    if (auto It = Now.find(Name); It == Now.end() || It->second != Bytes) Text += " " + Name;
  for (const auto& [Name, Bytes] : Now)
    if (!Before.count(Name)) Text += " +" + Name;
  return Text;
}
