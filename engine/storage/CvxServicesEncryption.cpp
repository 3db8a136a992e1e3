// The services object's cipher factory. It is declared with the services
// (engine/foundation/CvxServices.h) but defined here, beside the ciphers it
// builds, so the foundation library needs nothing of the storage library at
// link time: whoever calls it links cvx_storage.
#include "engine/foundation/CvxServices.h"
#include "engine/storage/kqCrypt.h"

std::unique_ptr<TCvxEncryption> TCvxServices::CreateEncryption(TCvxEncryptionMethod EncryptionMethod,
                                                               const std::u16string& Key, int Level) {
  if (EncryptionMethod != temNone && Key.empty()) return nullptr;
  switch (EncryptionMethod) {
    case temNone:
      return std::make_unique<TCvxNoEncryption>();
    case temClassic: {
      if (Level >= 4) return std::make_unique<TCvxFastEncryption>(CalcFastEncryptionKey(Key));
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
