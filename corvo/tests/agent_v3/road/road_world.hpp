#pragma once
// The world of one in-process v3 turn: a model gateway on 127.0.0.1 answering with scripted
// event streams, the v3 model client over it, the tool-call records, a terminal the test plays,
// a temporary folder as the IDE's files, the framework's agent with a one-node plan graph, and the
// task's message store that the run's events are converted into.

#include "domain/agent_v3/adapter/event_converter.hpp"
#include "domain/agent_v3/llm_provider/raw_chat_language_model.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"
#include "domain/agent_v3/tools/apply_patch_tool.hpp"
#include "domain/agent_v3/tools/command_tools.hpp"
#include "domain/task/task_messages.hpp"
#include "framework/agent/react_agent.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "http/mock_backend.hpp"
#include "support/chat_context_fake.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::road {

namespace bj = boost::json;

// One server-sent event of the model gateway.
std::string gateway_event(std::string_view name, std::string_view data);
// A reply of the gateway: some text, then the calls (each as one delta with its whole arguments).
struct ScriptedCall {
    std::string id;
    std::string name;
    bj::value arguments;
};
http_test::Step model_reply(std::string text, std::vector<ScriptedCall> calls = {});

// The terminal: every command is recorded and "runs" with its echo as output.
class FakeTerminal final : public toolcall::BaseTool {
public:
    FakeTerminal();
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                  std::string run_argument,
                                                                                  bj::value params) override;
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult result) override;
    std::vector<std::string> commands() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

// A temporary folder standing in for the IDE's files; removed with the object.
class FolderFiles final : public tools::ApplyPatchEnvironment {
public:
    FolderFiles();
    ~FolderFiles() override;
    std::filesystem::path root;
    std::optional<std::string> get(const std::string& name) const;

    std::string toolcall_id() const override { return "patch"; }
    std::vector<std::string> workspace_folders() const override { return {root.string()}; }
    boost::asio::awaitable<bool> virtual_paths_enabled() override { co_return false; }
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_virtual_path(std::string path) override;
    boost::asio::awaitable<std::expected<std::string, tools::FileReadError>> read_file_text(std::string path) override;
    bool fuzzy_match_enabled() const override { return false; }
    std::optional<std::string> find_similar_block(std::string_view, std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::string, std::vector<framework::tool::FileToolcallDataChange>) override;
    boost::asio::awaitable<void> rollback_snapshot(std::string) override { co_return; }
    boost::asio::awaitable<bool> can_show_diff(std::string) override { co_return true; }
    boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange&) override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> write_change(
        framework::tool::FileToolcallDataChange& change) override;
    boost::asio::awaitable<std::expected<void, std::string>> delete_file(std::string path) override;
    boost::asio::awaitable<std::string> format_result(toolcall::ToolcallResult result) override;
};

// The chat context of the task: what reaches the IDE as plan items.
class RecordingChat final : public corvo::testing::ChatContextEntityFake {
public:
    boost::asio::awaitable<void> send_plan_item(chat::ChatPlanItemEventPayload payload, chat::TypedMessageContent) override;
    std::vector<chat::ChatPlanItemEventPayload> plan_items() const;

private:
    mutable std::mutex mutex_;
    std::vector<chat::ChatPlanItemEventPayload> plan_items_;
};

// What the plan node works with, shared by every run of the agent.
struct RoadWorld {
    std::shared_ptr<llm_provider::LLMRawChatLanguageModel> client;
    llm_provider::LLMRunConfig model_config;
    std::shared_ptr<framework::tool::ToolBox> box;
    std::shared_ptr<framework::tool::DefinitionsMap> names;
    std::vector<framework::tool::ToolDefinition> definitions;
    std::shared_ptr<ToolCallRepository> repository;
    std::shared_ptr<framework::core::TaskRegistry> tasks;
    std::shared_ptr<chat::AgentContext> chat;
    // Every view handed to the IDE, in order; the test's IDE may answer from `on_view`.
    std::mutex mutex;
    std::vector<framework::core::ToolcallUpdateEvent> views;
    std::function<void(const framework::core::ToolcallUpdateEvent&)> on_view;
    std::size_t max_model_turns = 6;
};

// The plan graph: the model is asked, each call it makes is executed, until it answers without one.
std::shared_ptr<const framework::graph::CompiledGraph> plan_graph(std::shared_ptr<RoadWorld> world);

// The whole setup of a test; `start` runs one turn and converts its events into the task's messages.
class Road {
public:
    Road();
    ~Road();

    http_test::MockBackend gateway;
    std::shared_ptr<FakeTerminal> terminal = std::make_shared<FakeTerminal>();
    std::shared_ptr<FolderFiles> files = std::make_shared<FolderFiles>();
    std::shared_ptr<RoadWorld> world = std::make_shared<RoadWorld>();
    std::shared_ptr<RecordingChat> chat_entity = std::make_shared<RecordingChat>();
    task::SharedTaskMessages messages;

    // The user's question through the agent; the conversion's outcome.
    std::expected<WorkflowRunOutcome, EventConversionError> turn(std::string question);
    // The bodies the model gateway received, parsed.
    std::vector<bj::value> model_requests() const;

private:
    struct Gateway;
    std::shared_ptr<Gateway> models_;
};

// The tool messages of a model request: (tool call id, the text of their content).
std::vector<std::pair<std::string, std::string>> tool_results_of(const bj::value& request);

}  // namespace corvo::agent_v3::road
