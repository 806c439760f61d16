// The request bodies of the tool-result commit and the compaction, with the records they nest:
// their exact JSON, keys in order, null or left out as each record says.
#include "domain/adapter/agent_server_bodies.hpp"
#include "infrastructure/http/event_stream.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace corvo;
using adapter::CommitToolcallResultRequest;
using adapter::CompactRequest;
namespace bj = boost::json;

namespace {

// One expected encoding. The value is built by a function when the case is checked, and the name
// labels a failure.
struct Case {
    std::string name;
    std::function<bj::value()> encode;
    std::string json;
};

// Compares serialized text rather than JSON values, because equality of Boost.JSON objects ignores
// key order and these tests need the order to count. A mismatch does not stop the remaining cases.
void expect_written(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(bj::serialize(c.encode()), c.json) << c.name;
}

// Without arguments this builds the value whose text is result_json, so the two have to be changed
// together.
plan::ToolCallResultToCommit result(std::optional<bool> truncated = std::nullopt,
                                    std::optional<std::vector<plan::LLMRawMessageImageUrl>> images = std::nullopt) {
    return {"r1", "c1", "Read", "text", "success", "", truncated, std::move(images)};
}

// Shows the two ways an absent member is treated: is_truncated is written as null, while images
// has no key at all.
constexpr const char* result_json =
    R"({"agent_run_id":"r1","toolcall_id":"c1","toolcall_name":"Read","toolcall_resp":"text","toolcall_status":"success","toolcall_error_message":"","is_truncated":null})";

CommitToolcallResultRequest commit(std::vector<plan::ToolCallResultToCommit> results,
                                   std::optional<plan::ExtraContext> extra) {
    // The last two members are the request sequence and the queue id; left empty, they are written
    // as null.
    return {"s1", "t1", "u1", std::move(results), std::move(extra), std::nullopt, std::nullopt};
}

// Splices the given texts in unchanged, so they must already be JSON: an empty results text gives
// [], and extra must be "null" or an object.
std::string commit_json(const std::string& results, const std::string& extra) {
    return R"({"conversation_id":"s1","task_id":"t1","user_id":"u1","toolcall_results":[)" + results +
           R"(],"extra_context":)" + extra + R"(,"request_seq":null,"queue_id":null})";
}

}  // namespace

TEST(AgentServerBodies, CommitWritesSevenKeysAndItsResults) {
    using plan::LLMRawMessageImageUrl;
    // An absent extra context and an empty one stay distinct in the output: null for the first, {}
    // for the second. An empty image list is likewise written as [], where an absent one has no
    // key.
    expect_written({
        {"no extra context", [] { return json::encode(commit({result()}, std::nullopt)); },
         commit_json(result_json, "null")},
        {"an empty extra context", [] { return json::encode(commit({}, plan::ExtraContext{})); }, commit_json("", "{}")},
        {"an empty image list",
         [] { return json::encode(result(true, std::vector<LLMRawMessageImageUrl>{})); },
         R"({"agent_run_id":"r1","toolcall_id":"c1","toolcall_name":"Read","toolcall_resp":"text","toolcall_status":"success","toolcall_error_message":"","is_truncated":true,"images":[]})"},
        {"images with and without detail and size",
         [] {
             // The first image has neither detail nor size and is written with its url alone;
             // these two are left out instead of being written as null.
             return json::encode(result(false, std::vector<LLMRawMessageImageUrl>{
                                                   {"https://i/1", std::nullopt, std::nullopt},
                                                   {"https://i/2", "high", plan::LLMRawMessageImageSize{640, 480}}}));
         },
         R"({"agent_run_id":"r1","toolcall_id":"c1","toolcall_name":"Read","toolcall_resp":"text","toolcall_status":"success","toolcall_error_message":"","is_truncated":false,"images":[{"url":"https://i/1"},{"url":"https://i/2","detail":"high","size":{"width":640,"height":480}}]})"},
    });
}

TEST(AgentServerBodies, ExtraContextWritesOnlyWhatIsThere) {
    using namespace plan;
    expect_written({
        {"only a todo list",
         [] {
             ExtraContext e;
             e.todo_list = std::vector<chat::TodoItem>{{"1", chat::TodoStatus::in_progress, "write it",
                                                        chat::TodoPriority::high, 7}};
             return json::encode(e);
         },
         R"({"todo_list":[{"id":"1","status":"in_progress","content":"write it","priority":"high","created_at":7}]})"},
        {"a cancel flag that is false",
         [] {
             ExtraContext e;
             // Being set is what counts, not being true: a false flag is written, while an unset
             // one is left out.
             e.prev_turn_user_canceled = false;
             return json::encode(e);
         },
         R"({"prev_turn_user_canceled":false})"},
        {"every member, in order",
         [] {
             ExtraContext e;
             // Unlike the optional members around it, a pending message without content keeps its
             // key and is written as null.
             e.pending_message = PendingMessage{"s9", std::nullopt};
             e.todo_list = std::vector<chat::TodoItem>{};
             e.plan_mode = ExitPlanModeCurrentPlanContext{"1. do it"};
             // An object whose members are all absent is still written, as {}, because the member
             // itself is set.
             e.multi_rules = MultiRulesData{};
             e.continue_write_list = std::vector<std::string>{"a.rs"};
             // The enumerator delete_file is written as "delete". The error text appears for the
             // failed action only, as the successful one has none.
             e.file_actions = std::vector<FileAction>{
                 {"a.rs", FileActionType::update, "apply_patch", FileActionStatus::success, std::nullopt},
                 {"b.rs", FileActionType::delete_file, "ApplyPatch", FileActionStatus::failed, "gone"}};
             // Of three members only the middle one is set, and it alone is written.
             e.browser_use = BrowserUseContext{std::nullopt, true, std::nullopt};
             e.notify_user = NotifyUserData{{"a.md"}, std::nullopt};
             e.prev_turn_user_canceled = true;
             e.background_agent = BackgroundAgentRequest{"run_sub_agent", std::nullopt};
             return json::encode(e);
         },
         R"({"pending_message":{"session_id":"s9","message":null},"todo_list":[],"plan_mode":{"current_plan":"1. do it"},"multi_rules":{},"continue_write_list":["a.rs"],"file_actions":[{"file_path":"a.rs","action_type":"update","action_tool_name":"apply_patch","action_status":"success"},{"file_path":"b.rs","action_type":"delete","action_tool_name":"ApplyPatch","action_status":"failed","action_error_message":"gone"}],"browser_use":{"user_took_over":true},"notify_user":{"file_paths":["a.md"]},"prev_turn_user_canceled":true,"background_agent":{"action":"run_sub_agent"}})"},
        {"a message with parts, contents, a payload",
         [] {
             ExtraContext e;
             // Each part is written with a type tag, and its payload key depends on the kind:
             // text_content for text, image_id for an image.
             e.pending_message = PendingMessage{"s9", std::vector<chat::StandardChatMessagePart>{
                                                          chat::TextPart{"hi"}, chat::ImagePart{"img1"}}};
             e.multi_rules = MultiRulesData{false};
             // The path list is not optional and is written even when empty, whereas contents
             // appears just because it is set here.
             e.notify_user = NotifyUserData{{}, std::vector<std::string>{"done"}};
             e.background_agent = BackgroundAgentRequest{"resume_parent_agent",
                                                         std::map<std::string, std::string>{{"agent_run_id", "r7"}}};
             return json::encode(e);
         },
         R"({"pending_message":{"session_id":"s9","message":[{"type":"text","text_content":"hi"},{"type":"image","image_id":"img1"}]},"multi_rules":{"has_files_specific_rules_attached":false},"notify_user":{"file_paths":[],"contents":["done"]},"background_agent":{"action":"resume_parent_agent","payload":{"agent_run_id":"r7"}}})"},
    });
}

TEST(AgentServerBodies, FileActionTypesReadAndWriteTheirTexts) {
    using plan::FileActionType;
    const std::pair<FileActionType, std::string> cases[] = {
        {FileActionType::add, "add"},       {FileActionType::update, "update"}, {FileActionType::delete_file, "delete"},
        {FileActionType::rename, "rename"}, {FileActionType::read, "read"},     {FileActionType::search, "search"},
    };
    // Checks both directions with one table, so a text that is written but not read back, or the
    // reverse, fails here.
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(bj::serialize(json::encode(type)), "\"" + text + "\"");
        EXPECT_EQ(json::from_value<FileActionType>(bj::value(text)), type) << text;
    }
    // The enumerator's C++ name is not an accepted text; the matching one is "delete". The error
    // has to quote the text it refused.
    auto wrong = json::from_value<FileActionType>(bj::value("delete_file"));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message.find("unknown variant `delete_file`"), std::string::npos) << wrong.error().message;
}

namespace {

// A compaction request with its optional members unset, the base for the cases below. Tests change
// a copy, so each one shows just the members it adds.
CompactRequest compact() {
    CompactRequest r;
    r.is_custom_model = false;
    r.conversation_id = "s1";
    r.session_id = "m1";
    r.user_id = "u1";
    r.agent_type = agent_v3::AgentType::builder;
    r.config_name = "cfg";
    r.model_name = "model";
    r.ide_version = "";
    r.config_source = 1;
    r.agent_version = agent::CloudAgentVersion::v2;
    // The variables are JSON held in a string, so they come out quoted and escaped, while the
    // references are a real object and are written as nested JSON.
    r.render_context = {"{\"date\":\"2025-01-01\"}", bj::object{}};
    return r;
}

}  // namespace

// The order is not shared with the creation request: here provider comes before is_custom_model,
// there it comes after. The last key, enable_decouple_model_extra_config, is missing in the first
// case and appears once set.
TEST(AgentServerBodies, CompactWritesItsKeysInItsOwnOrder) {
    expect_written({
        {"nothing optional",
         [] { return json::encode(compact()); },
         R"({"agent_id":null,"tunnel_id":null,"provider":null,"is_custom_model":false,"conversation_id":"s1","session_id":"m1","plugin_channel":null,"user_id":"u1","device_id":null,"agent_type":"builder","config_name":"cfg","model_name":"model","mode_type":null,"ab_info":null,"ide_version":"","config_source":1,"history_id_list":[],"missing_history":null,"request_seq":null,"queue_id":null,"agent_version":"v2","additional_instruction":null,"custom_agent_list":null,"custom_subagent_info":null,"render_context":{"variables":"{\"date\":\"2025-01-01\"}","references":{}}})"},
        {"everything",
         [] {
             CompactRequest r = compact();
             r.agent_id = "a1";
             r.tunnel_id = "tun";
             r.provider = "p";
             r.is_custom_model = true;
             r.plugin_channel = "stable";
             r.device_id = "d1";
             r.agent_type = agent_v3::AgentType::dsl_agent;
             r.mode_type = 2;
             // A default traffic control is written as an object with two null members, which
             // differs from the plain null of the first case.
             r.ab_info = chat::EvaluationTrafficControl{};
             r.ide_version = "1.2.3";
             r.config_source = 2;
             r.history_id_list = {"h1", "h2"};
             // An empty list of missing records is written as [], where an absent one gives null.
             r.missing_history = std::vector<adapter::ServerHistory>{};
             r.request_seq = 3;
             r.queue_id = "q";
             r.agent_version = agent::CloudAgentVersion::v3;
             r.additional_instruction = "keep the plan";
             // The first agent has no MCP data: mcp_tool_name is written as null, but the two
             // folder keys are left out. The second sets all three and also shows an absent
             // description as null and an empty tool list as [].
             r.custom_agent_list = std::vector<agent::CustomAgentInfo>{
                 {"a1", "helper", "Helper", agent_v3::AgentType::custom_v3, "be brief", "helps", {"Read"},
                  std::nullopt, std::nullopt, std::nullopt},
                 {"a2", "mcp", "Mcp", agent_v3::AgentType::custom, "p", std::nullopt, {},
                  std::map<std::string, std::vector<std::string>>{{"git", {"log", "diff"}}},
                  std::vector<agent::McpFolderInfo>{{"/w", {"git"}}}, "/w"}};
             r.custom_subagent_info = std::map<std::string, std::vector<std::string>>{{"a1", {"a2"}}};
             r.render_context.references = bj::parse(R"({"hash_codes":[],"lint_error_flag":false})").as_object();
             // Unset in the first case, where the key is missing altogether rather than null.
             r.enable_decouple_model_extra_config = true;
             return json::encode(r);
         },
         R"({"agent_id":"a1","tunnel_id":"tun","provider":"p","is_custom_model":true,"conversation_id":"s1","session_id":"m1","plugin_channel":"stable","user_id":"u1","device_id":"d1","agent_type":"dsl_agent","config_name":"cfg","model_name":"model","mode_type":2,"ab_info":{"ab_force_vids":null,"ab_autotest_advanced_mode":null},"ide_version":"1.2.3","config_source":2,"history_id_list":["h1","h2"],"missing_history":[],"request_seq":3,"queue_id":"q","agent_version":"v3","additional_instruction":"keep the plan",)"
         R"("custom_agent_list":[{"agent_id":"a1","unique_name":"helper","name":"Helper","agent_type":"custom_v3","prompt":"be brief","description":"helps","tool_name":["Read"],"mcp_tool_name":null},{"agent_id":"a2","unique_name":"mcp","name":"Mcp","agent_type":"custom","prompt":"p","description":null,"tool_name":[],"mcp_tool_name":{"git":["log","diff"]},"mcp_folder_info":[{"path":"/w","servers":["git"]}],"mcp_folder_base_path":"/w"}],)"
         R"("custom_subagent_info":{"a1":["a2"]},"render_context":{"variables":"{\"date\":\"2025-01-01\"}","references":{"hash_codes":[],"lint_error_flag":false}},"enable_decouple_model_extra_config":true})"},
    });
}

// The request itself carries no sequence or queue id; both are supplied when the stream encodes
// the body, so one body can be encoded with different numbers.
TEST(AgentServerBodies, TheStreamSetsSequenceAndQueueOfBoth) {
    auto body = http::stream_body(commit({}, std::nullopt));
    EXPECT_EQ(bj::serialize(body.encode(2, std::string("q7"))), R"({"conversation_id":"s1","task_id":"t1","user_id":"u1","toolcall_results":[],"extra_context":null,"request_seq":2,"queue_id":"q7"})");
    auto compacting = http::stream_body(compact());
    // A sequence without a queue id: the first is written as 1, the second stays null with its key
    // present.
    auto v = compacting.encode(1, std::nullopt);
    EXPECT_EQ(bj::serialize(v.at("request_seq")), "1");
    EXPECT_TRUE(v.at("queue_id").is_null());
}

namespace {

// Boost.JSON keeps the keys of an object in insertion order, so this list shows the order in which
// they were written.
std::vector<std::string> keys_of(const bj::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

TEST(CreateAgentTaskRequest, KeysInOrderNullOrLeftOutAsDeclared) {
    // The 34 keys that even a default request writes, in order. A new member that is written when
    // unset has to be added here at its exact place.
    const std::vector<std::string> always = {
        "agent_id", "tunnel_id", "is_custom_model", "provider", "conversation_id", "session_id", "plugin_channel",
        "user_id", "device_id", "agent_type", "config_name", "model_name", "ide_version", "config_source",
        "user_input", "history_id_list", "missing_history", "available_tool_list", "mcp_tool_name", "mcp_tool_list",
        "render_context", "request_seq", "queue_id", "custom_agent_list", "agent_version", "ab_info", "mode_type",
        "custom_subagent_info", "extra_config", "skill_list", "agent_dsl", "enable_decouple_model_extra_config",
        "access_type", "is_remote_req"};
    adapter::CreateAgentTaskRequest bare;
    const bj::value written = json::encode(bare);
    EXPECT_EQ(keys_of(written), always);
    EXPECT_TRUE(written.at("tunnel_id").is_null());
    EXPECT_TRUE(written.at("request_seq").is_null());
    EXPECT_TRUE(written.at("queue_id").is_null());
    // The nested configuration has defaults of its own, some of them true. Its
    // prev_turn_user_canceled has no key here and gets one only after it is set below.
    EXPECT_EQ(bj::serialize(written.at("extra_config")),
              R"({"disable_parallel_agent":true,"enable_todo_list":false,"enable_core_memory":false,)"
              R"("disable_exit_plan_mode_tool":true,"visible_session_ids":null})");

    // Sets the seven members that have no key when absent, which takes the count from 34 to 41.
    // Three of them are empty containers and are still written.
    adapter::CreateAgentTaskRequest full;
    full.agent_static_dsl_name = "vond_team";
    full.mcp_folder_info = std::vector<agent::McpFolderInfo>{};
    full.mcp_folder_base_path = "/tmp/mcps";
    full.cached_tool_groups = std::map<std::string, std::vector<std::string>>{};
    full.history_message_limit = 20;
    full.function = std::string(adapter::agent_scene_function(agent_v3::AgentType::search));
    full.raw_rules = std::vector<adapter::RawRule>{};
    full.extra_config.prev_turn_user_canceled = true;
    const bj::value all = json::encode(full);
    const auto keys = keys_of(all);
    // Fatal on purpose: the iterator arithmetic on the next line needs at least 31 keys.
    ASSERT_EQ(keys.size(), 41u);
    // The first 31 keys, up to agent_dsl, are the same as before. Four of the optional keys are
    // placed ahead of enable_decouple_model_extra_config and three after is_remote_req, so they
    // are not simply appended.
    const std::vector<std::string> tail(keys.begin() + 31, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"agent_static_dsl_name", "mcp_folder_info", "mcp_folder_base_path",
                                              "cached_tool_groups", "enable_decouple_model_extra_config",
                                              "access_type", "is_remote_req", "history_message_limit", "function",
                                              "raw_rules"}));
    EXPECT_EQ(all.at("function"), "vond_coder");
    EXPECT_EQ(all.at("extra_config").at("prev_turn_user_canceled"), true);
}

// The optional lists and objects of a creation: absent is null, empty is written; the agent
// version as "v1" to "v3"; the nested skill, MCP tool and traffic-control forms.
TEST(CreateAgentTaskRequest, AbsentListsAreNullAndTheNestedFormsAreExact) {
    adapter::CreateAgentTaskRequest bare;
    bare.agent_version = agent::CloudAgentVersion::v2;
    const bj::value none = json::encode(bare);
    // Covers a text, a number, lists and an object, to show that absence is written the same way
    // for each of these kinds.
    for (const char* key : {"skill_list", "custom_agent_list", "ab_info", "mode_type", "agent_dsl"})
        EXPECT_TRUE(none.at(key).is_null()) << key;
    EXPECT_EQ(none.at("agent_version"), "v2");

    adapter::CreateAgentTaskRequest filled;
    filled.skill_list = std::vector<skill::Skill>{};
    filled.custom_agent_list = std::vector<agent::CustomAgentInfo>{};
    filled.ab_info = chat::EvaluationTrafficControl{};
    filled.mode_type = 2;
    adapter::McpInfo git;
    git.server_name = "git";
    // The input schema is passed as JSON text and stays a string, so its quotes are escaped in the
    // output instead of becoming a nested object.
    git.tools = {adapter::McpToolInfo{"log", "mcp__git__log", "shows history", R"({"type":"object"})"}};
    filled.mcp_tool_list = {git};
    const bj::value some = json::encode(filled);
    EXPECT_EQ(bj::serialize(some.at("skill_list")), "[]");
    EXPECT_EQ(bj::serialize(some.at("custom_agent_list")), "[]");
    EXPECT_EQ(bj::serialize(some.at("ab_info")), R"({"ab_force_vids":null,"ab_autotest_advanced_mode":null})");
    EXPECT_EQ(some.at("mode_type"), 2);
    EXPECT_EQ(bj::serialize(some.at("mcp_tool_list")),
              R"([{"server_name":"git","defer_loading_server_name":"","description":"","tools":[{"name":"log",)"
              R"("full_label":"mcp__git__log","description":"shows history","input_schema":"{\"type\":\"object\"}"}]}])");

    // Only four members are set; the expected text below also fixes what the others default to,
    // such as enabled and user_invocable being true and the source folder being null.
    skill::Skill deploy;
    deploy.name = "deploy";
    deploy.description = "ships";
    deploy.folder_name = "deploy";
    deploy.scope = skill::SkillScope::Global;
    filled.skill_list = std::vector<skill::Skill>{deploy};
    // Encodes again because the earlier value is a snapshot taken while the skill list was still
    // empty.
    EXPECT_EQ(bj::serialize(json::encode(filled).at("skill_list")),
              R"([{"name":"deploy","description":"ships","detail":"","folder_name":"deploy","is_builtin":false,)"
              R"("scope":"Global","enabled":true,"user_invocable":true,"disable_model_invocation":false,)"
              R"("from_agents":false,"source_workspace_folder":null}])");
}

// An MCP group writes its texts, empty ones too; one written when they were null still reads.
TEST(CreateAgentTaskRequest, AnMcpGroupWritesEveryTextAndReadsAnOldNull) {
    adapter::McpInfo group{"git", "", "tools", {}};
    EXPECT_EQ(json::to_json_text(group), R"({"server_name":"git","defer_loading_server_name":"","description":"tools","tools":[]})");
    // The second form is an array, whose values are read by position: server name, deferred
    // loading name, description, tools.
    for (const char* old : {R"({"server_name":"git","defer_loading_server_name":null,"description":null,"tools":[]})",
                            R"(["git",null,null,[]])"}) {
        auto read = json::from_text<adapter::McpInfo>(old);
        ASSERT_TRUE(read) << old << ": " << read.error().message;
        EXPECT_EQ(read->defer_loading_server_name, "") << old;
        EXPECT_EQ(read->description, "") << old;
        // Writing the group back turns the old nulls into empty strings, so the null form does not
        // survive a read and a write.
        EXPECT_EQ(json::to_json_text(*read), R"({"server_name":"git","defer_loading_server_name":"","description":"","tools":[]})");
    }
    // The tolerance for null covers the two descriptive texts, not the server name, which must be
    // a string.
    auto nameless = json::from_text<adapter::McpInfo>(R"({"server_name":null,"tools":[]})");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message, "invalid type: null, expected a string");
    // Null is accepted for a description but a number is not: the reader replaces null only and
    // still reports any other wrong type.
    auto wrong = json::from_text<adapter::McpInfo>(R"({"server_name":"git","description":7,"tools":[]})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: integer `7`, expected a string");
}

// Each member of a raw rule is written, as null when absent.
TEST(CreateAgentTaskRequest, ARawRuleWritesEachMemberOrNull) {
    EXPECT_EQ(json::to_json_text(adapter::RawRule{}),
              R"({"file_path":null,"content":null,"rule_type":null,"description":null})");
    // The empty content is written as "", which keeps it distinct from the null of an absent one.
    EXPECT_EQ(json::to_json_text(adapter::RawRule{"/r.md", "", "user", "d"}),
              R"({"file_path":"/r.md","content":"","rule_type":"user","description":"d"})");
    // Missing keys are read as absent members, so a rule can be given with its content alone.
    auto read = json::from_text<adapter::RawRule>(R"({"content":"c"})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->content, "c");
    EXPECT_FALSE(read->file_path);
    // An optional member still checks its type: a number in place of the text fails the whole
    // read.
    auto bad = json::from_text<adapter::RawRule>(R"({"rule_type":1})");
    ASSERT_FALSE(bad);
}

TEST(CreateAgentTaskRequest, SceneFunctionAndVersionLabels) {
    using agent_v3::AgentType;
    // Several agent types share one scene function: reader, vond_builder_project_preparation and
    // dsl_agent all give "builder". The function's text therefore can't be mapped back to a single
    // type.
    const std::vector<std::pair<AgentType, std::string_view>> cases = {
        {AgentType::chat, "chat"},          {AgentType::reader, "builder"},
        {AgentType::search, "vond_coder"},  {AgentType::custom_v3, "builder_v3"},
        {AgentType::ui_builder_dev, "ui_builder_v2"}, {AgentType::vond_builder_project_preparation, "builder"},
        {AgentType::refactor_finder, "refactor"},     {AgentType::dsl_agent, "builder"},
    };
    for (const auto& [type, function] : cases) EXPECT_EQ(adapter::agent_scene_function(type), function);
    // The label uses a capital V, unlike the "v3" written into request bodies, so the two texts
    // can't be used in place of each other.
    EXPECT_EQ(adapter::cloud_agent_version_label(agent::CloudAgentVersion::v3), "V3");
}

}  // namespace
