#pragma once
// Sealing of request bodies with AES-256-GCM under a per-request key: the shared key material with
// its first 8 bytes XORed with a fresh random pin. The sealed bytes are the 12-byte nonce, the
// ciphertext and the 16-byte tag; the associated data is the timestamp in decimal. The caller sends
// the pin (16 hex digits) in "X-Request-Pin" and the timestamp in "X-Requested-At".

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::util {

struct SealedPayload {
    std::string sealed;  // nonce, ciphertext, tag
    std::array<unsigned char, 8> pin{};
    std::uint64_t timestamp = 0;  // seconds since the Unix epoch
};

enum class SealErrorKind { invalid_key_material, invalid_key_length, clock_before_epoch, cipher_failed };

struct SealError {
    SealErrorKind kind;
    std::string message;  // never holds key material, request key or pin
};

// The shared key material: the setting CORVO_PAYLOAD_SEAL_KEY (64 hex digits); nothing while it
// is not set or empty. The one reader of the setting, for both the sealing and the opening side.
std::optional<std::string> payload_seal_key_setting();

// Seals `payload` with the key material given as 64 hex digits, a fresh pin and nonce from
// libsodium's random source and the current time.
std::expected<SealedPayload, SealError> seal_payload(std::string_view payload, std::string_view key_material_hex);

// The same with the time, pin and nonce given (for the receiving side's tests).
std::expected<SealedPayload, SealError> seal_payload_with(std::string_view payload, std::string_view key_material_hex,
                                                          std::chrono::system_clock::time_point now,
                                                          const std::array<unsigned char, 8>& pin,
                                                          const std::array<unsigned char, 12>& nonce);

// The receiving side: opens sealed bytes with the shared key material, the pin and the timestamp
// that came with them. Any change to one of them fails with cipher_failed.
std::expected<std::string, SealError> open_payload(std::string_view sealed, std::string_view key_material_hex,
                                                   const std::array<unsigned char, 8>& pin, std::uint64_t timestamp);

}  // namespace corvo::util
