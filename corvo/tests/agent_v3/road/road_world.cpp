/*
 * Drives one agent turn end to end inside the test process, with only the edges faked. Road wires
 * a shared RoadWorld once; turn then starts an agent whose single graph node asks the model over
 * HTTP, executes the tool calls in the reply and asks again until a reply has none. Tool views and
 * the final answer leave the node as framework events, which turn converts into the task's
 * messages. The fakes record what reached them, so a test scripts the gateway first, runs turn,
 * and then reads the commands, files, views and request bodies.
 */
#include "road_world.hpp"

#include "domain/adapter/model_event_stream.hpp"
#include "support/model_service_fakes.hpp"

#include "domain/agent_v3/types/user_state.hpp"
#include "domain/task/v3_message_sink.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "framework/graph/state_graph.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/runtime.hpp"
#include "../../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvo::agent_v3::road {

namespace fs = std::filesystem;
namespace fa = framework::agent;
namespace fl = framework::llm;
using framework::core::AgentError;

namespace {

// Blocks the calling thread until the coroutine has finished and hands back its result, which lets
// the synchronous methods of Road call coroutines.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return corvo::test_support::run_on_own_strand(std::move(work));
}

std::string read_text(const fs::path& path) {
    // Binary mode keeps line endings as they are on disk, so patched text can be compared byte for
    // byte. A file that cannot be opened gives an empty string, which is why callers test for
    // existence first.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// The blank line at the end is what closes a server-sent event. The data has to be a single line,
// which holds for serialized JSON because newlines inside strings are escaped: name "done" with
// data "{}" gives "event: done", "data: {}" and an empty line.
std::string gateway_event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Builds the events in the order a streaming client reads them: the text, one delta per call, then
// the finish reason. Two calls therefore make four events, with indexes 0 and 1 on the deltas.
http_test::Step model_reply(std::string text, std::vector<ScriptedCall> calls) {
    std::vector<std::string> events;
    bj::object output{{"response", text}};
    events.push_back(gateway_event("output", bj::serialize(output)));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The arguments are serialized on their own first, so they travel as a JSON string inside
        // the event's JSON and not as a nested object.
        bj::object function{{"name", calls[i].name}, {"arguments", bj::serialize(calls[i].arguments)}};
        bj::object delta{{"index", i}, {"id", calls[i].id}, {"type", "function"}, {"function_call", std::move(function)}};
        // The empty response keeps the text from the first event from being repeated when the
        // pieces of the reply are joined.
        bj::object event{{"response", ""}, {"tool_calls", bj::array{std::move(delta)}}};
        events.push_back(gateway_event("output", bj::serialize(event)));
    }
    events.push_back(gateway_event("done", calls.empty() ? R"({"finish_reason":"stop"})" : R"({"finish_reason":"tool_calls"})"));
    return http_test::sse(std::move(events));
}

// ---- the terminal ----

FakeTerminal::FakeTerminal() : BaseTool(toolcall::build_tool_definition(toolcall::ToolName::run_command).value()) {}

boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> FakeTerminal::call(
    toolcall::SharedToolcallContext, std::string, bj::value params) {
    // Params that are no object, or that have no string under "command", leave this empty; the
    // call is still recorded and still succeeds.
    std::string command;
    if (const auto* c = params.is_object() ? params.as_object().if_contains("command") : nullptr; c && c->is_string())
        command = std::string(c->get_string());
    {
        // The lock covers only the push and is released before the coroutine finishes; commands()
        // takes the same mutex because a test may read from another thread.
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
    }
    // Only the "echo " prefix produces output: "echo hi" loses its first five characters and
    // yields "hi" plus a newline. Other commands give an empty stdout, also with exit code 0.
    std::string output = command.starts_with("echo ") ? command.substr(5) + "\n" : std::string();
    bj::object data{{"command_id", "cmd-1"}, {"status", "Exited"}, {"exit_code", 0}, {"stdout", output}};
    co_return bj::value{{"status", "success"}, {"error_message", ""}, {"data", std::move(data)}};
}

boost::asio::awaitable<std::string> FakeTerminal::format_result(toolcall::SharedToolcallContext, bj::value,
                                                                toolcall::ToolcallResult result) {
    std::string out = "command output:";
    // Looks for stdout directly in result.data, one level below the envelope that call returns.
    // Without a string there, the text is just the fixed prefix.
    if (const auto* data = result.data.is_object() ? result.data.as_object().if_contains("stdout") : nullptr;
        data && data->is_string())
        out += std::string(data->get_string());
    co_return out;
}

std::vector<std::string> FakeTerminal::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

// ---- the folder ----

FolderFiles::FolderFiles() {
    // The process id separates test processes running at the same time, and the counter separates
    // folders within one process: process 4242 gets v3_road_4242_0, then v3_road_4242_1.
    static std::atomic<int> counter = 0;
    root = fs::temp_directory_path() / ("v3_road_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(root);
}

FolderFiles::~FolderFiles() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the test program.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// Takes a name relative to root, unlike the environment methods below, which use the path exactly
// as they receive it.
std::optional<std::string> FolderFiles::get(const std::string& name) const {
    if (!fs::exists(root / name)) return std::nullopt;
    return read_text(root / name);
}

boost::asio::awaitable<std::expected<std::string, std::string>> FolderFiles::resolve_virtual_path(std::string) {
    co_return std::unexpected(std::string("no virtual paths here"));
}

boost::asio::awaitable<std::expected<std::string, tools::FileReadError>> FolderFiles::read_file_text(std::string path) {
    // A missing file is reported as not_found and not as empty text, so the caller can tell it
    // from a file that exists with no content.
    if (!fs::exists(path)) co_return std::unexpected(tools::FileReadError{tools::FileReadError::Kind::not_found, "File does not exist."});
    co_return read_text(path);
}

boost::asio::awaitable<std::expected<void, std::string>> FolderFiles::update_snapshot_info(
    std::string, std::vector<framework::tool::FileToolcallDataChange>) {
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> FolderFiles::write_change(
    framework::tool::FileToolcallDataChange& change) {
    // A rename writes the new content to the new path and then removes the old one. Moving a.txt
    // to sub/b.txt creates sub, writes sub/b.txt and deletes a.txt; without a rename the file is
    // overwritten in place.
    const std::string target = change.rename_file_path.value_or(change.file_path);
    fs::create_directories(fs::path(target).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the old file is removed and before a later read.
    std::ofstream(target, std::ios::binary) << change.new_content;
    if (change.rename_file_path) fs::remove(change.file_path);
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> FolderFiles::delete_file(std::string path) {
    // Removing a path that does not exist is no error for this call, so deleting an absent file
    // also reports success.
    fs::remove(path);
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::string> FolderFiles::format_result(toolcall::ToolcallResult result) {
    co_return "patch " + std::string(framework::tool::toolcall_status_text(result.status));
}

// ---- the chat ----

boost::asio::awaitable<void> RecordingChat::send_plan_item(chat::ChatPlanItemEventPayload payload,
                                                           chat::TypedMessageContent) {
    std::lock_guard lock(mutex_);
    plan_items_.push_back(std::move(payload));
    co_return;
}

std::vector<chat::ChatPlanItemEventPayload> RecordingChat::plan_items() const {
    std::lock_guard lock(mutex_);
    return plan_items_;
}

// ---- the plan node ----

namespace {

// The execution's neighbours for one run: views go to the run's framework events (and the world's
// list), the history to the run's messages only, the run policy as it is.
class RunServices final : public ToolcallServices {
public:
    RunServices(std::shared_ptr<RoadWorld> world, std::shared_ptr<fa::RunContext> context)
        : world_(std::move(world)), context_(std::move(context)) {}

    // Records the view, lets the test answer it, and only then emits it to the run. An answer
    // given by on_view is therefore made before the framework event goes out.
    void publish_tool_call_event(framework::core::ToolcallUpdateEvent event) override {
        std::function<void(const framework::core::ToolcallUpdateEvent&)> answer;
        {
            std::lock_guard lock(world_->mutex);
            world_->views.push_back(event);
            // The callback is copied under the lock and called after it is released. The mutex is
            // not recursive, so a callback that locked it to read the views would deadlock if it
            // were called inside this block.
            answer = world_->on_view;
        }
        if (answer) answer(event);
        // The event is moved here, after its last other use; the list above holds its own copy.
        fa::framework_event::ToolcallUpdate update{std::move(event)};
        context_->emit_framework_event(std::move(update));
    }
    void report_tool_call(ToolCallReport) override {}
    void report_streaming_start(StreamingStartReport) override {}
    void report_skipped_tool_call(const ToolCallModel&) override {}
    boost::asio::awaitable<std::expected<bool, AgentError>> is_root_agent_run() override {
        co_return co_await context_->is_root_agent_run();
    }
    // Reports success without storing anything, so the history of a run lives only in its RunState
    // messages.
    boost::asio::awaitable<std::expected<void, AgentError>> save_agent_history(framework::Message) override {
        co_return std::expected<void, AgentError>{};
    }
    boost::asio::awaitable<std::string> model_snippet(SnippetTable, std::string) override { co_return std::string(); }
    boost::asio::awaitable<bool> core_memory_enabled(bool) override { co_return false; }

private:
    std::shared_ptr<RoadWorld> world_;
    std::shared_ptr<fa::RunContext> context_;
};

// Holds the model and tool loop of the agent. The node keeps nothing between runs except the
// shared world; what belongs to one run is built inside handle from the run context and the
// execution.
class PlanNode final : public framework::graph::Handler<framework::graph::GraphValue, framework::graph::GraphValue> {
public:
    explicit PlanNode(std::shared_ptr<RoadWorld> world) : world_(std::move(world)) {}
    std::string_view name() const override { return "plan"; }

    boost::asio::awaitable<framework::graph::Outcome<framework::graph::GraphValue>> handle(
        framework::graph::GraphValue, framework::graph::SharedRunContext context,
        fa::AgentExecution& execution) const override {
        const fa::SessionRef session = context->registry()->get_global<fa::SessionRef>();
        // One context serves the whole run and is shared by its tool calls. It joins the run's
        // identity with the world's tools, records and chat.
        auto ctx = std::make_shared<ToolcallExecutionContext>();
        ctx->agent.agent_id = "agent-road";
        ctx->agent.agent_display_name = "Builder";
        ctx->agent.agent_run_id = context->agent_run_id();
        ctx->agent.task_id = session.task_id;
        // The message session may be absent; the two ids then keep their default values.
        if (auto ref = session.message_session.get()) {
            ctx->agent.chat_session_id = ref->session_id;
            ctx->agent.user_message_id = ref->user_message_id;
        }
        ctx->agent.model_name = world_->model_config.model.config_name;
        ctx->services = std::make_shared<RunServices>(world_, context);
        ctx->repository = world_->repository;
        ctx->tool_box = world_->box;
        ctx->tool_names = world_->names;
        ctx->extensions = context->registry();
        // Uses the same registry that turn gives to the agent, so the control found here belongs
        // to the task the agent is running.
        ctx->task = world_->tasks->get_task_control(session.task_id);
        ctx->chat = world_->chat;

        fa::RunState& state = execution.run_state;
        // Seeds the conversation only when the state has none, so messages already in the run
        // state are continued and not replaced.
        if (state.messages.empty()) state.messages = execution.initial_messages;
        // Counts model requests, not tool calls. With the default of 6, five replies with calls
        // and one final answer fit; if the sixth reply still has calls, they are executed and the
        // run then ends with the error below.
        for (std::size_t turn = 0; turn < world_->max_model_turns; ++turn) {
            // A fresh copy for each request, because the config is moved into the call and the
            // world's own one must stay intact for the next turn.
            llm_provider::LLMRunConfig config = world_->model_config;
            config.tools = world_->definitions;
            auto opened = co_await world_->client->stream_with_config(state.messages, std::move(config));
            if (!opened) co_return std::unexpected(AgentError(opened.error()));
            // Owned by the coroutine, so the stream stays alive while collect_reply reads it by
            // reference across suspensions.
            std::unique_ptr<fl::ReplyStream> stream = std::move(*opened);
            auto reply = co_await llm_provider::collect_reply(*stream);
            if (!reply) co_return std::unexpected(AgentError(reply.error()));
            std::vector<framework::ToolCall> calls = reply->tool_calls.value_or(std::vector<framework::ToolCall>());
            // The assistant message goes in before its calls are executed, since a chat history
            // needs the calls to precede their results. The calls are copied because the loop
            // below still reads them, and a reply without calls carries no list instead of an
            // empty one.
            state.messages.push_back(framework::Message::assistant(
                reply->generation, calls.empty() ? std::nullopt : std::optional(calls)));
            // A reply without calls ends the run: its text goes out as an event for the conversion
            // and also becomes the graph's result.
            if (calls.empty()) {
                fa::framework_event::ResponseGenerated answer;
                answer.agent_id = ctx->agent.agent_id;
                answer.agent_display_name = ctx->agent.agent_display_name;
                answer.agent_run_id = ctx->agent.agent_run_id;
                answer.response_text = reply->generation;
                context->emit_framework_event(std::move(answer));
                co_return framework::graph::GraphValue(reply->generation);
            }
            // Calls run one after another in the model's order, not in parallel. With three calls,
            // is_last_tool_call is true only at index 2.
            for (std::size_t i = 0; i < calls.size(); ++i) {
                ToolcallInput input;
                input.tool_call = calls[i];
                input.is_last_tool_call = i + 1 == calls.size();
                auto executed = co_await toolcall_execute(ctx, std::move(input), state);
                if (!executed) co_return std::unexpected(std::move(executed.error()));
                // This road has no step that resumes an interrupted run, so an interrupt ends it
                // as an error.
                if (executed->interrupt) co_return std::unexpected(AgentError::internal("unexpected interrupt"));
            }
        }
        co_return std::unexpected(AgentError::internal("the model did not finish within its turns"));
    }

private:
    std::shared_ptr<RoadWorld> world_;
};

// Empty on purpose of type only: the agent template takes a config type, and PlanNode reads
// nothing from it.
struct RoadConfig {};

// The agent runs of the test: every run asked for is a root run.
class RootRuns final : public fa::AgentRunStore {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>> create_run(fa::AgentRunRecord record) override {
        co_return record.agent_run_id;
    }
    // Builds a record for whatever id is asked, without looking up what create_run received, so an
    // unknown id is never reported as missing.
    boost::asio::awaitable<std::expected<std::optional<fa::AgentRunRecord>, std::string>> get_run(
        std::string agent_run_id) override {
        fa::AgentRunRecord record;
        record.agent_run_id = std::move(agent_run_id);
        record.agent_type = "builder";
        co_return std::optional<fa::AgentRunRecord>(std::move(record));
    }
};

}  // namespace

// The node owns a share of the world, so the compiled graph keeps it alive. The world does not
// point back to the graph, which avoids an ownership cycle.
std::shared_ptr<const framework::graph::CompiledGraph> plan_graph(std::shared_ptr<RoadWorld> world) {
    framework::graph::StateGraph graph;
    EXPECT_TRUE(graph.add_node(PlanNode(std::move(world))));
    auto compiled = framework::graph::compile(std::move(graph));
    EXPECT_TRUE(compiled);
    return std::make_shared<const framework::graph::CompiledGraph>(std::move(*compiled));
}

// ---- the setup ----

// The model service's raw chat as the gateway's event stream from the mock.
struct Road::Gateway final : corvo::testing::UnusedModelService {
    explicit Gateway(std::string base) {
        http::LlmApiPaths paths;
        // Both base addresses lead to the mock, so a request is answered locally whichever of the
        // two the client picks.
        paths.base_url = base;
        paths.dcdn_base_url = base;
        paths.app_id = "app-1";
        http::ClientContext context;
        context.user_info.token = "tok";
        http::HTTPTimeoutConfig t;
        t.http_response_header_timeout = 10;
        t.http_sse_stream_timeout = 30;
        client = std::make_shared<http::HTTPClient>(context, paths, http::fixed_http_settings(false, t));
        client->transport = http::plain_transport(std::make_shared<http::PlainClientCache>(
            base::task_runtime().executor(), [] { return std::optional<std::string>(); }));
    }

    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel,
                                                              model::LlmRawChatArgs args) override {
        // The body holds just the messages and, when given, the tools. A request without tools has
        // no such key at all, which a test can see in model_requests.
        bj::object body;
        body["messages"] = json::encode(args.messages);
        if (args.tools) body["tools"] = json::encode(*args.tools);
        // The callback owns a copy of the body and returns a new value on each call, so it does
        // not depend on this coroutine's locals and can be called more than once.
        http::StreamBody stream_body{[body](std::uint32_t, const std::optional<std::string>&) { return bj::value(body); }};
        auto events = http::spawn_event_stream(client, "POST", "/v3/raw_chat", std::move(stream_body));
        adapter::LLMEventStream stream = std::make_unique<adapter::ModelEventStream>(std::move(events));
        co_return stream;
    }

    std::shared_ptr<http::HTTPClient> client;
};

// Relies on the member order in the class: gateway is declared before models_, so its address
// exists when the client is built. Destruction runs in reverse, so the mock server outlasts the
// members that point to it.
Road::Road() : models_(std::make_shared<Gateway>(gateway.url())) {
    world->client = std::make_shared<llm_provider::LLMRawChatLanguageModel>(models_);
    world->model_config.model.is_preset = false;
    world->model_config.model.config_name = "my-model";
    world->model_config.enable_native_function_call = true;
    world->box = std::make_shared<framework::tool::ToolBox>();
    world->names = std::make_shared<framework::tool::DefinitionsMap>();
    world->tasks = std::make_shared<framework::core::TaskRegistry>();
    world->repository = make_tool_call_repository(ToolCallCreator{"agent-road", "run-road"}, make_toolcall_store());
    world->chat = std::make_shared<chat::AgentContext>();
    // The workspace is the temporary folder, the same root that FolderFiles reports, so the chat
    // context and the patch tool agree on where files live.
    world->chat->workspace_folders = std::vector<std::string>{files->root.string()};
    world->chat->project_id = "proj";

    // Accepts any object and names no properties; both tools share it, so the schema does not tell
    // the model which arguments they expect.
    const bj::value schema = bj::parse(R"({"type":"object"})");
    // Supplies an empty tool context, which suffices because FakeTerminal ignores that argument.
    // The terminal is shared with the test, so its commands can be read after the run.
    tools::LegacyToolRun terminal_run(terminal, [](const framework::tool::ToolContext&) {
        return toolcall::SharedToolcallContext();
    });
    // A local copy lets the callback capture the folder itself and not the Road; the temporary
    // directory then lasts as long as a tool still holds it.
    auto folder = files;
    const std::shared_ptr<framework::tool::Tool> made[] = {
        tools::make_run_command_tool("Runs a command", schema, std::move(terminal_run)),
        tools::make_apply_patch_tool("Applies a patch", schema,
                                     [folder](const framework::tool::ToolContext&) {
                                         return std::static_pointer_cast<tools::ApplyPatchEnvironment>(folder);
                                     }),
    };
    // Each tool is entered three times: in the box, in the map by name, and in the list sent to
    // the model. A tool added to only some of these would be offered but not found, or the
    // reverse.
    for (const auto& tool : made) {
        EXPECT_TRUE(world->box->add_tool(tool));
        framework::tool::ToolDefinition definition;
        definition.name = tool->name();
        definition.tool_name = tool->name();
        definition.description = tool->description();
        definition.parameters = tool->parameters();
        // The map takes its copy first, since the next line moves the definition away.
        world->names->insert(definition.name, definition);
        world->definitions.push_back(std::move(definition));
    }
    // The task id must stay equal to the one in turn's StartRequest, so that the messages and the
    // run belong to the same task.
    messages = std::make_shared<task::TaskMessages>("task-road", chat_entity);
}

Road::~Road() = default;

// Makes a new agent, graph and checkpoint store for each call, so a second turn does not resume
// the first one's conversation. The world, the folder and the task's messages are shared, so
// views, files and messages build up across turns.
std::expected<WorkflowRunOutcome, EventConversionError> Road::turn(std::string question) {
    fa::ReactAgentParts parts;
    parts.name = "builder";
    parts.display_name = "Builder";
    parts.graph = plan_graph(world);
    parts.checkpoints = std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    parts.tasks = world->tasks;
    auto settings = std::make_shared<fa::AgentSettings>();
    settings->run_store = std::make_shared<RootRuns>();
    parts.settings = std::move(settings);
    auto agent = std::make_shared<fa::ReactAgent<UserState, RoadConfig>>(std::move(parts));

    fa::StartRequest request;
    request.task_id = "task-road";
    request.session = fa::MessageSession("session-road", "message-road", "user-message-road");
    request.initial_state = UserState();
    request.config = RoadConfig();
    request.initial_messages.push_back(framework::Message::human(std::move(question)));
    auto launched = run(agent->start(std::move(request)));
    // A failed start is wrapped in the conversion's error type, so a test checks one kind of
    // result whether the launch or the conversion failed.
    if (!launched) {
        EventConversionError error;
        error.kind = EventConversionError::Kind::framework;
        error.error = launched.error();
        return std::unexpected(std::move(error));
    }
    auto sink = task::make_v3_message_sink(messages);
    EventConversionContext conversion;
    conversion.agent_context = world->chat;
    std::shared_ptr<fa::LaunchResult> result = *launched;
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine's frame
    // keeps its parameters but not the captures of the closure. The launch result and the sink
    // thus stay alive until the last event is converted.
    return run([](std::shared_ptr<fa::LaunchResult> result, std::shared_ptr<TaskMessageSink> sink,
                  EventConversionContext conversion)
                   -> boost::asio::awaitable<std::expected<WorkflowRunOutcome, EventConversionError>> {
        WorkflowRunOutcome start;
        co_return co_await convert_framework_event(result->events, *sink, std::move(conversion), std::move(start));
    }(result, sink, std::move(conversion)));
}

// One entry per request to the gateway, so a turn with one round of tool calls gives two: the
// question, then the question with the call and its result. A body that is not JSON makes the
// parse throw.
std::vector<bj::value> Road::model_requests() const {
    std::vector<bj::value> out;
    for (const auto& r : gateway.requests()) out.push_back(bj::parse(r.body));
    return out;
}

std::vector<std::pair<std::string, std::string>> tool_results_of(const bj::value& request) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& m : request.at("messages").as_array()) {
        const auto& o = m.as_object();
        const auto* role = o.if_contains("role");
        // Messages with another role, or with none, are skipped, so the result keeps only tool
        // messages in the order of the request.
        if (!role || *role != "tool") continue;
        const auto* id = o.if_contains("tool_call_id");
        const auto* content = o.if_contains("content");
        std::string text;
        if (content && content->is_string()) text = std::string(content->get_string());
        // Content may also be a list of parts; their texts are joined without a separator and
        // parts without a text string are passed over, so "a" and "b" become "ab".
        if (content && content->is_array())
            for (const auto& part : content->as_array())
                if (const auto* t = part.is_object() ? part.as_object().if_contains("text") : nullptr; t && t->is_string())
                    text += std::string(t->get_string());
        // A tool message without a string id is still listed, with an empty id, so the number of
        // results matches the number of tool messages.
        out.emplace_back(id && id->is_string() ? std::string(id->get_string()) : std::string(), std::move(text));
    }
    return out;
}

}  // namespace corvo::agent_v3::road
