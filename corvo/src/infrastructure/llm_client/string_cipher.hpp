#pragma once
// The model client's string cipher: credentials of user-configured models travel to the back end
// and are kept only in this form. AES-256-GCM with a fresh 12-byte random nonce per text under a
// working key (the key with its first 8 bytes XORed with the mask) and fixed associated data; the
// token is standard base64 of nonce, ciphertext and tag. Key, mask and associated data are
// settings shared with the back end (CORVO_MODEL_CLIENT_CIPHER_KEY, _MASK, _AAD).

#include <expected>
#include <string>
#include <string_view>

namespace corvo::llm_client {

struct CipherMaterial {
    std::string key_hex;          // 64 hexadecimal digits
    std::string mask_hex;         // 20 hexadecimal digits, of which the first 8 bytes are used
    std::string associated_data;  // 10 characters
};

// The material of the settings; fails, naming the setting, when one is not set.
std::expected<CipherMaterial, std::string> cipher_material_from_settings();

// Fails when the settings are missing or malformed, or the cipher fails; the error never holds key
// material or the text.
std::expected<std::string, std::string> encrypt_string(std::string_view text);
std::expected<std::string, std::string> decrypt_string(std::string_view token);

std::expected<std::string, std::string> encrypt_string_with(std::string_view text, const CipherMaterial& material);
std::expected<std::string, std::string> decrypt_string_with(std::string_view token, const CipherMaterial& material);

// Under the key alone: a zero mask and empty associated data.
std::expected<std::string, std::string> encrypt_string_with(std::string_view text, std::string_view key_material_hex);

}  // namespace corvo::llm_client
