#include "infrastructure/util/payload_seal.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <memory>
#include <optional>

namespace corvo::util {
namespace {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

// Key bytes that are wiped when they go out of scope.
struct KeyBytes {
    std::array<unsigned char, key_size> bytes{};
    ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

SealError error(SealErrorKind kind, std::string message) { return {kind, std::move(message)}; }

std::string openssl_reason() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Decodes the key material; its length is checked separately, after the clock.
std::expected<std::string, SealError> decode_key_material(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::unexpected(error(SealErrorKind::invalid_key_material, "Odd number of digits"));
    auto bytes = base::from_hex(hex);
    if (!bytes) return std::unexpected(error(SealErrorKind::invalid_key_material, "Invalid character in key material"));
    return std::move(*bytes);
}

std::expected<void, SealError> request_key(std::string& material, const std::array<unsigned char, 8>& pin,
                                           KeyBytes& out) {
    if (material.size() != key_size) {
        OPENSSL_cleanse(material.data(), material.size());
        return std::unexpected(error(SealErrorKind::invalid_key_length, "Invalid key length"));
    }
    for (std::size_t i = 0; i < key_size; ++i) {
        out.bytes[i] = static_cast<unsigned char>(material[i]);
        if (i < pin.size()) out.bytes[i] ^= pin[i];
    }
    OPENSSL_cleanse(material.data(), material.size());
    return {};
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

void random_bytes(unsigned char* out, std::size_t n) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    randombytes_buf(out, n);
}

}  // namespace

std::optional<std::string> payload_seal_key_setting() {
    auto key = base::read_env_var(base::env::payload_seal_key);
    if (!key || key->empty()) return std::nullopt;
    return key;
}

std::expected<SealedPayload, SealError> seal_payload_with(std::string_view payload, std::string_view key_material_hex,
                                                          std::chrono::system_clock::time_point now,
                                                          const std::array<unsigned char, 8>& pin,
                                                          const std::array<unsigned char, 12>& nonce) {
    auto material = decode_key_material(key_material_hex);
    if (!material) return std::unexpected(material.error());
    auto since = now.time_since_epoch();
    if (since.count() < 0) {
        OPENSSL_cleanse(material->data(), material->size());
        return std::unexpected(error(SealErrorKind::clock_before_epoch, "Clock is before the Unix epoch"));
    }
    const auto timestamp =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    KeyBytes key;
    if (auto ok = request_key(*material, pin, key); !ok) return std::unexpected(ok.error());
    if (payload.size() > static_cast<std::size_t>(INT_MAX) - tag_size)
        return std::unexpected(error(SealErrorKind::cipher_failed, "AES-GCM encryption failed: payload too long"));

    const std::string aad = std::to_string(timestamp);
    SealedPayload out;
    out.pin = pin;
    out.timestamp = timestamp;
    out.sealed.resize(nonce_size + payload.size() + tag_size);
    auto* dst = reinterpret_cast<unsigned char*>(out.sealed.data());
    std::copy(nonce.begin(), nonce.end(), dst);

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_EncryptUpdate(ctx.get(), dst + nonce_size, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                                static_cast<int>(payload.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), dst + nonce_size + len, &tail) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, dst + nonce_size + payload.size()) == 1;
    if (!ok) return std::unexpected(error(SealErrorKind::cipher_failed, "AES-GCM encryption failed: " + openssl_reason()));
    return out;
}

std::expected<SealedPayload, SealError> seal_payload(std::string_view payload, std::string_view key_material_hex) {
    std::array<unsigned char, 8> pin{};
    std::array<unsigned char, 12> nonce{};
    random_bytes(pin.data(), pin.size());
    random_bytes(nonce.data(), nonce.size());
    auto out = seal_payload_with(payload, key_material_hex, std::chrono::system_clock::now(), pin, nonce);
    OPENSSL_cleanse(pin.data(), pin.size());
    return out;
}

std::expected<std::string, SealError> open_payload(std::string_view sealed, std::string_view key_material_hex,
                                                   const std::array<unsigned char, 8>& pin, std::uint64_t timestamp) {
    auto material = decode_key_material(key_material_hex);
    if (!material) return std::unexpected(material.error());
    KeyBytes key;
    if (auto ok = request_key(*material, pin, key); !ok) return std::unexpected(ok.error());
    if (sealed.size() < nonce_size + tag_size || sealed.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(error(SealErrorKind::cipher_failed, "AES-GCM decryption failed: sealed bytes too short"));
    const std::string aad = std::to_string(timestamp);
    const auto* src = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t text_size = sealed.size() - nonce_size - tag_size;
    std::string out(text_size, '\0');
    std::array<unsigned char, tag_size> tag{};
    std::copy(src + nonce_size + text_size, src + sealed.size(), tag.begin());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), src) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                static_cast<int>(aad.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, src + nonce_size,
                                static_cast<int>(text_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
    if (!ok) {
        ERR_clear_error();
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(error(SealErrorKind::cipher_failed, "AES-GCM decryption failed"));
    }
    return out;
}

}  // namespace corvo::util
