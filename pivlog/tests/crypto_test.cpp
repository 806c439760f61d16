#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base64.hpp"
#include "encrypt.hpp"
#include "reader.hpp"
#include "temp_dir.hpp"
#include "writer.hpp"

namespace pivlog::test {
namespace {

using namespace std::chrono;

TEST(Base64, StrictStandardForm) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    for (const auto& c : std::vector<Case>{
             {"", std::string()},
             {"Zg==", std::string("f")},
             {"Zm8=", std::string("fo")},
             {"Zm9v", std::string("foo")},
             {"+/+/", std::string("\xfb\xff\xbf")},
             {"Zg", std::nullopt},        // padding missing
             {"Zh==", std::nullopt},      // trailing bits not zero
             {"Zm9=", std::nullopt},      // trailing bits not zero
             {"Zg==Zg==", std::nullopt},  // padding inside
             {"Zm9v\n", std::nullopt},
             {"-_-_", std::nullopt},  // URL alphabet
             {"Z===", std::nullopt},
         }) {
        auto out = base64_decode(c.text);
        ASSERT_EQ(out.has_value(), c.decoded.has_value()) << c.text;
        if (out) {
            EXPECT_EQ(std::string(out->begin(), out->end()), *c.decoded) << c.text;
        }
    }
}

TEST(Scheme, RefusesKeysOfSmallOrder) {
    X25519Key zero{};
    X25519Key one{};
    one[0] = 1;
    // A point of order 8 on Curve25519.
    X25519Key order8 = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                        0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                        0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
    for (const auto& key : {zero, one, order8}) EXPECT_FALSE(x25519sha3chacha20_scheme(key).has_value());

    X25519Key secret{};
    ASSERT_TRUE(os_random(secret));
    EXPECT_TRUE(x25519sha3chacha20_scheme(x25519_public_key(secret)).has_value());
}

TEST(Scheme, X25519MatchesRfc7748) {
    // RFC 7748, section 6.1.
    auto hex = [](const char* h) {
        X25519Key k{};
        for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
        return k;
    };
    auto alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    EXPECT_EQ(x25519_public_key(alice), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(x25519_shared(alice, bob_pub), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
}

TEST(Scheme, EncryptedPagesRoundTripWithFreshKeys) {
    TempDir dir;
    X25519Key reader_secret{};
    ASSERT_TRUE(os_random(reader_secret));
    auto config = Config::create(dir.path(), *Name::create("sec"));
    config.compressor = make_deflate_encoder();
    config.encryption = x25519sha3chacha20_scheme(x25519_public_key(reader_secret));
    config.app_version = AppVersion::create("2.0/k1");
    config.chunk_policy = [](const Config&, Time, Time, std::uint32_t, std::uint32_t page_bytes,
                             std::span<const std::uint8_t>) {
        return page_bytes > 0 ? ChunkBehavior{NewPage{}} : ChunkBehavior{Continue{}};
    };
    auto time = Time{sys_days{year{2024} / 6 / 1}};
    auto writer = Writer::create_with_time(std::move(config), time);
    ASSERT_TRUE(writer);
    const std::string record = "the same record on every page";
    std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(record.data()), record.size()};
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes, true));
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes, false));  // reaches its page when the next one starts
    ASSERT_TRUE(writer->write_maybe_flush(time, bytes, true));
    ASSERT_TRUE(writer->flush());
    auto path = dir.path() / "sec-0-2024-6-1.brisalog";

    EXPECT_FALSE(read_log(path).has_value());  // no key, no records
    X25519Key wrong{};
    ASSERT_TRUE(os_random(wrong));
    EXPECT_FALSE(read_log(path, wrong).has_value());

    auto file = read_log(path, reader_secret);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->pages.size(), 3u);
    for (const auto& page : file->pages) {
        EXPECT_EQ(page.encrypt_mark, 1);
        EXPECT_EQ(page.compress_mark, 1);
        EXPECT_EQ(page.version, "2.0/k1");
        EXPECT_EQ(page.epk.size(), 32u);
    }
    for (const auto& page : file->pages) EXPECT_EQ(std::string(page.plain.begin(), page.plain.end()), record);
    EXPECT_NE(file->pages[0].epk, file->pages[1].epk);
    EXPECT_NE(file->pages[1].epk, file->pages[2].epk);
    // The same compressed bytes at the start of two pages are encrypted differently.
    ASSERT_GE(file->pages[1].payload.size(), 16u);
    EXPECT_FALSE(std::equal(file->pages[0].payload.begin(), file->pages[0].payload.begin() + 16,
                            file->pages[1].payload.begin()));
}

}  // namespace
}  // namespace pivlog::test
