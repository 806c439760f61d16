#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/dal/pbkdf2.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

// The block function of SHA-256 (SHA256_Transform) is in OpenSSL's low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvo::dal {
namespace {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t key_text_size = 69;  // "x'<64 hex digits>'" in double quotes
constexpr unsigned pbkdf2_rounds = 100000;

using Salt = std::array<unsigned char, 16>;

// A buffer from libsodium's guarded allocator: locked, fenced by guard pages, wiped when freed.
class Guarded {
public:
    explicit Guarded(std::size_t size) : size_(size) {
        static const bool ready = sodium_init() >= 0;
        if (!ready) throw std::runtime_error("libsodium could not be initialised");
        data_ = static_cast<unsigned char*>(sodium_malloc(size ? size : 1));
        if (!data_) throw std::bad_alloc();
    }
    ~Guarded() { sodium_free(data_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }
    void seal() { sodium_mprotect_readonly(data_); }

private:
    std::size_t size_;
    unsigned char* data_ = nullptr;
};

std::optional<Salt> parse_salt(std::string_view hex) {
    auto bytes = base::from_hex(hex);
    if (!bytes || bytes->size() != Salt{}.size()) return std::nullopt;
    Salt out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Salt db_key_salt() {
    if (auto configured = base::read_env_var(base::env::db_key_salt)) {
        if (auto salt = parse_salt(*configured)) return *salt;
        CORVO_LOG_WARN("[DB] CORVO_DB_KEY_SALT is not 32 hexadecimal digits, using the default salt");
    }
    return *parse_salt(default_db_key_salt_hex);
}

// The digest of a state that has taken whole blocks only, big-endian as SHA-256 writes it.
void put_digest(const SHA256_CTX& state, unsigned char* out) {
    for (int k = 0; k < 8; ++k) {
        const auto h = state.h[k];
        out[4 * k] = static_cast<unsigned char>(h >> 24);
        out[4 * k + 1] = static_cast<unsigned char>(h >> 16);
        out[4 * k + 2] = static_cast<unsigned char>(h >> 8);
        out[4 * k + 3] = static_cast<unsigned char>(h);
    }
}

}  // namespace

// Each round is two SHA-256 blocks: the HMAC's inner and outer states are taken once, and a
// round's 32-byte input, already padded for a message of 64 + 32 bytes, goes straight into the
// block function instead of through an HMAC context per round.
void pbkdf2_hmac_sha256(std::string_view passphrase, std::span<const unsigned char> salt, unsigned rounds,
                        std::span<unsigned char, 32> out) {
    constexpr std::size_t block = 64, digest = 32;
    unsigned char key[block] = {};
    if (passphrase.size() > block) {
        SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), key);
    } else {
        std::copy(passphrase.begin(), passphrase.end(), key);
    }
    unsigned char pad[block];
    SHA256_CTX inner, outer, state;
    for (std::size_t i = 0; i < block; ++i) pad[i] = key[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, block);
    for (std::size_t i = 0; i < block; ++i) pad[i] = key[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, block);

    // U1 = HMAC(passphrase, salt || 1)
    unsigned char u[block] = {};
    const unsigned char first_block[4] = {0, 0, 0, 1};
    state = inner;
    SHA256_Update(&state, salt.data(), salt.size());
    SHA256_Update(&state, first_block, sizeof first_block);
    SHA256_Final(u, &state);
    state = outer;
    SHA256_Update(&state, u, digest);
    SHA256_Final(u, &state);
    std::copy(u, u + digest, out.begin());

    // Later rounds: the padding of a 96-byte message after the 32 bytes of U.
    u[digest] = 0x80;
    u[block - 2] = static_cast<unsigned char>(((block + digest) * 8) >> 8);
    u[block - 1] = static_cast<unsigned char>((block + digest) * 8);
    for (unsigned round = 1; round < rounds; ++round) {
        state = inner;
        SHA256_Transform(&state, u);
        put_digest(state, u);
        state = outer;
        SHA256_Transform(&state, u);
        put_digest(state, u);
        for (std::size_t i = 0; i < digest; ++i) out[i] ^= u[i];
    }
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&state, sizeof state);
}

struct DbKey::Secret {
    Guarded text{key_text_size};
};

namespace {

std::shared_ptr<const DbKey::Secret> derive(std::string_view passphrase, const Salt& salt) {
    Guarded raw(key_bytes);
    pbkdf2_hmac_sha256(passphrase, salt, pbkdf2_rounds, std::span<unsigned char, key_bytes>(raw.data(), key_bytes));
    auto secret = std::make_shared<DbKey::Secret>();
    unsigned char* out = secret->text.data();
    std::size_t n = 0;
    for (char c : std::string_view("\"x'")) out[n++] = static_cast<unsigned char>(c);
    // Written straight into guarded memory: the key text never passes through an ordinary string.
    sodium_bin2hex(reinterpret_cast<char*>(out + n), 2 * key_bytes + 1, raw.data(), key_bytes);
    n += 2 * key_bytes;
    out[n++] = '\'';
    out[n++] = '"';
    secret->text.seal();
    return secret;
}

// One entry per passphrase and salt seen by this process; the passphrase is kept guarded too.
struct CacheEntry {
    Salt salt;
    std::unique_ptr<Guarded> passphrase;
    std::shared_ptr<const DbKey::Secret> secret;

    bool matches(std::string_view phrase, const Salt& s) const {
        return salt == s && passphrase->size() == phrase.size() &&
               sodium_memcmp(passphrase->data(), phrase.data(), phrase.size()) == 0;
    }
};

struct KeyCache {
    std::mutex m;
    std::vector<CacheEntry> entries;
};

KeyCache& key_cache() {
    // Never destroyed: keys may be used while the process exits.
    static KeyCache* cache = new KeyCache();
    return *cache;
}

}  // namespace

std::string_view DbKey::text() const {
    if (!secret_) return {};
    return {reinterpret_cast<const char*>(secret_->text.data()), secret_->text.size()};
}

DbKey derive_db_key(std::string_view passphrase) {
    const Salt salt = db_key_salt();
    auto& cache = key_cache();
    // Held while deriving, so concurrent first callers derive once between them.
    std::lock_guard lock(cache.m);
    for (const auto& e : cache.entries)
        if (e.matches(passphrase, salt)) return DbKey(e.secret);
    auto phrase = std::make_unique<Guarded>(passphrase.size());
    std::copy(passphrase.begin(), passphrase.end(), phrase->data());
    phrase->seal();
    auto secret = derive(passphrase, salt);
    cache.entries.push_back(CacheEntry{salt, std::move(phrase), secret});
    return DbKey(std::move(secret));
}

std::string database_key_material() {
    return base::env_or(base::env::db_key_material, default_db_key_material);
}

bool is_valid_key_text(std::string_view key) {
    if (key.size() != key_text_size || !key.starts_with("\"x'") || !key.ends_with("'\"")) return false;
    for (char c : key.substr(3, 64))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace corvo::dal
