#include "framework/checkpoint/checkpoint_document.hpp"

#include "corvo/base/json_text.hpp"

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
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

// A member's text, appended to the text given.
using MemberText = std::function<std::expected<void, std::string>(std::string&)>;

// A member whose value is an object has members of its own instead of a text.
struct Member {
    std::string_view key;
    MemberText text;
    std::vector<Member> members;
};

MemberText value_text(std::function<bj::value()> value) {
    return [value = std::move(value)](std::string& out) -> std::expected<void, std::string> {
        json::append_text(out, value());
        return {};
    };
}

// Members' texts as long as this are made twice (once to measure them) rather than kept.
constexpr std::size_t kept_member_text = 256 * 1024;

// An object's text is measured first and then made at its whole size, member by member, each
// member's JSON value let go once its text is written: a long text in the document is held by the
// document alone, never also by a tree or by a text it outgrew.
class ObjectText {
public:
    std::expected<std::string, std::string> write(const std::vector<Member>& members) {
        auto size = measure(members);
        if (!size) return std::unexpected(std::move(size.error()));
        std::string out;
        out.reserve(*size);
        if (auto done = append(members, out); !done) return std::unexpected(std::move(done.error()));
        return out;
    }

private:
    std::expected<std::size_t, std::string> measure(const std::vector<Member>& members) {
        std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
        for (const Member& member : members) {
            std::string text;
            json::append_quoted(text, member.key);
            text += ':';
            if (!member.text) {
                auto inner = measure(member.members);
                if (!inner) return inner;
                size += text.size() + *inner;
                continue;
            }
            if (auto done = member.text(text); !done) return std::unexpected(std::move(done.error()));
            size += text.size();
            if (text.size() < kept_member_text) kept_.emplace(&member, std::move(text));
        }
        return size;
    }

    std::expected<void, std::string> append(const std::vector<Member>& members, std::string& out) {
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& member = members[i];
            if (i > 0) out += ',';
            if (auto kept = kept_.find(&member); kept != kept_.end()) {
                out += kept->second;
                kept_.erase(kept);
                continue;
            }
            json::append_quoted(out, member.key);
            out += ':';
            auto done = member.text ? member.text(out) : append(member.members, out);
            if (!done) return done;
        }
        out += '}';
        return {};
    }

    // The texts of the short members, key included, from measuring to writing.
    std::unordered_map<const Member*, std::string> kept_;
};

}  // namespace
std::expected<std::string, std::string> write_document(const CheckPoint& checkpoint, const DocumentCodec& codec) {
    const agent::RunState& rs = checkpoint.state;
    std::vector<Member> run_state;
    run_state.push_back({"state", [&](std::string& out) -> std::expected<void, std::string> {
                             auto state = codec.state.write(rs.state);
                             if (!state) return std::unexpected(std::move(state.error()));
                             json::append_text(out, *state);
                             return {};
                         }, {}});
    run_state.push_back({"messages", value_text([&] { return json::encode(rs.messages); }), {}});
    run_state.push_back({"message_queue", value_text([&] { return json::encode(rs.message_queue); }), {}});
    run_state.push_back({"artifacts", value_text([&] { return json::encode(rs.artifacts); }), {}});
    run_state.push_back({"handoff_messages", value_text([&] { return json::encode(rs.handoff_messages); }), {}});
    run_state.push_back({"error", value_text([&] { return json::encode(rs.error); }), {}});
    run_state.push_back({"turns", value_text([&] { return bj::value(rs.turns); }), {}});
    run_state.push_back(
        {"processing_toolcall_index", value_text([&] { return json::encode(rs.processing_toolcall_index); }), {}});
    run_state.push_back({"is_retrying", value_text([&] { return bj::value(rs.is_retrying); }), {}});

    std::vector<Member> document;
    document.push_back({"session_id", value_text([&] { return bj::value(checkpoint.session_id); }), {}});
    document.push_back({"message_id", value_text([&] { return bj::value(checkpoint.message_id); }), {}});
    document.push_back({"user_message_id", value_text([&] { return bj::value(checkpoint.user_message_id); }), {}});
    document.push_back({"task_id", value_text([&] { return bj::value(checkpoint.task_id); }), {}});
    document.push_back({"state", nullptr, std::move(run_state)});
    document.push_back({"graph_state", value_text([&] { return json::encode(checkpoint.graph_state); }), {}});
    // Measured after the state: a state of another type is the error reported first.
    document.push_back({"config", [&](std::string& out) -> std::expected<void, std::string> {
                            if (!checkpoint.config) return std::unexpected(std::string(dyn_type_mismatch));
                            auto config = codec.config.write(*checkpoint.config);
                            if (!config) return std::unexpected(std::move(config.error()));
                            json::append_text(out, *config);
                            return {};
                        }, {}});
    document.push_back({"interrupt", value_text([&] { return json::encode(checkpoint.interrupt); }), {}});
    document.push_back({"initial_messages", value_text([&] { return json::encode(checkpoint.initial_messages); }), {}});
    // One table's lock at a time, each only while its own value is written.
    document.push_back({"history_pendings", value_text([&] { return encode_table(checkpoint.history_pendings); }), {}});
    document.push_back(
        {"history_pending_results", value_text([&] { return encode_table(checkpoint.history_pending_results); }), {}});
    document.push_back(
        {"agent_call_info_list", value_text([&] { return encode_table(checkpoint.agent_call_info_list); }), {}});
    document.push_back({"sub_agent_call_description",
                        value_text([&] { return json::encode(checkpoint.sub_agent_call_description); }), {}});
    return ObjectText().write(document);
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
