/*
 * Fills a NativeLLMMessage while a JSON text is being parsed, one handler call per parse event. A
 * key sets member_, and the value event after it is placed by at_, the record or array now open,
 * together with member_. Opening and closing brackets move at_ down and up, and seen_ remembers
 * the known keys met, so that repeats and missing required members are found. A handler that meets
 * something unexpected stops the read with give_up.
 */
#include "infrastructure/llm_client/records.hpp"

#include "corvo/base/json_event_reader.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvo::llm_client {

namespace {

// Reads a chat-completion object from the parser's events into its record: the message, its
// choices with their deltas' texts, its usage. Whatever it does not read the way the codec would (an
// array for a record, a member of another type, a null where a value is required, a repeated known
// member, a missing required one, a number out of range or not an integer, tool calls and reasoning
// details, a logprobs value, a fault of the text) makes it give up. Members the records do not have
// are skipped, whatever their values hold.
class NativeMessageReader : public json::EventReaderBase {
public:
    NativeLLMMessage out;

    bool on_object_begin(boost::system::error_code& ec) {
        if (skip_begin(ignored())) return true;
        if (at_ == At::start) return enter(At::message);
        if (at_ == At::message && member_ == m_usage) {
            out.usage.emplace();
            return enter(At::usage);
        }
        if (at_ == At::choices) {
            out.choices.emplace_back();
            return enter(At::choice);
        }
        if (at_ == At::choice && member_ == c_delta) return enter(At::delta);
        return give_up(ec);
    }
    bool on_object_end(std::size_t, boost::system::error_code& ec) {
        if (skip_end()) return true;
        switch (at_) {
            case At::delta: return leave(At::choice, c_delta);
            case At::choice:
                // delta is the only member a choice must have; a missing index leaves the value
                // the new choice started with.
                if (!(seen_[level(At::choice)] & bit(c_delta))) return give_up(ec);
                at_ = At::choices;
                return true;
            case At::usage:
                // All three counts are required: their bits are 1, 2 and 4, so the set must be 7,
                // and a usage without total_tokens stops at 3 and gives up.
                if (seen_[level(At::usage)] != (bit(u_prompt) | bit(u_completion) | bit(u_total))) return give_up(ec);
                return leave(At::message, m_usage);
            case At::message:
                // A set bit also means choices was an array, as any other value has already given
                // up; an empty array passes.
                if (!(seen_[level(At::message)] & bit(m_choices))) return give_up(ec);
                at_ = At::done;
                complete = true;
                return true;
            default: return give_up(ec);
        }
    }
    bool on_array_begin(boost::system::error_code& ec) {
        if (skip_begin(ignored())) return true;
        if (at_ == At::message && member_ == m_choices) {
            at_ = At::choices;
            return true;
        }
        return give_up(ec);
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (!skip_end()) leave(At::message, m_choices);
        return true;
    }

    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        const std::string_view key = whole_key(s);
        // Keys inside a skipped value must not touch member_ or seen_: an "id" nested there would
        // otherwise count as the open record's own.
        if (skipping()) return true;
        member_ = member_of(key);
        // Unknown keys leave before the set is touched, as bit(-1) would shift by a negative
        // count; they may therefore repeat.
        if (member_ == unknown) return true;
        // A repeated member of a record is the codec's error.
        std::uint16_t& seen = seen_[level(at_)];
        if (seen & bit(member_)) return give_up(ec);
        seen |= bit(member_);
        return true;
    }

    // A string may arrive as several parts and a last piece; both handlers append through text(),
    // which joins them in order.
    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code& ec) { return text(s, ec); }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) { return text(s, ec); }

    bool on_int64(std::int64_t v, std::string_view, boost::system::error_code& ec) {
        if (ignored()) return true;
        // created takes the full 64 bits, so it is stored before the 32-bit test: 3000000000 is
        // accepted here but gives up as an index or a token count.
        if (at_ == At::message && member_ == m_created) {
            out.created = v;
            return true;
        }
        if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
            return give_up(ec);
        const auto i = static_cast<std::int32_t>(v);
        if (at_ == At::choice && member_ == c_index) {
            out.choices.back().index = i;
            return true;
        }
        // An unknown member was ignored above, so in usage member_ is one of the three counts and
        // the last branch means total_tokens.
        if (at_ == At::usage) {
            NativeLLMUsage& usage = *out.usage;
            (member_ == u_prompt ? usage.prompt_tokens : member_ == u_completion ? usage.completion_tokens : usage.total_tokens) = i;
            return true;
        }
        return give_up(ec);
    }
    // The parser reports an integer as unsigned only when it is above the int64 maximum, which no
    // field here can hold.
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) { return ignored() || give_up(ec); }
    // A number written with a fraction or exponent arrives here, so 5.0 gives up even where 5
    // would be taken.
    bool on_double(double, std::string_view, boost::system::error_code& ec) { return ignored() || give_up(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return ignored() || give_up(ec); }
    bool on_null(boost::system::error_code& ec) {
        if (ignored()) return true;
        // An optional member: absent.
        switch (at_) {
            case At::message:
                if (member_ == m_system_fingerprint || member_ == m_usage || member_ == m_finish_reason) return true;
                return give_up(ec);
            case At::choice:
                if (member_ == c_logprobs || member_ == c_finish_reason) return true;
                return give_up(ec);
            case At::delta: return true;  // every member of a delta is optional
            default: return give_up(ec);
        }
    }

private:
    enum class At { start, message, choices, choice, delta, usage, done };
    static constexpr int unknown = -1;
    // The members of each record, in declaration order.
    enum { m_id, m_object, m_created, m_model, m_system_fingerprint, m_choices, m_usage, m_finish_reason };
    enum { c_index, c_delta, c_logprobs, c_finish_reason };
    enum { d_role, d_content, d_reasoning_content, d_reasoning, d_tool_calls, d_reasoning_details };
    enum { u_prompt, u_completion, u_total };

    static std::uint16_t bit(int member) { return static_cast<std::uint16_t>(1u << member); }
    // Each record being read has its own set of members seen.
    static std::size_t level(At at) {
        // Keys arrive only in message, choice, delta and usage, so start, choices and done can
        // share slot 0 without disturbing the message's set.
        switch (at) {
            case At::choice: return 1;
            case At::delta: return 2;
            case At::usage: return 3;
            default: return 0;
        }
    }

    // The position found in a list is used as the enumerator, so each list must keep its enum's
    // order: "usage" is at index 6 and m_usage is 6.
    int member_of(std::string_view key) const {
        static constexpr std::string_view message[] = {"id",    "object", "created", "model", "system_fingerprint",
                                                       "choices", "usage", "finish_reason"};
        static constexpr std::string_view choice[] = {"index", "delta", "logprobs", "finish_reason"};
        static constexpr std::string_view delta[] = {"role",      "content",    "reasoning_content",
                                                     "reasoning", "tool_calls", "reasoning_details"};
        static constexpr std::string_view usage[] = {"prompt_tokens", "completion_tokens", "total_tokens"};
        std::span<const std::string_view> keys;
        switch (at_) {
            case At::message: keys = message; break;
            case At::choice: keys = choice; break;
            case At::delta: keys = delta; break;
            case At::usage: keys = usage; break;
            default: return unknown;
        }
        for (std::size_t m = 0; m < keys.size(); ++m)
            if (keys[m] == key) return static_cast<int>(m);
        return unknown;
    }

    bool enter(At at) {
        at_ = at;
        // Cleared for each new record; otherwise the second choice's delta would look like a
        // repeat of the first's.
        seen_[level(at)] = 0;
        member_ = unknown;
        return true;
    }
    // The outer record's seen set is left alone, so a second delta in the same choice still gives
    // up.
    bool leave(At to, int member) {
        at_ = to;
        member_ = member;
        return true;
    }
    // Inside a member's value that no record reads, or at the value of such a member.
    bool ignored() const {
        // member_ can be unknown in start and choices too, but a value there does not belong to an
        // unread member, so only the four record states count.
        return skipping() || (member_ == unknown && (at_ == At::message || at_ == At::choice ||
                                                        at_ == At::delta || at_ == At::usage));
    }
    // Appending is right because on_key refuses a repeated key: existing text is an earlier part
    // of the same string. An empty string still sets the optional, unlike null.
    static void append(std::optional<std::string>& to, std::string_view s) {
        if (to) to->append(s);
        else to.emplace(s);
    }
    bool text(std::string_view s, boost::system::error_code& ec) {
        if (ignored()) return true;
        switch (at_) {
            case At::message:
                switch (member_) {
                    case m_id: out.id.append(s); return true;
                    case m_object: out.object.append(s); return true;
                    case m_model: out.model.append(s); return true;
                    case m_system_fingerprint: append(out.system_fingerprint, s); return true;
                    case m_finish_reason: append(out.finish_reason, s); return true;
                    default: return give_up(ec);
                }
            case At::choice:
                if (member_ != c_finish_reason) return give_up(ec);
                append(out.choices.back().finish_reason, s);
                return true;
            case At::delta: {
                Delta& d = out.choices.back().delta;
                switch (member_) {
                    case d_role: append(d.role, s); return true;
                    case d_content: append(d.content, s); return true;
                    case d_reasoning_content: append(d.reasoning_content, s); return true;
                    case d_reasoning: append(d.reasoning, s); return true;
                    default: return give_up(ec);
                }
            }
            default: return give_up(ec);
        }
    }

    At at_ = At::start;
    int member_ = unknown;      // the member whose value comes next in the record being read
    std::uint16_t seen_[4] = {};
};

}  // namespace

// An empty result need not mean bad JSON: a delta with tool calls is enough to make the reader
// give up.
std::optional<NativeLLMMessage> read_usual_native_llm_message(std::string_view text) {
    return json::read_events<NativeMessageReader>(text, native_llm_message_max_depth);
}

}  // namespace corvo::llm_client
