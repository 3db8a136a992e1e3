/*
 * Checks a detached Ed25519 signature over an archive file with the nettle library.
 * VerifyUpdateSignature decodes the key, loads the file, rebuilds the signed message through
 * UpdateSignedMessage and hands all of it to nettle.
 */
#include "UpdSignature.h"

#include <nettle/eddsa.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

std::optional<std::array<uint8_t, ED25519_KEY_SIZE>> ParseKey(std::string_view Hex) {
  const size_t first = Hex.find_first_not_of(" \t\r\n");
  const size_t last = Hex.find_last_not_of(" \t\r\n");
  // A blank key has no first character to keep; going on would make substr throw
  // std::out_of_range.
  if (first == std::string_view::npos) return std::nullopt;
  Hex = Hex.substr(first, last - first + 1);
  if (Hex.size() != 2 * ED25519_KEY_SIZE) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, ED25519_KEY_SIZE> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = digit(Hex[2 * i]), lo = digit(Hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "9f" gives 9 * 16 + 15 = 159.
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

std::optional<std::string> ReadFile(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

std::string UpdateSignedMessage(std::string_view Name, std::string_view Version, std::string_view Type,
                                std::string_view Archive) {
  std::string message;
  message.reserve(Name.size() + Version.size() + Type.size() + 3 + Archive.size());
  // The line feeds keep the fields apart: "ab", "c" and "a", "bc" would otherwise give the same
  // bytes. This holds while no field contains a line feed itself.
  for (std::string_view field : {Name, Version, Type}) (message += field) += '\n';
  message += Archive;
  return message;
}

bool VerifyUpdateSignature(const std::string& ArchivePath, std::string_view Signature, std::string_view PublicKeyHex,
                           std::string_view Name, std::string_view Version, std::string_view Type) {
  static_assert(UPDATE_SIGNATURE_SIZE == ED25519_SIGNATURE_SIZE);
  const auto key = ParseKey(PublicKeyHex);
  // The size must be tested here, because nettle gets a bare pointer and reads 64 bytes whatever
  // the view's length.
  if (!key || Signature.size() != UPDATE_SIGNATURE_SIZE) return false;
  const auto archive = ReadFile(ArchivePath);
  if (!archive) return false;
  const std::string message = UpdateSignedMessage(Name, Version, Type, *archive);
  return ed25519_sha512_verify(key->data(), message.size(), reinterpret_cast<const uint8_t*>(message.data()),
                               reinterpret_cast<const uint8_t*>(Signature.data())) == 1;
}
