#include "framework/checkpoint/checkpoint_document.hpp"

#include "corvo/base/json_text.hpp"

#include <map>
#include <vector>

// The stored shapes of the document and of the run state: the agent type's parts are kept as
// JSON values here and read by the agent type's codecs once the rest has been read.
namespace corvo::framework::checkpoint::stored {

struct RunState {
    boost::json::value state;
    std::vector<Message> messages;
    std::vector<agent::InputEvent> message_queue;
    std::vector<agent::Artifact> artifacts;
    std::vector<Message> handoff_messages;
    std::optional<agent::AgentError> error;
    std::uint32_t turns = 0;
    std::optional<std::uint64_t> processing_toolcall_index;
    bool is_retrying = false;
};
CORVO_JSON_RECORD(RunState, (),
                  (state, messages, message_queue, artifacts, handoff_messages, error, turns,
                   processing_toolcall_index, is_retrying))
inline constexpr std::string_view run_state_defaulted[] = {"is_retrying"};
constexpr json::RecordOptions corvo_json_options(const RunState*) {
    return {.null_for_absent = true, .defaulted = run_state_defaulted};
}

struct CheckPoint {
    std::string session_id;
    std::string message_id;
    std::string user_message_id;
    std::string task_id;
    RunState state;
    agent::GraphState graph_state;
    boost::json::value config;
    std::optional<core::Interrupt> interrupt;
    std::vector<Message> initial_messages;
    std::map<std::string, Message> history_pendings;
    std::map<std::string, Message> history_pending_results;
    std::vector<agent::AgentCallInfo> agent_call_info_list;
    std::optional<std::string> sub_agent_call_description;
};
CORVO_JSON_RECORD(CheckPoint, (),
                  (session_id, message_id, user_message_id, task_id, state, graph_state, config, interrupt,
                   initial_messages, history_pendings, history_pending_results, agent_call_info_list,
                   sub_agent_call_description))
inline constexpr std::string_view checkpoint_defaulted[] = {"agent_call_info_list"};
constexpr json::RecordOptions corvo_json_options(const CheckPoint*) {
    return {.null_for_absent = true, .defaulted = checkpoint_defaulted};
}

}  // namespace corvo::framework::checkpoint::stored

namespace corvo::framework::checkpoint {

namespace bj = boost::json;

namespace {

template <class T>
bj::value encode_table(const std::shared_ptr<T>& table) {
    if (!table) return json::encode(decltype(T::value){});
    std::lock_guard lock(table->mutex);
    return json::encode(table->value);
}

template <class T>
std::shared_ptr<T> table_of(decltype(T::value) value) {
    auto table = std::make_shared<T>();
    table->value = std::move(value);
    return table;
}

// An object's text written member by member: each member's JSON value is let go once its text is
// written, so a long text in the document is held by the text alone, not also by a whole tree.
class ObjectText {
public:
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    void member(std::string_view key, const bj::value& value) {
        start(key);
        json::append_text(out_, value);
    }
    void start(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        json::append_quoted(out_, key);
        out_ += ':';
    }
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace

std::expected<std::string, std::string> write_document(const CheckPoint& checkpoint, const DocumentCodec& codec) {
    const agent::RunState& rs = checkpoint.state;
    auto state = codec.state.write(rs.state);
    if (!state) return std::unexpected(std::move(state.error()));
    if (!checkpoint.config) return std::unexpected(std::string(dyn_type_mismatch));

    std::string out;
    out.reserve(128);
    ObjectText doc(out);
    doc.member("session_id", bj::value(checkpoint.session_id));
    doc.member("message_id", bj::value(checkpoint.message_id));
    doc.member("user_message_id", bj::value(checkpoint.user_message_id));
    doc.member("task_id", bj::value(checkpoint.task_id));
    doc.start("state");
    {
        ObjectText run_state(out);
        run_state.member("state", *state);
        *state = nullptr;
        run_state.member("messages", json::encode(rs.messages));
        run_state.member("message_queue", json::encode(rs.message_queue));
        run_state.member("artifacts", json::encode(rs.artifacts));
        run_state.member("handoff_messages", json::encode(rs.handoff_messages));
        run_state.member("error", json::encode(rs.error));
        run_state.member("turns", bj::value(rs.turns));
        run_state.member("processing_toolcall_index", json::encode(rs.processing_toolcall_index));
        run_state.member("is_retrying", bj::value(rs.is_retrying));
        run_state.close();
    }
    doc.member("graph_state", json::encode(checkpoint.graph_state));
    {
        auto config = codec.config.write(*checkpoint.config);
        if (!config) return std::unexpected(std::move(config.error()));
        doc.member("config", *config);
    }
    doc.member("interrupt", json::encode(checkpoint.interrupt));
    doc.member("initial_messages", json::encode(checkpoint.initial_messages));
    // One table's lock at a time, each only while its own value is written.
    doc.member("history_pendings", encode_table(checkpoint.history_pendings));
    doc.member("history_pending_results", encode_table(checkpoint.history_pending_results));
    doc.member("agent_call_info_list", encode_table(checkpoint.agent_call_info_list));
    doc.member("sub_agent_call_description", json::encode(checkpoint.sub_agent_call_description));
    doc.close();
    return out;
}

std::expected<CheckPoint, std::string> read_document(std::string_view text, const DocumentCodec& codec) {
    auto parsed = json::parse_strict(text, 512);
    if (!parsed) return std::unexpected(parsed.error().message);
    json::DecodeContext ctx(parsed->duplicates.empty() ? nullptr : &parsed->duplicates);
    auto doc = json::decode<stored::CheckPoint>(parsed->value, ctx);
    if (!doc) return std::unexpected(std::move(doc.error().message));

    ctx.push("state");
    ctx.push("state");
    auto state = codec.state.read(doc->state.state, ctx);
    ctx.pop();
    ctx.pop();
    if (!state) return std::unexpected(std::move(state.error().message));
    ctx.push("config");
    auto config = codec.config.read(doc->config, ctx);
    ctx.pop();
    if (!config) return std::unexpected(std::move(config.error().message));

    CheckPoint out;
    out.session_id = std::move(doc->session_id);
    out.message_id = std::move(doc->message_id);
    out.user_message_id = std::move(doc->user_message_id);
    out.task_id = std::move(doc->task_id);
    out.state.state = std::move(*state);
    out.state.messages = std::move(doc->state.messages);
    out.state.message_queue = std::move(doc->state.message_queue);
    out.state.artifacts = std::move(doc->state.artifacts);
    out.state.handoff_messages = std::move(doc->state.handoff_messages);
    out.state.error = std::move(doc->state.error);
    out.state.turns = doc->state.turns;
    out.state.processing_toolcall_index = doc->state.processing_toolcall_index;
    out.state.is_retrying = doc->state.is_retrying;
    out.graph_state = std::move(doc->graph_state);
    out.config = std::make_shared<const DynData>(std::move(*config));
    out.interrupt = std::move(doc->interrupt);
    out.initial_messages = std::move(doc->initial_messages);
    out.history_pendings = table_of<agent::HistoryPendings>(std::move(doc->history_pendings));
    out.history_pending_results = table_of<agent::HistoryPendingResults>(std::move(doc->history_pending_results));
    out.agent_call_info_list = table_of<agent::AgentCallList>(std::move(doc->agent_call_info_list));
    out.sub_agent_call_description = std::move(doc->sub_agent_call_description);
    return out;
}

}  // namespace corvo::framework::checkpoint
