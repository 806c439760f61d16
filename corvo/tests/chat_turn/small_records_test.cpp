/*
 * Feeds short JSON texts to the readers of small records and checks which are accepted and what
 * the refusals say. A helper turns each read into one string, either the word read or the error
 * message, and tables of cases compare that string with an expected fragment. A few checks go
 * further and look at the values read or at the text written back. The migration test lower down
 * uses the same helper, which it can see because unnamed namespaces in one source file are the
 * same namespace.
 */
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"
#include "domain/apply/replaceable_block.hpp"
#include "domain/records/context/prompt_context_records.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;

// Gives "read" when the text parses as T, otherwise the reader's message; the parsed value itself
// is dropped.
template <class T>
std::string read_error(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("read") : r.error().message;
}

TEST(SmallRecordsTest, ReadRulesOfTheSmallTurnRecords) {
    struct Case {
        std::string got;
        std::string want;
    };
    // A complete range, so that the related information case below lacks nothing but its uri.
    const std::string range = R"({"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2})";
    // DocumentSet fills in missing members, even from an array with two of its eight, but null is
    // not accepted for a string. TokenUsageEvent is stricter: its array form needs all nine
    // elements, with null for the absent ones. Its prompt_tokens value 4294967296 is 2^32, one
    // more than 32 unsigned bits hold. CoreMemoryType matches names by exact case and reads either
    // a bare string or an object with that one key and null.
    const std::vector<Case> cases = {
        {read_error<context::DocumentSet>("{}"), "read"},
        {read_error<context::DocumentSet>(R"(["t","x"])"), "read"},
        {read_error<context::DocumentSet>(R"({"status":null})"), "invalid type: null, expected a string"},
        {read_error<std::optional<std::vector<context::DiagnosticRelatedInformation>>>("null"), "read"},
        {read_error<std::optional<std::vector<context::DiagnosticRelatedInformation>>>("[]"), "read"},
        {read_error<std::vector<context::DiagnosticRelatedInformation>>(R"([{"range":)" + range + R"(,"message":"m"}])"),
         "missing field `uri`"},
        {read_error<agent_v3::ResumeAgentTaskRequest>("{}"), "missing field `server_task_id`"},
        {read_error<agent_v3::ResumeAgentTaskRequest>(R"({"server_task_id":"t","extra":1})"), "read"},
        {read_error<agent_v3::CoreMemoryType>(R"("Enabled")"), "unknown variant `Enabled`"},
        {read_error<agent_v3::CoreMemoryType>(R"("enabled_by_env")"), "read"},
        {read_error<agent_v3::CoreMemoryType>(R"({"disabled_by_user":null})"), "read"},
        {read_error<apply::SearchReplaceFixResponse>(R"({"result":[]})"), "read"},
        {read_error<apply::SearchReplaceFixResponse>("{}"), "missing field `result`"},
        {read_error<apply::SearchReplaceFixResponse>(R"({"result":[{"old_str":"a"}]})"), "missing field `new_str`"},
        {read_error<chat_turn::TokenUsageEvent>(R"(["n",1,2,3,null,null,null,null,null])"), "read"},
        {read_error<chat_turn::TokenUsageEvent>(R"(["n",1,2,3])"), "struct TokenUsageEvent with 9 elements"},
        {read_error<chat_turn::TokenUsageEvent>(R"({"name":"n","prompt_tokens":4294967296,"completion_tokens":0,"total_tokens":0})"),
         "invalid value"},
    };
    // Only a fragment has to match, so a message may carry more text around it.
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got << " / " << c.want;

    // Empty members are written as empty strings, not left out, and in this fixed order.
    EXPECT_EQ(json::to_json_text(context::DocumentSet{}),
              R"({"tag":"","type":"","entry_point":"","prefix":"","index_time":"","status":"","version":"","project_id":""})");
    // White space around the answer is accepted, and so is an empty old_str; other text after the
    // JSON, as in the last check, is not.
    auto answer = apply::parse_search_replace_fix_response(" {\"result\":[{\"old_str\":\"\",\"new_str\":\"b\"}]}\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result.size(), 1u);
    EXPECT_FALSE(apply::parse_search_replace_fix_response(R"({"result":[]} trailing)"));
}

}  // namespace

#include "domain/chat/chat_migration_records.hpp"

namespace {

TEST(MigrationRecordsTest, LegacyMessagesReadWithTheirNestedRecords) {
    // Members without the surrounding braces, so each case can append its own; that is why every
    // non-empty extra starts with a comma.
    const std::string required =
        R"("model_name":"m","display_model_name":"M","role":"user","content":"c","turn_id":"t","status":"success")";
    struct Case {
        std::string extra;
        std::string want;  // "read" or a fragment of the error
    };
    // Two cases sit just past a limit: 256 is one more than an unsigned byte holds, and 2147483648
    // is 2^31, one more than a signed 32-bit integer holds. An exception may be left out, but one
    // that is given needs its code. For parsed_query an array of mixed values reads too.
    const std::vector<Case> cases = {
        {"", "read"},
        {R"(,"multi_media":null)", "read"},
        {R"(,"multi_media":[])", "read"},
        {R"(,"asr_times":256)", "invalid value"},
        {R"(,"asr_times":0)", "read"},
        {R"(,"exception":{"message":"x"})", "missing field `code`"},
        {R"(,"exception":{"code":5,"message":"x"})", "read"},
        {R"(,"meta":{})", "read"},
        {R"(,"turn_index":2147483648)", "invalid value"},
        {R"(,"parsed_query":[1,{"a":"b"}])", "read"},
    };
    for (const auto& c : cases)
        EXPECT_NE(read_error<corvo::chat::ChatMessageToBeMigrated>("{" + required + c.extra + "}").find(c.want),
                  std::string::npos)
            << c.extra;
    EXPECT_NE(read_error<corvo::chat::ChatMessageToBeMigrated>(R"({"model_name":"m"})").find("missing field"),
              std::string::npos);

    auto full = json::from_text<corvo::chat::ChatMessageToBeMigrated>(
        "{" + required + R"(,"multi_media":[],"parsed_query":{"q":[1]},"exception":{"code":5,"message":"x"},"asr_times":0})");
    ASSERT_TRUE(full);
    // An empty list stays present and is not turned into an absent one; likewise asr_times of 0
    // below is a value, while meta, not given, is absent.
    EXPECT_TRUE(full->multi_media && full->multi_media->empty());
    EXPECT_EQ(json::to_json_text(*full->parsed_query), R"({"q":[1]})");
    EXPECT_EQ(full->exception->code, 5);
    EXPECT_EQ(full->asr_times, std::optional<std::uint8_t>(0));
    EXPECT_FALSE(full->meta);
}

}  // namespace
