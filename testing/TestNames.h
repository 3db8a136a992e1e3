// A case's label as a part of a parameterised test's name: gtest takes only
// letters, digits and underscores there, so a space becomes "_" and a "+"
// becomes "P" ("B+ tree" is "BP_tree"). Stateless; any thread.
#pragma once
#include <string>
#include <string_view>

inline std::string TestNamePart(std::string_view Label) {
  std::string Name;
  for (const char C : Label) Name += C == '+' ? 'P' : C == ' ' ? '_' : C;
  return Name;
}
