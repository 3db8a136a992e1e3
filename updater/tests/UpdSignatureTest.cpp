#include "updater/UpdSignature.h"

#include <gtest/gtest.h>

#include <cctype>

#include "updater/tests/UpdTestSigner.h"

namespace {

TEST(UpdSignature, HoldsForOneArchiveAsOneVersionOnly) {
  const std::string bytes = "PK\x05\x06 archive bytes";
  const TUpdTestSigner signer, stranger(99);
  const std::string good = signer.Sign("Mirthel Revelo", "2.10.0.0", "FULL", bytes);
  std::string flipped = good;
  flipped[10] ^= 1;
  const std::string key = signer.PublicKeyHex();
  const struct {
    const char* Name;
    std::string Signature, Key, Version, Archive;
    bool Valid;
  } cases[] = {
      {"good", good, key, "2.10.0.0", bytes, true},
      {"key with blanks around", good, " \t" + key + "\n", "2.10.0.0", bytes, true},
      {"offered as another version", good, key, "2.11.0.0", bytes, false},
      {"another key", good, stranger.PublicKeyHex(), "2.10.0.0", bytes, false},
      {"flipped bit", flipped, key, "2.10.0.0", bytes, false},
      {"cut signature", good.substr(0, 63), key, "2.10.0.0", bytes, false},
      {"no key", good, "", "2.10.0.0", bytes, false},
      {"key not hexadecimal", good, std::string(64, 'g'), "2.10.0.0", bytes, false},
      {"short key", good, key.substr(2), "2.10.0.0", bytes, false},
      {"other bytes", good, key, "2.10.0.0", bytes + " ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyUpdateSignature(c.Archive, c.Signature, c.Key, "Mirthel Revelo", c.Version, "FULL"), c.Valid) << c.Name;
  std::string upper = key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyUpdateSignature(bytes, good, upper, "Mirthel Revelo", "2.10.0.0", "FULL"));
}

}  // namespace
