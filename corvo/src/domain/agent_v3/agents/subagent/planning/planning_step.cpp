/*
 * Holds the self-contained decisions of a planning step as free functions over the run state and
 * the user state. count_turn adds a step to two separate counters and uncount_compaction_turn
 * takes it off again, with the first_turn mark tying the two together. finish_now_call and
 * single_call_stream combine to present a fabricated finish call through the same ReplyStream
 * interface as a model's reply.
 */
#include "domain/agent_v3/agents/subagent/planning/planning_step.hpp"

#include "domain/agent_v3/history_provider/store.hpp"

#include "corvo/base/random.hpp"

#include <boost/json/object.hpp>

#include <re2/re2.h>

#include <deque>

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

namespace asio = boost::asio;
namespace fl = framework::llm;

class ItemStream final : public fl::ReplyStream {
public:
    explicit ItemStream(std::deque<fl::LLMStreamItem> items) : items_(std::move(items)) {}
    asio::awaitable<std::optional<fl::LLMStreamItem>> next() override {
        if (items_.empty()) co_return std::nullopt;
        fl::LLMStreamItem item = std::move(items_.front());
        items_.pop_front();
        co_return item;
    }

private:
    std::deque<fl::LLMStreamItem> items_;
};

}  // namespace

TurnCount count_turn(framework::agent::RunState& run_state, UserState& state, std::uint32_t max_turns) {
    // The user state's count wraps: a fresh state's count becomes 0 on its first step.
    state.turns = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.turns) + 1u);
    TurnCount count;
    // With first_turn set, a run count of 0 and max_turns of 2, successive steps get turns 0, 1
    // and 2, so the limit is reached on the third step.
    if (state.first_turn) {
        state.first_turn = false;
        count.turn = run_state.turns;
    } else {
        run_state.turns += 1;
        count.turn = run_state.turns;
    }
    count.limit_reached = count.turn >= max_turns;
    return count;
}

void uncount_compaction_turn(framework::agent::RunState& run_state, UserState& state) {
    state.turns = static_cast<std::int32_t>(static_cast<std::uint32_t>(state.turns) - 1u);
    // A run count of 0 has nothing to take off, so the first-turn mark is set again and the next
    // count_turn reports 0 once more.
    if (run_state.turns > 0)
        run_state.turns -= 1;
    else
        state.first_turn = true;
}

bool is_root_agent_type(AgentType type) {
    switch (type) {
    case AgentType::ui_builder:
    case AgentType::vond_coder:
    case AgentType::builder_v3:
    case AgentType::builder_with_mcp_v3:
    case AgentType::chat_v3:
    case AgentType::custom_v3:
    case AgentType::vond_builder: return true;
    default: return false;
    }
}

bool prefill_enabled(const PlanningAgent& agent, const model::CustomModel& step_model) {
    // The gates differ: the first refuses on the value 2 alone, the second on anything but 0.
    if (agent.prefill_gates[0] == 2 || agent.prefill_gates[1] != 0) return false;
    // The history store's rule for a request that allows the prefill.
    return prefill_agent_name(0, &step_model);
}

std::string remove_invoked_by(std::string text) {
    // The lazy match stops at the nearest closing tag, so text between two elements survives; a
    // greedy match would cut it out too.
    static const RE2 invoked_by("<invoked_by>.*?</invoked_by>");
    RE2::GlobalReplace(&text, invoked_by, "");
    return text;
}

framework::ToolCall finish_now_call(const UserState& state) {
    framework::ToolCall call;
    call.id = base::uuid_v4();
    call.function.name = "finish";
    boost::json::object arguments;
    arguments["summary"] = "";
    if (state.last_agent_finish_summary)
        arguments["_summary"] = *state.last_agent_finish_summary;
    else
        arguments["_summary"] = nullptr;
    call.function.arguments = std::move(arguments);
    return call;
}

std::unique_ptr<fl::ReplyStream> single_call_stream(framework::ToolCall call) {
    std::deque<fl::LLMStreamItem> items;
    items.emplace_back(fl::LLMStreamEvent(fl::llm_stream_event::ToolCall{std::move(call), std::nullopt, std::nullopt}));
    // Finish must come last: next() hands items out in queue order and then returns nullopt.
    items.emplace_back(fl::LLMStreamEvent(fl::llm_stream_event::Finish{}));
    return std::make_unique<ItemStream>(std::move(items));
}

}  // namespace corvo::agent_v3::agents::subagent::planning
