// The publisher's side of the archive signature, for tests: a fixed test
// key pair, its public key as the updater's setting, and signatures made
// with nettle. Pure functions.
#pragma once
#include <nettle/eddsa.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "updater/UpdSignature.h"

class TUpdTestSigner {
 public:
  explicit TUpdTestSigner(uint8_t Seed = 7) {
    for (size_t i = 0; i < FPrivate.size(); ++i) FPrivate[i] = static_cast<uint8_t>(Seed + 31 * i);
    ed25519_sha512_public_key(FPublic.data(), FPrivate.data());
  }

  std::string PublicKeyHex() const {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : FPublic) (hex += digits[b >> 4]) += digits[b & 15];
    return hex;
  }

  std::string Sign(std::string_view Name, std::string_view Version, std::string_view Type,
                   std::string_view Archive) const {
    const std::string message = UpdateSignedMessage(Name, Version, Type, Archive);
    std::string signature(ED25519_SIGNATURE_SIZE, '\0');
    ed25519_sha512_sign(FPublic.data(), FPrivate.data(), message.size(),
                        reinterpret_cast<const uint8_t*>(message.data()), reinterpret_cast<uint8_t*>(signature.data()));
    return signature;
  }

 private:
  std::array<uint8_t, ED25519_KEY_SIZE> FPrivate{};
  std::array<uint8_t, ED25519_KEY_SIZE> FPublic{};
};
