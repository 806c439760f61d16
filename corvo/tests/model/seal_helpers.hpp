#pragma once
// Templates sealed the way the model gateway seals them, with a test key set for one test.

#include "domain/records/model/model_catalogue_records.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include "corvo/base/encoding.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace model_test {

inline constexpr const char* test_seal_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr const char* test_pin = "0102030405060708";

// Sets the payload-sealing key for the life of the guard.
class SealKeyGuard {
public:
    explicit SealKeyGuard(const char* key = test_seal_key) {
        if (const char* old = std::getenv("CORVO_PAYLOAD_SEAL_KEY")) previous_ = old;
        ::setenv("CORVO_PAYLOAD_SEAL_KEY", key, 1);
    }
    ~SealKeyGuard() {
        if (previous_) ::setenv("CORVO_PAYLOAD_SEAL_KEY", previous_->c_str(), 1);
        else ::unsetenv("CORVO_PAYLOAD_SEAL_KEY");
    }

private:
    std::optional<std::string> previous_;
};

// Base64 of the sealed text, as a catalogue carries it.
inline std::string seal_template(const std::string& plaintext, std::uint64_t time = 1700000000,
                                 const char* pin_hex = test_pin, const char* key = test_seal_key) {
    auto pin_bytes = corvo::base::from_hex(pin_hex);
    std::array<unsigned char, 8> pin{};
    for (std::size_t i = 0; i < 8; ++i) pin[i] = static_cast<unsigned char>((*pin_bytes)[i]);
    std::array<unsigned char, 12> nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    auto sealed = corvo::util::seal_payload_with(
        plaintext, key, std::chrono::system_clock::time_point(std::chrono::seconds(time)), pin, nonce);
    if (!sealed) throw std::runtime_error(sealed.error().message);
    return corvo::base::base64_encode(sealed->sealed);
}

inline corvo::model::ModelEcryptedPrompt sealed_prompt(const std::string& key, const std::string& plaintext,
                                                       std::uint64_t time = 1700000000) {
    return corvo::model::ModelEcryptedPrompt{key, std::nullopt, std::nullopt, seal_template(plaintext, time)};
}

}  // namespace model_test
