// Path and name helpers shared by the catalog's source files.
#pragma once
#include <string>

#include "engine/foundation/CvxCollation.h"

namespace CvxCatalogImpl {

inline bool IsDelimiter(char16_t C) { return C == u'/' || C == u'\\'; }

// Everything up to and including the last path delimiter.
inline std::u16string DirectoryPart(const std::u16string& Path) {
  for (size_t i = Path.size(); i > 0; --i)
    if (IsDelimiter(Path[i - 1])) return Path.substr(0, i);
  return {};
}

inline std::u16string FileNamePart(const std::u16string& Path) { return Path.substr(DirectoryPart(Path).size()); }

// The extension of the file name with its dot, empty when none.
inline std::u16string ExtensionPart(const std::u16string& Path) {
  const std::u16string Name = FileNamePart(Path);
  const size_t Dot = Name.rfind(u'.');
  return Dot == std::u16string::npos ? std::u16string() : Name.substr(Dot);
}

inline bool SameText(const std::u16string& A, const std::u16string& B) { return CompareIdentifiers(A, B) == 0; }

inline bool StartsWithText(const std::u16string& S, const std::u16string& Prefix) {
  return S.size() >= Prefix.size() && SameText(S.substr(0, Prefix.size()), Prefix);
}

inline std::u16string Trim(const std::u16string& S) {
  size_t b = 0, e = S.size();
  while (b < e && S[b] <= u' ') ++b;
  while (e > b && S[e - 1] <= u' ') --e;
  return S.substr(b, e - b);
}

}  // namespace CvxCatalogImpl
