#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "error.hpp"

namespace pivlog {

// Agrees a fresh page key with the reader.
class KeyExchange {
public:
    virtual ~KeyExchange() = default;
    // Length of the public key written into page headers.
    virtual std::size_t epk_length() const = 0;
    // Fills `epk` with a fresh ephemeral public key and `key_material` with the derived secret.
    virtual std::expected<void, Error> exchange(std::span<std::uint8_t> epk,
                                                std::span<std::uint8_t> key_material) = 0;
};

// Encrypts a page payload in place as one continuous key stream.
class StreamEncrypt {
public:
    virtual ~StreamEncrypt() = default;
    virtual std::size_t key_nonce_length() const = 0;
    // Starts a new cipher from key material of key_nonce_length() bytes.
    virtual void new_stream(std::span<const std::uint8_t> key_material) = 0;
    // Encrypts the bytes in place, continuing the key stream.
    virtual void process(std::span<std::uint8_t> bytes) = 0;
};

struct EncryptScheme {
    std::unique_ptr<KeyExchange> key_exchange;
    std::unique_ptr<StreamEncrypt> stream_encrypt;
    std::uint8_t encrypt_mark = 0;
};

using X25519Key = std::array<std::uint8_t, 32>;

// X25519 with the reader's public key, SHAKE128 key derivation and ChaCha20, mark 1.
// Refuses a public key of small order, with which every shared secret would be zero.
std::optional<EncryptScheme> x25519sha3chacha20_scheme(const X25519Key& public_key);

// The building blocks, shared with readers of the files.
std::expected<void, Error> os_random(std::span<std::uint8_t> out);
X25519Key x25519_public_key(const X25519Key& secret);
// X25519(secret, peer); nothing when the shared secret is all zero.
std::optional<X25519Key> x25519_shared(const X25519Key& secret, const X25519Key& peer);
void shake128(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
std::unique_ptr<StreamEncrypt> make_chacha20();

}  // namespace pivlog
