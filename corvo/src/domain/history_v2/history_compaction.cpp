/*
 * Builds the message list that asks a model to compact a conversation. The prompt texts come from
 * compact_prompt_for_model, which tries the catalogue and then the built-in pair, and
 * compaction_render_mode chooses how records are rendered. build_compress_prompt takes both and
 * puts the system text first, then the newest accumulated summary, then the newest records that
 * fit the budget, and the rendered user input last. Nothing is kept between calls.
 */
#include "domain/history_v2/history_compaction.hpp"

#include "domain/history_v2/message_repair.hpp"
#include "domain/history_v2/model_messages.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include <boost/json/object.hpp>

#include <cmath>
#include <limits>

namespace corvo::history_v2 {

namespace {

using agent_v3::AgentType;

LLMRawChatMessage text_message(std::string role, std::string text) {
    LLMRawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

// Both the catalogue lookup and the built-in fallback go through this test, so a type added here
// switches both to the builder texts at once.
bool builder_configuration(AgentType t) {
    return t == AgentType::vond_builder || t == AgentType::vond_builder_search || t == AgentType::vond_builder_document ||
           t == AgentType::vond_builder_project_preparation || t == AgentType::vond_builder_web_development;
}

// The compaction agent's code in the coder and the builder prompt configurations.
constexpr std::uint8_t coder_compact_prompt_code = 2;
constexpr std::uint8_t builder_compact_prompt_code = 5;

}  // namespace

CompactPromptEntry builtin_compact_prompt(AgentType agent_type) {
    if (builder_configuration(agent_type))
        return {model::vond_builder_base_prompt(model::VondBuilderAgentKind::compact_prompt),
                model::vond_builder_user_input(model::VondBuilderAgentKind::compact_prompt)};
    return {model::vond_coder_base_prompt(model::VondCoderAgentKind::compact_prompt),
            model::vond_coder_user_input(model::VondCoderAgentKind::compact_prompt)};
}

CompactPromptEntry compact_prompt_for_model(const model::ModelManager& manager, const chat::AgentContext& context,
                                            const model::CustomModel& model, AgentType agent_type) {
    const bool builder = builder_configuration(agent_type);
    // The model's own function, when set, goes into the lookup key in place of the one implied by
    // the agent type. Which map is searched still depends on the agent type alone.
    const model::RawChatFunction function =
        model.raw_chat_function ? model::RawChatFunction(*model.raw_chat_function)
                                : (builder ? model::RawChatFunction::vond_builder : model::RawChatFunction::vond_coder);
    // An empty result means that either the key or the compaction agent under it is absent, and
    // both send the caller on to the next fallback. An agent without user templates still counts
    // as found and gives an empty user input; of several templates only the first is used.
    auto entry_under = [&](const model::ModelPromptConfigKey& key) -> std::optional<CompactPromptEntry> {
        if (builder) {
            auto it = manager.maps.prompt_templates_builder.find(key);
            if (it == manager.maps.prompt_templates_builder.end()) return std::nullopt;
            auto agent = it->second.agents.find(builder_compact_prompt_code);
            if (agent == it->second.agents.end()) return std::nullopt;
            const auto& users = agent->second.user_templates;
            return CompactPromptEntry{agent->second.system_template, users.empty() ? std::string() : users.front()};
        }
        auto it = manager.maps.prompt_templates.find(key);
        if (it == manager.maps.prompt_templates.end()) return std::nullopt;
        auto agent = it->second.agents.find(coder_compact_prompt_code);
        if (agent == it->second.agents.end()) return std::nullopt;
        const auto& users = agent->second.user;
        return CompactPromptEntry{agent->second.system, users.empty() ? std::string() : users.front()};
    };
    if (auto own = entry_under(
            model::model_prompt_config_key(context, function, model.config_name, model.model_name, model.is_preset)))
        return std::move(*own);
    // A preset model skips the placeholder and goes straight to the built-in texts. The
    // placeholder key is built with the preset flag false, in line with the models that reach this
    // branch.
    if (!model.is_preset)
        if (auto placeholder = entry_under(model::model_prompt_config_key(
                context, function, std::string(model::placeholder_config_name), std::string(model::placeholder_model_name), false)))
            return std::move(*placeholder);
    return builtin_compact_prompt(agent_type);
}

std::int64_t message_token_count(const LLMRawChatMessage& message) {
    std::uint64_t bytes = 0;
    for (const auto& part : message.content)
        if (part.type == LLMRawContentType::text && part.text) bytes += (*part.text)->size();
    // Ten bytes give 10 / 3.3 = 3.03, so 4 tokens; a message without text gives 0. Bytes are
    // counted, not characters, so multi-byte UTF-8 text weighs more. The cap is tested on the
    // double, before the cast to an integer.
    const double tokens = std::ceil(static_cast<double>(bytes) / 3.3);
    return tokens >= static_cast<double>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                                    : static_cast<std::int64_t>(tokens);
}

// The model's single-chat setting wins over native function calling; the flag only matters when
// that setting is absent or false.
HistoryV2MessagesMode compaction_render_mode(const model::CustomModel& model, bool native_function_call) {
    if (model.extra_config && model.extra_config->v3_vond_coder_only_single_chat.value_or(false))
        return HistoryV2MessagesMode::SingleChat;
    return native_function_call ? HistoryV2MessagesMode::FunctionCall : HistoryV2MessagesMode::Raw;
}

std::expected<std::vector<LLMRawChatMessage>, task::TaskExecError> build_compress_prompt(
    const std::optional<std::string>& additional_instructions, std::optional<std::uint32_t> token_limit,
    const std::vector<HistoryV2Entity>& records, const CompactPromptEntry& entry, const model::CustomModel& model,
    HistoryV2MessagesMode mode) {
    LLMRawChatMessage system = text_message("system", entry.system);
    std::optional<LLMRawChatMessage> previous;
    std::size_t start = 0;
    // The newest accumulated summary stands in for its own record and all older ones, so rendering
    // may start only after it. With five records and summaries at indexes 0 and 2, the one at 2 is
    // used and start becomes 3. Without any summary start stays 0.
    for (std::size_t i = records.size(); i-- > 0;) {
        if (records[i].accumulated_summary) {
            previous = text_message("user", records[i].accumulated_summary->summary);
            start = i + 1;
            break;
        }
    }
    // Absent instructions are passed as an empty string, so the template variable is always
    // defined.
    boost::json::object variables{{"additional_instructions", additional_instructions.value_or(std::string())}};
    auto rendered = util::render_prompt_template(entry.user_input, boost::json::value(std::move(variables)));
    if (!rendered) return std::unexpected(task::TaskExecError::system("render compress user input prompt error"));
    LLMRawChatMessage user_input = text_message("user", std::move(*rendered));

    // The caller's limit comes before the model's, and 64000 applies when neither is set. A given
    // limit of 0 counts as set and leads to the early return below.
    const std::int64_t limit = token_limit ? static_cast<std::int64_t>(*token_limit)
                               : model.prompt_max_tokens ? static_cast<std::int64_t>(*model.prompt_max_tokens)
                                                         : 64000;
    const std::int64_t s = message_token_count(system);
    const std::int64_t p = previous ? message_token_count(*previous) : 0;
    const std::int64_t u = message_token_count(user_input);
    std::vector<LLMRawChatMessage> out;
    out.push_back(std::move(system));
    if (previous) out.push_back(std::move(*previous));
    // When the fixed messages alone reach the limit, the prompt goes out with no records at all.
    // They are not shortened, so the result can still be above the limit.
    if (s + p + u >= limit) {
        out.push_back(std::move(user_input));
        return out;
    }
    const std::int64_t remaining = limit - p - u - s;
    std::size_t first = records.size();
    std::int64_t sum = 0;
    // Walks back from the newest record using the stored token_usage and stops at the first one
    // that does not fit, so the kept history has no gaps. With 1000 remaining and usages 300, 500,
    // 400 from oldest to newest, the sums are 400, 900 and 1200, and the last two records are
    // kept. A sum equal to the remainder still fits.
    while (first > start) {
        sum += records[first - 1].token_usage;
        if (sum > remaining) break;
        --first;
    }
    for (std::size_t i = first; i < records.size(); ++i) {
        auto messages = to_model_messages(mode, records[i], false);
        out.insert(out.end(), std::make_move_iterator(messages.begin()), std::make_move_iterator(messages.end()));
    }
    // Runs before the closing user input is added, so that input stays the last message whatever
    // the repair changes.
    repair_tool_call_messages(mode, out);
    out.push_back(std::move(user_input));
    return out;
}

}  // namespace corvo::history_v2
