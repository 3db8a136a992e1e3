/*
 * Matches path names against the disk without regard to case. OsResolvePath walks a path folder by
 * folder and asks FindInFolder for an entry that OsSameFileName accepts; that comparison decodes
 * both names and folds their characters. OsExpandFileName works on the text alone, apart from
 * asking for the current folder.
 */
#include "OsPath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <vector>

namespace {

// Decodes UTF-8 leniently: a stray byte stands for itself.
std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // A lead byte whose sequence would run past the end is kept as a single character, so s[i + k]
    // stays in range.
    if (n == 0 || i + n >= s.size()) {
      out.push_back(b);
      ++i;
      continue;
    }
    // The mask keeps the lead byte's payload bits: C3 84 gives 3, then 3 << 6 | 4 = 0xC4.
    char32_t c = b & (0x3F >> n);
    for (int k = 1; k <= n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n + 1;
  }
  return out;
}

char32_t FoldCase(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Upper and lower case are neighbours here, but which of them is even changes: 0x100 folds to
    // 0x101, 0x141 to 0x142.
    bool evenUpper = (c < 0x139) || (c > 0x148 && c < 0x179);
    if (evenUpper ? (c % 2 == 0) : (c % 2 == 1)) return c + 1;
  }
  return c;
}

bool Exists(const std::string& p) {
  // lstat does not follow links, so a link with a missing target still counts as existing.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string FindInFolder(const std::string& folder, const std::string& name) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    if (OsSameFileName(e->d_name, name)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

std::string OsNormalizePath(const std::string& Path) {
  std::string p = Path;
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

bool OsSameFileName(const std::string& A, const std::string& B) {
  std::u32string a = Decode(A), b = Decode(B);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

std::string OsResolvePath(const std::string& Path) {
  std::string p = OsNormalizePath(Path);
  if (p.empty() || Exists(p)) return p;
  std::string done = p[0] == '/' ? "/" : "";
  size_t pos = done.size();
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string::npos) slash = p.size();
    std::string part = p.substr(pos, slash - pos);
    std::string candidate = done + part;
    if (!part.empty() && part != "." && part != ".." && !Exists(candidate)) {
      std::string match = FindInFolder(done, part);
      // Nothing below a missing folder can exist, so the search ends; folders already matched keep
      // their spelling on disk.
      if (match.empty()) return candidate + p.substr(slash);
      candidate = done + match;
    }
    // The trailing slash lets the next component be appended directly.
    done = slash < p.size() ? candidate + "/" : candidate;
    pos = slash + 1;
  }
  return done;
}

std::string OsExpandFileName(const std::string& Path) {
  std::string p = OsNormalizePath(Path);
  if (p.empty() || p[0] != '/') {
    char cwd[4096];
    p = std::string(::getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + p;
  }
  std::vector<std::string> parts;
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t slash = std::min(p.find('/', pos), p.size());
    std::string part = p.substr(pos, slash - pos);
    if (part == "..") {
      // A ".." at the root is dropped: /a/../../b/ gives /b/.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  if (out.empty() || (p.size() > 1 && p.back() == '/')) out += "/";
  return out;
}
