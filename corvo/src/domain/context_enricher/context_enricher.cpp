/*
 * Builds the render context of one plan step from the plan, the step's own input and the facts of
 * the chat turn. A single map of variables is merged first, checked for content, then extended by
 * the later steps and turned into JSON text near the end, so a variable has to be set before that
 * point to be sent. A blocked text ends the step before any enrichment is loaded. The finished
 * result can be flattened to one JSON object, and a refusal can be worded as a message.
 */
#include "domain/context_enricher/context_enricher.hpp"

#include "domain/model/service/model_call_helpers.hpp"
#include "domain/records/chat_turn/turn_facts.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::context_enricher {
namespace {

using agent_v3::AgentType;

// The max mode value that makes the enricher set is_auto_mode instead of naming the model.
constexpr std::uint8_t auto_selection = 1;

}  // namespace

// Entries may be bare values or objects holding a "value" member: "terminal", 3 and {"value": 3}
// all match, while an object without "value" is skipped. A definition that is not an object, or
// has no such list, gives false.
bool has_terminal_tool(const agent::AgentDefinition& definition) {
    if (!definition.is_object()) return false;
    const auto* list = definition.get_object().if_contains("built_in_tool_list");
    if (!list || !list->is_array()) return false;
    for (const auto& item : list->get_array()) {
        const boost::json::value* value = &item;
        if (item.is_object()) {
            value = item.get_object().if_contains("value");
            if (!value) continue;
        }
        if (value->is_string() && value->get_string() == "terminal") return true;
        if (value->is_int64() && value->get_int64() == 3) return true;
        // Boost.JSON keeps signed and unsigned integers as different kinds, so a 3 stored as
        // unsigned fails the test above and needs its own.
        if (value->is_uint64() && value->get_uint64() == 3) return true;
    }
    return false;
}


// The context's members are placed beside `variables`, not nested under a key. Assignments to an
// existing key overwrite, so a context member with one of the names set here would collide with
// it.
boost::json::object cloud_agent_render_context_json(const CloudAgentRenderContext& render_context) {
    boost::json::object out;
    out["variables"] = render_context.variables;
    auto context = json::encode(render_context.context.context);
    if (context.is_object())
        for (auto& [key, value] : context.get_object()) out[key] = value;
    const auto& enriched = render_context.context;
    if (enriched.hash_folder_ls_paths) out["hash_folder_ls_paths"] = json::encode(*enriched.hash_folder_ls_paths);
    if (enriched.hash_rules) out["hash_rules"] = json::encode(*enriched.hash_rules);
    if (render_context.chat_memory_context) out["chat_memory_context"] = json::encode(*render_context.chat_memory_context);
    return out;
}

std::string content_filter_message(const ContentFilterError& error) {
    // One overload for each alternative: a new kind of refusal does not compile until it is given
    // a text here.
    struct Text {
        std::string operator()(const RuleSyncFailed& e) const { return "Rule sync failed: " + e.text; }
        std::string operator()(const ContentBlocked& e) const {
            return "Content blocked by rule '" + e.rule_name + "', detail: '" + e.detail + "'";
        }
        std::string operator()(const ContentDesensitized& e) const {
            return "Content desensitized by rule '" + e.rule_name + "'";
        }
        // This is the enricher's own FilterTimeout, not the type of the same name in
        // content_security.
        std::string operator()(const FilterTimeout& e) const { return "Filter timeout for rule '" + e.rule_name + "'"; }
        std::string operator()(const FilterError& e) const { return "Filter error: " + e.text; }
        std::string operator()(const NoSecurityRules&) const { return "No security rules found"; }
    };
    return std::visit(Text{}, error);
}

// Parameters are taken by value so that they live in the coroutine frame across every await.
// `entity` may be null; the steps that need it are then skipped, while the date, the content check
// and the final JSON still happen.
boost::asio::awaitable<std::expected<CloudAgentRenderContext, ContentFilterError>> enrich_render_context(
    EnricherServices services, chat::SharedTurnFacts entity, PlanContext plan,
    PlanStepInput input, EnrichOptions options) {
    // Static, so the reference below stays valid across awaits when the plan has no agent context.
    static const chat::AgentContext no_agent_context{};
    const chat::AgentContext& agent_context = plan.agent_context ? *plan.agent_context : no_agent_context;

    // 1. The working map: the plan context's variables win over the step's own.
    VariablesMap variables = input.variables_map;
    if (plan.render_variables)
        for (const auto& [key, value] : *plan.render_variables) variables[key] = value;

    // 2. The content check.
    if (services.content_security && services.content_security->should_apply(agent_context)) {
        // Taken from the merged map, before the date, model and v3 variables are added, so those
        // are not part of the checked text.
        std::string text = content_check_text(variables, input.context);
        auto outcome = co_await services.content_security->check_content_security(
            std::move(text), content_security::Scene::Completion, content_security::ExecutionPoint::Pre, agent_context);
        // The one outcome that ends the step; the others fall through to the enrichment.
        if (auto* blocked = std::get_if<content_security::Blocked>(&outcome)) {
            CORVO_LOG_WARN("[ContextEnricher] content security blocked: rule={}, detail={}", blocked->rule_name,
                           blocked->detail);
            co_return std::unexpected(ContentFilterError(ContentBlocked{blocked->rule_name, blocked->detail}));
        }
        if (auto* desensitized = std::get_if<content_security::Desensitized>(&outcome)) {
            CORVO_LOG_INFO("[ContextEnricher] content desensitized by rule: {}", desensitized->rule_name);
            // Overwrites an existing "input" only; the key is not added when the step has none.
            if (auto it = variables.find("input"); it != variables.end()) it->second = desensitized->replacement;
        } else if (auto* timeout = std::get_if<content_security::Timeout>(&outcome)) {
            CORVO_LOG_WARN("[ContextEnricher] content security timeout: rule={}", timeout->rule_name);
        } else if (auto* error = std::get_if<content_security::Error>(&outcome)) {
            CORVO_LOG_ERROR("[ContextEnricher] content security error: {}", error->message);
        }
    }

    // 3. The working render context.
    CloudAgentRenderContext result;
    // For the compact command the context stays empty, and the v3 context step below is skipped
    // for the same reason.
    if (options.not_compact_command) result.context.context = input.context;

    // 4. Base variables.
    variables["date"] = format_local_now("%Y-%m-%d");
    if (entity) {
        if (auto current = entity->current_model_info()) {
            // An automatically selected model is not named: this step sets either is_auto_mode or
            // powered_by, and neither when a chosen model has no display name.
            if (model::model_max_mode(*current) == auto_selection)
                variables["is_auto_mode"] = "true";
            else if (current->display_model_name)
                variables["powered_by"] = *current->display_model_name;
        }
        if (auto definition = entity->custom_agent_definition()) {
            variables["is_custom_agent"] = "true";
            if (has_terminal_tool(*definition)) variables["enable_terminal_tool"] = "true";
        }
    }

    // 5 to 8. The v3 steps.
    if (entity && agent_v3::agent_type_traits(entity->agent_type()).enriched_as_v3) {
        co_await apply_v3_variables_enrichment(plan, variables, services, entity, options.wiki_limits);
        if (options.not_compact_command) co_await apply_v3_context_enrichment(services, entity, plan, result.context);
        if (options.enable_chat_memory_user_config) {
            // This mask belongs to the model from get_model_info and covers the memory paths and
            // files; step 9 loads its own for current_model_info.
            auto model_info = entity->get_model_info();
            std::string config_name = model_info ? model_info->config_name : std::string();
            auto mask = co_await load_mask_rules(services.mask_config.get(), std::move(config_name));
            // A path may hold bytes that are not valid UTF-8, so it is converted before it enters
            // the JSON text.
            if (auto base_dir = chat_memory_base_dir())
                variables["chat_memory_folder"] = masked(json::utf8_lossy(base_dir->string()), mask);
            std::string project_id;
            if (services.memory_projects)
                project_id = services.memory_projects->get_project_id_by_workspace_folder(agent_context).value_or("");
            // Without a project service or a known project, both project variables are left out
            // and the memory files are still loaded.
            if (!project_id.empty()) {
                variables["project_id_for_chat_memory"] = project_id;
                if (auto project_dir = project_chat_memory_dir(project_id))
                    variables["project_chat_memory_folder"] = masked(json::utf8_lossy(project_dir->string()), mask);
            }
            // No mask becomes an empty rule list.
            const std::vector<branding::MbRule> rules = mask.value_or(std::vector<branding::MbRule>{});
            const auto today = options.today.value_or(local_today());
            result.chat_memory_context =
                co_await load_memory_files(agent_context, rules, services.memory_projects.get(), today);
            // Written as "false" when off, unlike flags such as is_auto_mode, which are simply
            // absent.
            variables["enable_chat_memory_with_history"] = options.enable_chat_memory_with_history ? "true" : "false";
        }
    }

    // 9. Brand masking of the current model.
    if (entity) {
        auto current = entity->current_model_info();
        std::string config_name = current ? current->config_name : std::string();
        auto mask = co_await load_mask_rules(services.mask_config.get(), std::move(config_name));
        // The presence of a mask decides, not its content: an empty rule list that was loaded also
        // sets the variable.
        if (mask) variables["mask_brand"] = "._agent";
    }

    // 10. The render variables.
    auto text = render_variables_to_json(render_variables_from_map(variables));
    // If the variables cannot be written as JSON, the step goes on with an empty text instead of
    // failing.
    result.variables = text ? std::move(*text) : std::string();

    // 11. The current file around its cursor line.
    if (result.context.context.current_file) truncate_v3(*result.context.context.current_file);
    co_return result;
}

}  // namespace corvo::context_enricher
