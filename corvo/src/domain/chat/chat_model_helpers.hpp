#pragma once
// Small decisions the chat entry takes before a turn is dispatched: a task strategy forced by the
// environment, whether an agent type can run on the cloud agent, the model description used when
// nobody chose one, the A/B version text, the larger context window of a model, the key a
// catalogue entry is known under, and the message query limit of the dynamic configuration.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/model/default_model.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::chat {

// `VEMO_FORCE_TASK_STRATEGY` lower-cased: exactly "cloud" or "local"; anything else (surrounding
// white space included), unset or not UTF-8 forces nothing.
std::optional<AgentTaskServiceStrategy> force_task_strategy();
std::optional<AgentTaskServiceStrategy> parse_forced_task_strategy(const std::optional<std::string>& value);

// Whether the cloud agent has a version for the agent type: custom, builder, builder with MCP,
// chat, inline chat, vond coder, the v3 family, vond builder and the refactor and review agents.
bool supports_cloud_agent(agent_v3::AgentType type);

using model::default_model_info;

// The A/B versions joined with ","; empty when there are none.
std::string ab_versions_text(const model::CustomModel& model);

// Whether the model runs in max mode: its name ends in "__max" and no stored selection says
// otherwise (a stored auto or manual selection wins over the name).
bool model_in_max_mode(const model::CustomModel& model);

// With `use_window` set, a model that may use a larger window (max mode, or the extra setting
// `v2_max_mode_enabled`) and offers `requested` among its window sizes gets the prompt budget
// `requested` minus its answer tokens. Anything else leaves the model as it is.
void apply_context_window_choice(model::CustomModel& model, bool use_window, std::int32_t requested);
// The same for an optional requested size (none: nothing changes).
void context_window_prompt_limit(model::CustomModel& model, std::optional<std::int32_t> requested);

// The key of a catalogue entry: its configuration name for the product's own configurations,
// else "<provider>//<model name>" of its first model (its configuration name when it lists none).
std::string model_config_key(const model::ModelConfigInfo& entry);

bool is_cn_region(std::string_view region);

// Reads the app's dynamic configuration for a request.
using DynamicConfigReader =
    std::function<boost::asio::awaitable<dynamic_config::FetchResult>(const AgentContext& context)>;
// The process-wide cache, waiting at most 1000 ms.
DynamicConfigReader default_dynamic_config_reader();

// `chatMessageQueryLimit` of the configuration's AI features (low 32 bits); none when the section
// or the key is absent; 0 (with a warning) when the configuration cannot be read.
boost::asio::awaitable<std::optional<std::uint32_t>> get_chat_message_query_limit(DynamicConfigReader read,
                                                                                  AgentContext context);
boost::asio::awaitable<std::optional<std::uint32_t>> get_chat_message_query_limit(AgentContext context);

}  // namespace corvo::chat
