#pragma once
// The rendered prompt of a planning step, cached in the sub-agent's state by agent and tool names,
// and the messages of a compaction turn.

#include "domain/agent_v3/agents/subagent/planning/compaction/compaction_types.hpp"
#include "domain/agent_v3/agents/subagent/planning/render/run_view.hpp"
#include "domain/agent_v3/types/render_cache.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "framework/core/error.hpp"
#include "framework/message.hpp"
#include "framework/tool/tool_box.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::subagent::planning {

inline constexpr std::string_view compact_command_prefix = "`command:compact`";

// SipHash-1-3 with zero keys over each part's bytes followed by 0xFF, in order.
std::uint64_t render_cache_key_of(const std::vector<std::string>& parts);
// The parts of the key: the agent id, then the tool names joined with ", " unless that is empty.
std::vector<std::string> render_cache_key_parts(std::string_view agent_id, const framework::tool::DefinitionsMap& tools);

// The step's prompt: from the state's render cache once the run has rendered, else rendered by the
// agent's formatter and stored. Prompt provider and formatter failures are PromptProviderError.
// The rendered user input is kept in the cache only: the model reads it from the history it was saved
// to, and a long message is not held once more while the history is read.
boost::asio::awaitable<std::expected<RenderResult, framework::core::AgentError>> render_with_cache(
    std::shared_ptr<const SubAgentRunView> view, std::shared_ptr<const framework::tool::DefinitionsMap> tools,
    UserState& state);

// The instruction of a compaction command: the query after the prefix, trimmed; nothing when the
// query does not start with the prefix.
std::optional<std::string> compaction_instruction(std::string_view user_query, std::string_view prefix);

// The messages of a compaction turn from the history provider (none without one).
boost::asio::awaitable<std::expected<std::vector<framework::Message>, framework::core::AgentError>>
build_compaction_prompt(std::string user_query, std::string prefix, std::shared_ptr<const SubAgentRunView> view,
                        CompactionStrategy strategy);

}  // namespace corvo::agent_v3::subagent::planning
