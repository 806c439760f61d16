#pragma once
// The key of the agent and snapshot databases: derived once per process for each passphrase and
// salt, and held in guarded memory (read-only, locked, freed with its pages wiped).

#include <memory>
#include <string>
#include <string_view>

namespace corvo::dal {

// The salt used when CORVO_DB_KEY_SALT is unset or not 32 hexadecimal digits.
inline constexpr std::string_view default_db_key_salt_hex = "9c4e1f0b7a2d63e85b10c4f7d29a6e31";
// The passphrase used when CORVO_DB_KEY_MATERIAL is unset.
inline constexpr std::string_view default_db_key_material = "corvo-agent-db-key-material-v1";

// SQLCipher's raw-key text: "x'<64 lower-case hex digits>'" in double quotes. Copies share the
// one guarded buffer.
class DbKey {
public:
    DbKey() = default;
    // Empty for a default-constructed key.
    std::string_view text() const;
    explicit operator bool() const { return static_cast<bool>(secret_); }
    // True when both are the very same derivation.
    bool same_as(const DbKey& other) const { return secret_ == other.secret_; }

    struct Secret;

private:
    explicit DbKey(std::shared_ptr<const Secret> secret) : secret_(std::move(secret)) {}
    friend DbKey derive_db_key(std::string_view passphrase);
    std::shared_ptr<const Secret> secret_;
};

// PBKDF2-HMAC-SHA256 of `passphrase` (the configured 16-byte salt, 100000 iterations, 32 bytes).
// The first call for a passphrase and salt derives; later ones return the same key.
DbKey derive_db_key(std::string_view passphrase);

// The passphrase of the agent and snapshot database keys (CORVO_DB_KEY_MATERIAL).
std::string database_key_material();

// True for exactly the 69-character raw-key form derive_db_key produces.
bool is_valid_key_text(std::string_view key);

}  // namespace corvo::dal
