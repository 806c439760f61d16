/*
 * Answers questions about an agent according to its kind and forwards tool requests to a shared
 * tool box. An AgentProvider holds one const record, which either points into the catalogue or is
 * built around a given Agent, and a tool box that may be null; without one the tool lists come
 * back empty. The prompt path runs from members_block through member_agents and member_ids_of to
 * each member's member_entry, which asks the run context for a remote prompt and falls back to the
 * local record. Member providers are built anew on each call and share the parent's tool box.
 */
#include "domain/agent/agent_provider.hpp"

#include "domain/model/model_manager.hpp"
#include "domain/model/prompt_lookup.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

namespace corvo::agent {

namespace {

using agent_v3::AgentType;
namespace bj = boost::json;

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

bool has_readonly_group(const Agent& record) {
    return std::any_of(record.built_in_tool_list.begin(), record.built_in_tool_list.end(),
                       [](const BuiltInToolItem& item) { return item.value == "readonly"; });
}

// Returns a reference either to the static defaults or into `extra` itself, so `extra` has to
// outlive the use of the result. A configured list replaces the defaults rather than adding to
// them: an empty one means no tool is skipped.
const std::vector<std::string>& history_skip_tools(const OptionalExtraConfig& extra) {
    static const std::vector<std::string> defaults = {"file_search", "search_by_regex", "search_codebase"};
    if (extra && extra->v2_multi_agent_read_history_skip_tools) return *extra->v2_multi_agent_read_history_skip_tools;
    return defaults;
}

// The kinds whose agent-process role has a hook of its own, and the custom kind's role routine.
bool has_role_hook(AgentType kind) {
    // A kind missing from this list falls to the default and its role routine is never run, unless
    // the agent is stored; role_hook then reports success all the same.
    switch (kind) {
        case AgentType::vond_coder:
        case AgentType::search:
        case AgentType::vond_builder:
        case AgentType::vond_builder_document:
        case AgentType::vond_builder_dev:
        case AgentType::vond_builder_project_preparation:
        case AgentType::vond_builder_web_development:
        case AgentType::builder_v3:
        case AgentType::builder_with_mcp_v3:
        case AgentType::refactor_scoper:
        case AgentType::refactor_finder:
        case AgentType::refactor_planner:
        case AgentType::refactor_incrementer:
        case AgentType::chat_v3:
        case AgentType::code_reviewer:
        case AgentType::code_review_summary:
        case AgentType::custom: return true;
        default: return false;
    }
}

// The catalogue object itself, shared without ownership: the catalogue lives as long as the process.
std::shared_ptr<const BuiltinAgent> catalogue_handle(const BuiltinAgent& entry) {
    // The aliasing constructor with an empty owner yields a pointer that is non-null but has no
    // reference count, so dropping the last copy deletes nothing. An ordinary shared_ptr over the
    // address would try to delete a catalogue entry.
    return std::shared_ptr<const BuiltinAgent>(std::shared_ptr<const BuiltinAgent>(), &entry);
}

// Only the agent and its call schema are set; every other field, such as the listed flag, keeps
// the default of BuiltinAgent. The schema starts as an empty object and is filled in place.
std::shared_ptr<const BuiltinAgent> wrapped_record(Agent record) {
    auto wrapped = std::make_shared<BuiltinAgent>();
    wrapped->agent = std::move(record);
    wrapped->call_schema = bj::object{};
    build_agent_tool_schema(wrapped->call_schema);
    return wrapped;
}

// Does not override model_config, so model_override gets no configuration through this context and
// the reader stays on the run's model.
class PlainRunContext final : public AgentRunContext {
public:
    PlainRunContext(chat::AgentContext context, model::CustomModel model,
                    std::shared_ptr<todo_list::TodoListService> todo_lists, model::SharedModelManager* model_manager)
        : context_(std::move(context)),
          model_(std::move(model)),
          todo_lists_(std::move(todo_lists)),
          model_manager_(model_manager) {}
    const chat::AgentContext& agent_context() const override { return context_; }
    const model::CustomModel& model_info() const override { return model_; }
    std::shared_ptr<todo_list::TodoListService> todo_lists() const override { return todo_lists_; }
    boost::asio::awaitable<std::optional<AgentPromptEntry>> remote_agent_prompt(AgentType kind) const override {
        if (!model_manager_) co_return std::nullopt;
        // The guard lives until the coroutine ends, so the lookup on the next line runs under read
        // access. The entry it returns holds its own copies and stays valid after the lock is
        // released.
        auto locked = co_await model_manager_->read();
        co_return lookup_remote_agent_prompt(*locked, context_, model_, kind);
    }

private:
    chat::AgentContext context_;
    model::CustomModel model_;
    std::shared_ptr<todo_list::TodoListService> todo_lists_;
    model::SharedModelManager* model_manager_ = nullptr;
};

}  // namespace

// The default for contexts without server prompts: an empty answer sends member_entry to the local
// description and schema.
boost::asio::awaitable<std::optional<AgentPromptEntry>> AgentRunContext::remote_agent_prompt(AgentType) const {
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<model::CustomModel>> AgentRunContext::model_config(std::string) const {
    co_return std::nullopt;
}

SharedAgentRunContext plain_run_context(chat::AgentContext context, model::CustomModel model,
                                        std::shared_ptr<todo_list::TodoListService> todo_lists,
                                        model::SharedModelManager* model_manager) {
    return std::make_shared<PlainRunContext>(std::move(context), std::move(model), std::move(todo_lists),
                                             model_manager);
}

std::optional<AgentPromptEntry> lookup_remote_agent_prompt(const model::ModelManager& manager,
                                                           const chat::AgentContext& context,
                                                           const model::CustomModel& model, AgentType kind) {
    const model::RawChatFunction function =
        model.raw_chat_function ? model.raw_chat_function->value : model::RawChatFunction::builder;
    auto record = model::get_agent_prompt_info_for_model(manager, context, function, model.config_name,
                                                         model.model_name, static_cast<std::uint8_t>(kind),
                                                         model.is_preset);
    // Each step passes a null pointer on, so a missing record, a record that is not an object, a
    // missing description and one that is not a string all end in the same empty return.
    const bj::object* fields = record ? record->if_object() : nullptr;
    const bj::value* description = fields ? fields->if_contains("description") : nullptr;
    if (!description || !description->is_string()) return std::nullopt;
    AgentPromptEntry out;
    out.description = std::string(description->get_string());
    // A JSON null counts as absent here and for the response. An absent call schema still shows up
    // later, as the text "null" in the member entry.
    if (const bj::value* params = fields->if_contains("params"); params && !params->is_null()) out.call_schema = *params;
    if (const bj::value* response = fields->if_contains("response"); response && !response->is_null())
        out.finish_schema = *response;
    return out;
}

AgentProvider::AgentProvider(std::shared_ptr<const BuiltinAgent> receiver, bool stored, SharedAgentToolBox tool_box)
    : receiver_(std::move(receiver)), stored_(stored), tool_box_(std::move(tool_box)) {}

// Ids that match no catalogue agent produce no provider. Members are created as not stored, so
// agent_definition gives nothing for them.
std::vector<SharedAgentProvider> AgentProvider::member_agents(const chat::AgentContext& context,
                                                              const OptionalExtraConfig& extra) const {
    const auto ids = member_ids(context, extra);
    std::vector<SharedAgentProvider> out;
    for (const BuiltinAgent* entry : sub_agents_of(ids))
        out.push_back(std::make_shared<AgentProvider>(catalogue_handle(*entry), false, tool_box_));
    return out;
}

AgentTool AgentProvider::finish_tool(bool is_sub_agent) const {
    return tool_box_ ? tool_box_->finish_tool(*receiver_, is_sub_agent) : nullptr;
}

std::vector<std::string> AgentProvider::member_ids(const chat::AgentContext&, const OptionalExtraConfig& extra) const {
    return member_ids_of(receiver_->agent, extra);
}

AgentToolList AgentProvider::default_tools(const chat::AgentContext& context, const OptionalExtraConfig& extra) const {
    return tool_box_ ? tool_box_->default_tools(*receiver_, context, extra) : AgentToolList();
}

void AgentProvider::adjust_tools_for_host(const chat::AgentContext& context, AgentToolList& tools) const {
    if (tool_box_) tool_box_->adjust_tools_for_host(context, tools);
}

// The context and switches are taken by value and live in the coroutine frame, but receiver_ and
// tool_box_ are read through this. The caller must keep the provider alive until the awaitable has
// finished; the same holds for the other coroutines of this class.
boost::asio::awaitable<AgentToolList> AgentProvider::tools(chat::AgentContext context, bool is_sub_agent,
                                                           OptionalExtraConfig extra) const {
    if (!tool_box_) co_return AgentToolList();
    co_return co_await tool_box_->tools(receiver_, std::move(context), is_sub_agent, std::move(extra));
}

// An empty result means "keep the model the run already has". It comes back for any kind but the
// reader, without a run, when the switches name no configuration, and when the run cannot find the
// named one.
boost::asio::awaitable<std::optional<model::CustomModel>> AgentProvider::model_override(
    model::CustomModel model, SharedAgentRunContext run) const {
    if (agent_type() != AgentType::reader || !run) co_return std::nullopt;
    if (!model.extra_config || !model.extra_config->v2_multi_agent_read_model_config_name) co_return std::nullopt;
    co_return co_await run->model_config(*model.extra_config->v2_multi_agent_read_model_config_name);
}

// An empty optional means the filter does not apply to this kind, while an empty list means the
// reader had nothing worth keeping. With the default skip list, file_search "A", another tool's
// "B", "B" again and file_search "C" become file_search "success", "B" and file_search "success".
std::optional<std::vector<AgentToolCallRecord>> AgentProvider::filter_tool_call_records(
    std::vector<AgentToolCallRecord> records, const OptionalExtraConfig& extra) const {
    if (agent_type() != AgentType::reader) return std::nullopt;
    const auto& skipped = history_skip_tools(extra);
    std::set<std::string> seen;
    std::vector<AgentToolCallRecord> out;
    for (auto& record : records) {
        // Dropped records leave before their result is remembered, so an excluded call does not
        // suppress a later one with the same text.
        if (record.excluded || !record.result) continue;
        // Duplicates are judged on the original text and across all tools. This has to come before
        // the replacement below: afterwards all skipped tools would share the text "success" and
        // only the first would remain.
        if (!seen.insert(*record.result).second) continue;
        if (contains_text(skipped, record.tool_name)) record.result = "success";
        out.push_back(std::move(record));
    }
    return out;
}

boost::asio::awaitable<AgentToolList> AgentProvider::resolve_tools(
    SharedAgentRunContext run, bool is_sub_agent, model::CustomModel model, bool native_function_call,
    std::optional<std::vector<std::string>> extra_names) const {
    if (!tool_box_ || !run) co_return AgentToolList();
    co_return co_await tool_box_->resolve_tools(receiver_, run->agent_context(), is_sub_agent, std::move(model),
                                                native_function_call, std::move(extra_names), run->todo_lists());
}

// A remote prompt is taken whole: if it brings no call schema, the local one is not filled in. Id
// and name come from the local record in both cases.
boost::asio::awaitable<std::string> AgentProvider::member_entry(SharedAgentRunContext run) const {
    const Agent& record = receiver_->agent;
    std::optional<AgentPromptEntry> remote;
    if (run) remote = co_await run->remote_agent_prompt(record.type);
    if (remote) co_return member_entry_text(record, remote->description, remote->call_schema);
    CORVO_LOG_WARN("[AgentProvider] {} fallback to local prompt", record.name);
    std::optional<bj::value> schema;
    if (!receiver_->call_schema.is_null()) schema = receiver_->call_schema;
    co_return member_entry_text(record, record.description, schema);
}

// Members are awaited one after another, so the entries keep the order of member_agents, and the
// local vector keeps the providers alive across each await. Without a run the result is a block
// with no entries.
boost::asio::awaitable<std::string> AgentProvider::members_block(SharedAgentRunContext run) const {
    std::vector<std::string> entries;
    if (run) {
        const auto members = member_agents(run->agent_context(), run->model_info().extra_config);
        entries.reserve(members.size());
        for (const auto& member : members) entries.push_back(co_await member->member_entry(run));
    }
    co_return members_block_text(entries);
}

// The choice follows the kind in the record and does not look at the stored flag. Kinds without a
// case of their own share the scene of builder but have an empty label.
std::pair<std::string, std::string> AgentProvider::agent_scene_label() const {
    switch (agent_type()) {
        case AgentType::inline_chat: return {"inline_chat", ""};
        case AgentType::chat: return {"side_chat", ""};
        case AgentType::custom: return {"custom_agent", receiver_->agent.name};
        case AgentType::builder: return {"builder", "Builder"};
        default: return {"builder", ""};
    }
}

// An empty routine also counts as success. Otherwise the routine's own error is passed to the
// caller unchanged.
boost::asio::awaitable<std::expected<void, std::string>> AgentProvider::role_hook(AgentRoleRoutine role) const {
    // A stored agent is of the custom kind, whatever kind its record names.
    if (!(stored_ || has_role_hook(agent_type())) || !role) co_return std::expected<void, std::string>{};
    co_return co_await role();
}

std::optional<bj::value> AgentProvider::agent_definition() const {
    if (!stored_) return std::nullopt;
    return json::encode(receiver_->agent);
}

// Moving the tool box inside the loop is fine because that branch returns at once; when no entry
// matches, it is still intact for the bare record below.
SharedAgentProvider provider_of_kind(AgentType kind, SharedAgentToolBox tool_box) {
    for (const auto& entry : builtin_agents())
        if (entry.agent.type == kind)
            return std::make_shared<AgentProvider>(catalogue_handle(entry), false, std::move(tool_box));
    auto bare = std::make_shared<BuiltinAgent>();
    bare->agent.type = kind;
    bare->agent.name = std::string(agent_kind_display_name(kind));
    return std::make_shared<AgentProvider>(std::move(bare), false, std::move(tool_box));
}

// Wraps the record just as provider_of_record does; only the stored flag differs. That flag makes
// role_hook run for any kind and makes agent_definition return the encoded record.
SharedAgentProvider provider_of_stored_agent(Agent record, SharedAgentToolBox tool_box) {
    return std::make_shared<AgentProvider>(wrapped_record(std::move(record)), true, std::move(tool_box));
}

SharedAgentProvider provider_of_record(Agent record, SharedAgentToolBox tool_box) {
    return std::make_shared<AgentProvider>(wrapped_record(std::move(record)), false, std::move(tool_box));
}

// Missing switches or an unset enable flag count as off, and a missing blacklist blocks no kind.
// The blacklist is compared with the exact text that agent_type_as_str gives for the kind.
bool multi_agent_read_applies(AgentType kind, const OptionalExtraConfig& extra) {
    if (!extra || !extra->v2_multi_agent_read_enable.value_or(false)) return false;
    const auto& blacklist = extra->v2_multi_agent_read_agent_blacklist;
    return !blacklist || !contains_text(*blacklist, agent_v3::agent_type_as_str(kind));
}

std::optional<std::vector<std::string>> add_reader_member(AgentType kind, const OptionalExtraConfig& extra,
                                                          std::vector<std::string> members) {
    if (!multi_agent_read_applies(kind, extra)) return std::nullopt;
    members.emplace_back("reader");
    return members;
}

// With the hand-off on, a builder record with the members "a" and "b" gives "a", "b", "reader";
// with it off, or with builder blacklisted, it gives "a", "b". The record itself is not changed.
std::vector<std::string> member_ids_of(const Agent& record, const OptionalExtraConfig& extra) {
    switch (record.type) {
        case AgentType::builder:
        case AgentType::builder_with_mcp:
            return add_reader_member(record.type, extra, record.members).value_or(record.members);
        case AgentType::ui_builder_dev:
            // The catalogue's builder entry replaces this record altogether: its members are used,
            // and the blacklist is checked for its kind instead of ui_builder_dev. The recursion
            // ends after one step as long as that entry is not itself of the ui_builder_dev kind.
            if (const BuiltinAgent* builder = find_builtin_agent("builder")) return member_ids_of(builder->agent, extra);
            return record.members;
        case AgentType::custom:
            // Without the readonly group a custom agent keeps its plain members even when the
            // hand-off is switched on.
            if (has_readonly_group(record))
                return add_reader_member(AgentType::custom, extra, record.members).value_or(record.members);
            return record.members;
        default: return record.members;
    }
}

std::string member_entry_text(const Agent& agent, const std::string& description,
                              const std::optional<bj::value>& call_schema) {
    // An absent schema and a JSON null give the same text, "null", so the args_schema element is
    // never empty.
    const std::string schema = call_schema ? bj::serialize(*call_schema) : std::string("null");
    return "<sub_agent>\n<agent_id>" + agent.agent_id + "</agent_id>\n<agent_name>" + agent.name +
           "</agent_name>\n<description>" + description + "</description>\n<args_schema>" + schema +
           "</args_schema>\n</sub_agent>";
}

// The blank line goes between entries only, not before the first or after the last. With no
// entries the opening and closing tags remain, separated by one blank line.
std::string members_block_text(const std::vector<std::string>& entries) {
    std::string out = "<sub_agents>\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += "\n\n";
        out += entries[i];
    }
    out += "\n</sub_agents>";
    return out;
}

}  // namespace corvo::agent
