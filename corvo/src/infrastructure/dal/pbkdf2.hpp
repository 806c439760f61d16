#pragma once
// PBKDF2-HMAC-SHA256 of one 32-byte block: the derivation of the database key.

#include <span>
#include <string_view>

namespace corvo::dal {

// Writes the 32 bytes derived from `passphrase` and `salt` in `rounds` iterations to `out`.
void pbkdf2_hmac_sha256(std::string_view passphrase, std::span<const unsigned char> salt, unsigned rounds,
                        std::span<unsigned char, 32> out);

}  // namespace corvo::dal
