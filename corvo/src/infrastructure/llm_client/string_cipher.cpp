/*
 * Seals text into a base64 token and opens it again with AES-256-GCM, so a changed token, key or
 * associated data is refused instead of yielding wrong text. Both directions get their key from
 * working_key, which combines a hexadecimal key with a mask. The decoded token is laid out as
 * nonce, ciphertext, tag. encrypt_string and decrypt_string load the material from settings and
 * delegate to the variants that take it as an argument. Failures come back as error texts.
 */
#include "infrastructure/llm_client/string_cipher.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/held_secrets.hpp"
#include "corvo/base/json_text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstring>
#include <memory>

namespace corvo::llm_client {

namespace {

// These sizes fix the token layout and the accepted key length; changing one makes existing tokens
// unreadable.
constexpr std::size_t key_size = 32;
constexpr std::size_t mask_used = 8;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Overwrites its bytes on every way out of a scope. The declared destructor suppresses the
// implicit move, so returning a Wiped through std::expected copies it, and each copy clears
// itself.
struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool random_ready() {
    // sodium_init gives 0 on first success, 1 when already initialised and -1 on failure. The
    // static runs it once, even with concurrent callers, and a failure is remembered as well.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The key with its first 8 bytes masked; the error names what is wrong, never the material.
std::expected<Wiped, std::string> working_key(const CipherMaterial& m, std::string_view failure_prefix) {
    auto key = base::from_hex(m.key_hex);
    if (!key) return std::unexpected(std::string("Invalid character in the cipher key's hexadecimal text"));
    Wiped k{std::move(*key)};
    auto mask = base::from_hex(m.mask_hex);
    if (!mask) return std::unexpected(std::string("Invalid character in the cipher mask's hexadecimal text"));
    Wiped masked{std::move(*mask)};
    // This check keeps the loop below in bounds. Mask bytes past the eighth are ignored. A 16-byte
    // key passes here and is refused afterwards with "invalid key length 16".
    if (k.bytes.size() < mask_used || masked.bytes.size() < mask_used)
        return std::unexpected(std::string(failure_prefix) + "the cipher key and mask need at least 8 bytes each");
    for (std::size_t i = 0; i < mask_used; ++i) k.bytes[i] = static_cast<char>(k.bytes[i] ^ masked.bytes[i]);
    if (k.bytes.size() != key_size)
        return std::unexpected(std::string(failure_prefix) + "invalid key length " + std::to_string(k.bytes.size()));
    return k;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Four characters carry at most three bytes, so 8 characters need 6 and get 9; the extra 3
    // cover a leftover partial group.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, sodium stops at the first foreign character without failing, so
    // end must be compared with the end of the text. No characters are ignored, so a line break
    // makes the token invalid.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("Invalid base64 text"));
    out.resize(len);
    return out;
}

}  // namespace

// The first setting that fails, in the order key, mask, associated data, decides the error.
std::expected<CipherMaterial, std::string> cipher_material_from_settings() {
    CipherMaterial m;
    auto key = base::read_env(base::env::model_client_cipher_key).require();
    if (!key) return std::unexpected(key.error());
    auto mask = base::read_env(base::env::model_client_cipher_mask).require();
    if (!mask) return std::unexpected(mask.error());
    auto aad = base::read_env(base::env::model_client_cipher_aad).require();
    if (!aad) return std::unexpected(aad.error());
    m.key_hex = std::move(*key);
    m.mask_hex = std::move(*mask);
    m.associated_data = std::move(*aad);
    return m;
}

std::expected<std::string, std::string> encrypt_string_with(std::string_view text, const CipherMaterial& material) {
    auto key = working_key(material, "Encryption failed: ");
    if (!key) return std::unexpected(key.error());
    // EVP takes lengths as int. Leaving room for nonce and tag keeps the whole sealed buffer
    // within INT_MAX, the same upper bound decryption applies.
    if (text.size() > static_cast<std::size_t>(INT_MAX) - tag_size - nonce_size)
        return std::unexpected(std::string("Encryption failed: text too long"));
    if (!random_ready()) return std::unexpected(std::string("Encryption failed: random source unavailable"));

    // Five bytes of text need 12 + 5 + 16 = 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at
    // 17 to 32.
    std::string sealed(nonce_size + text.size() + tag_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    // GCM loses its protection if a nonce repeats under one key, so each call draws a new one.
    // Equal texts therefore give different tokens.
    randombytes_buf(out, nonce_size);
    const auto& aad = material.associated_data;

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    // The order matters: cipher, nonce length, then key and nonce, then associated data, then
    // text. Associated data is authenticated but not stored, hence the null output. GCM does not
    // pad, so the ciphertext is as long as the text, and the tag exists only after the final call.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->bytes.data()),
                           out) == 1 &&
        (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                          static_cast<int>(aad.size())) == 1) &&
        EVP_EncryptUpdate(ctx.get(), out + nonce_size, &len, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + nonce_size + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out + nonce_size + text.size()) == 1;
    if (!ok) return std::unexpected(std::string("Encryption failed: aead::Error"));
    return base::base64_encode(sealed);
}

std::expected<std::string, std::string> decrypt_string_with(std::string_view token, const CipherMaterial& material) {
    // Tested ahead of the token so that a malformed key is reported before malformed base64;
    // working_key decodes the key again for use.
    if (!base::from_hex(material.key_hex))
        return std::unexpected(std::string("Invalid character in the cipher key's hexadecimal text"));
    auto decoded = base64_decode(token);
    if (!decoded) return std::unexpected(decoded.error());
    auto key = working_key(material, "Decryption failed: ");
    if (!key) return std::unexpected(key.error());
    const std::string& sealed = *decoded;
    // Eleven bytes or fewer cannot hold a nonce and get their own message. Sizes from 12 to 27
    // lack room for the tag and fail below with the general error.
    if (sealed.size() <= 11) return std::unexpected(std::string("ciphertext too short"));
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto& aad = material.associated_data;
    if (sealed.size() < nonce_size + tag_size || sealed.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("Decryption failed: aead::Error"));
    // Cannot wrap below zero after the size check. A 33-byte input leaves 5, and 28 bytes leave an
    // empty body.
    const std::size_t body = sealed.size() - nonce_size - tag_size;

    // Decryption writes here before the tag is verified, so the buffer is wiped on failure too and
    // nothing from it is returned until every step has succeeded.
    Wiped plain{std::string(body, '\0')};
    auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    unsigned char tag[tag_size];
    // Copied because the control call takes a non-const pointer while the input is const.
    std::memcpy(tag, in + nonce_size + body, tag_size);
    // Mirrors the sealing order. The expected tag must be set before the final call, which
    // compares it and fails on a mismatch.
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->bytes.data()),
                           in) == 1 &&
        (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                          static_cast<int>(aad.size())) == 1) &&
        EVP_DecryptUpdate(ctx.get(), out, &len, in + nonce_size, static_cast<int>(body)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
    if (!ok) return std::unexpected(std::string("Decryption failed: aead::Error"));
    if (!json::is_valid_utf8(plain.bytes)) return std::unexpected(std::string("invalid utf-8 sequence in the plaintext"));
    // A credential in the clear: what tools bring back is masked for it.
    base::hold_secret(plain.bytes);
    // The caller gets its own copy; the local plaintext is wiped on return.
    return std::string(plain.bytes);
}

// For callers with just a key. Opening such a token needs the same fixed mask and associated data
// passed to decrypt_string_with.
std::expected<std::string, std::string> encrypt_string_with(std::string_view text, std::string_view key_material_hex) {
    return encrypt_string_with(text, CipherMaterial{std::string(key_material_hex), std::string(20, '0'), {}});
}

std::expected<std::string, std::string> encrypt_string(std::string_view text) {
    auto material = cipher_material_from_settings();
    if (!material) return std::unexpected(material.error());
    // The result is held rather than returned at once, so the key and mask texts are wiped whether
    // encryption succeeded or not.
    auto result = encrypt_string_with(text, *material);
    OPENSSL_cleanse(material->key_hex.data(), material->key_hex.size());
    OPENSSL_cleanse(material->mask_hex.data(), material->mask_hex.size());
    return result;
}

std::expected<std::string, std::string> decrypt_string(std::string_view token) {
    auto material = cipher_material_from_settings();
    if (!material) return std::unexpected(material.error());
    // As in encrypt_string, wiping waits until the material has been used and happens on failure
    // as well.
    auto result = decrypt_string_with(token, *material);
    OPENSSL_cleanse(material->key_hex.data(), material->key_hex.size());
    OPENSSL_cleanse(material->mask_hex.data(), material->mask_hex.size());
    return result;
}

}  // namespace corvo::llm_client
