/*
 * Turns a table's encryption method and key text into an object that encrypts storage units in
 * place. TkqCryptor parses or hashes the key and picks either the fast cipher, which sends the
 * unit through three TFastPass streams, or a chained block cipher keyed through CalcMD5. Both
 * kinds feed ciphertext back into their state, so the decrypting loops must save a cipher byte or
 * block before overwriting it. The chain restarts on each call, so units can be handled in any
 * order, but each must be passed whole and with the size it was encrypted with.
 */
#include "kqCrypt.h"

#include <nettle/aes.h>
#include <nettle/blowfish.h>
#include <nettle/md5.h>

#include <cstring>
#include <vector>

#include "engine/foundation/CvxCollation.h"
#include "platform/os/RtlException.h"

namespace {

using namespace kqCryptConstants;

// The 32-bit state of one fast-cipher pass, kept as two 16-bit halves.
class TFastPass {
 public:
  // The key's high word starts in FLow and its low word in FHigh: key 0x12345678 gives FLow 0x1234
  // and FHigh 0x5678. Stored data depends on this arrangement.
  TFastPass(int32_t Key, int Pass)
      : FLow(static_cast<uint16_t>(static_cast<uint32_t>(Key) >> 16)),
        FHigh(static_cast<uint16_t>(Key)),
        FAddend(FastPassAddend[Pass]),
        FXorLow(FastPassXorLow[Pass]),
        FXorHigh(FastPassXorHigh[Pass]) {}

  // The byte added to the next data byte.
  uint8_t Next() {
    // Adding over the joined 32 bits lets a carry out of FLow reach FHigh; two separate 16-bit
    // additions would lose it.
    uint32_t s = (uint32_t{FHigh} << 16 | FLow) + FAddend;
    FLow = static_cast<uint16_t>(s);
    FHigh = static_cast<uint16_t>(s >> 16);
    // Both outgoing bits are taken before either half shifts, because each half takes in the bit
    // that leaves the other.
    uint16_t outOfHigh = FHigh >> 15, outOfLow = FLow & 1;
    FHigh = static_cast<uint16_t>((FHigh << 1) + outOfLow);
    FLow = static_cast<uint16_t>(FLow >> 1 | outOfHigh << 15);
    // The state decides whether the XOR happens: a low byte of FHigh with an even number of one
    // bits, such as 0x03, triggers it, while 0x07 does not.
    if (__builtin_parity(FHigh & 0xFF) == 0) {
      FLow ^= FXorLow;
      FHigh ^= FXorHigh;
    }
    // Swaps the low byte of FLow with the high byte of FHigh; the copy is needed because the next
    // line overwrites the first of them.
    uint16_t lowByte = FLow & 0xFF;
    FLow = static_cast<uint16_t>((FLow & 0xFF00) | FHigh >> 8);
    FHigh = static_cast<uint16_t>((FHigh & 0x00FF) | lowByte << 8);
    FLow = static_cast<uint16_t>(FLow >> 1 | (FLow & 1) << 15);
    return static_cast<uint8_t>(FLow >> 8);
  }

  // Makes the rest of the pass depend on the cipher byte.
  void Feed(uint8_t Cipher) {
    // The order matters: FLow takes the low byte of FHigh after the cipher byte has been mixed in.
    FHigh ^= Cipher;
    FLow ^= static_cast<uint16_t>((FHigh & 0xFF) << 8);
  }

 private:
  uint16_t FLow, FHigh;
  uint32_t FAddend;
  uint16_t FXorLow, FXorHigh;
};

// Feeding back the byte just written makes a change in one byte alter the stream for those after
// it in the pass's direction. With Size 4 and Backward the bytes are visited as 3, 2, 1, 0.
void EncryptPass(uint8_t* Data, int32_t Size, int32_t Key, int Pass, bool Backward) {
  TFastPass state(Key, Pass);
  for (int32_t k = 0; k < Size; ++k) {
    uint8_t& b = Data[Backward ? Size - 1 - k : k];
    b = static_cast<uint8_t>(b + state.Next());
    state.Feed(b);
  }
}

void DecryptPass(uint8_t* Data, int32_t Size, int32_t Key, int Pass, bool Backward) {
  TFastPass state(Key, Pass);
  for (int32_t k = 0; k < Size; ++k) {
    uint8_t& b = Data[Backward ? Size - 1 - k : k];
    // Feed must get the byte that EncryptPass fed, which is the ciphertext, so it is kept before
    // the subtraction replaces it.
    uint8_t cipher = b;
    b = static_cast<uint8_t>(b - state.Next());
    state.Feed(cipher);
  }
}

class TBlowfishCipher : public TCvxBlockCipher {
 public:
  TBlowfishCipher(const uint8_t* Key, size_t Length) {
    // A weak key is still a valid key; the result only reports weakness.
    (void)blowfish_set_key(&FContext, Length, Key);
  }
  int32_t BlockSize() const override { return BLOWFISH_BLOCK_SIZE; }
  void Encrypt(const uint8_t* In, uint8_t* Out) const override {
    blowfish_encrypt(&FContext, BLOWFISH_BLOCK_SIZE, Out, In);
  }
  void Decrypt(const uint8_t* In, uint8_t* Out) const override {
    blowfish_decrypt(&FContext, BLOWFISH_BLOCK_SIZE, Out, In);
  }

 private:
  blowfish_ctx FContext;
};

class TAesCipher : public TCvxBlockCipher {
 public:
  explicit TAesCipher(const TkqDigest& Key) {
    aes128_set_encrypt_key(&FEncrypt, Key.data());
    // The decryption schedule is derived from the encryption schedule, so FEncrypt has to be
    // filled first.
    aes128_invert_key(&FDecrypt, &FEncrypt);
  }
  int32_t BlockSize() const override { return AES_BLOCK_SIZE; }
  void Encrypt(const uint8_t* In, uint8_t* Out) const override { aes128_encrypt(&FEncrypt, AES_BLOCK_SIZE, Out, In); }
  void Decrypt(const uint8_t* In, uint8_t* Out) const override { aes128_decrypt(&FDecrypt, AES_BLOCK_SIZE, Out, In); }

 private:
  aes128_ctx FEncrypt, FDecrypt;
};

// A key text's part after its last ";", or the whole text without one.
std::u16string KeyRest(const std::u16string& Key) {
  // "a;b;7" gives "7", and a text that ends in ";" gives an empty rest.
  size_t semi = Key.rfind(u';');
  return semi == std::u16string::npos ? Key : Key.substr(semi + 1);
}

// A decimal 32-bit integer with an optional sign and nothing else.
bool TryDecimal(const std::u16string& S, int32_t& Value) {
  size_t i = !S.empty() && (S[0] == u'-' || S[0] == u'+') ? 1 : 0;
  if (i == S.size()) return false;
  int64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < u'0' || S[i] > u'9') return false;
    v = v * 10 + (S[i] - u'0');
    // 2147483648 passes here because it is the magnitude of the lowest 32-bit integer; the range
    // check after the sign is applied rejects it when positive. Stopping at once also keeps v from
    // overflowing on long digit strings.
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (S[0] == u'-') v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

// The built-in Latin-1 upper case of the engine.
std::u16string UpperCase(std::u16string S) {
  const int32_t n = static_cast<int32_t>(S.size());
  UpperCaseStrLocale(S.data(), S.data(), n, CVX_LOCALE_BUILTIN, n);
  return S;
}

// The fixed pattern that IsCorrectEncryption sends through two encryptions.
std::vector<uint8_t> TestPattern() {
  std::vector<uint8_t> p(4000);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

}  // namespace

TkqDigest CalcMD5(const void* Data, size_t Size) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, Size, static_cast<const uint8_t*>(Data));
  TkqDigest digest;
  md5_digest(&ctx, digest.size(), digest.data());
  return digest;
}

// Splits each code unit by hand, low byte first, so that the digest does not depend on the
// machine's byte order: "A" contributes 0x41, then 0x00.
TkqDigest PassPhraseKey(const std::u16string& PassPhrase) {
  std::vector<uint8_t> bytes;
  bytes.reserve(PassPhrase.size() * 2);
  for (char16_t c : PassPhrase) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return CalcMD5(bytes.data(), bytes.size());
}

std::unique_ptr<TCvxBlockCipher> CreateBlowfishCipher(const uint8_t* Key, size_t Length) {
  return std::make_unique<TBlowfishCipher>(Key, Length);
}

std::unique_ptr<TCvxBlockCipher> CreateAesCipher(const TkqDigest& Key) { return std::make_unique<TAesCipher>(Key); }

void TCvxNoEncryption::EncryptBlock(void*, int32_t) {}

void TCvxNoEncryption::DecryptBlock(void*, int32_t) {}

// The backward pass carries the influence of late bytes to the front of the unit, which forward
// passes alone cannot do. The passes share FKey and differ in the constants chosen by the pass
// number.
void TCvxFastEncryption::EncryptBlock(void* Data, int32_t Size) {
  auto* p = static_cast<uint8_t*>(Data);
  EncryptPass(p, Size, FKey, 0, false);
  EncryptPass(p, Size, FKey, 1, true);
  EncryptPass(p, Size, FKey, 2, false);
}

// Undoes the passes in the order 2, 1, 0, each in the direction it had when encrypting.
void TCvxFastEncryption::DecryptBlock(void* Data, int32_t Size) {
  auto* p = static_cast<uint8_t*>(Data);
  DecryptPass(p, Size, FKey, 2, false);
  DecryptPass(p, Size, FKey, 1, true);
  DecryptPass(p, Size, FKey, 0, false);
}

TCvxDCPEncryption::TCvxDCPEncryption(std::unique_ptr<TCvxBlockCipher> Cipher) : FCipher(std::move(Cipher)) {}

const TCvxBlockCipher& TCvxDCPEncryption::Cipher() const {
  if (!FCipher) throw ERtlException(u"Cipher not initialized");
  return *FCipher;
}

// XOR with the same pad undoes itself, so decryption uses this routine too and needs Encrypt, not
// Decrypt. The pad has room for the larger block, 16 bytes; Blowfish fills 8 of them.
void TCvxDCPEncryption::XorTail(const uint8_t* Chain, uint8_t* Tail, int32_t Count) const {
  if (Count <= 0) return;
  uint8_t pad[AES_BLOCK_SIZE];
  Cipher().Encrypt(Chain, pad);
  for (int32_t i = 0; i < Count; ++i) Tail[i] ^= pad[i];
}

// With AES, a 20-byte unit gets one chained block and a 4-byte tail. A 10-byte unit has no whole
// block, so it is only XORed with the encryption of the initial chaining value.
void TCvxDCPEncryption::EncryptBlock(void* Data, int32_t Size) {
  const TCvxBlockCipher& cipher = Cipher();
  const int32_t n = cipher.BlockSize();
  uint8_t chain[AES_BLOCK_SIZE] = {};
  cipher.Encrypt(chain, chain);
  auto* p = static_cast<uint8_t*>(Data);
  int32_t pos = 0;
  for (; pos + n <= Size; pos += n) {
    for (int32_t i = 0; i < n; ++i) p[pos + i] ^= chain[i];
    cipher.Encrypt(p + pos, p + pos);
    std::memcpy(chain, p + pos, static_cast<size_t>(n));
  }
  XorTail(chain, p + pos, Size - pos);
}

void TCvxDCPEncryption::DecryptBlock(void* Data, int32_t Size) {
  const TCvxBlockCipher& cipher = Cipher();
  const int32_t n = cipher.BlockSize();
  uint8_t chain[AES_BLOCK_SIZE] = {}, next[AES_BLOCK_SIZE];
  cipher.Encrypt(chain, chain);
  auto* p = static_cast<uint8_t*>(Data);
  int32_t pos = 0;
  for (; pos + n <= Size; pos += n) {
    // This ciphertext block is the next chaining value, and decrypting in place destroys it, so it
    // is copied first.
    std::memcpy(next, p + pos, static_cast<size_t>(n));
    cipher.Decrypt(p + pos, p + pos);
    for (int32_t i = 0; i < n; ++i) p[pos + i] ^= chain[i];
    std::memcpy(chain, next, static_cast<size_t>(n));
  }
  XorTail(chain, p + pos, Size - pos);
}

// The digest is a temporary of 16 bytes; that is enough, because the key schedule is built during
// the call.
TCvxBlowfishEncryption::TCvxBlowfishEncryption(const std::u16string& PassPhrase)
    : TCvxDCPEncryption(CreateBlowfishCipher(PassPhraseKey(PassPhrase).data(), 16)) {}

TCvxRijndaelEncryption::TCvxRijndaelEncryption(const std::u16string& PassPhrase)
    : TCvxDCPEncryption(CreateAesCipher(PassPhraseKey(PassPhrase))) {}

// An existing encryption object stays as it was built; a new method or key reaches it only through
// Initialize.
void TkqCryptor::SetEncryptionMethod(TkqEncryptionMethod Value) {
  if (Value != FEncryptionMethod) FEncryptionMethod = Value;
}

void TkqCryptor::SetKey(const std::u16string& Value) {
  if (Value != FKey) FKey = Value;
}

// For the key "abc;42", emClassic1 uses the number 42, emClassic5 hashes the text "42" and emFast
// hashes the whole text. A method without a case of its own gets the object that changes nothing.
std::unique_ptr<TCvxEncryption> TkqCryptor::CreateEncryption() const {
  if (FEncryptionMethod != emNone && FKey.empty()) return nullptr;
  switch (FEncryptionMethod) {
    case emClassic1: {
      int32_t key = 0;
      if (!TryDecimal(KeyRest(FKey), key)) return nullptr;
      return std::make_unique<TCvxFastEncryption>(key);
    }
    case emClassic5: return std::make_unique<TCvxFastEncryption>(CalcFastEncryptionKey(KeyRest(FKey)));
    case emFast: return std::make_unique<TCvxFastEncryption>(CalcFastEncryptionKey(FKey));
    case emBlowfish: return std::make_unique<TCvxBlowfishEncryption>(FKey);
    case emRijndael: return std::make_unique<TCvxRijndaelEncryption>(FKey);
    default: return std::make_unique<TCvxNoEncryption>();
  }
}

// An empty key returns before the assignment and keeps an earlier object, while an emClassic1 key
// that does not parse replaces it with null.
bool TkqCryptor::Initialize() {
  if (FEncryptionMethod != emNone && FKey.empty()) return false;
  FEncryption = CreateEncryption();
  return FEncryption != nullptr;
}

void TkqCryptor::Reset() { FEncryption.reset(); }

// Encrypts with this cryptor's object and decrypts with the given one. A temporary object lives in
// own for the length of the call, so FEncryption is not changed.
bool TkqCryptor::IsCorrectEncryption(TCvxEncryption& Encryption) const {
  std::unique_ptr<TCvxEncryption> own;
  TCvxEncryption* mine = FEncryption.get();
  if (!mine) {
    own = CreateEncryption();
    mine = own.get();
  }
  if (!mine) return false;
  const std::vector<uint8_t> pattern = TestPattern();
  std::vector<uint8_t> data = pattern;
  mine->EncryptBlock(data.data(), static_cast<int32_t>(data.size()));
  Encryption.DecryptBlock(data.data(), static_cast<int32_t>(data.size()));
  return data == pattern;
}

bool TkqCryptor::CanBeClassic() const { return FKey.find(u';') != std::u16string::npos; }

std::u16string TkqCryptor::Password() const {
  switch (FEncryptionMethod) {
    case emClassic1: {
      size_t semi = FKey.rfind(u';');
      if (semi == std::u16string::npos) throw ERtlException(u"Invalid Key");
      // "secret;42" gives "SECRET".
      return UpperCase(FKey.substr(0, semi)).substr(0, 10);
    }
    case emProtection: return FKey.substr(0, 10);
    default: return u"";
  }
}

// Rotating after each character makes the result depend on their order. For "A" (0x41) the seed
// becomes 0x4B92C0DE and, rotated right by 8 bits, 0xDE4B92C0; an empty text gives the seed
// itself.
int32_t CalcFastEncryptionKey(const std::u16string& S) {
  uint32_t acc = FastKeySeed;
  for (size_t i = 0; i < S.size(); ++i) {
    const uint32_t c = S[i];
    acc += (i % 2 == 0) ? c << 16 : c;  // position i + 1 odd: the high half
    acc = acc >> 8 | acc << 24;
  }
  return static_cast<int32_t>(acc);
}

// The bytes 0x41 0x42 become 0xBD 0xBE: reversed first, then inverted.
std::string ReverseComplementAnsi(const std::string& S) {
  std::string out(S.rbegin(), S.rend());
  for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
  return out;
}

// Inverts whole 16-bit units, so "A" becomes 0xFFBE and the result is generally not readable text.
std::u16string ReverseComplement(const std::u16string& S) {
  std::u16string out(S.rbegin(), S.rend());
  for (char16_t& c : out) c = static_cast<char16_t>(~c);
  return out;
}
