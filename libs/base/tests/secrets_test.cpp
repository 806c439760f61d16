// Credentials stay out of debug forms and decode errors: records and free JSON follow one rule.
#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace cj = corvo::json;

namespace secrets_test {

struct Login {
    std::string name;
    std::string token;
    // Ends in a secret word but is a limit, so it must stay readable in debug forms and errors.
    std::optional<std::int32_t> max_token;
};
CORVO_JSON_RECORD(Login, (), (name, token, max_token))

struct Model {
    std::string label;
    std::string key_id;  // a credential whose name does not say so
    std::optional<Login> login;
    boost::json::value extra;
};
CORVO_JSON_RECORD(Model, (), (label, key_id, login, extra))
inline constexpr std::string_view model_secrets[] = {"key_id"};
// The unnamed pointer carries no data; its type alone picks this overload for Model.
constexpr cj::RecordOptions corvo_json_options(const Model*) { return {.secrets = model_secrets}; }

enum class Scope { open, closed };
BOOST_DESCRIBE_ENUM(Scope, open, closed)

struct Holder {
    // The members are all optional, so each nested decode case can give just the ones it needs.
    std::optional<Login> session;
    std::optional<Scope> secret;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::int32_t> count;
};
CORVO_JSON_RECORD(Holder, (), (session, secret, headers, count))

}  // namespace secrets_test

using namespace secrets_test;

TEST(SecretKeys, NamesThatHoldCredentials) {
    // The same credential words have to be found in snake case, camel case, capitals and dashed
    // header names, and after other words, even ones that are not ASCII.
    for (const char* key : {"token", "refresh_token", "refreshToken", "session_token", "SESSION_TOKEN", "accesstoken",
                            "ak", "sk", "user_sk", "api_key", "apiKey", "APIKey", "x-api-key", "app_key", "password",
                            "db_passwd", "passphrase", "authorization", "Proxy-Authorization", "cookie", "Set-Cookie",
                            "client_secret", "secret", "secret_access_key", "private_key", "credentials", "pwd",
                            "service_role_key", "serviceRoleKey", "caf\xc3\xa9_token", "v2Token"})
        EXPECT_TRUE(cj::is_secret_key(key)) << key;
    // Names longer than the usual few dozen characters follow the same rule.
    const std::string long_name(70, 'a');
    EXPECT_TRUE(cj::is_secret_key(long_name + "_refreshToken"));
    EXPECT_FALSE(cj::is_secret_key(long_name + "_max_token"));
    // Here max_ and _token stand 70 characters apart, so a check that looked only at the end of
    // the name would take this one for a credential.
    EXPECT_FALSE(cj::is_secret_key("max_" + long_name + "_token"));
    // Near misses: task, disk and ask end in sk, and secretary_name begins with secret. key_id is
    // not secret by its name either, which is why Model has to list it in its options.
    for (const char* key : {"", "name", "max_tokens", "max_token", "prompt_max_tokens", "total_tokens", "token_count",
                            "jwt_token_type", "task", "disk", "ask", "key", "cache_key", "auth_type", "tokens",
                            "token_limit", "author", "secretary_name", "key_id"})
        EXPECT_FALSE(cj::is_secret_key(key)) << key;
}

TEST(SecretKeys, DebugFormMasksRecordsAndFreeJsonAlike) {
    auto extra = boost::json::parse(
        R"({"ak":"A1","list":[{"headers":{"authorization":"Bearer B2","accept":"x"}},{"password":7}],)"
        R"("cookie":{"c":"C3"},"token":null,"max_tokens":9})");
    Model m{"m", "K4", Login{"n", "T5", 8}, extra};
    // A record member is masked as bare ***, while free JSON gets the string "***" and so stays
    // valid JSON. The number 7 and the whole cookie object are each replaced by one mask, but a
    // null token stays null, and max_tokens keeps its 9.
    EXPECT_EQ(cj::debug_form(m),
              R"(Model { label: "m", key_id: ***, login: Some(Login { name: "n", token: ***, max_token: Some(8) }), )"
              R"(extra: {"ak":"***","list":[{"headers":{"authorization":"***","accept":"x"}},{"password":"***"}],)"
              R"("cookie":"***","token":null,"max_tokens":9} })");
    // Only a value under a secret key is masked: the array's second element is the plain string
    // "sk" and stays.
    EXPECT_EQ(cj::masked_text(boost::json::parse(R"([{"sk":"S"},"sk"])")), R"([{"sk":"***"},"sk"])");
    EXPECT_EQ(cj::debug_form(extra.as_object()), cj::masked_text(extra));
}

TEST(SecretKeys, DecodeErrorsNeverCarryASecretValue) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The third case is a record written as an array, read by position: 1.5 lands in token and is
    // masked although the text holds no key. The last two fail in members that are not secret, so
    // their errors still show the value.
    const Case cases[] = {
        {R"({"name":"n","token":90210})", "invalid type: integer `***`, expected a string"},
        {R"({"name":"n","token":true})", "invalid type: boolean `***`, expected a string"},
        {R"(["n",1.5])", "invalid type: floating point `***`, expected a string"},
        {R"({"name":90210,"token":"t"})", "invalid type: integer `90210`, expected a string"},
        {R"({"name":"n","token":"t","max_token":"big"})", R"(invalid type: string "big", expected i32)"},
    };
    for (const auto& c : cases) {
        auto r = cj::from_text<Login>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // The unknown variant error names the choices of Scope but hides "wide", since the member is
    // called secret. In the last case Cookie decodes without error, and the later failure at count
    // quotes "12" again.
    const Case nested[] = {
        // below a secret member everything is masked, and the mask ends with it
        {R"({"session":{"name":"n","token":{"v":"x"}}})", "invalid type: map, expected a string"},
        {R"({"secret":"wide"})", "unknown variant `***`, expected `open` or `closed`"},
        {R"({"headers":{"Cookie":12}})", "invalid type: integer `***`, expected a string"},
        {R"({"headers":{"Cookie":"c"},"count":"12"})", R"(invalid type: string "12", expected i32)"},
    };
    for (const auto& c : nested) {
        auto r = cj::from_text<Holder>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // The mask here comes from Model's options rather than from the name, so decoding must consult
    // the same list as the debug form.
    auto renamed = cj::from_text<Model>(R"({"label":"l","key_id":31337,"extra":null})");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, "invalid type: integer `***`, expected a string");
}
