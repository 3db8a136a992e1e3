/*
 * Checks the digest, the block ciphers, the encryptions that work in place on a unit of any
 * length, and the cryptor that turns a method and a key text into such an encryption. Published
 * vectors tie MD5, AES and Blowfish to their standards, while round trips and worked values fix
 * the chaining. The cryptor's objects are judged by comparing their output with that of
 * encryptions built directly.
 */
#include "kqCrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/RtlException.h"

namespace {

std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // 31 is odd, so the values take 256 steps to repeat: 5, 36, 67 and so on.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 5);
  return v;
}

TkqDigest Digest(const std::string& hex) {
  TkqDigest d{};
  std::vector<uint8_t> b = Hex(hex);
  // Takes d.size() bytes whatever the text holds, so the caller must give at least two hex digits
  // for each byte of a digest.
  std::memcpy(d.data(), b.data(), d.size());
  return d;
}

void RoundTrip(TCvxEncryption& e, size_t n, bool mustChange) {
  const std::vector<uint8_t> plain = Pattern(n);
  std::vector<uint8_t> data = plain;
  e.EncryptBlock(data.data(), static_cast<int32_t>(n));
  if (mustChange) {
    EXPECT_NE(data, plain) << n;
  }
  e.DecryptBlock(data.data(), static_cast<int32_t>(n));
  EXPECT_EQ(data, plain) << n;
}

}  // namespace

TEST(kqCrypt, Md5PublishedVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(CalcMD5(text.data(), text.size()), Digest(digest)) << text;
  // A pass phrase is digested as UTF-16LE without a terminator.
  const char abc16[] = {'a', 0, 'b', 0, 'c', 0};
  EXPECT_EQ(PassPhraseKey(u"abc"), CalcMD5(abc16, sizeof abc16));
}

TEST(kqCrypt, BlockCipherPublishedVectors) {
  struct Case {
    bool aes;
    std::string key, plain, cipher;
  };
  const Case cases[] = {
      {true, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {true, "00000000000000000000000000000000", "00000000000000000000000000000000", "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {false, "0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {false, "ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {false, "f0e1d2c3b4a5968778695a4b3c2d1e0f", "fedcba9876543210", "93142887ee3be15c"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> key = Hex(c.key), block = Hex(c.plain);
    // Only the chosen branch is evaluated, so the 8-byte Blowfish keys never reach Digest, which
    // would need more bytes.
    std::unique_ptr<TCvxBlockCipher> cipher =
        c.aes ? CreateAesCipher(Digest(c.key)) : CreateBlowfishCipher(key.data(), key.size());
    cipher->Encrypt(block.data(), block.data());
    EXPECT_EQ(block, Hex(c.cipher)) << c.key;
    cipher->Decrypt(block.data(), block.data());
    EXPECT_EQ(block, Hex(c.plain)) << c.key;
  }
}

// With the all-zero AES key the initialisation vector is E(0) = 66e9..2b2e, so
// a first block equal to it encrypts to E(0) again, and a 4-byte zero tail
// becomes the first bytes of E(E(0)) = f795bd4a...
TEST(kqCrypt, CbcRestartsAtTheEncryptedZeroBlockAndXorsTheTail) {
  TCvxDCPEncryption e(CreateAesCipher(TkqDigest{}));
  std::vector<uint8_t> data = Hex("66e94bd4ef8a2c3b884cfa59ca342b2e00000000");
  // 20 bytes are one block of 16 and a tail of 4. The tail is XORed with the encryption of the
  // cipher block before it, so the length stays the same without padding.
  e.EncryptBlock(data.data(), 20);
  EXPECT_EQ(data, Hex("66e94bd4ef8a2c3b884cfa59ca342b2ef795bd4a"));
  // XOR undoes itself, so the tail comes back by encrypting the same cipher block again, not by
  // decrypting it.
  e.DecryptBlock(data.data(), 20);
  EXPECT_EQ(data, Hex("66e94bd4ef8a2c3b884cfa59ca342b2e00000000"));
  // A unit shorter than a block is only the tail: XORed with E(IV).
  std::vector<uint8_t> tail(4, 0);
  e.EncryptBlock(tail.data(), 4);
  EXPECT_EQ(tail, Hex("f795bd4a"));
}

TEST(kqCrypt, CiphersRoundTripUnitsOfAnySize) {
  TCvxBlowfishEncryption blowfish(u"Jelszó");
  TCvxRijndaelEncryption aes(u"Jelszó");
  TCvxFastEncryption fast(CalcFastEncryptionKey(u"Jelszó"));
  // The sizes lie around both block lengths: 13 is 8 + 5 for Blowfish but only a tail for AES, 20
  // leaves 4 over for either, and 70000 does not fit a 16-bit count.
  for (size_t n : {1u, 7u, 8u, 13u, 16u, 20u, 8192u, 70000u}) {
    RoundTrip(blowfish, n, true);
    RoundTrip(aes, n, true);
    RoundTrip(fast, n, true);
  }
  // Every unit starts from the same chain: equal input, equal output.
  std::vector<uint8_t> a = Pattern(16), b = Pattern(16);
  blowfish.EncryptBlock(a.data(), 16);
  blowfish.EncryptBlock(b.data(), 16);
  EXPECT_EQ(a, b);
}

// The fast cipher covers every byte of a long unit, past 65535 bytes too,
// and a change of one byte changes all that the passes chain after it.
TEST(kqCrypt, FastCipherCoversTheWholeUnit) {
  TCvxFastEncryption fast(12);
  const size_t n = 70000;
  std::vector<uint8_t> plain(n, 0), data = plain;
  fast.EncryptBlock(data.data(), static_cast<int32_t>(n));
  size_t unchanged = 0;
  for (size_t i = 65536; i < n; ++i) unchanged += data[i] == 0;
  // 4464 bytes are looked at and 4464 / 64 gives 69. Well-mixed output would hold about 4464 / 256
  // = 17 zeros, while a part left out would show far more.
  EXPECT_LT(unchanged, (n - 65536) / 64);

  std::vector<uint8_t> other = plain;
  other[n - 1] = 1;
  fast.EncryptBlock(other.data(), static_cast<int32_t>(n));
  EXPECT_NE(other[0], data[0]);  // the backward pass carries the change to the front

  std::vector<uint8_t> empty;
  // An empty vector may hand out a null pointer, so a length of 0 must end before the buffer is
  // touched.
  fast.EncryptBlock(empty.data(), 0);
}

TEST(kqCrypt, FastKeysDependOnTextAndOrder) {
  EXPECT_EQ(CalcFastEncryptionKey(u"secret"), CalcFastEncryptionKey(u"secret"));
  // A plain sum of the characters would give both texts the same key.
  EXPECT_NE(CalcFastEncryptionKey(u"ab"), CalcFastEncryptionKey(u"ba"));
  EXPECT_EQ(CalcFastEncryptionKey(u""), static_cast<int32_t>(kqCryptConstants::FastKeySeed));
}

TEST(kqCrypt, CryptorBuildsTheObjectOfItsMethod) {
  struct Case {
    TkqEncryptionMethod method;
    std::u16string key;
    // created is the answer of Initialize, encrypts whether the data change: emNone and
    // emProtection give an object that leaves them as they are. After the semicolon emClassic1
    // needs a number, so pw;x12 fails, while emClassic5 takes text there.
    bool created, encrypts;
  };
  const Case cases[] = {
      {emNone, u"", true, false},          {emNone, u"x", true, false},
      {emProtection, u"pw", true, false},  {emProtection, u"", false, false},
      {emClassic1, u"pw;12", true, true},  {emClassic1, u"pw;x12", false, false},
      {emClassic5, u"pw;abc", true, true}, {emFast, u"abc", true, true},
      {emBlowfish, u"abc", true, true},    {emRijndael, u"abc", true, true},
      {emRijndael, u"", false, false},
  };
  for (const Case& c : cases) {
    TkqCryptor cryptor;
    cryptor.SetEncryptionMethod(c.method);
    cryptor.SetKey(c.key);
    EXPECT_EQ(cryptor.Initialize(), c.created) << int(c.method);
    ASSERT_EQ(cryptor.Encryption() != nullptr, c.created);
    if (!c.created) continue;
    std::vector<uint8_t> data = Pattern(100);
    cryptor.Encryption()->EncryptBlock(data.data(), 100);
    EXPECT_EQ(data != Pattern(100), c.encrypts) << int(c.method);
    cryptor.Reset();
    EXPECT_EQ(cryptor.Encryption(), nullptr);
  }
}

TEST(kqCrypt, ClassicKeysUseTheirNumberOrTheirRest) {
  TkqCryptor classic1;
  classic1.SetEncryptionMethod(emClassic1);
  classic1.SetKey(u"jelszó hosszú;12");
  std::vector<uint8_t> a = Pattern(50), b = Pattern(50);
  classic1.CreateEncryption()->EncryptBlock(a.data(), 50);
  TCvxFastEncryption(12).EncryptBlock(b.data(), 50);
  EXPECT_EQ(a, b);
  // The part before the semicolon in capitals, cut to 10 characters including the space.
  EXPECT_EQ(classic1.Password(), u"JELSZÓ HOS");
  EXPECT_TRUE(classic1.CanBeClassic());

  TkqCryptor classic5;
  classic5.SetEncryptionMethod(emClassic5);
  classic5.SetKey(u"a;b;rest");
  std::vector<uint8_t> c = Pattern(50), d = Pattern(50);
  classic5.CreateEncryption()->EncryptBlock(c.data(), 50);
  // Only what follows the second semicolon goes into the key; a and b have no part in it.
  TCvxFastEncryption(CalcFastEncryptionKey(u"rest")).EncryptBlock(d.data(), 50);
  EXPECT_EQ(c, d);
  EXPECT_EQ(classic5.Password(), u"");
}

TEST(kqCrypt, Passwords) {
  TkqCryptor cryptor;
  cryptor.SetEncryptionMethod(emProtection);
  cryptor.SetKey(u"0123456789abc");
  EXPECT_EQ(cryptor.Password(), u"0123456789");
  cryptor.SetEncryptionMethod(emClassic1);
  // Without a semicolon there is no password part to cut off: CanBeClassic says no, and Password
  // throws instead of giving an empty text.
  cryptor.SetKey(u"nosemicolon");
  EXPECT_FALSE(cryptor.CanBeClassic());
  try {
    (void)cryptor.Password();
    FAIL();
  } catch (const ERtlException& e) {
    EXPECT_EQ(e.Message(), u"Invalid Key");
  }
}

TEST(kqCrypt, IsCorrectEncryptionComparesKeys) {
  TkqCryptor cryptor;
  cryptor.SetEncryptionMethod(emBlowfish);
  cryptor.SetKey(u"Secret");
  ASSERT_TRUE(cryptor.Initialize());
  // otherCase differs from the cryptor in the case of one key letter and otherCipher in the cipher
  // alone, so the comparison must cover both.
  TCvxBlowfishEncryption same(u"Secret"), otherCase(u"secret");
  TCvxRijndaelEncryption otherCipher(u"Secret");
  EXPECT_TRUE(cryptor.IsCorrectEncryption(same));
  EXPECT_FALSE(cryptor.IsCorrectEncryption(otherCase));
  EXPECT_FALSE(cryptor.IsCorrectEncryption(otherCipher));
  cryptor.Reset();  // without an initialised object the method and key decide
  EXPECT_TRUE(cryptor.IsCorrectEncryption(same));
}

TEST(kqCrypt, ReverseComplement) {
  // Order is reversed and every bit flipped: 0x0041 0x0042 becomes 0xFFBD 0xFFBE. The casts are
  // needed because ~ yields an int, which braces would refuse to narrow.
  EXPECT_EQ(ReverseComplement(u"AB"), (std::u16string{static_cast<char16_t>(~u'B'), static_cast<char16_t>(~u'A')}));
  EXPECT_EQ(ReverseComplement(ReverseComplement(u"Jelszó")), u"Jelszó");
  EXPECT_EQ(ReverseComplementAnsi("AB"), (std::string{static_cast<char>(~'B'), static_cast<char>(~'A')}));
  EXPECT_EQ(ReverseComplementAnsi(ReverseComplementAnsi("xyz")), "xyz");
}
