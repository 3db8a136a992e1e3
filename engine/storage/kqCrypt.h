// Table encryption: encryption objects that encrypt one unit of storage (a
// tile, a record, a memo block, a schema block) in place, and the cryptor of
// a table that builds them from its method and key text. Blowfish, AES-128
// and MD5 are the published standards (nettle); the CBC form with its tail,
// the keying and the engine's own fast cipher are written here.
// An encryption object keeps no state between calls but is used by one
// thread at a time; a cryptor belongs to one table.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/foundation/CvxCommon.h"

// The values the stored files depend on; fixed once, never to be changed.
namespace kqCryptConstants {
// The fast cipher's three passes: a 32-bit addend and two 16-bit XOR values each.
constexpr uint32_t FastPassAddend[3] = {0x9E3779B9u, 0x7F4A7C15u, 0x85EBCA6Bu};
constexpr uint16_t FastPassXorLow[3] = {0xA5C3u, 0x3C5Au, 0x1F2Eu};
constexpr uint16_t FastPassXorHigh[3] = {0x5AA5u, 0xC0DEu, 0x6B8Du};
// The start value of CalcFastEncryptionKey.
constexpr uint32_t FastKeySeed = 0x4B51C0DEu;
}  // namespace kqCryptConstants

// Encrypts and decrypts one unit in place, keeping its size.
class TCvxEncryption {
 public:
  TCvxEncryption() = default;
  TCvxEncryption(const TCvxEncryption&) = delete;
  TCvxEncryption& operator=(const TCvxEncryption&) = delete;
  virtual ~TCvxEncryption() = default;

  virtual void EncryptBlock(void* Data, int32_t Size) = 0;
  virtual void DecryptBlock(void* Data, int32_t Size) = 0;
  // False when the blocks stay as they are, so that a writer may skip its copy.
  virtual bool ChangesData() const { return true; }
};

// Leaves the data unchanged.
class TCvxNoEncryption : public TCvxEncryption {
 public:
  void EncryptBlock(void* Data, int32_t Size) override;
  void DecryptBlock(void* Data, int32_t Size) override;
  bool ChangesData() const override { return false; }
};

// The engine's light cipher with a 32-bit key: three chained passes over
// every byte of the unit (forward, backward, forward).
class TCvxFastEncryption : public TCvxEncryption {
 public:
  explicit TCvxFastEncryption(int32_t Key) : FKey(Key) {}

  void EncryptBlock(void* Data, int32_t Size) override;
  void DecryptBlock(void* Data, int32_t Size) override;

 private:
  int32_t FKey;
};

// A block cipher under a fixed key (Blowfish or AES-128).
class TCvxBlockCipher {
 public:
  TCvxBlockCipher() = default;
  TCvxBlockCipher(const TCvxBlockCipher&) = delete;
  TCvxBlockCipher& operator=(const TCvxBlockCipher&) = delete;
  virtual ~TCvxBlockCipher() = default;

  virtual int32_t BlockSize() const = 0;
  // One block from In to Out (they may be the same).
  virtual void Encrypt(const uint8_t* In, uint8_t* Out) const = 0;
  virtual void Decrypt(const uint8_t* In, uint8_t* Out) const = 0;
};

using TkqDigest = std::array<uint8_t, 16>;

// MD5 (RFC 1321) of Size bytes.
TkqDigest CalcMD5(const void* Data, size_t Size);
// The cipher key of a pass phrase: MD5 of its UTF-16LE bytes, no terminator.
TkqDigest PassPhraseKey(const std::u16string& PassPhrase);
// Blowfish under a key of 4 to 56 bytes; AES-128 under a 16-byte key.
std::unique_ptr<TCvxBlockCipher> CreateBlowfishCipher(const uint8_t* Key, size_t Length);
std::unique_ptr<TCvxBlockCipher> CreateAesCipher(const TkqDigest& Key);

// CBC over the whole blocks of a unit, restarting at the same initialisation
// vector (the cipher's encryption of a zero block) for every unit; a tail
// shorter than a block is XORed with the encryption of the last chaining
// value, so the output keeps the unit's size.
class TCvxDCPEncryption : public TCvxEncryption {
 public:
  explicit TCvxDCPEncryption(std::unique_ptr<TCvxBlockCipher> Cipher);

  void EncryptBlock(void* Data, int32_t Size) override;
  void DecryptBlock(void* Data, int32_t Size) override;

 private:
  const TCvxBlockCipher& Cipher() const;
  void XorTail(const uint8_t* Chain, uint8_t* Tail, int32_t Count) const;

  std::unique_ptr<TCvxBlockCipher> FCipher;
};

// Blowfish keyed with the MD5 digest of the pass phrase's UTF-16LE bytes.
class TCvxBlowfishEncryption : public TCvxDCPEncryption {
 public:
  explicit TCvxBlowfishEncryption(const std::u16string& PassPhrase);
};

// AES-128 keyed with the MD5 digest of the pass phrase's UTF-16LE bytes.
class TCvxRijndaelEncryption : public TCvxDCPEncryption {
 public:
  explicit TCvxRijndaelEncryption(const std::u16string& PassPhrase);
};

// A table's cipher settings: method and key text, and the encryption object
// built from them while the table's files are open.
class TkqCryptor {
 public:
  TkqCryptor() = default;
  TkqCryptor(const TkqCryptor&) = delete;
  TkqCryptor& operator=(const TkqCryptor&) = delete;

  TkqEncryptionMethod EncryptionMethod() const { return FEncryptionMethod; }
  void SetEncryptionMethod(TkqEncryptionMethod Value);
  const std::u16string& Key() const { return FKey; }
  void SetKey(const std::u16string& Value);
  // Nil until Initialize.
  TCvxEncryption* Encryption() const { return FEncryption.get(); }

  // A new encryption object for method and key, owned by the caller; nil
  // when a method other than emNone has an empty key, or when an emClassic1
  // key's number is not an integer.
  std::unique_ptr<TCvxEncryption> CreateEncryption() const;
  // False when a method other than emNone has an empty key; otherwise builds
  // Encryption and answers whether it could.
  bool Initialize();
  // Frees the encryption object.
  void Reset();
  // Whether Encryption reads what this cryptor's encryption writes (a fixed
  // 4000-byte pattern). Without an initialised encryption object the
  // cryptor's method and key are used as they stand.
  bool IsCorrectEncryption(TCvxEncryption& Encryption) const;
  // The key contains ";".
  bool CanBeClassic() const;
  // The stored pass word: emClassic1 the text before the last ";" in upper
  // case, cut to 10 characters (ERtlException "Invalid Key" without ";");
  // emProtection the first 10 characters of the key; otherwise empty.
  std::u16string Password() const;

 private:
  TkqEncryptionMethod FEncryptionMethod = emNone;
  std::u16string FKey;
  std::unique_ptr<TCvxEncryption> FEncryption;
};

// The fast cipher's key of a text.
int32_t CalcFastEncryptionKey(const std::u16string& S);

// The characters of S in reverse order, each with all its bits inverted;
// applying it twice gives S back (the stored pass-word scramble).
std::string ReverseComplementAnsi(const std::string& S);
std::u16string ReverseComplement(const std::u16string& S);
