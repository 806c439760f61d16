// The agent provider: identity from its record, members in catalogue order with the read
// hand-off, the sub-agent prompt block with the remote and the local prompt, the tools of a custom
// agent from the registry, and the reader's own model, record filter and the role hooks.

#include "domain/agent/agent_provider.hpp"
#include "domain/agent/builtin_agents.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/agent_v3/types/multi_agent_process_kinds.hpp"
#include "domain/toolcall/agent_tools.hpp"

#include "dal/helpers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace corvo::agent {
namespace {

using agent_v3::AgentType;
using dal_test::count_lines;
using dal_test::log_capture;
using dal_test::run;
namespace bj = boost::json;

// Keeps the providers' order, so comparing the result with an expected list checks the order of
// the agents as well as which ones are there.
std::vector<std::string> ids_of(const std::vector<SharedAgentProvider>& providers) {
    std::vector<std::string> out;
    for (const auto& p : providers) out.push_back(p->agent_id());
    return out;
}

// Wraps each group name in a tool item of the record. The name "Mine" is what the scene label test
// expects back as the second half of the label.
Agent custom_agent(std::vector<std::string> members, std::vector<std::string> groups = {}) {
    Agent record;
    record.agent_id = "custom_1";
    record.name = "Mine";
    record.type = AgentType::custom;
    record.members = std::move(members);
    for (auto& g : groups) record.built_in_tool_list.push_back({std::move(g)});
    return record;
}

// Switches the hand-off on. An absent blacklist stays nullopt, so a call without arguments covers
// a config in which no list was set at all.
model::ModelExtraConfig read_handoff(std::optional<std::vector<std::string>> blacklist = std::nullopt) {
    model::ModelExtraConfig extra;
    extra.v2_multi_agent_read_enable = true;
    extra.v2_multi_agent_read_agent_blacklist = std::move(blacklist);
    return extra;
}

// A run whose model manager knows prompt information for some kinds and one model by name.
class ScriptedRun final : public AgentRunContext {
public:
    chat::AgentContext context;
    model::CustomModel model;
    // A kind without an entry here makes remote_agent_prompt answer nullopt, which is how a test
    // brings about the fallback to the local prompt and its warning.
    std::map<AgentType, AgentPromptEntry> remote;
    // Keyed by the name a caller asks for, which is independent of the config_name inside the
    // stored model; a name not listed here answers nullopt.
    std::map<std::string, model::CustomModel> configs;

    const chat::AgentContext& agent_context() const override { return context; }
    const model::CustomModel& model_info() const override { return model; }
    boost::asio::awaitable<std::optional<AgentPromptEntry>> remote_agent_prompt(AgentType kind) const override {
        auto it = remote.find(kind);
        if (it == remote.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<std::optional<model::CustomModel>> model_config(std::string name) const override {
        auto it = configs.find(name);
        if (it == configs.end()) co_return std::nullopt;
        co_return it->second;
    }
};

TEST(AgentProvider, AnswersForItsRecordAndTheCatalogueFlags) {
    auto builder = provider_of_kind(AgentType::builder, nullptr);
    // Addresses are compared, not values: both accessors must hand out the same object, so a copy
    // made in either of them would fail here.
    EXPECT_EQ(&builder->agent(), &builder->agent_entity());
    EXPECT_EQ(&builder->agent(), &find_builtin_agent("builder")->agent);  // the catalogue's own object
    EXPECT_EQ(builder->name(), "Vemo Builder");
    EXPECT_EQ(builder->agent_id(), "builder");
    EXPECT_TRUE(builder->listed());
    EXPECT_TRUE(builder->second_flag());
    EXPECT_EQ(builder->agent_definition(), std::nullopt);

    // A kind the catalogue has no agent of is served under its display name, without id.
    auto dsl = provider_of_kind(AgentType::dsl_agent, nullptr);
    EXPECT_EQ(dsl->name(), "DSLAgent");
    EXPECT_EQ(dsl->agent_id(), "");

    Agent record = custom_agent({});
    record.unique_name = "mine";
    record.avatar_id = "a1";
    auto stored = provider_of_stored_agent(record, nullptr);
    EXPECT_EQ(stored->unique_name(), "mine");
    EXPECT_EQ(stored->avatar_id(), "a1");
    EXPECT_FALSE(stored->listed());
    ASSERT_TRUE(stored->agent_definition());
    // The definition is the record's JSON encoding, and it comes with provider_of_stored_agent
    // alone: the same record through provider_of_record below has none, just like the catalogue's
    // builder above.
    EXPECT_EQ(*stored->agent_definition(), json::encode(record));
    EXPECT_EQ(provider_of_record(record, nullptr)->agent_definition(), std::nullopt);
}

TEST(AgentProvider, MembersAreTheCataloguesAgentsInCatalogueOrder) {
    const chat::AgentContext context;
    struct Case {
        const char* what;
        std::vector<std::string> members;
        std::vector<std::string> expected;
    } cases[] = {
        {"a custom member is left out", {"chat", "custom_2"}, {"chat"}},
        {"catalogue order, not member order", {"code_reviewer", "builder"}, {"builder", "code_reviewer"}},
        {"no members", {}, {}},
    };
    for (const auto& c : cases) {
        auto provider = provider_of_stored_agent(custom_agent(c.members), nullptr);
        // The nullopt stands for a run without an extra model config. It keeps the read hand-off
        // off, so no reader joins the lists and the members of the record are tested by
        // themselves.
        EXPECT_EQ(ids_of(provider->member_agents(context, std::nullopt)), c.expected) << c.what;
    }
}

// The reader is added when the hand-off is on, the agent may read, and the blacklist does not name
// it. A custom agent needs the readonly group for this; edit alone is not enough. For
// ui_builder_dev the list is searched for "builder" instead of its own id, so {"ui_builder_dev"}
// leaves the reader in and {"builder"} takes it out. Chat gets no reader even with the hand-off
// on.
TEST(AgentProvider, TheReadHandOffAddsTheReaderMember) {
    const chat::AgentContext context;
    struct Case {
        const char* what;
        SharedAgentProvider provider;
        std::optional<model::ModelExtraConfig> extra;
        std::vector<std::string> expected;
    } cases[] = {
        {"builder, hand-off off", provider_of_kind(AgentType::builder, nullptr), std::nullopt, {}},
        {"builder, hand-off on", provider_of_kind(AgentType::builder, nullptr), read_handoff(), {"reader"}},
        {"builder blacklisted", provider_of_kind(AgentType::builder, nullptr), read_handoff({{"builder"}}), {}},
        {"ui_builder_dev follows builder's entry", provider_of_kind(AgentType::ui_builder_dev, nullptr),
         read_handoff({{"ui_builder_dev"}}), {"reader"}},
        {"ui_builder_dev with builder blacklisted", provider_of_kind(AgentType::ui_builder_dev, nullptr),
         read_handoff({{"builder"}}), {}},
        {"custom with readonly", provider_of_stored_agent(custom_agent({"chat"}, {"readonly"}), nullptr),
         read_handoff(), {"chat", "reader"}},
        {"custom with edit only", provider_of_stored_agent(custom_agent({"chat"}, {"edit"}), nullptr), read_handoff(),
         {"chat"}},
        {"chat never", provider_of_kind(AgentType::chat, nullptr), read_handoff(), {}},
    };
    // In the custom case the added reader stands behind chat, while the members block test below,
    // where both are ordinary members, puts the reader first. The handed-off reader is thus not
    // sorted into catalogue order.
    for (const auto& c : cases) EXPECT_EQ(c.provider->member_ids(context, c.extra), c.expected) << c.what;
}

TEST(AgentProvider, TheMembersBlockUsesTheServersPromptElseTheLocalOneWithAWarning) {
    auto run_context = std::make_shared<ScriptedRun>();
    auto none = provider_of_stored_agent(custom_agent({}), nullptr);
    // With no members the surrounding tags are still written, with one empty line between them.
    EXPECT_EQ(run(none->members_block(run_context)), "<sub_agents>\n\n</sub_agents>");

    // Two members in catalogue order, one blank line between them; chat's description from the
    // server with no schema, the reader's from its record with a warning naming it.
    run_context->remote[AgentType::chat] = AgentPromptEntry{"server chat", std::nullopt, std::nullopt};
    auto two = provider_of_stored_agent(custom_agent({"chat", "reader"}), nullptr);
    // The captured log may already hold this warning from an earlier call, so the check below
    // compares with a baseline instead of a fixed number.
    const auto before = count_lines(log_capture().lines(), "[AgentProvider] Reader fallback to local prompt");
    const std::string block = run(two->members_block(run_context));
    // Schema and description are taken from the catalogue at run time, so the expected text pins
    // the layout of the block and not the wording of the reader's record.
    const std::string reader_schema = bj::serialize(find_builtin_agent("reader")->call_schema);
    // The record names chat before reader, yet the reader comes first, as in the catalogue. The
    // server entry for chat has no schema, and that is written as the JSON word null.
    EXPECT_EQ(block, "<sub_agents>\n"
                     "<sub_agent>\n<agent_id>reader</agent_id>\n<agent_name>Reader</agent_name>\n<description>" +
                         find_builtin_agent("reader")->agent.description + "</description>\n<args_schema>" +
                         reader_schema + "</args_schema>\n</sub_agent>\n\n"
                         "<sub_agent>\n<agent_id>chat</agent_id>\n<agent_name>Chat</agent_name>\n"
                         "<description>server chat</description>\n<args_schema>null</args_schema>\n</sub_agent>\n"
                         "</sub_agents>");
    EXPECT_EQ(count_lines(log_capture().lines(), "[AgentProvider] Reader fallback to local prompt"), before + 1);
    // Compared with zero instead of a baseline, so a Chat fallback logged earlier into the same
    // capture would fail this line too.
    EXPECT_EQ(count_lines(log_capture().lines(), "[AgentProvider] Chat fallback to local prompt"), 0u);

    // The server's description of the reader replaces the record's.
    run_context->remote[AgentType::reader] = AgentPromptEntry{"server reader", bj::object{{"type", "object"}}, {}};
    // A single entry ends right after its closing tag; the line breaks between entries belong to
    // members_block. With the remote entry now set for the reader, its schema replaces the
    // record's as well.
    EXPECT_EQ(run(provider_of_kind(AgentType::reader, nullptr)->member_entry(run_context)),
              "<sub_agent>\n<agent_id>reader</agent_id>\n<agent_name>Reader</agent_name>\n"
              "<description>server reader</description>\n<args_schema>{\"type\":\"object\"}</args_schema>\n"
              "</sub_agent>");
}

TEST(AgentProvider, TheServersPromptComesFromTheModelManagersAgentRecords) {
    chat::AgentContext context;
    model::CustomModel model;
    // These three values have to agree with the ones passed to model_prompt_config_key below. The
    // key is built from them, so a difference in one of them would send the lookup to another key
    // and the test to the local prompt.
    model.config_name = "cfg";
    model.model_name = "mdl";
    model.is_preset = true;
    model::ModelManager state;
    // The record the catalogue sync keeps for the reader under the model's builder key (the
    // function of a model that names none), and one without a text description for chat.
    auto& entries = state.maps.scene_entries[model::model_prompt_config_key(context, model::RawChatFunction::builder,
                                                                            "cfg", "mdl", true)];
    // The inner key is the number of the agent kind, narrowed to one byte, and not its name.
    entries[static_cast<std::uint8_t>(AgentType::reader)] =
        bj::parse(R"({"description":"server reader","params":{"type":"object"},"response":{"r":1}})");
    entries[static_cast<std::uint8_t>(AgentType::chat)] = bj::parse(R"({"description":["not","text"]})");
    // The state is moved into the manager, so every entry has to be in place before this line.
    model::SharedModelManager manager(std::move(state));

    {
        // The guard lives only inside this block, so the read lock is given back before
        // member_entry goes to the same manager further down.
        auto held = manager.try_read();
        ASSERT_TRUE(held);
        // The stored fields change their names on the way out: "params" becomes call_schema and
        // "response" becomes finish_schema. For chat the description is an array instead of a
        // string, which makes the lookup answer nothing at all, not an entry with an empty
        // description.
        auto entry = lookup_remote_agent_prompt(**held, context, model, AgentType::reader);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->description, "server reader");
        EXPECT_EQ(entry->call_schema, bj::value(bj::object{{"type", "object"}}));
        EXPECT_EQ(entry->finish_schema, bj::value(bj::object{{"r", 1}}));
        EXPECT_FALSE(lookup_remote_agent_prompt(**held, context, model, AgentType::chat));
    }

    auto reader = provider_of_kind(AgentType::reader, nullptr);
    // The same record again, this time by the way a run takes: the context carries the manager,
    // and the provider asks the context for the prompt.
    EXPECT_EQ(run(reader->member_entry(plain_run_context(context, model, nullptr, &manager))),
              "<sub_agent>\n<agent_id>reader</agent_id>\n<agent_name>Reader</agent_name>\n"
              "<description>server reader</description>\n<args_schema>{\"type\":\"object\"}</args_schema>\n"
              "</sub_agent>");

    // Another function's key, a run without a manager: the record's own description, with the warning.
    model::CustomModel chat_model = model;
    chat_model.raw_chat_function = model::RawChatFunction::chat;
    const std::string local = find_builtin_agent("reader")->agent.description;
    // Two ways to miss the server's prompt: the first context has the manager but a model whose
    // function leads to another key, the second has no manager. Each must log its own warning,
    // hence the baseline inside the loop.
    for (const auto& run_context : {plain_run_context(context, chat_model, nullptr, &manager),
                                    plain_run_context(context, model)}) {
        const auto before = count_lines(log_capture().lines(), "[AgentProvider] Reader fallback to local prompt");
        const std::string text = run(reader->member_entry(run_context));
        // Only the description is looked for, since it alone tells the local prompt from the
        // server's here.
        EXPECT_NE(text.find("<description>" + local + "</description>"), std::string::npos) << text;
        EXPECT_EQ(count_lines(log_capture().lines(), "[AgentProvider] Reader fallback to local prompt"), before + 1);
    }
}

// The first half of the label is the scene, the second a name within it. Both builder kinds share
// the scene "builder", but only the plain one fills the second half; chat is reported as
// "side_chat", and a custom agent gives its own name.
TEST(AgentProvider, SceneLabelsByKind) {
    struct Case {
        SharedAgentProvider provider;
        std::pair<std::string, std::string> expected;
    } cases[] = {
        {provider_of_kind(AgentType::inline_chat, nullptr), {"inline_chat", ""}},
        {provider_of_kind(AgentType::chat, nullptr), {"side_chat", ""}},
        {provider_of_stored_agent(custom_agent({}), nullptr), {"custom_agent", "Mine"}},
        {provider_of_kind(AgentType::builder, nullptr), {"builder", "Builder"}},
        {provider_of_kind(AgentType::builder_v3, nullptr), {"builder", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.provider->agent_scene_label(), c.expected) << c.provider->agent_id();
}

TEST(AgentProvider, RoleHooksRunForTheProcessKindsAndCustomOnly) {
    for (auto kind : {AgentType::reader, AgentType::builder, AgentType::chat, AgentType::inline_chat,
                      AgentType::vond_coder, AgentType::code_review_summary, AgentType::custom}) {
        bool ran = false;
        // The routine records that it ran and then fails on purpose. One run thus shows two
        // things: whether the hook called it, and whether its error came back to the caller
        // instead of being swallowed.
        AgentRoleRoutine routine = [&ran]() -> boost::asio::awaitable<std::expected<void, std::string>> {
            ran = true;
            co_return std::unexpected(std::string("Failed to add init_env tool"));
        };
        // A custom agent has no catalogue entry to build from in this test, so its provider is
        // made from a record.
        auto provider = kind == AgentType::custom ? provider_of_stored_agent(custom_agent({}), nullptr)
                                                  : provider_of_kind(kind, nullptr);
        auto outcome = run(provider->role_hook(routine));
        // The set is not the one of multi_agent_process_kinds(), tested at the end of the file:
        // code_review_summary and custom run the hook without being in that list. For the other
        // kinds the routine is left alone and the outcome is a success.
        const bool has_role = kind == AgentType::vond_coder || kind == AgentType::code_review_summary ||
                              kind == AgentType::custom;
        EXPECT_EQ(ran, has_role) << static_cast<int>(kind);
        EXPECT_EQ(outcome.has_value(), !has_role) << static_cast<int>(kind);
    }
}

TEST(AgentProvider, TheReaderRunsOnItsNamedModelAndFiltersItsRecords) {
    auto run_context = std::make_shared<ScriptedRun>();
    model::CustomModel named;
    named.config_name = "fast";
    run_context->configs["fast"] = named;
    model::CustomModel caller;
    caller.extra_config = model::ModelExtraConfig();
    caller.extra_config->v2_multi_agent_read_model_config_name = "fast";
    auto reader = provider_of_kind(AgentType::reader, nullptr);
    auto chosen = run(reader->model_override(caller, run_context));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->config_name, "fast");
    caller.extra_config->v2_multi_agent_read_model_config_name = "unknown";
    // A name the run has no config for gives nullopt, that is no override. The builder below gets
    // the same answer for a name that does exist, because it does not look at the reader's
    // setting.
    EXPECT_EQ(run(reader->model_override(caller, run_context)), std::nullopt);
    caller.extra_config->v2_multi_agent_read_model_config_name = "fast";
    EXPECT_EQ(run(provider_of_kind(AgentType::builder, nullptr)->model_override(caller, run_context)), std::nullopt);

    // Four of the seven records go: the second "same", the one whose flag is true, the one without
    // a result, and the file_search record at the end. The regex search stays, but its result
    // "hits" is replaced by "success".
    const std::vector<AgentToolCallRecord> records = {
        {"view_files", false, "same"},       {"view_files", false, "same"},   {"search_by_regex", false, "hits"},
        {"view_files", true, "excluded"},    {"view_folder", false, std::nullopt}, {"view_files", false, "success"},
        {"file_search", false, "success"},
    };
    const std::vector<AgentToolCallRecord> kept = {
        {"view_files", false, "same"},
        {"search_by_regex", false, "success"},
        {"view_files", false, "success"},
    };
    // The kept list holds "success" twice, once written in for the search and once as the real
    // result of view_files. Dropping repeats by result text after that replacement would lose the
    // second one, so the order of the two steps matters.
    EXPECT_EQ(reader->filter_tool_call_records(records, std::nullopt), kept);
    // For the builder nullopt means that no filtering took place, which differs from an empty
    // list, where nothing would be left.
    EXPECT_EQ(provider_of_kind(AgentType::builder, nullptr)->filter_tool_call_records(records, std::nullopt),
              std::nullopt);
}

TEST(AgentProvider, ACustomAgentsToolsFollowItsGroupsMembersAndServers) {
    Agent record = custom_agent({"chat"}, {"edit"});
    record.mcp_list = {MCPServer{"deny", McpRelationType::Blacklist, std::nullopt}};
    const chat::AgentContext context;
    // Builds a fresh provider for each call, so a change to the record between two calls shows up
    // in the tools listed.
    auto names = [&](const Agent& r) {
        auto provider = provider_of_stored_agent(r, toolcall::agent_tool_box());
        return toolcall::tool_list_names(run(provider->tools(context, false, std::nullopt)));
    };
    const std::vector<std::string> edit_tools = {"write_to_file", "edit_file_update", "delete_file"};
    auto listed = names(record);
    ASSERT_FALSE(listed.empty());
    // The ends of the list are fixed: run_agent opens it for this record with a member, and finish
    // closes it. The edit tools are searched for by name, so their places in between are left
    // open.
    EXPECT_EQ(listed.front(), "run_agent");
    EXPECT_EQ(listed.back(), "finish");
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "run_mcp"), listed.end());  // a blacklisted server only
    for (const auto& name : edit_tools) EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "view_files"), listed.end());  // readonly is not granted

    record.mcp_list.push_back(MCPServer{"allow", McpRelationType::Whitelist, std::nullopt});
    listed = names(record);
    // Stops the test before the index below, where size() - 2 would wrap round to a huge unsigned
    // number for a shorter list.
    ASSERT_GE(listed.size(), 2u);
    // One whitelisted server is enough to offer run_mcp, even with the blacklisted one still in
    // the record, and it goes in just before finish.
    EXPECT_EQ(listed[listed.size() - 2], "run_mcp");
    EXPECT_EQ(listed.back(), "finish");

    // Without a tool box a provider offers no tools.
    EXPECT_TRUE(run(provider_of_stored_agent(record, nullptr)->tools(context, false, std::nullopt)).empty());
}

TEST(AgentKinds, MultiAgentProcessKindsInTheirOrder) {
    const auto kinds = agent_v3::multi_agent_process_kinds();
    // Copied into a vector to compare the whole sequence at once, so a kind added, removed or
    // moved fails here.
    EXPECT_EQ(std::vector<AgentType>(kinds.begin(), kinds.end()),
              (std::vector<AgentType>{AgentType::vond_coder, AgentType::search, AgentType::custom_v3,
                                      AgentType::vond_builder, AgentType::vond_builder_search,
                                      AgentType::vond_builder_document, AgentType::vond_builder_project_preparation,
                                      AgentType::vond_builder_dev}));
    // Kinds with names close to those in the list that still do not belong to it: custom is
    // outside while custom_v3 is inside, and vond_builder_web_development is outside while
    // vond_builder_dev is inside.
    for (auto kind : {AgentType::vond_builder_web_development, AgentType::builder_v3, AgentType::builder_with_mcp_v3,
                      AgentType::chat_v3, AgentType::custom})
        EXPECT_FALSE(agent_v3::is_multi_agent_process_kind(kind)) << static_cast<int>(kind);
    EXPECT_TRUE(agent_v3::is_multi_agent_process_kind(AgentType::custom_v3));
}

}  // namespace
}  // namespace corvo::agent
