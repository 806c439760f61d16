/*
 * Writes a checkpoint as one JSON object and reads it back. Writing lays the document out as a
 * tree of Member entries, whose functions make their text on demand from the live checkpoint;
 * ObjectText walks the tree once to measure it, if the receiver wants the size first, and once to
 * emit it in pieces. Reading decodes the text into the stored shapes, lets the codec read the
 * state and then the config, and moves the rest across. Keys are spelled by hand for writing but
 * come from the stored records for reading, so a field has to change in both places.
 */
#include "framework/agent/checkpoint/checkpoint_document.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/json_text_pieces.hpp"
#include "corvo/base/json_text_size.hpp"

#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

// The stored shapes of the document and of the run state: the agent type's parts are kept as
// JSON values here and read by the agent type's codecs once the rest has been read.
namespace corvo::framework::agent::checkpoint::stored {

// The run state as read_document decodes it. The inner `state` stays a raw JSON value until
// codec.state reads it; the other fields are moved unchanged into agent::RunState.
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
// The pointer only selects this overload by record type and is not used. The one field listed as
// defaulted, is_retrying, starts as false.
constexpr json::RecordOptions corvo_json_options(const RunState*) {
    return {.null_for_absent = true, .defaulted = run_state_defaulted};
}

// The document as read_document decodes it. The tables are plain containers here, without the
// mutex and shared pointer of the live ones; table_of wraps them again after decoding.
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
// Here agent_call_info_list is the defaulted field, and its initial value is an empty list.
constexpr json::RecordOptions corvo_json_options(const CheckPoint*) {
    return {.null_for_absent = true, .defaulted = checkpoint_defaulted};
}

}  // namespace corvo::framework::agent::checkpoint::stored

namespace corvo::framework::agent::checkpoint {

namespace bj = boost::json;

namespace {

// A null table is written like an empty one, so after a round trip it comes back as an empty table
// and not as null. The table's mutex is held until its content has been encoded, since a running
// agent may share the table.
template <class T>
bj::value encode_table(const std::shared_ptr<T>& table) {
    if (!table) return json::encode(decltype(T::value){});
    std::lock_guard lock(table->mutex);
    return json::encode(table->value);
}

template <class T>
std::shared_ptr<T> table_of(decltype(T::value) value) {
    // Nobody else can hold the new table yet, so its value is set without taking the mutex.
    auto table = std::make_shared<T>();
    table->value = std::move(value);
    return table;
}

// A member's JSON value, made when its text is measured and again when it is written.
using MemberValue = std::function<std::expected<bj::value, std::string>()>;
// Or its compact text, written straight from the record without a JSON value in between.
using MemberText = std::function<std::expected<std::string, std::string>()>;

// Or its text as plain stretches and spans, written thus when spans are wanted.
using MemberSpans = std::function<std::expected<void, std::string>(json::SpannedText&)>;

// A member whose value is an object has members of its own instead of a value.
struct Member {
    // The key is a view, so its characters must outlive the member; write_document uses string
    // literals.
    std::string_view key;
    // When both this and `text` are null, the member is a nested object made of `members`.
    MemberValue value;
    std::vector<Member> members;
    MemberText text = nullptr;
    MemberSpans spans = nullptr;
};

// Captures the value by reference: it must stay alive and unchanged until the document is written,
// as the function may run once for measuring and again for writing.
template <class T>
MemberText encoded_text_of(const T& value) {
    return [&value]() -> std::expected<std::string, std::string> { return json::encoded_text(value); };
}

// The same text with the long values it shares as spans of their own.
template <class T>
MemberSpans spanned_text_of(const T& value) {
    return [&value](json::SpannedText& out) -> std::expected<void, std::string> {
        json::append_spanned(out, value);
        return {};
    };
}

// Gives a function that cannot report an error the result type that codec functions need, so both
// kinds fit in one Member.
MemberValue plain_value(std::function<bj::value()> value) {
    return [value = std::move(value)]() -> std::expected<bj::value, std::string> { return value(); };
}

// Members' texts as long as this are not kept from measuring to writing: their values are made
// once more instead.
constexpr std::size_t kept_member_text = 256 * 1024;

// An object's text is measured first, then written a piece at a time, member by member, each
// member's JSON value let go once its text is written: a long text in the document is held by
// one member's value alone, never also by the document's whole text.
class ObjectText {
public:
    // Works in one of two ways. With out.begin set, the text is measured and its size announced
    // before the first piece, and out.span is ignored. Without it nothing is measured, and members
    // that offer spans send them to out.span if that is set. An instance serves one call, since
    // kept_ and spans_to_ are not reset.
    std::expected<void, std::string> write(const std::vector<Member>& members, const DocumentPieces& out) {
        if (out.begin) {
            auto size = measure(members);
            if (!size) return std::unexpected(std::move(size.error()));
            if (auto begun = out.begin(*size); !begun) return begun;
        } else {
            spans_to_ = out.span;
        }
        std::optional<std::string> failed;
        // The piece callback returns nothing, so the first write error is remembered in `failed`,
        // later pieces are dropped, and append stops before its next member.
        json::TextPieces pieces(out.piece, [&](std::string_view piece) {
            if (failed) return;
            if (auto written = out.write(piece); !written) failed = std::move(written.error());
        });
        if (auto done = append(members, pieces, failed); !done) return done;
        // Hands on the text still buffered, which can itself fail, so `failed` is checked after it
        // and not before.
        pieces.finish();
        if (failed) return std::unexpected(std::move(*failed));
        return {};
    }

private:
    // Must count exactly what append emits. For {"a":1,"b":2} it starts with 2 braces and 1 comma,
    // then adds 3 for each quoted key, 1 for its colon and 1 for its digit: 3 + 5 + 5 = 13. Errors
    // of the members' functions surface here, before out.begin has been called.
    std::expected<std::size_t, std::string> measure(const std::vector<Member>& members) {
        std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
        for (const Member& member : members) {
            size += json::text_size(bj::value(member.key)) + 1;
            if (member.text) {
                auto text = member.text();
                if (!text) return std::unexpected(std::move(text.error()));
                size += text->size();
                // A text of 262143 bytes is kept, one of 262144 is made again by append, and the
                // announced size holds only if both runs give the same text. The key is the
                // member's address, so the member vectors must not move or grow between measuring
                // and writing.
                if (text->size() < kept_member_text) kept_.emplace(&member, std::move(*text));
                continue;
            }
            if (!member.value) {
                // The nested call counts the inner object's own braces and commas, so only its
                // total is added.
                auto inner = measure(member.members);
                if (!inner) return inner;
                size += *inner;
                continue;
            }
            auto value = member.value();
            if (!value) return std::unexpected(std::move(value.error()));
            const std::size_t length = json::text_size(*value);
            size += length;
            // The length was taken from the value itself, so a long value is not turned into text
            // just to be measured.
            if (length < kept_member_text) kept_.emplace(&member, json::to_text(*value));
        }
        return size;
    }

    // Takes each member from the first source that applies: the text kept by measure, then spans,
    // then direct text, then nested members, and last the JSON value. `failed` refers to the
    // variable in write, which the piece callback may set during this loop.
    std::expected<void, std::string> append(const std::vector<Member>& members, json::TextPieces& out,
                                            const std::optional<std::string>& failed) {
        out.append("{");
        for (std::size_t i = 0; i < members.size() && !failed; ++i) {
            const Member& member = members[i];
            if (i > 0) out.append(",");
            out.append_quoted(member.key);
            out.append(":");
            if (auto kept = kept_.find(&member); kept != kept_.end()) {
                out.append(kept->second);
                // Frees the kept text as soon as it has been passed on, so memory shrinks while
                // the document goes out.
                kept_.erase(kept);
                continue;
            }
            // spans_to_ is empty when the size was announced, so such a member then goes out
            // through `text` below.
            if (member.spans && spans_to_) {
                if (auto done = append_spans(member, out, failed); !done) return done;
                continue;
            }
            if (member.text) {
                auto text = member.text();
                if (!text) return std::unexpected(std::move(text.error()));
                out.append(*text);
                continue;
            }
            if (!member.value) {
                if (auto done = append(member.members, out, failed); !done) return done;
                continue;
            }
            auto value = member.value();
            // After a measured pass this is reached for long values; without one, for each member
            // that has a value function.
            if (!value) return std::unexpected(std::move(value.error()));
            out.append_value(*value);
        }
        out.append("}");
        return {};
    }

    // The member's plain stretches go on as its text, each span to `spans_to_` once the text
    // before it has gone on.
    std::expected<void, std::string> append_spans(const Member& member, json::TextPieces& out,
                                                  const std::optional<std::string>& failed) {
        // Kept apart from `failed`, which is read-only here: a span error is returned directly by
        // this function. The member's function still runs to its end, but further spans are
        // dropped.
        std::optional<std::string> span_failed;
        json::SpannedText text([&out](std::string_view plain) { out.append(plain); },
                               [&](json::TextSpan span) {
                                   if (span_failed) return;
                                   // Pushes the buffered text out first to keep the order. For
                                   // plain "ab", a span and plain "cd", the receiver gets "ab",
                                   // then the span, and "cd" later. If that flush fails, the span
                                   // must not follow.
                                   out.finish();
                                   if (failed) return;
                                   if (auto done = spans_to_(std::move(span)); !done) span_failed = std::move(done.error());
                               });
        auto written = member.spans(text);
        if (!written) return std::unexpected(std::move(written.error()));
        if (span_failed) return std::unexpected(std::move(*span_failed));
        // Passes on the plain text after the last span; `out` stays open, as more members may
        // follow.
        text.finish();
        return {};
    }

    // The texts of the short members, from measuring to writing.
    std::unordered_map<const Member*, std::string> kept_;
    // Set by write when no size is announced; empty means that spans are not wanted.
    std::function<std::expected<void, std::string>(json::TextSpan)> spans_to_;
};

}  // namespace
// The member functions capture the checkpoint and codec by reference and run before this function
// returns. The order of the push_back calls is the order of the keys in the text, and also the
// order in which failures are found.
std::expected<void, std::string> write_document(const CheckPoint& checkpoint, const DocumentCodec& codec,
                                               const DocumentPieces& out) {
    const agent::RunState& rs = checkpoint.state;
    std::vector<Member> run_state;
    // Direct text is preferred for the agent type's state. Spans are offered only beside it,
    // because measuring needs a function that gives the whole text.
    if (codec.state.write_text)
        run_state.push_back({"state", nullptr, {}, [&] { return codec.state.write_text(rs.state); },
                             codec.state.write_spans
                                 ? MemberSpans([&](json::SpannedText& out) { return codec.state.write_spans(rs.state, out); })
                                 : nullptr});
    else
        run_state.push_back({"state", [&] { return codec.state.write(rs.state); }, {}});
    run_state.push_back({"messages", nullptr, {}, encoded_text_of(rs.messages), spanned_text_of(rs.messages)});
    run_state.push_back({"message_queue", plain_value([&] { return json::encode(rs.message_queue); }), {}});
    run_state.push_back({"artifacts", plain_value([&] { return json::encode(rs.artifacts); }), {}});
    run_state.push_back({"handoff_messages", plain_value([&] { return json::encode(rs.handoff_messages); }), {}});
    run_state.push_back({"error", plain_value([&] { return json::encode(rs.error); }), {}});
    run_state.push_back({"turns", plain_value([&] { return bj::value(rs.turns); }), {}});
    run_state.push_back(
        {"processing_toolcall_index", plain_value([&] { return json::encode(rs.processing_toolcall_index); }), {}});
    run_state.push_back({"is_retrying", plain_value([&] { return bj::value(rs.is_retrying); }), {}});

    std::vector<Member> document;
    document.push_back({"session_id", plain_value([&] { return bj::value(checkpoint.session_id); }), {}});
    document.push_back({"message_id", plain_value([&] { return bj::value(checkpoint.message_id); }), {}});
    document.push_back({"user_message_id", plain_value([&] { return bj::value(checkpoint.user_message_id); }), {}});
    document.push_back({"task_id", plain_value([&] { return bj::value(checkpoint.task_id); }), {}});
    // A null value with members makes this a nested object, so the agent type's own part ends up
    // under state.state.
    document.push_back({"state", nullptr, std::move(run_state)});
    document.push_back({"graph_state", plain_value([&] { return json::encode(checkpoint.graph_state); }), {}});
    // Measured after the state: a state of another type is the error reported first.
    document.push_back({"config", [&]() -> std::expected<bj::value, std::string> {
                            // A checkpoint without a config cannot be written: it fails with the
                            // same message as a config of the wrong type.
                            if (!checkpoint.config) return std::unexpected(std::string(dyn_type_mismatch));
                            return codec.config.write(*checkpoint.config);
                        }, {}});
    document.push_back({"interrupt", plain_value([&] { return json::encode(checkpoint.interrupt); }), {}});
    document.push_back({"initial_messages", nullptr, {}, encoded_text_of(checkpoint.initial_messages),
                        spanned_text_of(checkpoint.initial_messages)});
    // One table's lock at a time, each only while its own value is written.
    document.push_back({"history_pendings", plain_value([&] { return encode_table(checkpoint.history_pendings); }), {}});
    document.push_back(
        {"history_pending_results", plain_value([&] { return encode_table(checkpoint.history_pending_results); }), {}});
    document.push_back(
        {"agent_call_info_list", plain_value([&] { return encode_table(checkpoint.agent_call_info_list); }), {}});
    document.push_back({"sub_agent_call_description",
                        plain_value([&] { return json::encode(checkpoint.sub_agent_call_description); }), {}});
    // Both member vectors are complete by now, so the addresses that ObjectText uses as keys stay
    // valid.
    return ObjectText().write(document, out);
}

// Collects the document in one string. Setting out.begin lets the string reserve the full size up
// front, and it also rules out spans, so the whole text arrives through out.write.
std::expected<std::string, std::string> write_document(const CheckPoint& checkpoint, const DocumentCodec& codec) {
    std::string text;
    DocumentPieces out;
    out.begin = [&text](std::size_t size) -> std::expected<void, std::string> {
        text.reserve(size);
        return {};
    };
    out.write = [&text](std::string_view piece) -> std::expected<void, std::string> {
        text += piece;
        return {};
    };
    if (auto written = write_document(checkpoint, codec, out); !written) return std::unexpected(std::move(written.error()));
    return text;
}

// Fails with the first error met, in this order: syntax, stored shape, agent state, config. The
// result is filled in after the last step that can fail, so no partly read checkpoint is returned.
std::expected<CheckPoint, std::string> read_document(std::string_view text, const DocumentCodec& codec) {
    auto parsed = json::parse_strict(text, 512);
    if (!parsed) return std::unexpected(parsed.error().message);
    // The context points into `parsed`, which therefore has to outlive the decoding below.
    json::DecodeContext ctx(parsed->duplicates.empty() ? nullptr : &parsed->duplicates);
    auto doc = json::decode<stored::CheckPoint>(parsed->value, ctx);
    if (!doc) return std::unexpected(std::move(doc.error().message));

    // Pushed twice because the agent's state lies under state.state. The pops come before the
    // error check, so the context is back at the root on either path.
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
    // Shared as const, so copies of the checkpoint can all point to this one config.
    out.config = std::make_shared<const DynData>(std::move(*config));
    out.interrupt = std::move(doc->interrupt);
    out.initial_messages = std::move(doc->initial_messages);
    // The three tables are created even when their content is empty, so a checkpoint read from
    // text has no null tables.
    out.history_pendings = table_of<agent::HistoryPendings>(std::move(doc->history_pendings));
    out.history_pending_results = table_of<agent::HistoryPendingResults>(std::move(doc->history_pending_results));
    out.agent_call_info_list = table_of<agent::AgentCallList>(std::move(doc->agent_call_info_list));
    out.sub_agent_call_description = std::move(doc->sub_agent_call_description);
    return out;
}

}  // namespace corvo::framework::agent::checkpoint
