#include <string>

#include <gtest/gtest.h>

#include "pivlog/pivlog.h"

namespace {

std::string masked(std::string text) {
    lumo_pivlog_desensitize_str(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
    return text;
}

std::string stars(std::size_t n) { return std::string(n, '*'); }

const std::string kJwt = "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.";

TEST(Masking, Cases) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string id22 = "AbCdEfGhIjKlMnOpQrStU9";
    const std::string obj20 = "0123456789abcdefghij";
    const std::string mid26(26, 'm');
    const std::string mid36(36, 'm');
    for (const auto& c : std::vector<Case>{
             // user names in paths
             {"open /Users/alice/Documents/a.txt", "open /Users/*****/Documents/a.txt"},
             {"C:\\Users\\bob\\x", "C:\\Users\\***\\x"},
             {"//Users//carol/x", "//Users//*****/x"},
             {"see /Users/alice", "see /Users/alice"},
             {"/users/alice/", "/users/alice/"},
             {"/UsersX/alice/", "/UsersX/alice/"},
             {"/Users/a/b /Users/cd/e", "/Users/*/b /Users/**/e"},
             // marked tokens
             {"t=sesstok-" + mid26 + "-sesx9 end", "t=sesstok-" + stars(26) + "-sesx9 end"},
             {"sesstok-" + mid36 + "-accx9", "sesstok-mmmm" + stars(26) + "mmmmmm-accx9"},
             {"sesstok-aaa acctokn-bbb-refx9", "sesstok-" + stars(15) + "-refx9"},
             {"reftokn-aaa-sesx9bbb-sesx9", "reftokn-" + stars(12) + "-sesx9"},
             {"sesstok-sesx9", "sesstok-sesx9"},
             {"-sesx9 then sesstok-", "-sesx9 then sesstok-"},
             // document identifiers
             {"doc: doccn" + id22 + " ok", "doc: doccn" + stars(22) + " ok"},
             {"shpjp" + id22.substr(0, 10) + "-" + id22.substr(11), "shpjp" + id22.substr(0, 10) + "-" + id22.substr(11)},
             {"xyzcn" + id22, "xyzcn" + id22},
             {"A123d5678o0123c5678c0123n56", "A123d" + stars(22)},
             {"A123q5678o0123c5678c0123n56", "A123q5678o0123c5678c0123n56"},
             {"a123d5678o0123c5678c0123n56", "a123d5678o0123c5678c0123n56"},
             // object identifiers
             {"obj obcn" + obj20 + ".", "obj obcn" + stars(14) + "efghij."},
             {"obus" + obj20.substr(0, 19) + "Z", "obus" + obj20.substr(0, 19) + "Z"},
             // JSON web tokens
             {kJwt + "xx.yy-zz_ww rest", kJwt + stars(11) + " rest"},
             {"Bearer " + kJwt + "abc", "Bearer " + kJwt + "***"},
             {kJwt.substr(1) + "abc", kJwt.substr(1) + "abc"},
             // short texts are only looked at for tokens and paths
             {"doccnAbC", "doccnAbC"},
             {"", ""},
         }) {
        EXPECT_EQ(masked(c.in), c.out) << c.in;
    }
}

TEST(Masking, NullOrEmptyIsLeftAlone) {
    lumo_pivlog_desensitize_str(nullptr, 0);
    std::string text = "/Users/alice/";
    lumo_pivlog_desensitize_str(reinterpret_cast<std::uint8_t*>(text.data()), 0);
    EXPECT_EQ(text, "/Users/alice/");
}

TEST(Masking, BinaryBytesAreSafe) {
    std::string text;
    for (int i = 0; i < 4096; ++i) text.push_back(static_cast<char>((i * 131) % 256));
    text += "/Users/x/";
    auto out = masked(text);
    EXPECT_EQ(out.size(), text.size());
    EXPECT_EQ(out.substr(out.size() - 9), "/Users/*/");
}

}  // namespace
