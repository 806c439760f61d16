/*
 * Lets tests render a sub-agent's prompt and prepare its turn input with no real store or model
 * behind them: the fakes answer from public fields, and the formatter and history log what they
 * were asked. A test fills a `World`, calls `view()` and hands the result to the code under test,
 * then reads `formatter->renders` and `history->calls`. Those objects are shared between the
 * `World` and its views, so answers can still be changed after `view()`. The configuration, run id
 * and gates are copied into the view and must be set before it.
 */
#pragma once
// Fakes of what a sub-agent's prompt rendering and turn input reach: the prompt formatter and its
// provider, the history provider, the agent-run store and the chat context, and a view over them.

#include "domain/agent_v3/agents/subagent/planning/render/run_view.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_formatter.hpp"
#include "domain/agent_v3/prompt_provider/render_entries.hpp"
#include "support/chat_context_fake.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::planning_test {

namespace fa = framework::agent;
namespace pp = agent_v3::prompt_provider;
using framework::core::PromptProviderError;

// Answers `result` (or `error`) and keeps a copy of what each render saw.
class FakeFormatter final : public pp::V3PromptFormatter {
public:
    // Holds copies, not pointers into the context, because the context belongs to the render
    // coroutine and is gone by the time a test looks.
    struct Seen {
        pp::RenderOption option;
        pp::CodeContextData code_context;
        pp::AgentRoleInfo role;
        std::string plan_task_id;
        std::vector<std::string> tool_names;
        pp::InstructionText instruction;
        pp::PlanModeContext plan_mode;
        bool has_prd_documents = false;
        std::optional<agent_v3::ImageInfo> image_info;
        bool has_chat_context = false;
    };

    // The entries are dereferenced without a check, so the caller must have put all the types read
    // here into the context, even those a test does not care about.
    boost::asio::awaitable<pp::FormatterResult> render(framework::prompt::RenderContext context) override {
        Seen seen;
        seen.option = *context.get<pp::RenderOption>();
        seen.code_context = *context.get<pp::CodeContextData>();
        seen.role = *context.get<pp::AgentRoleInfo>();
        seen.plan_task_id = context.get<pp::PlanContext>()->task_id;
        // Just the names are kept, in the iteration order of the tool map.
        for (const auto& entry : context.get<pp::StepToolMap>()->tools) seen.tool_names.push_back(entry.first);
        seen.instruction = *context.get<pp::InstructionText>();
        seen.plan_mode = *context.get<pp::PlanModeContext>();
        seen.has_prd_documents = context.get<pp::RenderDocumentContext>()->has_prd_documents;
        seen.image_info = context.get<pp::RenderDocumentContext>()->image_info;
        seen.has_chat_context = context.get<pp::ChatContextEntry>()->chat_context != nullptr;
        // Stored before the error is looked at, so a render that fails is still counted in
        // `renders`.
        renders.push_back(std::move(seen));
        if (error) co_return std::unexpected(*error);
        co_return result;
    }

    agent_v3::RenderResult result;
    // Takes precedence over `result` when set, and stays set, so later renders fail too until the
    // test clears it.
    std::optional<PromptProviderError> error;
    std::vector<Seen> renders;
};

class FakePromptProvider final : public pp::V3PromptProvider {
public:
    explicit FakePromptProvider(std::shared_ptr<FakeFormatter> formatter) : formatter_(std::move(formatter)) {}
    // Answers an empty string and records nothing; only renders that go through the formatter show
    // up in a test.
    boost::asio::awaitable<framework::prompt::PromptResult> render(framework::prompt::RenderContext) override {
        co_return std::string();
    }
    boost::asio::awaitable<std::expected<std::shared_ptr<pp::V3PromptFormatter>, PromptProviderError>>
    default_formatter() override {
        co_return pp::default_formatter(std::shared_ptr<pp::V3PromptFormatter>(formatter_));
    }

private:
    std::shared_ptr<FakeFormatter> formatter_;
};

// A prompt provider of another kind: it has no v3 formatter.
class PlainPromptProvider final : public framework::prompt::PromptProvider {
public:
    boost::asio::awaitable<framework::prompt::PromptResult> render(framework::prompt::RenderContext) override {
        co_return std::string();
    }
};

// Records every call with the request it was given; answers from its fields.
class FakeHistory final : public agent_v3::subagent::planning::SubAgentHistoryProvider {
public:
    // One shape serves all recorded operations, and fields an operation lacks keep their defaults:
    // `key` is filled just by the cancel and has operations, which in turn have no request.
    struct Call {
        std::string op;
        fa::HistoryRequest request;
        bool use_run_config = false;
        std::string instruction;
        std::string key;
    };
    static Call call_of(std::string op, fa::HistoryRequest request, bool use_run_config = false,
                        std::string instruction = {}) {
        Call call;
        call.op = std::move(op);
        call.request = std::move(request);
        call.use_run_config = use_run_config;
        call.instruction = std::move(instruction);
        return call;
    }

    // Succeeds without an entry in `calls`, so a test cannot see saves through `ops()`. The same
    // goes for `save_exception_message`, `update_compact_token_usage` and
    // `add_accumulated_summary`.
    fa::HistoryResult<void> save_messages(fa::SaveRequest, agent_v3::HistoryRunContext) override {
        co_return std::expected<void, fa::HistoryError>{};
    }
    fa::HistoryResult<std::vector<framework::Message>> load_history(fa::HistoryRequest request,
                                                                    agent_v3::HistoryRunContext) override {
        // Recorded ahead of the error check, so a failed load is visible as an attempt; the
        // compaction prompt and the compact decision follow the same order.
        calls.push_back(call_of("load_history", std::move(request)));
        if (load_error) co_return std::unexpected(*load_error);
        co_return history;
    }
    // Shares `history` and `load_error` with `load_history`; the recorded operation name is what
    // tells which of the two was used.
    fa::HistoryResult<std::vector<framework::Message>> load_history_no_compact(fa::HistoryRequest request,
                                                                               agent_v3::HistoryRunContext) override {
        calls.push_back(call_of("load_history_no_compact", std::move(request)));
        if (load_error) co_return std::unexpected(*load_error);
        co_return history;
    }
    fa::HistoryResult<void> save_exception_message(std::string, framework::core::AgentError,
                                                   std::shared_ptr<fa::RunContext>, bool,
                                                   agent_v3::HistoryRunContext) override {
        co_return std::expected<void, fa::HistoryError>{};
    }
    fa::HistoryResult<std::vector<framework::Message>> render_compress_prompt(bool use_run_config,
                                                                              std::string instruction,
                                                                              fa::HistoryRequest request,
                                                                              agent_v3::HistoryRunContext) override {
        calls.push_back(call_of("render_compress_prompt", std::move(request), use_run_config, std::move(instruction)));
        if (compress_error) co_return std::unexpected(*compress_error);
        co_return compaction_messages;
    }
    fa::HistoryResult<fa::CompactDecision> check_compact_decision(fa::HistoryRequest request,
                                                                  agent_v3::HistoryRunContext) override {
        calls.push_back(call_of("check_compact_decision", std::move(request)));
        if (decide_error) co_return std::unexpected(*decide_error);
        co_return decision;
    }
    fa::HistoryResult<void> update_compact_token_usage(fa::HistoryRequest, std::uint64_t,
                                                       agent_v3::HistoryRunContext) override {
        co_return std::expected<void, fa::HistoryError>{};
    }
    fa::HistoryResult<void> add_accumulated_summary(fa::HistoryRequest, std::string, std::optional<std::uint64_t>,
                                                    std::optional<std::uint64_t>, agent_v3::HistoryRunContext) override {
        co_return std::expected<void, fa::HistoryError>{};
    }
    // Nothing runs in the background. The call only raises `running`, which `has_async_compaction`
    // then reports until a cancel lowers it.
    fa::HistoryResult<void> start_async_compaction(fa::HistoryRequest request, bool use_run_config,
                                                   agent_v3::HistoryRunContext) override {
        calls.push_back(call_of("start_async_compaction", std::move(request), use_run_config));
        running = true;
        co_return std::expected<void, fa::HistoryError>{};
    }
    // The key is recorded but not compared: `running` is a single flag, so cancelling under one
    // key also ends a compaction asked about under another.
    boost::asio::awaitable<void> cancel_async_compaction(std::string key) override {
        Call call;
        call.op = "cancel_async_compaction";
        call.key = std::move(key);
        calls.push_back(std::move(call));
        running = false;
        co_return;
    }
    boost::asio::awaitable<bool> has_async_compaction(std::string key) override {
        Call call;
        call.op = "has_async_compaction";
        call.key = std::move(key);
        calls.push_back(std::move(call));
        co_return running;
    }

    // Operation names in call order, handy for checking a whole sequence in one comparison.
    std::vector<std::string> ops() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.op);
        return out;
    }
    // Returns the first match, or null if the operation was not called. The pointer leads into
    // `calls`, so a later recorded call may invalidate it when the vector grows.
    const Call* find(std::string_view op) const {
        for (const auto& c : calls)
            if (c.op == op) return &c;
        return nullptr;
    }

    std::vector<Call> calls;
    // Not empty by default, so a test can see loaded history reach the input without setting
    // anything up.
    std::vector<framework::Message> history{framework::Message::human("earlier"), framework::Message::assistant("reply")};
    std::vector<framework::Message> compaction_messages{framework::Message::human("summarise please")};
    fa::CompactDecision decision = fa::CompactDecision::NoCompact;
    bool running = false;
    std::optional<fa::HistoryError> load_error;
    std::optional<fa::HistoryError> decide_error;
    std::optional<fa::HistoryError> compress_error;
};

// Runs by id; "sub" has a parent, every other id is a root run.
class FakeRunStore final : public fa::AgentRunStore {
public:
    // Echoes the record's id and stores nothing, so `get_run` does not depend on earlier
    // creations.
    boost::asio::awaitable<std::expected<std::string, std::string>> create_run(fa::AgentRunRecord record) override {
        co_return record.agent_run_id;
    }
    boost::asio::awaitable<std::expected<std::optional<fa::AgentRunRecord>, std::string>> get_run(
        std::string id) override {
        // The id chooses the answer: "broken" gives a store error, "sub" a record whose parent is
        // "top", and "run-1" or any other id a root record. An absent run is not modelled, as the
        // optional is filled on success.
        if (id == "broken") co_return std::unexpected(std::string("db gone"));
        fa::AgentRunRecord record{id, std::nullopt, "builder"};
        if (id == "sub") record.parent_agent_run_id = "top";
        co_return std::optional<fa::AgentRunRecord>(std::move(record));
    }
};

class ModelChatContext final : public testing::ChatContextEntityFake {
public:
    chat::SharedCustomModel current_model_info() const override { return model; }
    // Starts as a default model rather than null. It is public so that a test can swap it, and
    // `current_model_info` returns whatever it holds at the time of the call.
    chat::SharedCustomModel model = std::make_shared<const model::CustomModel>();
};

// Each context gets its own settings and store. That costs nothing in consistency, because the
// store keeps no state and answers by id alone.
inline std::shared_ptr<fa::RunContext> run_context(std::string agent_run_id) {
    auto settings = std::make_shared<fa::AgentSettings>();
    settings->run_store = std::make_shared<FakeRunStore>();
    return std::make_shared<fa::RunContext>(std::move(agent_run_id), settings, fa::MessageSession());
}

struct World {
    std::shared_ptr<FakeFormatter> formatter = std::make_shared<FakeFormatter>();
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    std::shared_ptr<ModelChatContext> chat = std::make_shared<ModelChatContext>();
    agent_v3::V2RunTaskConfig config;
    std::string agent_run_id = "run-1";
    // Set to false to leave the view's history provider null, for the road taken when an agent has
    // no history.
    bool with_history = true;
    std::array<std::uint8_t, 2> prefill_gates{0, 0};

    // Builds a new view on each call, so a test can change fields and take another one; the
    // earlier view keeps its own copies but shares formatter, history and chat.
    std::shared_ptr<const agent_v3::subagent::planning::SubAgentRunView> view() const {
        auto v = std::make_shared<agent_v3::subagent::planning::SubAgentRunView>();
        v->agent_id = "agent-7";
        v->prompt_provider = std::make_shared<FakePromptProvider>(formatter);
        if (with_history) v->history_provider = history;
        v->prefill_gates = prefill_gates;
        v->agent_tool_names = {"Read", "Edit", "finish"};
        // The context and the view's `agent_run_id` are set from the same field, so a parent
        // lookup through the context's store concerns the run the view names.
        v->run_context = run_context(agent_run_id);
        v->agent_run_id = agent_run_id;
        v->instruction = {"look at ", "the build"};
        // Differs from the default run id "run-1", so a test notices if one is used in place of
        // the other.
        v->run_key = "run-text-1";
        v->chat_context = chat;
        v->run_config = std::make_shared<const agent_v3::V2RunTaskConfig>(config);
        return v;
    }
};

// The map key and the definition's name are the same string, so looking up by either agrees. An
// empty list gives an empty map.
inline framework::tool::DefinitionsMap tool_map(const std::vector<std::string>& names) {
    framework::tool::DefinitionsMap map;
    for (const auto& name : names) {
        framework::tool::ToolDefinition definition;
        definition.name = name;
        map.insert(name, std::move(definition));
    }
    return map;
}

// The same, shared as a step hands its tools on.
inline std::shared_ptr<const framework::tool::DefinitionsMap> shared_tools(const std::vector<std::string>& names) {
    return std::make_shared<const framework::tool::DefinitionsMap>(tool_map(names));
}

}  // namespace corvo::planning_test
