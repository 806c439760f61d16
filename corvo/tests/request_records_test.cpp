/*
 * Checks how incoming requests are decoded from JSON text, from an already parsed JSON value and
 * from MessagePack bytes. The two JSON paths must agree on accepted input and on error wording;
 * the one difference pinned here is a repeated key, which only the text path can still see.
 * Further tests cover defaults, the fallback rules of the custom model record, and debug forms
 * that leave credentials out. The MessagePack decoder works on a caller's buffer and tells a
 * complete request, an incomplete one and an invalid one apart.
 */
#include "handler/request_records.hpp"
#include "infrastructure/util/msgpack_codec.hpp"

#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace corvo::handler;
namespace bj = boost::json;

namespace {

// Builds a complete request with three places for extra members: inside user_info, inside
// client_info and at the top level. Each piece follows an existing member, so it must be empty or
// begin with a comma.
std::string envelope(const std::string& user_extra, const std::string& client_extra, const std::string& rest = "") {
    return R"({"service":"s","method":"m","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"sc")" +
           user_extra + R"(},"client_info":{"connect_session_id":"c")" + client_extra + "}" + rest + "}";
}

}  // namespace

TEST(RequestRecords, DecodesTheSameOnBothPaths) {
    struct Case {
        std::string text;
        std::string error;  // empty: decodes
    };
    // Cases sit on both sides of a limit where there is one: 2147483647 fits an i32 and 2147483648
    // does not, and the largest u64 is accepted while -1 is not. Null is fine for an optional
    // member such as is_internal in user_info, but not for is_enabled in a rule, which may be left
    // out yet must be a boolean when given.
    const Case cases[] = {
        {envelope("", ""), ""},
        {envelope(R"(,"login_scope":"other")", ""), ""},  // unknown key, skipped
        {envelope(R"(,"loginScope":"vemo")", ""), ""},
        {envelope(R"(,"loginScope":"other")", ""),
         "unknown variant `other`, expected one of `vemo`, `halvane`, `saas`, `vpc`"},
        {envelope(R"(,"is_internal":null)", ""), ""},
        {envelope(R"(,"is_internal":"true")", ""), "invalid type: string \"true\", expected a boolean"},
        {envelope("", R"(,"version_code":18446744073709551615)"), ""},
        {envelope("", R"(,"version_code":-1)"), "invalid value: integer `-1`, expected u64"},
        {envelope("", R"(,"version_code":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {envelope("", R"(,"terminal_info":{"maxTerminalCount":2147483647,"defaultShellType":"zsh"})"), ""},
        {envelope("", R"(,"terminal_info":{"maxTerminalCount":2147483648,"defaultShellType":"zsh"})"),
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"service":"s","method":"m","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{}})",
         "missing field `connect_session_id`"},
        {R"({"service":"s","method":"m","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":null}})",
         "invalid type: null, expected a string"},
        {R"({"service":"s","method":"m","user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":"c"}})",
         "missing field `data`"},
        {envelope("", "", R"(,"common_params":null)"), ""},
        {envelope("", "", R"(,"common_params":[])"), "invalid type: sequence, expected a map"},
        {envelope("", R"(,"security_rules":[{"rule_id":42,"tenant_id":"t","rule_name":"r"}])"), ""},
        {envelope("", R"(,"security_rules":[{"rule_id":1.5,"tenant_id":"t","rule_name":"r"}])"),
         "data did not match any variant of untagged enum StringOrNumber"},
        {envelope("", R"(,"security_rules":[{"rule_id":"a","tenant_id":"t","rule_name":"r","scene_type":4}])"),
         "invalid value: 4, expected one of: 1, 2, 3"},
        {envelope("", R"(,"security_rules":[{"rule_id":"a","tenant_id":"t","rule_name":"r","rule_type":3}])"),
         "invalid value: 3, expected 1 or 2"},
        {envelope("", R"(,"security_rules":[{"rule_id":"a","tenant_id":"t","rule_name":"r","is_enabled":null}])"),
         "invalid type: null, expected a boolean"},
        {envelope("", R"(,"extra":{"x":[1]})", R"(,"unknown":1)"), ""},
    };
    for (const auto& c : cases) {
        auto text = decode_request_from_text(c.text);
        // The parse result is dereferenced without a check, so each text in the table has to be
        // well-formed JSON; only its content may be wrong.
        auto value = decode_request_from_value(*corvo::json::parse_first_value(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(text) << c.text << " -> " << text.error();
            EXPECT_TRUE(value) << c.text;
        } else {
            // Fatal checks are needed on this branch, because an error can be read only from a
            // result that failed.
            ASSERT_FALSE(text) << c.text;
            EXPECT_EQ(text.error(), c.error);
            ASSERT_FALSE(value) << c.text;
            EXPECT_EQ(value.error(), c.error);
        }
    }
}

TEST(RequestRecords, DefaultsAndSpecialValues) {
    // The rule leaves out its optional members to expose their defaults, and gives its id as a
    // number. The id is stored as text, so -7 becomes "-7".
    auto r = decode_request_from_text(envelope(
        "", R"(,"security_rules":[{"rule_id":-7,"tenant_id":"t","rule_name":"r","rule_details":[{"rule_detail_id":"d","rule_detail_name":"n","regex_pattern":"p"}]}])"));
    ASSERT_TRUE(r) << r.error();
    const auto& rule = r->client_info.security_rules->at(0);
    EXPECT_EQ(rule.rule_id.value, "-7");
    EXPECT_TRUE(rule.execution_points.empty());
    EXPECT_FALSE(rule.is_enabled);
    EXPECT_EQ(rule.rule_details.at(0).sequence, 0);

    // the default region follows the product provider, read at each decode
    unsetenv("KESTO_PRODUCT_PROVIDER");
    EXPECT_EQ(decode_request_from_text(envelope("", ""))->user_info.region, "i18n");
    // The environment belongs to the whole process, so the variable is removed again below;
    // otherwise later tests would decode with the "cn" default.
    setenv("KESTO_PRODUCT_PROVIDER", "other", 1);
    EXPECT_EQ(decode_request_from_text(envelope("", ""))->user_info.region, "cn");
    unsetenv("KESTO_PRODUCT_PROVIDER");
    // A region given in the request wins over the default.
    EXPECT_EQ(decode_request_from_text(envelope(R"(,"region":"x")", ""))->user_info.region, "x");
}

// The text decoder meets each key in turn and can reject the second service. Parsing into a value
// first leaves one entry per key, the last one, so the other path sees only "b" and succeeds.
TEST(RequestRecords, RepeatedKeysFailOnlyOnTheTextPath) {
    std::string text = R"({"service":"a","service":"b","method":"m","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":"c"}})";
    auto t = decode_request_from_text(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "duplicate field `service`");
    auto v = decode_request_from_value(*corvo::json::parse_first_value(text));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->service, "b");
}

TEST(RequestRecords, TextFormsLeaveCredentialsOut) {
    auto r = decode_request_from_text(envelope("", ""));
    ASSERT_TRUE(r);
    // Replaces the one-letter token with a distinctive one, since a search for "t" would match
    // ordinary words in the printed form.
    r->user_info.token = "SECRET-TOKEN";
    std::string form = corvo::json::debug_form(*r);
    EXPECT_EQ(form.find("SECRET-TOKEN"), std::string::npos);
    // Finding the name shows that the form is still filled in, so the missing token is not merely
    // the result of empty output.
    EXPECT_NE(form.find("UserInfo { name: \"n\""), std::string::npos);

    auto m = corvo::json::from_text<CustomModel>(
        R"({"is_preset":false,"config_name":"c","use_remote_service":true,"ak":"AK-SECRET","sk":"SK-SECRET","session_token":"ST-SECRET"})");
    ASSERT_TRUE(m) << m.error().message;
    std::string mf = corvo::json::debug_form(*m);
    for (const char* secret : {"AK-SECRET", "SK-SECRET", "ST-SECRET"}) EXPECT_EQ(mf.find(secret), std::string::npos);
    // The member name is still printed for the custom model, which shows that only the credentials
    // were left out.
    EXPECT_NE(mf.find("function_extra_config"), std::string::npos);
}

TEST(CustomModel, DecodingRules) {
    // Supplies the three members used as the common base for every custom model case; extra text
    // starts with a comma.
    auto base = [](const std::string& extra) {
        return R"({"is_preset":false,"config_name":"c","use_remote_service":true)" + extra + "}";
    };
    auto m = corvo::json::from_text<CustomModel>(base(R"(,"function_extra_config":{"a":1})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->config_source.value, 1);
    EXPECT_EQ(m->model_name, "");
    // The member stays unset even though the text gives an object for it, and its presence does
    // not make the read fail.
    EXPECT_FALSE(m->function_extra_config);
    struct Case {
        const char* extra;
        int source;  // 0: fails
    };
    // Known sources 2 and 3 are kept, and a number outside the known range falls back to 1, as 0,
    // 4 and -1 do. The fallback is for numbers only: the string "2" fails the read.
    const Case sources[] = {{R"(,"config_source":2)", 2}, {R"(,"config_source":3)", 3}, {R"(,"config_source":0)", 1},
                            {R"(,"config_source":4)", 1}, {R"(,"config_source":-1)", 1}, {R"(,"config_source":"2")", 0}};
    for (const auto& c : sources) {
        auto r = corvo::json::from_text<CustomModel>(base(c.extra));
        if (c.source) {
            ASSERT_TRUE(r) << c.extra;
            EXPECT_EQ(r->config_source.value, c.source);
        } else {
            EXPECT_FALSE(r) << c.extra;
        }
    }
    EXPECT_TRUE(corvo::json::from_text<CustomModel>(base(R"(,"raw_chat_function":15)")));
    // Unlike config_source, this member has no fallback: 15 is the last accepted value and 16 is
    // an error that lists them all.
    auto bad = corvo::json::from_text<CustomModel>(base(R"(,"raw_chat_function":16)"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "invalid value: 16, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15");
    auto missing = corvo::json::from_text<CustomModel>(R"({"is_preset":false,"use_remote_service":true})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `config_name`");
    auto pm = corvo::json::from_text<CustomModel>(base(R"(,"persist_meta":{})"));
    ASSERT_TRUE(pm);
    // An empty object still produces a record, so the outer optional is set while the member
    // inside it is not.
    ASSERT_TRUE(pm->persist_meta);
    EXPECT_FALSE(pm->persist_meta->smart_selection);
    // Leaving model_name out gives an empty string, but an explicit null is a type error.
    EXPECT_FALSE(corvo::json::from_text<CustomModel>(base(R"(,"model_name":null)")));
}

TEST(Msgpack, RequestsAsMapsOrArraysAndIncompleteInput) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // MessagePack states the number of entries up front, so this count must match the five key and
    // value pairs packed below.
    pk.pack_map(5);
    pk.pack(std::string("service")); pk.pack(std::string("healthcheck"));
    pk.pack(std::string("method")); pk.pack(std::string("ping"));
    pk.pack(std::string("data")); pk.pack_nil();
    pk.pack(std::string("user_info"));
    pk.pack_array(4); pk.pack(std::string("n")); pk.pack(std::string("t")); pk.pack(std::string("i18n")); pk.pack_nil();
    pk.pack(std::string("client_info"));
    pk.pack_map(1); pk.pack(std::string("connect_session_id")); pk.pack(std::string("c"));
    std::string full(buf.data(), buf.size());

    // the positional user info is too short: the required user_id is missing
    auto short_user = corvo::util::decode_msgpack_request(full);
    ASSERT_TRUE(std::holds_alternative<corvo::util::MsgpackInvalid>(short_user));

    msgpack::sbuffer buf2;
    msgpack::packer<msgpack::sbuffer> pk2(buf2);
    // The same request as a positional array: service, method, data, user info, client info, then
    // three nils for the remaining places. The nested records are still maps, so both layouts can
    // be mixed in one request.
    pk2.pack_array(8);
    pk2.pack(std::string("healthcheck")); pk2.pack(std::string("ping")); pk2.pack_nil();
    pk2.pack_map(4);
    pk2.pack(std::string("name")); pk2.pack(std::string("n")); pk2.pack(std::string("token")); pk2.pack(std::string("t"));
    pk2.pack(std::string("user_id")); pk2.pack(std::string("u")); pk2.pack(std::string("scope")); pk2.pack(std::string("s"));
    pk2.pack_map(1); pk2.pack(std::string("connect_session_id")); pk2.pack(std::string("c"));
    pk2.pack_nil(); pk2.pack_nil(); pk2.pack_nil();
    std::string good(buf2.data(), buf2.size());
    std::string two = good + good;
    // The decoder takes the bytes it used off the front of the caller's buffer, so a caller can
    // call it again for the next request.
    auto r = corvo::util::decode_msgpack_request(two);
    ASSERT_TRUE(std::holds_alternative<Request>(r));
    EXPECT_EQ(std::get<Request>(r).service, "healthcheck");
    EXPECT_EQ(two.size(), good.size());  // only the first request was consumed

    std::string half = good.substr(0, good.size() / 2);
    auto inc = corvo::util::decode_msgpack_request(half);
    EXPECT_TRUE(std::holds_alternative<corvo::util::MsgpackIncomplete>(inc));
    // An incomplete request leaves the buffer as it was, so the caller can append the next bytes
    // and try again.
    EXPECT_EQ(half.size(), good.size() / 2);

    // a huge count in a tiny frame is not complete, and nothing is reserved for it
    std::string huge("\xdd\x06\x00\x00\x00\x00", 6);
    EXPECT_TRUE(std::holds_alternative<corvo::util::MsgpackIncomplete>(corvo::util::decode_msgpack_request(huge)));

    // MessagePack never assigns the marker 0xc1, so more input cannot complete it and the result
    // is invalid, not incomplete.
    std::string junk = "\xc1";
    auto bad = corvo::util::decode_msgpack_request(junk);
    ASSERT_TRUE(std::holds_alternative<corvo::util::MsgpackInvalid>(bad));
    EXPECT_EQ(std::get<corvo::util::MsgpackInvalid>(bad).message.rfind("wrong msgpack marker", 0), 0u);
}
