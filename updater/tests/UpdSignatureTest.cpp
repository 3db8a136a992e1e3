/*
 * Signs a small archive in memory with the test key, then verifies it from disk through a table of
 * cases. A signature must hold only with the matching key, version, file and full length; name and
 * type stay the same throughout. The table runs while the temporary folder exists, which is
 * removed at the end.
 */
#include "updater/UpdSignature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "updater/tests/UpdTestSigner.h"

namespace fs = std::filesystem;

namespace {

TEST(UpdSignature, HoldsForOneArchiveAsOneVersionOnly) {
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  char tmpl[] = "/tmp/updsig-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string archive = (dir / "a.zip").string();
  const std::string bytes = "PK\x05\x06 archive bytes";
  // The unnamed stream closes at the end of this statement, so the bytes are on disk before
  // verification reads them.
  std::ofstream(archive, std::ios::binary) << bytes;
  const TUpdTestSigner signer, stranger(99);
  const std::string good = signer.Sign("Mirthel Revelo", "2.10.0.0", "FULL", bytes);
  std::string flipped = good;
  // Changes one bit and keeps all 64 bytes, so this case can't fail on length as the 63-byte one
  // can.
  flipped[10] ^= 1;
  const std::string key = signer.PublicKeyHex();
  const struct {
    const char* Name;
    std::string Signature, Key, Version, Path;
    bool Valid;
  } cases[] = {
      {"good", good, key, "2.10.0.0", archive, true},
      {"key with blanks around", good, " \t" + key + "\n", "2.10.0.0", archive, true},
      {"offered as another version", good, key, "2.11.0.0", archive, false},
      {"another key", good, stranger.PublicKeyHex(), "2.10.0.0", archive, false},
      {"flipped bit", flipped, key, "2.10.0.0", archive, false},
      {"cut signature", good.substr(0, 63), key, "2.10.0.0", archive, false},
      {"no key", good, "", "2.10.0.0", archive, false},
      {"key not hexadecimal", good, std::string(64, 'g'), "2.10.0.0", archive, false},
      {"short key", good, key.substr(2), "2.10.0.0", archive, false},
      {"archive missing", good, key, "2.10.0.0", (dir / "none.zip").string(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyUpdateSignature(c.Path, c.Signature, c.Key, "Mirthel Revelo", c.Version, "FULL"), c.Valid) << c.Name;
  std::string upper = key;
  // The cast to unsigned char matters because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyUpdateSignature(archive, good, upper, "Mirthel Revelo", "2.10.0.0", "FULL"));
  fs::remove_all(dir);
}

}  // namespace
