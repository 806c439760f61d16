#include "command_table.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using corvo::host::CommandTable;

json::object call(const json::value& packet) {
    return json::object{{"jsonrpc", "2.0"}, {"id", "c-9"}, {"method", "execute_command"}, {"params", json::array{packet}}};
}

json::object packet_for(std::string_view command_id) {
    return json::object{{"packet_type", "request"},
                        {"channel_id", "8d1f0a52-3a41-4c7b-9f55-1b2e6c0d9e11"},
                        {"session_id", "s1"},
                        {"params",
                         {{"session_id", "s1"}, {"command_id", command_id}, {"args", json::array{"{}"}},
                          {"timeout_ms", 10000}, {"extra", nullptr}}}};
}

const CommandTable table(json::parse(R"({"kesto.read":{"content":"a\nb","size":3},"kesto.none":null})").as_object());

TEST(CommandTable, KnownCommandAnswersItsPayloadAsCompactText) {
    auto answer = table.answer(call(packet_for("kesto.read")));
    EXPECT_EQ(json::serialize(answer),
              R"({"jsonrpc":"2.0","id":"c-9","result":{"base_resp":{"status_code":0,"status_message":"success"},)"
              R"("results":{"payload":"{\"content\":\"a\\nb\",\"size\":3}"}}})");
    EXPECT_EQ(table.answer(call(packet_for("kesto.none"))).at("result").at("results").at("payload"), "null");
}

TEST(CommandTable, UnknownCommandAnswersStatusOneAndAnError) {
    auto answer = table.answer(call(packet_for("kesto.missing")));
    EXPECT_EQ(json::serialize(answer.at("result")),
              R"({"base_resp":{"status_code":1,"status_message":"unknown command: kesto.missing"},)"
              R"("results":{"error":"unknown command: kesto.missing"}})");
}

TEST(CommandTable, PacketGivenAsTextIsRead) {
    auto answer = table.answer(call(json::value(json::serialize(packet_for("kesto.read")))));
    EXPECT_EQ(answer.at("result").at("base_resp").at("status_code"), 0);
}

TEST(CommandTable, MalformedCallsGetInvalidParams) {
    for (const char* params : {R"([])", R"({})", R"([{"packet_type":"request"}])", R"([{"params":{"command_id":7}}])"}) {
        json::object request{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "execute_command"}, {"params", json::parse(params)}};
        auto answer = table.answer(request);
        EXPECT_EQ(answer.at("id"), 4) << params;
        EXPECT_EQ(answer.at("error").at("code"), -32602) << params;
    }
}

TEST(CommandTable, ScriptedEntriesChooseTheReplyAndItsDelivery) {
    using corvo::host::Delivery;
    const CommandTable scripted(json::parse(R"({
        "k.stall": {"$corvo_host": {"reply": "stall"}},
        "k.error": {"$corvo_host": {"reply": "error", "status_code": 3, "message": "disk full"}},
        "k.error_default": {"$corvo_host": {"reply": "error"}},
        "k.bare": {"$corvo_host": {"reply": "missing_results"}},
        "k.late": {"$corvo_host": {"reply": "late", "payload": {"n": 1}}},
        "k.odd": {"$corvo_host": {"reply": "sometimes"}},
        "k.plain": {"$corvo_host": {"reply": "stall"}, "other": 1}
    })").as_object());
    struct Case {
        const char* command;
        Delivery delivery;
        const char* result;  // empty: no result member
    };
    const Case cases[] = {
        {"k.stall", Delivery::never, ""},
        {"k.error", Delivery::now,
         R"({"base_resp":{"status_code":3,"status_message":"disk full"},"results":{"error":"disk full"}})"},
        {"k.error_default", Delivery::now,
         R"({"base_resp":{"status_code":1,"status_message":"k.error_default failed"},"results":{"error":"k.error_default failed"}})"},
        {"k.bare", Delivery::now, R"({"base_resp":{"status_code":0,"status_message":"success"}})"},
        {"k.late", Delivery::after_next,
         R"({"base_resp":{"status_code":0,"status_message":"success"},"results":{"payload":"{\"n\":1}"}})"},
        {"k.odd", Delivery::now,
         R"({"base_resp":{"status_code":1,"status_message":"unknown script for k.odd: sometimes"},"results":{"error":"unknown script for k.odd: sometimes"}})"},
        // an object with more members is an ordinary payload
        {"k.plain", Delivery::now,
         R"({"base_resp":{"status_code":0,"status_message":"success"},"results":{"payload":"{\"$corvo_host\":{\"reply\":\"stall\"},\"other\":1}"}})"},
    };
    for (const auto& c : cases) {
        auto answer = scripted.reply(call(packet_for(c.command)));
        EXPECT_EQ(answer.delivery, c.delivery) << c.command;
        if (*c.result == 0) continue;
        EXPECT_EQ(answer.response.at("id"), "c-9") << c.command;
        EXPECT_EQ(answer.response.at("result"), json::parse(c.result)) << c.command;
    }
}

TEST(CommandTable, ACasesScriptAnswersByTheCallsArguments) {
    const CommandTable scripted(json::parse(R"({"k.rules": {"$corvo_host": {"reply": "cases", "cases": [
        {"when": {"scope": "user"}, "payload": "user rules"},
        {"when": {"scope": "project", "targetFilePath": null}, "payload": "project rules"},
        {"when": {"scope": "project"}, "payload": "file rules"}
    ]}}})").as_object());
    auto with_args = [](const char* args) {
        auto packet = packet_for("k.rules");
        packet["params"].as_object()["args"] = json::array{args};
        return call(packet);
    };
    struct Case {
        const char* args;
        const char* payload;  // empty: no case matched
    };
    const Case cases[] = {
        {R"({"scope":"user"})", "\"user rules\""},
        {R"({"scope":"project","targetFilePath":null})", "\"project rules\""},
        {R"({"scope":"project"})", "\"project rules\""},
        {R"({"scope":"project","targetFilePath":"/w/a.ts"})", "\"file rules\""},
        {R"({"scope":"team"})", ""},
    };
    for (const auto& c : cases) {
        auto result = scripted.answer(with_args(c.args)).at("result").as_object();
        if (*c.payload == 0) {
            EXPECT_EQ(result.at("results").at("error"), "no case of k.rules matches its arguments") << c.args;
            continue;
        }
        EXPECT_EQ(result.at("results").at("payload"), c.payload) << c.args;
    }
}

}  // namespace
