// The origin check of an update archive: a detached Ed25519 signature that
// the publisher makes over the offered program's name, version and type and
// the archive's bytes, so that one signature holds for one archive offered as
// one version only. Pure functions and a file read; safe from any thread.
#pragma once
#include <string>
#include <string_view>

// Size of a signature file: the raw 64 bytes of an Ed25519 signature.
constexpr size_t UPDATE_SIGNATURE_SIZE = 64;

// What is signed: name, version and type, each ended by a line feed, then
// the archive's bytes.
std::string UpdateSignedMessage(std::string_view Name, std::string_view Version, std::string_view Type,
                                std::string_view Archive);

// True when Signature signs the message of the file ArchivePath with the
// public key PublicKeyHex (64 hexadecimal digits, blanks around ignored).
// False for a key or signature of the wrong form or an archive that can't
// be read.
bool VerifyUpdateSignature(const std::string& ArchivePath, std::string_view Signature, std::string_view PublicKeyHex,
                           std::string_view Name, std::string_view Version, std::string_view Type);
