#pragma once
// The model client's string cipher: credentials of user-configured models travel to the back end
// only in this form. AES-256-GCM under key material shared with the back end (the setting
// CORVO_MODEL_CLIENT_CIPHER_KEY, 64 hexadecimal digits), a fresh 12-byte random nonce per text;
// the result is standard base64 of nonce, ciphertext and tag.

#include <expected>
#include <string>
#include <string_view>

namespace corvo::llm_client {

// Fails when the setting is missing or malformed, or the cipher fails; the error never holds key
// material or the text.
std::expected<std::string, std::string> encrypt_string(std::string_view text);

// The same under the given key material.
std::expected<std::string, std::string> encrypt_string_with(std::string_view text, std::string_view key_material_hex);

}  // namespace corvo::llm_client
