// The fakes' answers, the scripted stream, the run's world and the slow tool.
#include "stream_processor_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>

namespace stream_processor_test {

// Every attempt counts in builds, failed ones too, because the count goes up before the failure
// switches are read. With failing_builds = {"c"}, a call "c" gets tool_call_not_found("c") while a
// call "a" still gets a new record.
asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> FakeRepository::build_tool_call_record(
    framework::ToolCall call) {
    ++builds;
    if (fail_all_builds || failing_builds.contains(call.id)) co_return std::unexpected(agent_v3::tool_call_not_found(call.id));
    co_return agent_v3::new_tool_call_record(call, creator);
}
// Answers not-found for any id, even one that was saved, so a lookup here cannot stand in for the
// step's cache.
asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> FakeRepository::get_tool_call_record(
    std::string id) {
    co_return std::unexpected(agent_v3::tool_call_not_found(std::move(id)));
}
asio::awaitable<std::expected<void, agent_v3::ToolCallRepositoryError>> FakeRepository::save_tool_call_record(
    ToolCallModel record) {
    // Checked before the push below, so an id whose save fails does not show up in saved. An unset
    // failing_save equals no id.
    if (failing_save == record.model_toolcall_id)
        co_return std::unexpected(agent_v3::tool_call_not_found(record.model_toolcall_id));
    // Guards saved against saves that run at the same time; the lock is released when the
    // coroutine body ends, with no await while it is held.
    std::lock_guard lock(m);
    saved.push_back(record.model_toolcall_id);
    co_return std::expected<void, agent_v3::ToolCallRepositoryError>{};
}
// Neither counts in builds nor obeys the failure switches, unlike build_tool_call_record.
asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> FakeRepository::create_tool_call_record(
    framework::ToolCall call) {
    co_return agent_v3::new_tool_call_record(call, creator);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> FakeMemory::hit_core_memories(chat::AgentContext,
                                                                                        std::string plan_item_id,
                                                                                        std::string text) {
    // Recorded before the failure check, so a failing item still shows in calls.
    calls.emplace_back(plan_item_id, text);
    if (failing.contains(plan_item_id)) co_return std::unexpected(std::string("memory down"));
    // The key is the text up to its first line break: "first\n" looks up "first". Without a break,
    // find gives npos and substr takes the whole text.
    auto it = hits.find(text.substr(0, text.find('\n')));
    co_return it == hits.end() ? 0 : it->second;
}

cl::LLMStreamItem text(std::string t, std::optional<std::string> reasoning) {
    return ev::Text{cl::ReplyText(t), std::move(reasoning), std::nullopt};
}
framework::ToolCall tool_call(std::string id, std::string name, std::string args, std::uint64_t index) {
    framework::ToolCall c;
    c.id = std::move(id);
    c.index = index;
    c.function.name = std::move(name);
    // The arguments must be valid JSON, as parse throws on anything else.
    c.function.arguments = bj::parse(args);
    return c;
}
cl::LLMStreamItem call(std::string id, std::string args, std::uint64_t index, std::optional<std::string> reasoning) {
    return ev::ToolCall{tool_call(std::move(id), "Read", std::move(args), index), std::move(reasoning), std::nullopt};
}
cl::LLMStreamItem finish(std::optional<std::string> reasoning) {
    return ev::Finish{std::move(reasoning), std::nullopt};
}

asio::awaitable<std::optional<cl::LLMStreamItem>> ScriptedStream::next() {
    if (next_ < items_.size()) {
        // Only items handed out are counted, not the read that finds the script at its end.
        ++probe_->reads;
        co_return items_[next_++];
    }
    // With the token set, the end of the script is held back until it fires; only then does the
    // reader see the nullopt that ends the stream.
    if (probe_->hang_until) co_await probe_->hang_until->cancelled();
    co_return std::nullopt;
}

// The run context gets the sending end and the world keeps the receiving end, so events wait in
// the queue until sent() drains them.
World::World() {
    auto [tx, rx] = framework::agent::FrameworkEventQueue::make(base::task_runtime().executor());
    events = std::move(rx);
    run_context = std::make_shared<framework::agent::RunContext>(
        "run-1", std::make_shared<framework::agent::AgentSettings>(), framework::agent::MessageSession());
    run_context->set_event_sender(std::move(tx));
}

// The fakes are shared with the context, so a test can read their state after the run. The
// throttle flag, tool_executor and cancellation are read here, so they must be set before this
// call.
std::shared_ptr<sp::StreamProcessorContext> World::context(std::optional<sp::DefaultTool> default_tool) {
    if (throttle) {
        model::ModelExtraConfig extra;
        extra.v3_stream_throttle_enabled = true;
        // Replaces the whole extra_config in the shared run_config, so it stays in force for later
        // contexts of the same world.
        run_config->gen_task_context.model_info.extra_config = extra;
    }
    sp::StreamProcessorSetup setup;
    setup.run_context = run_context;
    setup.run_config = run_config;
    setup.agent.agent_id = "agent-1";
    setup.agent.agent_display_name = "Builder";
    setup.agent.agent_run_id = "run-1";
    setup.agent.sub_agent_call_description = "look around";
    setup.tool_call_repository = repository;
    setup.memory_service = memory;
    setup.tool_executor = tool_executor;
    setup.cancellation = cancellation;
    if (default_tool) return sp::make_stream_processor_context(std::move(setup), *default_tool);
    return sp::make_stream_processor_context(std::move(setup));
}

std::unique_ptr<cl::ReplyStream> World::stream(std::vector<cl::LLMStreamItem> items) {
    // All streams of a world share one probe, so its reads add up over several runs.
    return std::make_unique<ScriptedStream>(std::move(items), probe);
}

std::vector<framework::agent::FrameworkEvent> World::sent() {
    // The lambda's coroutine reads "this" from the closure object. The closure lives to the end of
    // this statement, and run() blocks until the coroutine is done, so it is not left dangling.
    return run([this]() -> asio::awaitable<std::vector<framework::agent::FrameworkEvent>> {
        std::vector<framework::agent::FrameworkEvent> out;
        // The run context still holds the sender, so a recv on an empty queue would wait for a
        // next event; ready() is asked first. Events are moved out, so a second call returns only
        // what came since.
        while (events.ready()) {
            std::optional<framework::agent::FrameworkEvent> e = co_await events.recv();
            if (!e) break;
            out.push_back(std::move(*e));
        }
        co_return out;
    }());
}
std::vector<framework::core::ToolcallUpdateEvent> World::updates() {
    std::vector<framework::core::ToolcallUpdateEvent> out;
    // Goes through sent(), so events of other kinds are drained and dropped too; a test that needs
    // both must call sent() itself.
    for (auto& e : sent())
        if (auto* u = std::get_if<fe::ToolcallUpdate>(&e)) out.push_back(u->event());
    return out;
}

std::expected<sp::PlanningResponse, AgentError> process(World& w, std::shared_ptr<sp::StreamProcessorContext> ctx,
                                                        std::vector<cl::LLMStreamItem> items, CompactionKind kind) {
    return run(sp::process_llm_stream(std::move(ctx), w.stream(std::move(items)), kind));
}

std::string args_text(const framework::ToolCall& c) { return bj::serialize(c.function.arguments); }


SlowTool::SlowTool() {
    auto [tx, rx] = base::AsyncQueue<int>::make(base::task_runtime().executor());
    started_tx = std::move(tx);
    started_rx = std::move(rx);
}
asio::awaitable<void> SlowTool::wait_started() { std::optional<int> one = co_await started_rx.recv(); (void)one; }

fl::ToolCallHandler SlowTool::handler() {
    // The handler keeps a bare pointer, so the SlowTool must outlive every call started through
    // it.
    return [this](framework::ToolCall, fl::ToolCallUpdates updates) { return work(this, std::move(updates)); };
}

asio::awaitable<fl::HandlerResult> SlowTool::work(SlowTool* self, fl::ToolCallUpdates updates) {
    ++self->running;
    // A destructor does the bookkeeping so that it happens however the coroutine ends. It looks at
    // step_ended before lowering running, so whoever sees running at 0 also sees the final
    // ran_after_step.
    struct Done {
        SlowTool* self;
        ~Done() {
            if (self->step_ended) self->ran_after_step = true;
            --self->running;
        }
    } done{self};
    ++self->started;
    // Sent after started has gone up, so a test woken by wait_started() finds started at 1 or
    // more.
    self->started_tx.try_send(1);
    auto ex = co_await asio::this_coro::executor;
    bool cancelled = false;
    try {
        // Any await after the stop ends in operation_aborted.
        for (;;) {
            // An empty result means that no further version of the arguments will come; only then
            // does the long work begin.
            std::optional<framework::ToolCall> version = co_await updates.recv();
            if (!version) break;
        }
        asio::steady_timer work(ex, std::chrono::seconds(3));
        // as_tuple turns an aborted wait into an error code instead of an exception, so
        // finished_work is set only when the full three seconds have passed.
        auto [ec] = co_await work.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!ec) self->finished_work = true;
        cancelled = static_cast<bool>(ec);
    } catch (const boost::system::system_error&) {
        cancelled = true;
    }
    // The tidying stands after the try block because a co_await is not allowed inside a catch
    // handler.
    if (cancelled) {
        // Stopped: the tool tidies up before it ends, which takes a moment.
        co_await asio::this_coro::reset_cancellation_state(
            [](asio::cancellation_type) { return asio::cancellation_type::none; });
        // With the cancellation state reset to let nothing through, this wait lasts its 50 ms
        // despite the stop. Meanwhile running stays up, so a step that does not wait for its tools
        // is caught by ran_after_step.
        asio::steady_timer tidy(ex, std::chrono::milliseconds(50));
        auto [ec] = co_await tidy.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
    co_return fl::HandlerResult{};
}

}  // namespace stream_processor_test
