// Whole-file reads and writes for tests that set up folders of files.
// Plain functions; safe from any thread.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

inline std::string ReadTestFile(const std::filesystem::path& Path) {
  std::ifstream in(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes Data to Path, creating the folders on the way.
inline void WriteTestFile(const std::filesystem::path& Path, const std::string& Data) {
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}
