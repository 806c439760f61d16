/*
 * Checks sealing and opening of payloads under a hex key: a reproducible round trip, fresh
 * randomness in each call, refused keys and clocks, and the environment setting that supplies the
 * key. seal_payload_with takes the time, pin and nonce from the caller, so its output can be
 * compared byte for byte, while seal_payload is given just the text and the key. Opening needs the
 * same key together with the pin and timestamp that came back from sealing.
 */
#include "infrastructure/util/payload_seal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace corvo::util {
namespace {

// 64 hex digits, that is 32 bytes. The malformed keys further down are cut from or added to this
// one.
const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::array<unsigned char, 8> pin{1, 2, 3, 4, 5, 6, 7, 8};
const std::array<unsigned char, 12> nonce{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

TEST(PayloadSeal, RoundTripWithFixedKeyAndTime) {
    auto sealed = seal_payload_with("hello", key, at, pin, nonce);
    // The message is streamed only when the check fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(sealed) << sealed.error().message;
    EXPECT_EQ(sealed->timestamp, 1'700'000'000u);
    EXPECT_EQ(sealed->pin, pin);
    // The result is the 12-byte nonce, then as many bytes as the text has, then 16 more: 33 for
    // the five letters here.
    ASSERT_EQ(sealed->sealed.size(), 12u + 5u + 16u);
    EXPECT_EQ(sealed->sealed.substr(0, 12), std::string(12, '\x09'));
    // Deterministic for fixed inputs.
    EXPECT_EQ(seal_payload_with("hello", key, at, pin, nonce)->sealed, sealed->sealed);

    auto opened = open_payload(sealed->sealed, key, pin, sealed->timestamp);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, "hello");

    // The pin changes the request key: the same material without it does not open.
    std::array<unsigned char, 8> other_pin = pin;
    // Flips one bit, turning the last pin byte from 8 into 9.
    other_pin[7] ^= 1;
    EXPECT_FALSE(open_payload(sealed->sealed, key, other_pin, sealed->timestamp));
    EXPECT_FALSE(open_payload(sealed->sealed, key, pin, 1'700'000'001));  // one digit of the timestamp
    // One flipped bit in the first nonce byte, in the first byte after the nonce or in the last
    // byte must each be enough to stop the opening.
    for (std::size_t i : {0ul, 12ul, sealed->sealed.size() - 1}) {
        std::string damaged = sealed->sealed;
        damaged[i] ^= 1;
        EXPECT_FALSE(open_payload(damaged, key, pin, sealed->timestamp)) << i;
    }
}

TEST(PayloadSeal, FreshPinAndNonceEveryCall) {
    auto a = seal_payload("same", key);
    auto b = seal_payload("same", key);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->pin, b->pin);
    EXPECT_NE(a->sealed.substr(0, 12), b->sealed.substr(0, 12));
    EXPECT_NE(a->sealed, b->sealed);
    EXPECT_EQ(*open_payload(a->sealed, key, a->pin, a->timestamp), "same");

    auto empty = seal_payload("", key);
    ASSERT_TRUE(empty);
    // An empty text still carries the nonce and the 16 closing bytes, 12 + 0 + 16.
    EXPECT_EQ(empty->sealed.size(), 28u);
    EXPECT_EQ(*open_payload(empty->sealed, key, empty->pin, empty->timestamp), "");
}

TEST(PayloadSeal, KeyMaterialErrors) {
    struct Case {
        std::string material;
        SealErrorKind kind;
    };
    // 62 and 66 digits decode to 31 and 33 whole bytes, so they count as a wrong length. 63 digits
    // cannot form whole bytes, and zz has the right length but is not hex; both count as bad
    // material.
    const Case cases[] = {
        {key.substr(0, 62), SealErrorKind::invalid_key_length},
        {key + "00", SealErrorKind::invalid_key_length},
        {key.substr(0, 63), SealErrorKind::invalid_key_material},
        {"zz" + key.substr(2), SealErrorKind::invalid_key_material},
    };
    for (const auto& c : cases) {
        auto sealed = seal_payload("x", c.material);
        ASSERT_FALSE(sealed) << c.material;
        EXPECT_EQ(sealed.error().kind, c.kind) << c.material;
        // The error must not quote the key it refuses, or a logged message would reveal it.
        EXPECT_EQ(sealed.error().message.find(c.material), std::string::npos);
    }
    auto before_epoch = seal_payload_with("x", key, std::chrono::system_clock::time_point(std::chrono::seconds(-5)), pin, nonce);
    ASSERT_FALSE(before_epoch);
    EXPECT_EQ(before_epoch.error().kind, SealErrorKind::clock_before_epoch);
}

TEST(PayloadSeal, KeySettingIsAbsentWhileUnsetOrEmpty) {
    const char* old = std::getenv("CORVO_PAYLOAD_SEAL_KEY");
    // Copied before the changes below, because a pointer from getenv may become invalid once the
    // environment is modified. The optional keeps unset apart from empty, so the end of the test
    // can restore either state.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("CORVO_PAYLOAD_SEAL_KEY");
    EXPECT_FALSE(payload_seal_key_setting());
    ::setenv("CORVO_PAYLOAD_SEAL_KEY", "", 1);
    EXPECT_FALSE(payload_seal_key_setting());
    ::setenv("CORVO_PAYLOAD_SEAL_KEY", key.c_str(), 1);
    EXPECT_EQ(payload_seal_key_setting(), key);
    if (saved) ::setenv("CORVO_PAYLOAD_SEAL_KEY", saved->c_str(), 1);
    else ::unsetenv("CORVO_PAYLOAD_SEAL_KEY");
}

}  // namespace
}  // namespace corvo::util
