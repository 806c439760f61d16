/*
 * Provides the cryptography for encrypted pages on top of OpenSSL and the kernel's random source.
 * For each exchange a fresh X25519 key pair is combined with the reader's public key, and SHAKE128
 * stretches the shared secret into key material. ChaCha20 takes that material as key and nonce and
 * encrypts bytes in place. Bad input and failed system calls come back as errors or empty results,
 * failed allocations throw bad_alloc, and broken internal rules abort the process.
 */
#include "encrypt.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

namespace pivlog {

namespace {

// These deleters let unique_ptr free OpenSSL objects on every path out of a function, exceptions
// included.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A broken invariant of the schemes: not an input error.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "pivlog: %s\n", what);
    std::abort();
}

class X25519 final : public KeyExchange {
public:
    explicit X25519(const X25519Key& peer) : peer_(peer) {}

    std::size_t epk_length() const override { return 32; }

    // Fills epk with the new public key and key_material with as many derived bytes as the
    // caller's span holds. The reader can repeat the derivation from epk and its own secret key,
    // so the ephemeral secret need not be kept.
    std::expected<void, Error> exchange(std::span<std::uint8_t> epk, std::span<std::uint8_t> key_material) override {
        if (epk.size() != 32) broken("X25519 public key output must be 32 bytes");
        X25519Key secret{};
        if (auto r = os_random(secret); !r) return r;
        auto shared = x25519_shared(secret, peer_);
        auto pub = x25519_public_key(secret);
        // Wiped before the result is tested, so the failure return below leaves no copy in this
        // array either.
        OPENSSL_cleanse(secret.data(), secret.size());
        if (!shared) return std::unexpected(IoFailure{"key agreement gave an all-zero secret"});
        std::memcpy(epk.data(), pub.data(), pub.size());
        shake128(*shared, key_material);
        OPENSSL_cleanse(shared->data(), shared->size());
        return {};
    }

private:
    X25519Key peer_;
};

class ChaCha20 final : public StreamEncrypt {
public:
    std::size_t key_nonce_length() const override { return 44; }

    // Splits the 44 bytes into a 32-byte key followed by a 12-byte nonce. The context is allocated
    // on first use and reused for later streams.
    void new_stream(std::span<const std::uint8_t> key_material) override {
        if (key_material.size() != 44) broken("ChaCha20 key material must be 44 bytes");
        if (!ctx_) {
            ctx_.reset(EVP_CIPHER_CTX_new());
            if (!ctx_) throw std::bad_alloc();
        }
        // OpenSSL's IV is the 32-bit little-endian block counter followed by the 96-bit nonce.
        std::uint8_t iv[16] = {};
        // Leaves the first four bytes zero, so the block counter starts at 0 for each new stream.
        std::memcpy(iv + 4, key_material.data() + 32, 12);
        if (EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20(), nullptr, key_material.data(), iv) != 1) {
            broken("ChaCha20 initialisation failed");
        }
        OPENSSL_cleanse(iv, sizeof iv);
        started_ = true;
    }

    // The cipher context carries the key stream position between calls: encrypting 10 bytes and
    // then 20 gives the same result as 30 at once.
    void process(std::span<std::uint8_t> bytes) override {
        if (!started_) broken("ChaCha20 used without a key");
        while (!bytes.empty()) {
            // EVP lengths are int, so larger spans are split into pieces. A stream cipher returns
            // as many bytes as it gets, hence the out != n test.
            int n = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX / 2));
            int out = 0;
            if (EVP_EncryptUpdate(ctx_.get(), bytes.data(), &out, bytes.data(), n) != 1 || out != n) {
                broken("ChaCha20 failed");
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
    bool started_ = false;
};

}  // namespace

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until the span is full. On an error the span may be partly filled and must not be used.
std::expected<void, Error> os_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t n = getrandom(out.data(), out.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError{errno});
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// OpenSSL computes the public half when it loads the raw private key, so it only has to be read
// back here.
X25519Key x25519_public_key(const X25519Key& secret) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    if (!key) throw std::bad_alloc();
    X25519Key pub{};
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
        broken("X25519 public key derivation failed");
    }
    return pub;
}

std::optional<X25519Key> x25519_shared(const X25519Key& secret, const X25519Key& peer) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
    if (!own || !other) throw std::bad_alloc();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx) throw std::bad_alloc();
    X25519Key shared{};
    std::size_t len = shared.size();
    // OpenSSL refuses to derive an all-zero secret; check it here as well.
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != 32) {
        return std::nullopt;
    }
    std::uint8_t acc = 0;
    // ORs all 32 bytes without an early exit, so the time taken does not depend on where the first
    // non-zero byte is.
    for (auto b : shared) acc |= b;
    if (acc == 0) return std::nullopt;
    return shared;
}

// SHAKE128 has no fixed output length; the size of out decides how many bytes are produced.
void shake128(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::bad_alloc();
    if (EVP_DigestInit_ex(ctx.get(), EVP_shake128(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), input.data(), input.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1) {
        broken("SHAKE128 failed");
    }
}

std::unique_ptr<StreamEncrypt> make_chacha20() { return std::make_unique<ChaCha20>(); }

// Tests the reader's key with one throwaway exchange before building the scheme, so an unusable
// key is refused when the log is opened and not at a page's key exchange. The trial secret and its
// result are wiped and play no part in later page keys.
std::optional<EncryptScheme> x25519sha3chacha20_scheme(const X25519Key& public_key) {
    // The clamped scalar is a multiple of the cofactor, so a small-order key gives a zero
    // secret for every ephemeral key: one trial tells.
    X25519Key trial{};
    if (!os_random(trial)) return std::nullopt;
    auto shared = x25519_shared(trial, public_key);
    OPENSSL_cleanse(trial.data(), trial.size());
    if (!shared) return std::nullopt;
    OPENSSL_cleanse(shared->data(), shared->size());
    return EncryptScheme{std::make_unique<X25519>(public_key), make_chacha20(), 1};
}

}  // namespace pivlog
