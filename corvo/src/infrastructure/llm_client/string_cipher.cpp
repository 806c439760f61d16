#include "infrastructure/llm_client/string_cipher.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <memory>

namespace corvo::llm_client {

namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

std::expected<std::string, std::string> encrypt_string_with(std::string_view text, std::string_view key_material_hex) {
    auto decoded = base::from_hex(key_material_hex);
    if (!decoded) return std::unexpected(std::string("invalid cipher key material"));
    Wiped key{std::move(*decoded)};
    if (key.bytes.size() != key_size) return std::unexpected(std::string("invalid cipher key length"));
    if (text.size() > static_cast<std::size_t>(INT_MAX) - tag_size)
        return std::unexpected(std::string("text too long to encrypt"));

    static const bool ready = sodium_init() >= 0;
    if (!ready) return std::unexpected(std::string("random source unavailable"));
    std::string sealed(nonce_size + text.size() + tag_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    randombytes_buf(out, nonce_size);

    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.bytes.data()),
                           out) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out + nonce_size, &len, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + nonce_size + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out + nonce_size + text.size()) == 1;
    if (!ok) return std::unexpected(std::string("AES-GCM encryption failed"));
    return base::base64_encode(sealed);
}

std::expected<std::string, std::string> encrypt_string(std::string_view text) {
    auto key = base::read_env_var(base::env::model_client_cipher_key);
    if (!key || key->empty()) return std::unexpected(std::string("the model client cipher key is not set"));
    Wiped material{std::move(*key)};
    return encrypt_string_with(text, material.bytes);
}

}  // namespace corvo::llm_client
