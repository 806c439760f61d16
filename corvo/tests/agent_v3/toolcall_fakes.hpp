/*
 * Stands in for the services, records, tools and task that tool call execution talks to, so a run
 * can be driven and inspected from memory. A test scripts answers and flags on an Agent first,
 * passes the result of its context() to the code under test, and afterwards reads the recorded
 * lists. The context shares the Agent's objects by pointer, so what execution records is visible
 * on the Agent. Mutexes guard most of the recording, but tests read the lists without them, so
 * read only once the run has finished.
 */
#pragma once
// The world of v3 tool call execution played by a test: the tool-call records in memory, the IDE
// view and analytics as lists, a root or sub-agent run, scripted snippets, scripted tools in a
// real tool box, and the agent's task for the user's decisions.

#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/chat/agent_context.hpp"

#include "corvo/base/cancellation.hpp"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvo::agent_v3::test {

namespace bj = boost::json;
using framework::core::AgentError;

// Cuts the text at the first "(" or space, so states that carry details compare by their bare
// name: "Abc (x)" gives "Abc". Without either character find_first_of returns npos and the whole
// text is kept.
inline std::string state_name(const ToolCallState& state) {
    std::string text = framework::core::tool_call_state_text(state);
    return text.substr(0, text.find_first_of("( "));
}

// The cache-backed repository, with its saves kept and a failure on demand.
class RecordingRepository final : public ToolCallRepository {
public:
    // Must stay declared before the repository below: members are initialized in declaration
    // order, and that initializer takes this store.
    ToolCallCache cache = make_toolcall_store();
    std::shared_ptr<ToolCallRepository> real = make_tool_call_repository(ToolCallCreator{"agent-1", "run-1"}, cache);
    // Copies of the records in save order, taken before the real save runs, so a record stays
    // listed even if that save then fails.
    std::vector<ToolCallModel> saves;
    // While set, each save fails with this message; it is not cleared after one use.
    std::optional<std::string> save_error;
    // The meta a new record starts with.
    std::optional<bj::value> new_meta;

    boost::asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> build_tool_call_record(
        framework::ToolCall call) override {
        co_return co_await real->build_tool_call_record(std::move(call));
    }
    boost::asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> get_tool_call_record(
        std::string id) override {
        co_return co_await real->get_tool_call_record(std::move(id));
    }
    boost::asio::awaitable<std::expected<void, ToolCallRepositoryError>> save_tool_call_record(
        ToolCallModel record) override {
        // Returns before anything is recorded or stored, so a scripted failure leaves both the
        // list of saves and the cache as they were.
        if (save_error) {
            ToolCallRepositoryError error;
            error.message = *save_error;
            co_return std::unexpected(std::move(error));
        }
        {
            // The inner scope releases the mutex before the co_await below; a std::mutex held over
            // a suspension could block other coroutines or be unlocked on a different thread.
            std::lock_guard lock(m_);
            saves.push_back(record);
        }
        co_return co_await real->save_tool_call_record(std::move(record));
    }
    boost::asio::awaitable<std::expected<ToolCallModel, ToolCallRepositoryError>> create_tool_call_record(
        framework::ToolCall call) override {
        auto created = co_await real->create_tool_call_record(std::move(call));
        // Changes only the record being returned. Nothing is written back here, so the meta
        // reaches the store when the caller saves that record.
        if (created && new_meta) created->meta = new_meta;
        co_return created;
    }
    // Seeds a record straight into the store, passing by the list of saves and the scripted
    // failure. The key is copied out first because the record is moved in the same call.
    void put(ToolCallModel record) {
        std::string key = record.model_toolcall_id;
        cache->insert(std::move(key), std::move(record));
    }

    std::vector<std::string> saved_states() const {
        std::vector<std::string> out;
        for (const auto& r : saves) out.push_back(state_name(r.state));
        return out;
    }

private:
    std::mutex m_;
};

// Plays the services by recording what execution reports and answering questions from plain
// fields. Set the fields before the run; the defaults are a root run with core memory and
// evaluation off.
class FakeServices final : public ToolcallServices {
public:
    std::vector<framework::core::ToolcallUpdateEvent> views;
    std::vector<ToolCallReport> reports;
    std::vector<StreamingStartReport> streaming_reports;
    std::vector<ToolCallModel> skip_reports;
    std::vector<framework::Message> history;
    std::map<std::string, std::string> snippets;
    // Holds the full key of each lookup, prefix included, whether or not a snippet was found.
    std::vector<std::string> snippet_lookups;
    bool root = true;
    bool core_memory = false;
    bool evaluation = false;
    int evaluation_queries = 0;
    std::optional<run_policy::AutoRunConfig> ide_config;
    // A scripted policy; without one the run policy itself decides.
    std::deque<run_policy::ManualConfirmInfo> policy;
    // One entry per confirmation query, also when the real policy decides; an empty entry means
    // the query came without an interrupt value.
    std::vector<std::optional<bj::value>> policy_payloads;
    // Called with every view handed to the IDE (the test's IDE answers from here).
    std::function<void(const framework::core::ToolcallUpdateEvent&)> on_view;

    void publish_tool_call_event(framework::core::ToolcallUpdateEvent view) override {
        {
            // The lock ends before the callback runs, so a callback that leads to another publish
            // on the same thread does not deadlock.
            std::lock_guard lock(m_);
            views.push_back(view);
        }
        if (on_view) on_view(view);
    }
    void report_tool_call(ToolCallReport report) override {
        std::lock_guard lock(m_);
        reports.push_back(std::move(report));
    }
    void report_streaming_start(StreamingStartReport report) override {
        std::lock_guard lock(m_);
        streaming_reports.push_back(std::move(report));
    }
    void report_skipped_tool_call(const ToolCallModel& record) override {
        std::lock_guard lock(m_);
        skip_reports.push_back(record);
    }
    boost::asio::awaitable<std::expected<bool, AgentError>> is_root_agent_run() override { co_return root; }
    boost::asio::awaitable<std::expected<void, AgentError>> save_agent_history(framework::Message message) override {
        // Holding the lock to the end is fine here because the body awaits nothing.
        std::lock_guard lock(m_);
        history.push_back(std::move(message));
        co_return std::expected<void, AgentError>{};
    }
    boost::asio::awaitable<std::string> model_snippet(SnippetTable table, std::string name) override {
        std::lock_guard lock(m_);
        // Snippets of the VondBuilder table need the prefix in the map: name "intro" is looked up
        // as "vond:intro" there and as "intro" for other tables. A missing key gives an empty
        // string, not an error.
        std::string key = (table == SnippetTable::VondBuilder ? "vond:" : "") + name;
        snippet_lookups.push_back(key);
        auto it = snippets.find(key);
        co_return it == snippets.end() ? std::string() : it->second;
    }
    boost::asio::awaitable<bool> core_memory_enabled(bool) override { co_return core_memory; }
    boost::asio::awaitable<run_policy::ManualConfirmInfo> need_manual_confirm(
        ToolCallModel record, std::optional<bj::value> interrupt_value, bool allow_unsafe,
        std::shared_ptr<const chat::AgentContext> chat) override {
        {
            std::lock_guard lock(m_);
            // Copied, because the value may still be moved into the real policy below.
            policy_payloads.push_back(interrupt_value);
            if (!policy.empty()) {
                auto info = policy.front();
                // The last entry is never removed, so it repeats: a script of A, B answers A, B,
                // B. Only a deque that was empty from the start falls through to the real policy.
                if (policy.size() > 1) policy.pop_front();
                co_return info;
            }
        }
        // The qualified call names the base implementation directly; a plain virtual call would
        // come back to this override without end.
        co_return co_await ToolcallServices::need_manual_confirm(record, std::move(interrupt_value), allow_unsafe,
                                                                 std::move(chat));
    }
    boost::asio::awaitable<bool> evaluation_enabled(std::shared_ptr<const chat::AgentContext>) override {
        ++evaluation_queries;
        co_return evaluation;
    }
    boost::asio::awaitable<std::optional<run_policy::AutoRunConfig>> ide_auto_run_config(
        std::shared_ptr<const chat::AgentContext>) override {
        co_return ide_config;
    }
    boost::asio::awaitable<run_policy::RunModeResolution> resolve_auto_run_config(std::shared_ptr<const chat::AgentContext>,
                                                                                  std::string) override {
        // Resolves to the same mode whatever the chat or the second argument.
        run_policy::RunModeResolution r;
        r.run_mode = "alwaysRun";
        co_return r;
    }

    std::vector<std::string> view_states() const {
        std::vector<std::string> out;
        for (const auto& r : views) out.push_back(state_name(r.state));
        return out;
    }
    std::vector<std::int32_t> phases() const {
        std::vector<std::int32_t> out;
        for (const auto& r : reports) out.push_back(r.phase);
        return out;
    }

private:
    std::mutex m_;
};

// A tool whose answers the test scripts; it keeps what it was given.
class ScriptedTool final : public framework::tool::Tool {
public:
    explicit ScriptedTool(std::string name) : name_(std::move(name)) {}

    // Answers in turn (the last one repeats).
    std::deque<framework::tool::ToolResult> answers;
    std::optional<framework::tool::ToolResult> after_error;
    // The recording lists are mutable because the tool interface calls its methods as const.
    mutable std::vector<bj::value> arguments;
    // Filled only when the tool context carries a v3 call context, so it can be shorter than the
    // arguments list and their indexes need not match.
    mutable std::vector<V3ToolCallContext> contexts;
    mutable std::vector<framework::core::LLMError> errors;
    mutable std::vector<framework::tool::ArgumentSnapshot> streamed;
    // Reported only after the stream has been read to its end, so the streamed snapshots are
    // complete even for a failing tool.
    std::optional<framework::core::ToolError> stream_error;

    std::string name() const override { return name_; }
    std::string description() const override { return name_; }
    boost::json::value parameters() const override { return bj::object(); }
    boost::asio::awaitable<framework::tool::ToolResult> call(framework::tool::ToolContext context,
                                                             std::optional<bj::value> args) const override {
        keep(context, args);
        // The interface is const but taking an answer changes the deque. This is valid because
        // Agent creates its tools as non-const objects.
        auto& self = const_cast<ScriptedTool&>(*this);
        // At least one answer must be scripted before the call, since front() on an empty deque is
        // undefined behaviour.
        framework::tool::ToolResult answer = self.answers.front();
        if (self.answers.size() > 1) self.answers.pop_front();
        co_return answer;
    }
    boost::asio::awaitable<framework::tool::ToolResult> call_after_error(framework::tool::ToolContext context,
                                                                         std::optional<bj::value> args,
                                                                         framework::core::LLMError error) const override {
        keep(context, args);
        // Kept as a copy because the error is moved into the result below. Unless after_error is
        // set, the tool hands the same error back as its failure.
        errors.push_back(error);
        if (after_error) co_return *after_error;
        co_return std::unexpected(framework::core::ToolError(framework::core::tool_error::LLMError{std::move(error)}));
    }
    boost::asio::awaitable<std::expected<void, framework::core::ToolError>> call_stream(
        framework::tool::ToolContext context, std::unique_ptr<framework::tool::ArgumentStream> stream) const override {
        // Adds a JSON null to the arguments list for a streamed call; the real input ends up in
        // the streamed snapshots.
        keep(context, std::nullopt);
        for (;;) {
            auto next = co_await stream->next();
            if (!next) break;
            streamed.push_back(std::move(*next));
        }
        if (stream_error) co_return std::unexpected(*stream_error);
        co_return std::expected<void, framework::core::ToolError>{};
    }
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext) const override {
        co_return std::vector<framework::tool::ToolDeclaration>{};
    }

private:
    void keep(const framework::tool::ToolContext& context, const std::optional<bj::value>& args) const {
        // Absent arguments are stored as JSON null, so a test cannot tell them from an explicit
        // null.
        arguments.push_back(args ? *args : bj::value(nullptr));
        if (const auto* call = v3_tool_call_context(context)) contexts.push_back(*call);
    }
    std::string name_;
};

// A tool's success as the typed tools give it: the result JSON, and the text the model reads.
inline framework::tool::ToolResult success_of(bj::value original, bj::value shown = "tool output") {
    framework::tool::SuccessResponse response;
    response.toolmessage_result = std::move(shown);
    response.original_result = std::move(original);
    return framework::tool::ToolResponse(std::move(response));
}

// Builds the encoded result that a test can pass as the original value of success_of, with an
// interrupt when the call should stop for one.
inline bj::value result_json(framework::tool::ToolcallStatus status, std::string error_message = {},
                             bj::value data = nullptr,
                             std::optional<framework::core::InterruptReason> interrupt = std::nullopt) {
    framework::tool::JsonToolcallResult r;
    r.status = status;
    r.error_message = std::move(error_message);
    r.data = std::move(data);
    r.interrupt = std::move(interrupt);
    return json::encode(r);
}

inline framework::ToolCall call_of(std::string id, std::string name, bj::value arguments = bj::object()) {
    framework::ToolCall call;
    call.id = std::move(id);
    call.function.name = std::move(name);
    call.function.arguments = std::move(arguments);
    return call;
}

// Gives string results without quotes and serializes other JSON, so "ok" reads as ok and an object
// as its JSON text. The message must be a ToolMessage, otherwise std::get throws, and its result
// must be set.
inline std::string message_content(const framework::Message& message) {
    const auto& tool = std::get<framework::ToolMessage>(message);
    return tool.result->is_string() ? std::string(tool.result->get_string()) : bj::serialize(*tool.result);
}

// One agent with a tool box of scripted tools, its records and its task.
struct Agent {
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<RecordingRepository> repository = std::make_shared<RecordingRepository>();
    std::shared_ptr<framework::tool::ToolBox> box = std::make_shared<framework::tool::ToolBox>();
    std::shared_ptr<framework::tool::DefinitionsMap> names = std::make_shared<framework::tool::DefinitionsMap>();
    // Holds the same objects as the tool box, so answers added after registration still reach
    // execution.
    std::map<std::string, std::shared_ptr<ScriptedTool>> tools;
    framework::core::FrameworkTask task = framework::core::FrameworkTask::create("task-1", base::CancellationToken());
    std::shared_ptr<chat::AgentContext> chat = [] {
        auto c = std::make_shared<chat::AgentContext>();
        c->workspace_folders = std::vector<std::string>{"/w"};
        c->project_id = "proj";
        return c;
    }();
    // Not part of what context() builds.
    framework::agent::RunState run_state;
    bool with_box = true;

    // Stores a UserState from the start, so plan_mode() has one to read.
    Agent() { set_plan_mode(false); }

    // Creates and registers the tool on first use and returns the same one later, so a test can
    // write tool("x").answers.push_back(...) repeatedly. The name goes into both the box and the
    // definitions map, as execution is given both.
    ScriptedTool& tool(const std::string& name) {
        auto& slot = tools[name];
        if (!slot) {
            slot = std::make_shared<ScriptedTool>(name);
            (void)box->add_tool(slot);
            framework::tool::ToolDefinition definition;
            definition.name = name;
            definition.tool_name = name;
            names->insert(name, std::move(definition));
        }
        return *slot;
    }
    void set_plan_mode(bool on) {
        // Replaces the whole user state, so its other fields return to their defaults.
        UserState state;
        state.plan_mode = on;
        run_state.state = framework::DynData::of(std::move(state));
    }
    bool plan_mode() const { return run_state.state.get<UserState>()->plan_mode; }

    // Builds a new context on each call, but all of them share this Agent's services, records,
    // tools and chat. The agent and run ids repeat those given to the repository, and the task id
    // that of the task; change them together.
    std::shared_ptr<ToolcallExecutionContext> context() const {
        auto ctx = std::make_shared<ToolcallExecutionContext>();
        ctx->agent.agent_id = "agent-1";
        ctx->agent.agent_run_id = "run-1";
        ctx->agent.chat_session_id = "session-1";
        ctx->agent.user_message_id = "message-1";
        ctx->agent.task_id = "task-1";
        ctx->agent.model_name = "model-x";
        ctx->services = services;
        ctx->repository = repository;
        // With with_box off, the context keeps its default tool box member, which plays an agent
        // that was given none.
        if (with_box) ctx->tool_box = box;
        ctx->tool_names = names;
        ctx->task = task;
        ctx->chat = chat;
        return ctx;
    }
    // The user's answer to every call that comes to wait, given as soon as the IDE shows it.
    void answer_with(framework::core::UserAction action) {
        // Captures this, so the Agent must stay in place and alive while the callback is set. It
        // also replaces any callback the test installed earlier.
        services->on_view = [this, action](const framework::core::ToolcallUpdateEvent& view) {
            const auto* phase = std::get_if<ToolCallPhase>(&view.state);
            // States that hold something other than a ToolCallPhase give a null pointer and are
            // skipped. The decision is matched by the view's id and arrives inside the publish
            // call, before execution continues from it.
            if (phase && *phase == ToolCallPhase::PendingConfirmation) (void)task.match_user_decision(view.id, action);
        };
    }
};

inline framework::core::UserAction decision(framework::core::UserActionDecision d) {
    framework::core::UserAction action;
    action.decision = d;
    return action;
}

}  // namespace corvo::agent_v3::test
