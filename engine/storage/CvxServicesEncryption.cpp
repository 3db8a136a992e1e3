// The services object's cipher factory, in a file of its own beside the
// ciphers it builds.
#include "engine/storage/CvxServices.h"
#include "engine/storage/kqCrypt.h"

std::unique_ptr<TCvxEncryption> TCvxServices::CreateEncryption(TCvxEncryptionMethod EncryptionMethod,
                                                               const std::u16string& Key, int Level) {
  // Checked before the switch, so the key-based ciphers below never receive an empty Key; temNone
  // works without one.
  if (EncryptionMethod != temNone && Key.empty()) return nullptr;
  switch (EncryptionMethod) {
    case temNone:
      return std::make_unique<TCvxNoEncryption>();
    case temClassic: {
      // From level 4 on, the fast cipher's key is calculated from the whole text.
      if (Level >= 4) return std::make_unique<TCvxFastEncryption>(CalcFastEncryptionKey(Key));
      // Below level 4 only the part after the last semicolon counts: "a;b;c" uses "c", and a key
      // without a semicolon gives no cipher.
      const size_t Semicolon = Key.rfind(u';');
      if (Semicolon == std::u16string::npos) return nullptr;
      return std::make_unique<TCvxFastEncryption>(CalcFastEncryptionKey(Key.substr(Semicolon + 1)));
    }
    case temFastEncrypt:
      return std::make_unique<TCvxFastEncryption>(CalcFastEncryptionKey(Key));
    case temBlowfish:
      return std::make_unique<TCvxBlowfishEncryption>(Key);
    case temRijndael:
      return std::make_unique<TCvxRijndaelEncryption>(Key);
    default:  // temDefault, temProtection and unknown methods
      return nullptr;
  }
}
