/*
 * Pins down the JSON form of SandboxConfig from both sides. The writer is compared character by
 * character and its output read back, while the reader is also given layouts the writer doesn't
 * produce and malformed input, for which it must return an error text instead of a config.
 */
#include "corvo/sandbox/config_json.hpp"

#include <gtest/gtest.h>

namespace corvo::sandbox {
namespace {

TEST(ConfigJson, WritesPrettyJsonWithoutFinalNewline) {
    // Covers all four permission kinds named in the reader's error text, plus a path with quotes
    // and a backslash to exercise escaping.
    SandboxConfig config{"work",
                         {{PermissionKind::file_inherit_user, "/Users/me/project"},
                          {PermissionKind::file_read_only, "/etc/\"q\"\\x"},
                          {PermissionKind::network_allow, "example.com"},
                          {PermissionKind::network_deny, "tcp://1.2.3.4:80"}}};
    // Rules are written as single-key objects in their original order, because the list order is
    // part of what the round trip below compares.
    EXPECT_EQ(config_to_json(config),
              "{\n"
              "  \"name\": \"work\",\n"
              "  \"permission\": [\n"
              "    {\n"
              "      \"file_inherit_user\": \"/Users/me/project\"\n"
              "    },\n"
              "    {\n"
              "      \"file_read_only\": \"/etc/\\\"q\\\"\\\\x\"\n"
              "    },\n"
              "    {\n"
              "      \"network_allow\": \"example.com\"\n"
              "    },\n"
              "    {\n"
              "      \"network_deny\": \"tcp://1.2.3.4:80\"\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = config_from_json(config_to_json(config));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
}

TEST(ConfigJson, EmptyRuleListAndControlCharacters) {
    SandboxConfig config{"a\tb\x01", {}};
    EXPECT_EQ(config_to_json(config), "{\n  \"name\": \"a\\tb\\u0001\",\n  \"permission\": []\n}");
    auto back = config_from_json(config_to_json(config));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, config);
}

TEST(ConfigJson, ReaderAcceptsOtherLayoutsExtraKeysAndArrayForm) {
    SandboxConfig expected{"n", {{PermissionKind::file_read_only, "/x"}}};
    // In turn: no whitespace at all; keys in another order with an unknown "version" and trailing
    // newlines; and a positional array holding the name first and the rules second.
    for (const char* text : {
             R"({"name":"n","permission":[{"file_read_only":"/x"}]})",
             "  {\n\"version\": 3, \"permission\" : [ { \"file_read_only\" : \"/x\" } ], \"name\":\"n\"}\n\n",
             R"(["n", [{"file_read_only": "/x"}]])",
         }) {
        auto config = config_from_json(text);
        ASSERT_TRUE(config) << text << ": " << config.error();
        EXPECT_EQ(*config, expected) << text;
    }
}

TEST(ConfigJson, ReaderRejectsBadFiles) {
    struct Case {
        // message_part needs to occur only somewhere in the error, so the text around it may
        // change without breaking a case.
        const char* text;
        const char* message_part;
    };
    for (const Case& c : {
             // Both fields are required and neither may repeat. The last case puts two keys in one
             // rule, which is refused because a rule holds one kind and one value; the
             // unterminated list is checked only for the reported line.
             Case{R"({"permission": []})", "missing field `name`"},
             Case{R"({"name": "n"})", "missing field `permission`"},
             Case{R"({"name": "n", "name": "m", "permission": []})", "duplicate field `name`"},
             Case{R"({"name": "n", "permission": [], "permission": []})", "duplicate field `permission`"},
             Case{R"({"name": "n", "permission": [{"file_read_only": "/a"}, {"file_exec": "/b"}]})",
                  "unknown variant `file_exec`, expected one of `file_inherit_user`, `file_read_only`, `network_allow`, "
                  "`network_deny`"},
             Case{R"({"name": 3, "permission": []})", "invalid type: integer `3`"},
             Case{R"({"name": "n", "permission": [{"file_read_only": 1}]})", "invalid type"},
             Case{R"({"name": "n", "permission": {}})", "invalid type: map"},
             Case{R"({"name": "n", "permission": []} x)", "trailing characters"},
             Case{R"({"name": "n", "permission": [)", "line 1"},
             Case{R"({"name": "n", "permission": [{"file_read_only": "/a", "file_inherit_user": "/b"}]})", "single key"},
         }) {
        auto config = config_from_json(c.text);
        ASSERT_FALSE(config) << c.text;
        EXPECT_NE(config.error().find(c.message_part), std::string::npos) << c.text << " gave: " << config.error();
    }
}

}  // namespace
}  // namespace corvo::sandbox
