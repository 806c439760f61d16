/*
 * Builds the configurations of five agent types and maps agent types to declared names and
 * creators. A creator from builtin_config_builder() loads the stored record, lays it over the
 * fixed description of the type and wraps both in a configuration class, whose create_toolbox()
 * later assembles the tools. Other types get a creator that only returns an error. The switches in
 * built_here(), builtin_description() and make_builtin_config() must cover the same types, because
 * a creator passes through them in that order. Tool services travel with the configuration and are
 * first used when a tool box is built.
 */
#include "domain/agent_v3/workflow/agents.hpp"

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <array>

namespace corvo::agent_v3::workflow {

namespace {

using toolcall::ToolName;
using SharedTool = std::shared_ptr<framework::tool::Tool>;

// Takes the constructor's result by value because its parts are moved out. An error text becomes a
// creation error, so the callers below can return the result as it is.
Created<BuiltinAgentConfig> from_entity(std::expected<agent::BuiltinEntity, std::string> entity) {
    if (!entity) return std::unexpected(AgentV3Error::creation(std::move(entity.error())));
    BuiltinAgentConfig out;
    out.agent = std::move(entity->agent);
    out.agent_tool_schema = std::move(entity->tool_schema);
    out.main_agent = entity->main_agent;
    out.builder_based = entity->builder_based;
    return out;
}

template <class Config>
std::type_index type_of() {
    // typeid names the class passed as Config, so every configuration must pass its own name; an
    // override copied from another class would report that other class.
    return std::type_index(typeid(Config));
}

using ToolServices = std::shared_ptr<const framework::TypeRegistry>;

// The catalogue's write tool for the box, or none when the tool services cannot make it: the box
// is then built without it (logged), as the roles leave out a tool that cannot be made.
std::vector<SharedTool> writer_of(const AgentBuilderConfig& config, std::expected<SharedTool, std::string> tool) {
    // A result that holds a null pointer counts as no tool too, so the vector has one usable tool
    // or is empty and the callers need no null check.
    if (tool && *tool) return {std::move(*tool)};
    CORVO_LOG_WARN("[toolbox] {} has no write tool: {}", config.id(), tool ? std::string("no tool") : tool.error());
    return {};
}

// 6: the VOND builder master.
class VondBuilderAgentConfig final : public BuiltinConfigBase {
public:
    using BuiltinConfigBase::BuiltinConfigBase;
    std::type_index type_id() const override { return type_of<VondBuilderAgentConfig>(); }
    PlanningSwitches planning_switches() const override { return {1, 1, 0}; }
    // The environment and the flag are ignored: the options are the same for each request, and
    // fields not set here keep the defaults of RunOptions.
    RunOptions run_options(std::shared_ptr<const AgentEnvironment>, bool) const override {
        RunOptions out;
        out.summary_return_after_error = 0;
        out.parallel_agents_disabled = 1;
        out.is_top_level = 0;
        out.switch_10 = 1;
        return out;
    }
    boost::asio::awaitable<std::vector<std::string>> sub_agent_names(std::shared_ptr<const AgentEnvironment> env,
                                                                     V2RunTaskConfig) const override {
        // Without an environment the mentions stay empty, and vond_builder_sub_agents() then drops
        // nothing from the declared list.
        std::vector<RequestMention> mentions;
        if (env) mentions = env->mentions();
        co_return vond_builder_sub_agents(ordered_unique(member_agents()), mentions);
    }
    boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>>) const override {
        // The builder gets shared ownership of this configuration, which therefore must itself be
        // held by a shared_ptr; make_builtin_config() creates it that way.
        adapter::ToolboxBuilder builder(std::static_pointer_cast<const AgentBuilderConfig>(shared_from_this()),
                                        std::move(env));
        // This box leaves out agent_finish, while the boxes of the other four configurations leave
        // out finish. No write tool is replaced here, so this class needs no tool services.
        builder.excluded_kinds = {ToolName::run_agent, ToolName::agent_finish};
        co_return co_await builder.build();
    }
};

// 8 and 10: the record's write_to_file dropped, the catalogue's appended.
boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> write_variant_toolbox(
    SharedAgentBuilderConfig config, std::shared_ptr<const AgentEnvironment> env, V2RunTaskConfig run_config,
    ToolServices services) {
    tools::ToolCreationInput input;
    // The input only borrows the run configuration. The coroutine takes it by value, so the
    // address stays good across the co_await below.
    input.run_config = &run_config;
    input.services = std::move(services);
    // Made before the builder because writer_of() reads config for its log line, and the next
    // statement moves config away.
    std::vector<SharedTool> variant = writer_of(*config, adapter::write_to_file_variant_tool(input));
    adapter::ToolboxBuilder builder(std::move(config), std::move(env));
    builder.builder_flag = true;
    // The record's own write_to_file is excluded so that it does not stand beside the catalogue's
    // variant added below.
    builder.excluded_kinds = {ToolName::run_agent, ToolName::finish, ToolName::write_to_file};
    builder.with_direct_insert(ToolName::write_to_file);
    // Runs once or not at all, as writer_of() returns at most one tool. With none, the box is
    // still built, and the exclusion above still holds.
    for (auto& tool : variant) builder.with_additional_tool(std::move(tool));
    co_return co_await builder.build();
}

// A configuration whose write tools the v3 tool catalogue makes over the tool services.
class WriterConfigBase : public BuiltinConfigBase {
public:
    // Shared by the four configurations that replace a write tool. The services may be null, as
    // they are for creators that come from builtin_config_registry().
    WriterConfigBase(BuiltinAgentConfig config, ToolServices services)
        : BuiltinConfigBase(std::move(config)), services_(std::move(services)) {}

protected:
    // Copied, not moved, into the tool box helpers, so that one configuration can build a box more
    // than once.
    ToolServices services_;
};

class VondPreparationAgentConfig final : public WriterConfigBase {
public:
    using WriterConfigBase::WriterConfigBase;
    std::type_index type_id() const override { return type_of<VondPreparationAgentConfig>(); }
    PlanningSwitches planning_switches() const override { return {1, 1, 0}; }
    boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>>) const override {
        // shared_from_this() gives the helper its own share in the configuration, which keeps it
        // alive while the build is suspended. It needs a configuration that a shared_ptr already
        // owns.
        co_return co_await write_variant_toolbox(shared_from_this(), std::move(env), std::move(run_config), services_);
    }
};

// Builds its box exactly as VondPreparationAgentConfig does; the differences are the planning
// switches and the companion description it carries.
class VondDevBuilderAgentConfig final : public WriterConfigBase {
public:
    VondDevBuilderAgentConfig(BuiltinAgentConfig config, BuiltinAgentConfig companion, ToolServices services)
        : WriterConfigBase(std::move(config), std::move(services)), companion_(std::move(companion)) {}
    std::type_index type_id() const override { return type_of<VondDevBuilderAgentConfig>(); }
    PlanningSwitches planning_switches() const override { return {0, 0, 2}; }
    const BuiltinAgentConfig& companion() const { return companion_; }
    boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>>) const override {
        co_return co_await write_variant_toolbox(shared_from_this(), std::move(env), std::move(run_config), services_);
    }

private:
    // Set once in the constructor from builder_companion() and read through companion(). Building
    // the tool box does not use it.
    BuiltinAgentConfig companion_;
};

// 7 and 9: the adapter form with the catalogue's write tool as the substitute.
boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> adapted_toolbox(
    SharedAgentBuilderConfig config, std::shared_ptr<const AgentEnvironment> env, V2RunTaskConfig run_config,
    ToolName replaced, bool document, ToolServices services) {
    tools::ToolCreationInput input;
    // Borrowed until the write tool is made; the last statement of this coroutine moves run_config
    // away, so the input must not be used after that.
    input.run_config = &run_config;
    input.services = std::move(services);
    // The flag picks the substitute and `replaced` names the tool it stands in for, so a caller
    // must pass a matching pair. As above, this has to run before config is moved.
    std::vector<SharedTool> direct = writer_of(
        *config, document ? adapter::write_to_document_tool(input) : adapter::write_to_file_variant_tool(input));
    adapter::ToolBoxAdapterBuilder builder(std::move(config), std::move(env));
    // The replaced code goes into both lists: excluded as the record's tool and named as the one
    // that the direct tool substitutes. When writer_of() returned nothing, the direct list is
    // empty but the code is still excluded.
    builder.excluded_codes({ToolName::run_agent, ToolName::finish, replaced})
        .replaced_codes({replaced})
        .direct_tools(std::move(direct));
    co_return co_await builder.build(std::move(run_config));
}

// Pairs write_to_product_document with true, which selects write_to_document_tool().
// VondCodingAgentConfig below pairs write_to_file with false, which selects
// write_to_file_variant_tool().
class VondRequirementAgentConfig final : public WriterConfigBase {
public:
    using WriterConfigBase::WriterConfigBase;
    std::type_index type_id() const override { return type_of<VondRequirementAgentConfig>(); }
    PlanningSwitches planning_switches() const override { return {1, 1, 0}; }
    boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>>) const override {
        co_return co_await adapted_toolbox(shared_from_this(), std::move(env), std::move(run_config),
                                           ToolName::write_to_product_document, true, services_);
    }
};

class VondCodingAgentConfig final : public WriterConfigBase {
public:
    using WriterConfigBase::WriterConfigBase;
    std::type_index type_id() const override { return type_of<VondCodingAgentConfig>(); }
    PlanningSwitches planning_switches() const override { return {0, 0, 2}; }
    boost::asio::awaitable<Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig run_config, std::shared_ptr<const AgentEnvironment> env,
        std::vector<std::shared_ptr<CreatedAgent>>) const override {
        co_return co_await adapted_toolbox(shared_from_this(), std::move(env), std::move(run_config),
                                           ToolName::write_to_file, false, services_);
    }
};

// The name is a view, so entries must point to text that lives as long as the program, as the
// string literals below do.
struct NamedType {
    std::string_view name;
    AgentType type;
};

// In registration order.
constexpr std::array<NamedType, 17> named_types = {{
    {"ui_builder", AgentType::ui_builder},
    {"vond_document", AgentType::ui_builder_requirement},
    {"vond_coding", AgentType::ui_builder_coding},
    {"vond_project_preparation", AgentType::ui_builder_project_preparation},
    {"vond_dev_builder", AgentType::ui_builder_dev},
    {"vond_coder", AgentType::vond_coder},
    {"search", AgentType::search},
    {"builder_v3", AgentType::builder_v3},
    {"builder_with_mcp_v3", AgentType::builder_with_mcp_v3},
    {"chat_v3", AgentType::chat_v3},
    {"code_reviewer", AgentType::code_reviewer},
    {"code_review_summary", AgentType::code_review_summary},
    {"vond_builder", AgentType::vond_builder},
    {"DocumentTask", AgentType::vond_builder_document},
    {"ProjectPreparationTask", AgentType::vond_builder_project_preparation},
    {"WebDevelopmentTask", AgentType::vond_builder_web_development},
    {"ProfessionalDevelopmentTask", AgentType::vond_builder_dev},
}};

// Decides which creator a type gets. A type added here also needs a case in builtin_description()
// and in make_builtin_config(), or its creation ends in their default errors.
bool built_here(AgentType type) {
    switch (type) {
        case AgentType::ui_builder:
        case AgentType::ui_builder_requirement:
        case AgentType::ui_builder_project_preparation:
        case AgentType::ui_builder_coding:
        case AgentType::ui_builder_dev: return true;
        default: return false;
    }
}

// Every argument is taken by value, so the coroutine owns what it needs while it is suspended on
// the store. Each step returns its own error, and no configuration is made from a partial result.
boost::asio::awaitable<Created<SharedAgentBuilderConfig>> build_builtin_config(AgentType type, CreatorInput input,
                                                                               std::string agent_id,
                                                                               ToolServices services) {
    if (!input.agents) co_return std::unexpected(AgentV3Error::creation("agent store not available"));
    // The store is asked first, so an agent without a readable record fails before its description
    // is built.
    auto record = co_await input.agents->get_agent_by_id(input.agent_context, agent_id);
    if (!record) co_return std::unexpected(AgentV3Error::creation(record.error().display()));
    auto description = builtin_description(type, input.role_texts);
    if (!description) co_return std::unexpected(std::move(description.error()));
    // The stored record replaces the description's agent as a whole. The tool schema, main_agent
    // and builder_based still come from the built-in description.
    description->agent = std::move(*record);
    auto config = make_builtin_config(type, std::move(*description), std::move(services));
    if (!config) co_return std::unexpected(std::move(config.error()));
    co_return SharedAgentBuilderConfig(std::move(*config));
}

boost::asio::awaitable<Created<SharedAgentBuilderConfig>> build_role_config(AgentType type, CreatorInput,
                                                                            std::string agent_id) {
    co_return std::unexpected(AgentV3Error::creation("agent " + std::string(agent::agent_type_variant_name(type)) +
                                                         " (" + agent_id + ") has no role configuration yet"));
}

}  // namespace

// The returned creator can be called many times: it copies its captured services into each
// coroutine instead of moving them out. The lambdas are plain functions that return a coroutine,
// so nothing in that coroutine refers back to the captures.
ConfigBuilder builtin_config_builder(AgentType type, std::shared_ptr<const framework::TypeRegistry> tool_services) {
    if (built_here(type))
        return [type, tool_services](CreatorInput input, std::string agent_id) {
            return build_builtin_config(type, std::move(input), std::move(agent_id), tool_services);
        };
    return [type](CreatorInput input, std::string agent_id) {
        return build_role_config(type, std::move(input), std::move(agent_id));
    };
}

namespace {

// Creators for the shared registry carry no tool services. DefaultAgentFactory takes only the
// types from that registry and makes its own creators with its services.
ConfigBuilder builder_for(AgentType type) { return builtin_config_builder(type, nullptr); }

}  // namespace

// The second string of each entry is also the agent's name in named_types, and the list under
// ui_builder uses those names. Change a name in all these places and in vond_builder_sub_agents()
// together; a name missing from named_types is taken for a custom agent.
Created<BuiltinAgentConfig> builtin_description(AgentType type, const RoleTextLookup& role_texts) {
    using S = std::vector<std::string>;
    switch (type) {
        case AgentType::ui_builder:
            return from_entity(agent::new_builtin_agent_entity("VOND Builder", "ui_builder", type, true,
                                                               S{"vond_document", "vond_coding", "vond_dev_builder"},
                                                               std::nullopt, false, role_texts));
        case AgentType::ui_builder_requirement:
            return from_entity(agent::new_builtin_agent_entity("VOND Document", "vond_document", type, false, S{},
                                                               "agent_ui_builder_requirement", false, role_texts));
        case AgentType::ui_builder_project_preparation:
            return from_entity(agent::new_builtin_agent_entity("VOND Project Preparation", "vond_project_preparation",
                                                               type, false, S{}, "agent_ui_builder_project_preparation",
                                                               false, role_texts));
        case AgentType::ui_builder_coding:
            return from_entity(agent::new_builtin_agent_entity("VOND Coding", "vond_coding", type, false, S{},
                                                               "agent_ui_builder_coding", false, role_texts));
        case AgentType::ui_builder_dev:
            return from_entity(agent::new_builtin_agent_entity("Vemo Builder", "vond_dev_builder", type, false, S{},
                                                               "agent_dev_builder", true, role_texts));
        default:
            return std::unexpected(AgentV3Error::creation(
                "agent " + std::string(agent::agent_type_variant_name(type)) + " has no built-in description"));
    }
}

Created<BuiltinAgentConfig> builder_companion() {
    return from_entity(agent::new_builtin_agent_entity("Vemo Builder", "builder", AgentType::builder, true, {},
                                                       std::nullopt, true));
}

// Every class is made with make_shared because the create_toolbox() methods call
// shared_from_this(). The ui_builder case does not use the tool services.
Created<std::shared_ptr<AgentBuilderConfig>> make_builtin_config(AgentType type, BuiltinAgentConfig config,
                                                                 std::shared_ptr<const framework::TypeRegistry> tool_services) {
    switch (type) {
        case AgentType::ui_builder: return std::make_shared<VondBuilderAgentConfig>(std::move(config));
        case AgentType::ui_builder_requirement:
            return std::make_shared<VondRequirementAgentConfig>(std::move(config), std::move(tool_services));
        case AgentType::ui_builder_project_preparation:
            return std::make_shared<VondPreparationAgentConfig>(std::move(config), std::move(tool_services));
        case AgentType::ui_builder_coding:
            return std::make_shared<VondCodingAgentConfig>(std::move(config), std::move(tool_services));
        case AgentType::ui_builder_dev: {
            // The dev builder cannot exist without its companion, so an error there fails the
            // whole configuration.
            auto companion = builder_companion();
            if (!companion) return std::unexpected(std::move(companion.error()));
            return std::make_shared<VondDevBuilderAgentConfig>(std::move(config), std::move(*companion),
                                                               std::move(tool_services));
        }
        default:
            return std::unexpected(AgentV3Error::creation(
                "agent " + std::string(agent::agent_type_variant_name(type)) + " is not built here"));
    }
}

// Keeps the declared order and any duplicates; the caller removes those first. From vond_document,
// vond_coding and vond_dev_builder, a figma mention leaves vond_coding and vond_dev_builder. If
// "app/.vemo/documents/plan.md" is mentioned as well, only vond_coding is left.
std::vector<std::string> vond_builder_sub_agents(const std::vector<std::string>& declared,
                                                 const std::vector<RequestMention>& mentions) {
    const bool figma = std::any_of(mentions.begin(), mentions.end(), [](const auto& m) { return m.type == "figma"; });
    const bool document = std::any_of(mentions.begin(), mentions.end(), [](const auto& m) {
        // The folder may stand anywhere in the path, so files in its subfolders match too. The
        // ending is case-sensitive: "plan.MD" does not count.
        return m.path.find(".vemo/documents/") != std::string::npos && m.path.ends_with(".md");
    });
    std::vector<std::string> out;
    for (const auto& id : declared) {
        if (figma && id == "vond_document") continue;
        if (document && id == "vond_dev_builder") continue;
        out.push_back(id);
    }
    return out;
}

// custom_v3 is registered but has no entry in named_types, so it gives nothing here, and the
// factory falls back to the type's own text.
std::optional<std::string> builtin_agent_name(AgentType type) {
    for (const auto& n : named_types)
        if (n.type == type) return std::string(n.name);
    return std::nullopt;
}

// Exact, case-sensitive match. Names and types are both unique in the table, so this is the
// inverse of builtin_agent_name().
std::optional<AgentType> builtin_type_of_name(std::string_view name) {
    for (const auto& n : named_types)
        if (n.name == name) return n.type;
    return std::nullopt;
}

const std::vector<RegistryEntry>& builtin_config_registry() {
    // Built on the first call and then kept for the life of the program. Initialisation of a local
    // static is thread-safe, so callers need no lock.
    static const std::vector<RegistryEntry> registry = [] {
        // The 17 types of named_types in the same order, plus custom_v3. A new type has to be
        // added here before the factory gives it a creator.
        constexpr std::array<AgentType, 18> order = {
            AgentType::ui_builder,          AgentType::ui_builder_requirement,
            AgentType::ui_builder_coding,   AgentType::ui_builder_project_preparation,
            AgentType::ui_builder_dev,      AgentType::vond_coder,
            AgentType::search,              AgentType::builder_v3,
            AgentType::builder_with_mcp_v3, AgentType::chat_v3,
            AgentType::code_reviewer,       AgentType::code_review_summary,
            AgentType::custom_v3,           AgentType::vond_builder,
            AgentType::vond_builder_document, AgentType::vond_builder_project_preparation,
            AgentType::vond_builder_web_development, AgentType::vond_builder_dev,
        };
        std::vector<RegistryEntry> out;
        for (AgentType type : order) out.push_back({type, builder_for(type)});
        return out;
    }();
    return registry;
}

// The pointer refers into the static registry, so it stays valid and must not be freed. Null means
// the type is not registered.
const ConfigBuilder* find_config_builder(AgentType type) {
    for (const auto& entry : builtin_config_registry())
        if (entry.type == type) return &entry.builder;
    return nullptr;
}

}  // namespace corvo::agent_v3::workflow
