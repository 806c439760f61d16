/*
 * Pins the JSON form of the records that describe a task and its agent context: which keys appear,
 * in what order, and whether an unset member is written as null or left out. The tests fill a
 * record, encode it, and compare its keys, single values or whole text. For the way back they
 * decode and then encode again, so that equality is judged on the written form. The key-value
 * store is the one part shared between copies of a context, and its locking is tested with a
 * second thread.
 */
#include "domain/agent_v3/types/gen_task_context.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <future>
#include <thread>

namespace corvo::agent_v3 {
namespace {

namespace bj = boost::json;

// Comparing text makes key order count, which comparing Boost.JSON values would not, since two
// objects are equal there whatever the order of their keys.
std::string task_context_records_text(const auto& v) { return json::to_text(json::encode(v)); }

// Boost.JSON iterates an object in insertion order, so for a freshly encoded record this is the
// order in which the keys were written. It throws if v is not an object.
std::vector<std::string> keys_of(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

// The two optional members behave differently: an unset command_type is written as null, while an
// unset resume_request has no key at all.
TEST(GenTaskContextForm, ResumeRequestIsLeftOutOrStandsBeforeTheCacheLimit) {
    GenTaskContext g;
    g.message_id = "m";
    // The thirteen keys of a record without a resume request, in the order they must be written.
    const std::vector<std::string> without = {
        "message_id",    "chat_session_id", "user_message_id", "history_message_ids", "user_query",
        "agent_context", "render_context",  "render_variables", "model_info",          "is_in_plan_mode",
        "is_in_spec_mode", "command_type",  "server_history_cache_limit"};
    auto plain = json::encode(g);
    EXPECT_EQ(keys_of(plain), without);
    EXPECT_EQ(plain.at("command_type"), nullptr);
    EXPECT_EQ(plain.at("server_history_cache_limit"), 0);

    g.resume_request = ResumeAgentTaskRequest{"srv-1"};
    g.server_history_cache_limit = 40;
    auto resumed = json::encode(g);
    auto with = without;
    // end() - 1 points at server_history_cache_limit, so the new key becomes the thirteenth of
    // fourteen and the limit stays last.
    with.insert(with.end() - 1, "resume_request");
    EXPECT_EQ(keys_of(resumed), with);
    EXPECT_EQ(task_context_records_text(resumed.at("resume_request")), R"({"server_task_id":"srv-1"})");
    EXPECT_EQ(resumed.at("server_history_cache_limit"), 40);
}

TEST(GenTaskContextForm, MembersOfTheTurnAreWrittenInPlace) {
    // Filled by position: message id, chat session id, user message id, history ids, then the user
    // query. Changing the order of the struct's leading members would change what this line sets.
    GenTaskContext g{"m1", "s1", "u1", {"h1", "h2"},
                     std::vector<chat::StandardChatMessagePart>{chat::TextPart{"hi"}, chat::ImagePart{"img-9"}}};
    g.render_context.hash_rule_file_paths = std::vector<std::string>{"r.md"};
    g.render_variables = bj::object{{"lang", "en"}};
    g.model_info.config_name = "cfg";
    g.model_info.model_name = "mod";
    g.is_in_plan_mode = true;
    g.command_type = "plan";
    auto v = json::encode(g);
    EXPECT_EQ(task_context_records_text(v.at("history_message_ids")), R"(["h1","h2"])");
    // Each part carries its own type tag, and the name of the content key depends on it:
    // text_content for text, image_id for an image.
    EXPECT_EQ(task_context_records_text(v.at("user_query")),
              R"([{"type":"text","text_content":"hi"},{"type":"image","image_id":"img-9"}])");
    // One member was set, yet twenty keys are expected, so unset members of the render context are
    // written too.
    EXPECT_EQ(v.at("render_context").as_object().size(), 20u);
    EXPECT_EQ(task_context_records_text(v.at("render_context").at("hash_rule_file_paths")), R"(["r.md"])");
    EXPECT_EQ(task_context_records_text(v.at("render_variables")), R"({"lang":"en"})");
    EXPECT_EQ(v.at("model_info").at("config_name"), "cfg");
    EXPECT_EQ(v.at("is_in_plan_mode"), true);
    EXPECT_EQ(v.at("is_in_spec_mode"), false);
    EXPECT_EQ(v.at("command_type"), "plan");

    // What is written reads back to the same form.
    auto back = json::from_value<GenTaskContext>(v);
    ASSERT_TRUE(back) << back.error().message;
    // The two records are compared through their encoded values. A member that is not part of the
    // encoding lies outside this check.
    EXPECT_EQ(json::encode(*back), v);
}

// Compares the full text of a nearly empty context, so adding, renaming or moving a key in the
// encoding has to be matched here.
TEST(AgentContextForm, AlwaysThirtyTwoKeysWithNullsForWhatIsAbsent) {
    chat::AgentContext c;
    // Filled by position in the order of the user_info keys below. The first nullopt is
    // is_internal, the second jwt_token_type, and the last three are the login scope, tenant_id
    // and enterprise_info.
    c.user_info = {"ann", "tok", "cn", std::nullopt, "u1", std::nullopt, "scope", std::nullopt, std::nullopt,
                   std::nullopt};
    c.connect_session_id = "cs";
    // Two members have a value even when nobody sets them: kv_store is written as an empty object
    // and request_client_type as "ide". The other top-level members that were not set are null.
    EXPECT_EQ(
        task_context_records_text(c),
        R"({"user_info":{"name":"ann","token":"tok","region":"cn","is_internal":null,"user_id":"u1","jwt_token_type":null,)"
        R"("scope":"scope","loginScope":null,"tenant_id":null,"enterprise_info":null},"connect_session_id":"cs",)"
        R"("language":null,"project_id":null,"workspace_folder":null,"workspace_folders":null,"chat_session_id":null,)"
        R"("agent_run_id":null,"ruvo_env_name":null,"app_version":null,"version_code":null,"plugin_channel":null,)"
        R"("common_params":null,"streamlined_common_params":null,"terminal_info":null,"custom_params":null,)"
        R"("workspace_id":null,"device_id":null,"is_vond_mode":null,"git_repos":null,"security_rules":null,)"
        R"("agent_task_service_strategy":null,"enable_decouple_model_extra_config":null,"is_evaluation":null,)"
        R"("kv_store":{},"evaluation_traffic_control":null,"is_worktree":null,"original_workspace_folder":null,)"
        R"("is_workspace_folder_changed":null,"runtime_environment_list":null,"mention_context":null,)"
        R"("request_client_type":"ide"})");
}

// Sets the nested records and checks them inside a context, where some use camel case keys, such
// as maxTerminalCount, and others snake case ones.
TEST(AgentContextForm, NestedRecordsKeepTheirKeys) {
    chat::AgentContext c;
    c.user_info.login_scope = protocol::LoginScope::halvane;
    c.user_info.enterprise_info = protocol::EnterpriseInfo{3};
    // The largest 64-bit unsigned value. It would not survive a signed integer or a double on the
    // way, so the check below shows that it is written as an unsigned number.
    c.version_code = 18446744073709551615ull;
    c.terminal_info = protocol::TerminalInfo{
        std::nullopt, std::vector<protocol::TerminalInfoItem>{{1, "idle", std::nullopt, "c1", "/w", "zsh"}}, "zsh"};
    c.evaluation_traffic_control = chat::EvaluationTrafficControl{"v1", std::nullopt};
    protocol::RuntimeEnvironmentListResponse envs;
    envs.supported_environments = {{"node"}};
    // The binary is given its path alone. Its unset name and version are then left out of the
    // text, whereas the unset installPath of the environment around it is written as null.
    envs.actived_environments = {{"node", "20.1", std::nullopt, std::vector<protocol::RuntimeEnvironmentBinary>{{.path = "/bin/node"}}}};
    c.runtime_environment_list = envs;
    c.mention_context = chat::MentionContext{};
    c.mention_context->hash_workspace = true;
    // Pairs the enum values with their written names. Both cases reuse the same context, so the
    // remaining expectations must hold whichever strategy and client are set.
    struct Case {
        chat::AgentTaskServiceStrategy strategy;
        chat::RequestClientType client;
        const char* strategy_text;
        const char* client_text;
    } cases[] = {
        {chat::AgentTaskServiceStrategy::cloud_agent, chat::RequestClientType::lite, "cloud_agent", "lite"},
        {chat::AgentTaskServiceStrategy::local, chat::RequestClientType::web, "local", "web"},
    };
    for (const auto& k : cases) {
        c.agent_task_service_strategy = k.strategy;
        c.request_client_type = k.client;
        auto v = json::encode(c);
        // The count stays at 32 with many members set, just as it is for a nearly empty context.
        EXPECT_EQ(v.as_object().size(), 32u);
        EXPECT_EQ(v.at("agent_task_service_strategy"), k.strategy_text);
        EXPECT_EQ(v.at("request_client_type"), k.client_text);
        EXPECT_EQ(task_context_records_text(v.at("user_info").at("loginScope")), R"("halvane")");
        EXPECT_EQ(task_context_records_text(v.at("user_info").at("enterprise_info")), R"({"product_type":3})");
        EXPECT_EQ(v.at("user_info").as_object().size(), 10u);
        EXPECT_EQ(v.at("version_code"), 18446744073709551615ull);
        EXPECT_EQ(task_context_records_text(v.at("terminal_info")),
                  R"({"maxTerminalCount":null,"availableTerminals":[{"terminalId":1,"status":"idle","command":null,)"
                  R"("commandId":"c1","cwd":"/w","shellType":"zsh"}],"defaultShellType":"zsh"})");
        EXPECT_EQ(task_context_records_text(v.at("evaluation_traffic_control")), R"({"ab_force_vids":"v1","ab_autotest_advanced_mode":null})");
        EXPECT_EQ(task_context_records_text(v.at("runtime_environment_list")),
                  R"({"supportedEnvironments":[{"name":"node"}],"activedEnvironments":[{"name":"node","version":"20.1",)"
                  R"("installPath":null,"binaries":[{"path":"/bin/node"}]}]})");
        // All sixteen keys are present although a single flag was set.
        EXPECT_EQ(v.at("mention_context").as_object().size(), 16u);
        EXPECT_EQ(v.at("mention_context").at("hash_workspace"), true);
    }
}

TEST(AgentContextForm, RuntimeBinariesKeepTheirNameAndVersion) {
    // As the IDE sends them, and as contexts stored with the path alone hold them: each writes back as it was read.
    for (const char* text : {R"({"name":"node","version":"20.1","installPath":"/opt/node",)"
                             R"("binaries":[{"name":"npm","version":"10.2","path":"/opt/node/bin/npm"}]})",
                             R"({"name":"node","version":"20.1","installPath":null,"binaries":[{"path":"/bin/node"}]})"}) {
        auto read = json::from_value<protocol::RuntimeEnvironment>(boost::json::parse(text));
        ASSERT_TRUE(read) << read.error().message;
        // Exact text equality means that a missing name or version must stay missing and a null
        // installPath must stay null after reading and writing.
        EXPECT_EQ(task_context_records_text(*read), text);
    }
}

// Checks that a saved context can be restored, first by a round trip of a filled one and then by
// small texts that show which keys cannot be left out.
TEST(AgentContextForm, SavedContextReadsBackEqualAndRequiresItsStoreAndClientType) {
    chat::AgentContext c;
    c.user_info.name = "ann";
    c.user_info.login_scope = protocol::LoginScope::saas;
    c.connect_session_id = "cs";
    c.workspace_folders = std::vector<std::string>{"/a", "/b"};
    c.common_params = bj::object{{"k", 1}};
    // One default-constructed rule, so the round trip passes through a list that is not empty.
    c.security_rules = std::vector<protocol::ContentSecurityRuleDto>(1);
    c.agent_task_service_strategy = chat::AgentTaskServiceStrategy::local;
    c.mention_context = chat::MentionContext{};
    c.mention_context->hash_workspace = true;
    // The store is held through a pointer that a new context already has set, so it can be used
    // without creating one first.
    c.kv_store->values["turn"] = "3";
    c.request_client_type = chat::RequestClientType::web;
    const auto written = json::encode(c);
    // Reads the context back both from the JSON value and from its text; the two ways must give
    // the same record.
    for (const auto& back : {json::from_value<chat::AgentContext>(written),
                             json::from_text<chat::AgentContext>(json::to_text(written))}) {
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(json::encode(*back), written);
        // This compares the pointers, not the contents; that the contents agree follows from the
        // line above.
        EXPECT_NE(back->kv_store, c.kv_store);  // a context read back has a store of its own
    }

    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The first text has no user_info and still reads, giving an empty name, whereas kv_store and
    // request_client_type are required. Enum names are matched with their case, so "IDE" and
    // "Local" are refused.
    const std::vector<Case> cases = {
        {R"({"connect_session_id":"cs","kv_store":{},"request_client_type":"ide"})", ""},
        {R"({"connect_session_id":"cs","request_client_type":"ide"})", "missing field `kv_store`"},
        {R"({"connect_session_id":"cs","kv_store":{}})", "missing field `request_client_type`"},
        {R"({"connect_session_id":"cs","kv_store":{},"request_client_type":"IDE"})",
         "unknown variant `IDE`, expected one of `ide`, `lite`, `web`"},
        {R"({"connect_session_id":"cs","kv_store":{},"request_client_type":"ide","agent_task_service_strategy":"Local"})",
         "unknown variant `Local`"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        auto r = json::from_text<chat::AgentContext>(k.text);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            // The pointer is tested first, because the store has to exist before its values can be
            // looked at.
            EXPECT_TRUE(r->kv_store && r->kv_store->values.empty());
            EXPECT_EQ(r->user_info.name, "");
        } else {
            ASSERT_FALSE(r);
            // Searches for a part of the message, as the expected text need not be all of it; the
            // "Local" case gives just the beginning.
            EXPECT_NE(r.error().message.find(k.error), std::string::npos) << r.error().message;
        }
    }
}

// Three rules of the store: a copied context points to the same one, encoding waits for its lock,
// and a null store is written as an empty object.
TEST(AgentContextForm, KeyValueStoreIsReadUnderItsLockAndSharedByCopies) {
    chat::AgentContext c;
    c.kv_store->values["a"] = 1;
    chat::AgentContext copy = c;
    // Written through the copy and then expected in the original's text.
    copy.kv_store->values["b"] = bj::array{true};
    EXPECT_EQ(task_context_records_text(json::encode(c).at("kv_store")), R"({"a":1,"b":[true]})");

    // A writer holding the lock finishes its change before the store is written.
    std::unique_lock held(c.kv_store->m);
    // launch::async starts the encoding on a thread of its own. A deferred call would not run
    // before get(), and the wait for the lock would go untested.
    auto written = std::async(std::launch::async, [&c] { return json::encode(c); });
    // Gives the other thread time to reach the lock. An encoding that did not wait would by then
    // most likely have read the old value 1 and not 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.kv_store->values["a"] = 2;
    // The lock must be released before get(), or this thread would wait for an encoding that is
    // itself waiting for the lock.
    held.unlock();
    EXPECT_EQ(written.get().at("kv_store").at("a"), 2);

    // The copy still holds the old store, so the mutex that held refers to outlives this
    // assignment.
    c.kv_store = nullptr;
    EXPECT_EQ(task_context_records_text(json::encode(c).at("kv_store")), "{}");
}

// The type key may stand anywhere in the object and unknown keys are ignored, but the content key
// has to fit the type: an image_id does not make up for the missing text_content of a text part.
TEST(ChatMessagePart, ReadsTheTaggedForm) {
    struct Case {
        // Kept as text because a repeated key can be expressed there, while a Boost.JSON object
        // holds a key once and so could not show the duplicate.
        std::string input;
        std::string outcome;  // the part written back, or the error text
    } cases[] = {
        {R"({"type":"text","text_content":"a"})", R"({"type":"text","text_content":"a"})"},
        {R"({"text_content":"a","extra":1,"type":"text"})", R"({"type":"text","text_content":"a"})"},
        {R"({"type":"image","image_id":"i"})", R"({"type":"image","image_id":"i"})"},
        {R"({"type":"text","image_id":"i"})", "missing field `text_content`"},
        {R"({"type":"image"})", "missing field `image_id`"},
        {R"({"type":"text","text_content":"a","text_content":"b"})", "duplicate field `text_content`"},
        {R"({"text_content":"a"})", "missing field `type`"},
        {R"({"type":"video"})", "unknown variant `video`, expected `text` or `image`"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum StandardChatMessagePart"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<chat::StandardChatMessagePart>(c.input);
        // Folds success and failure into one string, so a case that should fail but reads shows
        // the part it produced.
        EXPECT_EQ(r ? task_context_records_text(*r) : r.error().message, c.outcome) << c.input;
    }
}

}  // namespace
}  // namespace corvo::agent_v3
