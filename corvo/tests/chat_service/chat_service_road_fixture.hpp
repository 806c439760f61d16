#pragma once
// The chat service over a real agent database: a prompt builder that adds nothing, snapshots that
// note what they are told, a local task strategy that runs until stopped, the stream readers, and
// the suite that wires them, one type for all the files that hold its tests.
#include "../chat_message/fixture.hpp"

#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/task/task_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chat_message_test {

namespace chat = corvo::chat;
using chat::ChatServiceError;

corvo::task::TaskRecord task_with_id(std::string id);

class ChatServiceEmptyPromptBuilder final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest) const override;
};

class RecordingSnapshots final : public corvo::snapshot::UnavailableAgentSnapshotService {
public:
    std::vector<std::string> finished;  // "<session>/<message>/<project>"
    boost::asio::awaitable<void> chat_turn_finish(chat::AgentContext, std::string session, std::string project,
                                                  std::string message) override;
    corvo::snapshot::AgentSnapshotResult<corvo::snapshot::CreateVersionResult> create_new_version(
        chat::AgentContext, std::string, std::string, std::string message) override;
    corvo::snapshot::AgentSnapshotResult<std::map<std::string, std::string>> get_snapshot_id_by_message_ids(
        std::vector<std::string> ids, std::string, std::string) override;
    std::size_t created_for(const std::string& message);
    std::mutex mutex;
    std::vector<std::string> created;  // user message ids, in order
    std::optional<std::map<std::string, std::string>> snapshot_ids = std::map<std::string, std::string>{};
};

// A local task strategy that runs until the turn is stopped, or fails task creation on demand.
class WaitingTasks final : public corvo::task::TaskServiceV2 {
public:
    bool fail_create = false;
    std::optional<std::string> run_failure;  // the run fails at once with this text
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<corvo::model::CustomModel> models;  // the model each created task calls, in order
    // Each run's prompt variables, in order: its task input's, then its chat context's.
    std::vector<std::pair<boost::json::object, boost::json::object>> variables;

    // The variables of the `n`th run (from 0), once it has started; none after a wide wait.
    std::optional<std::pair<boost::json::object, boost::json::object>> variables_of_run(std::size_t n);
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> create(
        std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) override;
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> create_nx(
        std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) override;
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) override;
};

// The model manager's three chat-selection fields, read under its lock.
struct Selection {
    std::optional<std::string> name;
    std::optional<corvo::model::ModelSmartSelectionMode> mode;
    std::optional<corvo::agent_v3::AgentType> type;
};
boost::asio::awaitable<Selection> selection_of(corvo::model::SharedModelManager& manager);

// The name of the next item of a stream: the event's name, or "error:<code>:<message>"; none at its end.
boost::asio::awaitable<std::optional<std::string>> next_item(chat::ChatStreamReceiver& receiver);

// The items of a stream, in order, until its end or `at_most` of them.
boost::asio::awaitable<std::vector<std::string>> chat_service_drain(chat::ChatStreamReceiver receiver, std::size_t at_most);

class ChatServiceRoad : public ChatStoreSuite<ChatServiceRoad> {
protected:
    ChatServiceRoad();
    ~ChatServiceRoad() override;

    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<chat::ChatServiceImpl> make_service(
        std::shared_ptr<corvo::task::TaskServiceV2> task_v2,
        std::shared_ptr<corvo::prompt::ChatPromptBuilder> prompts = std::make_shared<ChatServiceEmptyPromptBuilder>());

    chat::ChatServiceRequest request(const std::string& message_id, std::optional<std::string> project = "p1");

    // Message ids are unique in the suite's database.
    std::string id(const std::string& name) const { return name + "-" + session_id; }

    std::int64_t rows(const std::string& table, const std::string& where = "1=1") {
        return count("SELECT COUNT(*) FROM " + table + " WHERE session_id = ? AND " + where, {session_id});
    }
    std::optional<std::int64_t> turn_status(const std::string& reply_to);
    bool session_free();

    // A stopped turn of a new message, ready to resume; its response message id.
    std::string stopped_turn(const std::string& user_message);
    // Resumes, once more when the first claim meets the stop that is still settling.
    std::expected<chat::ChatStreamReceiver, ChatServiceError> resume(const std::string& response_id);

    chat::ChatRunStateMap run_states;
    chat::SessionAgentProcessMap agent_processes;
    corvo::model::SharedModelManager model_manager;
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    std::shared_ptr<RecordingSnapshots> snapshots;
    std::shared_ptr<WaitingTasks> tasks;
    std::shared_ptr<chat::ChatServiceImpl> chat_service;
    std::string session_id;
};

}  // namespace chat_message_test
