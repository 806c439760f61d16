/*
 * Turns the items of a model's answer stream into tool-call cache writes and update events.
 * handle_stream_event_at_once does the work that needs no wait; it returns nothing for a call
 * without an entry, which handle_stream_event then registers through snapshot. Text runs through
 * apply_text and arguments through write_snapshot, and both ask the throttle before building an
 * update. They share the context's TextProgress, where grown text and new arguments may wait
 * outside the cache, so write_pending_thought and write_held_params must run before other code
 * reads it. Service notices are encoded and emitted without touching the cache.
 */
#include "domain/agent_v3/agents/subagent/planning/stream_processor/processing_detail.hpp"

#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/notification_payload.hpp"
#include "domain/records/commercial/notify_button.hpp"

#include "corvo/base/random.hpp"

#include <boost/json/serialize.hpp>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>

namespace corvo::agent_v3::subagent::planning::stream_processor {

namespace bj = boost::json;
namespace ev = framework::llm::llm_stream_event;
namespace fe = framework::agent::framework_event;
using framework::core::ToolcallUpdateEvent;
using framework::llm::ReplyText;

namespace {

// Twelve bytes long; the searches below step back by this length so that a tag split between two
// items is still found.
constexpr std::string_view invoked_by_open = "<invoked_by>";

// Compiled once, on first use. The match is lazy, so two stretches in one text are cut separately
// and the words between them stay; an opening without its closing tag does not match and stays
// too.
const RE2& invoked_by_pattern() {
    static const RE2 pattern("<invoked_by>.*?</invoked_by>");
    return pattern;
}

// An empty text counts as blank, since the search then finds nothing.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// The content without its "<invoked_by>" stretches. While the content has no opening tag the
// cleaned text is the content itself and only the new bytes are searched.
struct CleanedText {
    std::string_view view;
    std::string owned;
    bool rewritten = false;  // `view` is `owned`: the content holds a tag
    bool extends = false;    // the content grew from the one seen last
};

// Keeps `content` as the text seen last. A text of the same buffer as the one held needs no new
// hold: a reply's bytes never change once written, and the held copy keeps them alive.
inline void keep_raw(StreamProcessorContext::TextProgress& progress, const ReplyText& content, std::string_view now) {
    // raw_text is a view into the buffer that raw keeps alive, so the two must change together: a
    // new buffer replaces the hold first, and the view follows.
    if (now.data() != progress.raw_text.data()) progress.raw = content;
    progress.raw_text = now;
}

// Must run before keep_raw stores the new text, since it compares `now` with the text seen last.
// It updates the tag search state but leaves raw_text alone.
CleanedText clean_content(StreamProcessorContext::TextProgress& progress, std::string_view now) {
    const std::string_view before = progress.raw_text;
    CleanedText out;
    // The same buffer with at least the old length is a growth without comparing bytes; another
    // buffer has to start with the old text. "Hel" then "Hello" extends, "Hel" then "Help"
    // extends, "Hello" then "Hel" does not.
    out.extends = before.size() <= now.size() && (before.data() == now.data() || now.starts_with(before));
    if (!out.extends) {
        // Another text was started, so what the search found in the old one says nothing about
        // this one.
        progress.tagged = false;
        progress.scanned = 0;
    }
    if (!progress.tagged) {
        // Steps back over the end of the searched part: with 100 bytes scanned the search starts
        // at 88, so a tag whose first bytes came with the last item is found. Searching from 100
        // would miss it.
        const std::size_t from = progress.scanned > invoked_by_open.size() ? progress.scanned - invoked_by_open.size() : 0;
        progress.tagged = now.find(invoked_by_open, from) != std::string_view::npos;
        progress.scanned = now.size();
    }
    if (!progress.tagged) {
        out.view = now;
        return out;
    }
    // Once a tag was seen the whole content is copied and cut again for each text, because a
    // closing tag that arrives later removes a stretch that an earlier pass had to leave in.
    out.owned = std::string(now);
    RE2::GlobalReplace(&out.owned, invoked_by_pattern(), "");
    out.rewritten = true;
    out.view = out.owned;
    return out;
}

// Changes the outgoing event and not the cached record. Hidden compaction sets the hide flag, the
// two visible kinds share one plan type, and an ordinary step is left as it is.
void apply_compaction_labels(ToolcallUpdateEvent& event, CompactionKind kind) {
    switch (kind) {
        case CompactionKind::AutoHidden: event.hide = true; break;
        case CompactionKind::Manual:
        case CompactionKind::AutoVisible: event.plan_type = "Compact"; break;
        case CompactionKind::NotCompacted: break;
    }
}

// The model's reasoning as the record keeps it.
void record_reasoning(ToolCallModel& model, const std::optional<std::string>& reasoning) {
    if (reasoning && !reasoning->empty()) model.set_reasoning_content(*reasoning);  // an empty one changes nothing
}

// These overloads let write_snapshot look at arguments in the forms it is given as one pointer,
// null meaning that there are none. The pointer refers to the caller's object, so it must be used
// before that object is moved from.
const bj::value* value_of(const bj::value& value) { return &value; }
const bj::value* value_of(const std::optional<bj::value>& value) { return value ? &*value : nullptr; }
const bj::value* value_of(const std::shared_ptr<const bj::value>& value) { return value.get(); }

// ---- the service notices, in the JSON form the IDE's records read ----

bj::value queue_json(const framework::llm::LLMRequestWaitInQueueEvent& e) {
    chat::RequestWaitInQueueEvent out;
    out.queue_id = e.queue_id;
    out.message = e.message;
    out.position = e.position;
    out.contact_type = e.contact_type;
    out.notify_event = e.notify_event;
    out.queue_type = e.queue_type;
    // An absent status stays absent in the record instead of becoming one of the two values.
    if (e.queue_status)
        out.queue_status = *e.queue_status == framework::llm::LLMRequestWaitInQueueEvent::QueueStatus::Begin
                               ? chat::QueueStatus::begin
                               : chat::QueueStatus::end;
    out.is_async = e.is_async;
    return json::encode(out);
}

// Accepts a text only when all of it is one decimal number that fits 64 bits: "12" gives 12, while
// "", "-1", "12a" and a number too large give nothing.
std::optional<std::uint64_t> unsigned_of(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bj::value fee_json(const framework::llm::LLMFeeUsageEvent& e) {
    chat::FeeUsageEvent out;
    // The record's field is unsigned, so a negative type becomes 0 rather than wrapping round to a
    // huge number.
    out.contact_type = e.contact_type > 0 ? static_cast<std::uint64_t>(e.contact_type) : 0;
    // A negative remainder leaves the number unset for the same reason; the text form beside it is
    // still passed on.
    if (e.remaining_usage >= 0) out.remaining_usage = static_cast<std::uint64_t>(e.remaining_usage);
    out.remaining_usage_str = e.remaining_usage_str;
    out.upgrade_fee = e.upgrade_fee ? 1 : 0;
    // A usage type that is not a plain number is left out of the record.
    out.usage_type = unsigned_of(e.usage_type);
    if (!e._type.empty()) out.type = e._type;
    out.already_usage = std::to_string(e.already_usage);
    return json::encode(out);
}

std::optional<commercial::NotifyType> notify_type_of(std::string_view text) {
    using commercial::NotifyType;
    // The enumerator's debug name is tried first, then a number from 1 to 6 in text form; "3"
    // becomes the enumerator with value 3, and "0", "7" or an unknown word gives nothing.
    for (NotifyType t : {NotifyType::Remind, NotifyType::QueueWhenFastFinish, NotifyType::Exhaust,
                         NotifyType::MaxModeUsage, NotifyType::PaygoStart, NotifyType::PaygoUsage})
        if (commercial::corvo_json_debug(t) == text) return t;
    if (auto number = unsigned_of(text); number && *number >= 1 && *number <= 6)
        return static_cast<NotifyType>(*number);
    return std::nullopt;
}

bj::value notify_json(const framework::llm::LLMNotifyUsageEvent& e) {
    bj::object out;
    // An unknown type is passed on as the text it came in, so the reader still gets the field.
    if (auto type = notify_type_of(e.notify_type)) out["notify_type"] = json::encode(*type);
    else out["notify_type"] = e.notify_type;
    out["usage_type"] = e.usage_type;
    // Missing values are written as null, so the key is present in the object either way.
    out["remain_usage"] = e.remain_usage ? *e.remain_usage : bj::value(nullptr);
    out["msg"] = e.msg ? bj::value(*e.msg) : bj::value(nullptr);
    // The button field is either null or an array: a single button object is wrapped into an array
    // of one, and an array is passed on unchanged.
    if (!e.button || e.button->is_null()) out["button"] = nullptr;
    else if (e.button->is_array()) out["button"] = *e.button;
    else out["button"] = bj::array{*e.button};
    return out;
}

bj::value content_filter_json(const framework::llm::LLMContentFilterWarningEvent& e) {
    chat_turn::ContentFilterWarning out;
    out.hit_rule_id = e.hit_rule_id;
    out.hit_rule_name = e.hit_rule_name;
    // Just the value 1 means blocking; other numbers are reported as Desensitize. In the same way
    // an execute point other than exactly "Post" is reported as Pre.
    out.action_type = e.action_type == 1 ? chat_turn::ContentFilterActionType::Block
                                         : chat_turn::ContentFilterActionType::Desensitize;
    out.execute_point =
        e.execute_point == "Post" ? chat_turn::ContentFilterExecutePoint::Post : chat_turn::ContentFilterExecutePoint::Pre;
    return json::encode(out);
}

// An update made by `make` in the box that carries it to the sink: a large record, never moved.
template <class Make>
std::unique_ptr<ToolcallUpdateEvent> boxed_update(Make&& make) {
    // The result of `make` initialises the heap object directly, without a temporary in between,
    // as long as `make` returns the call expression itself and not a named variable.
    return std::unique_ptr<ToolcallUpdateEvent>(new ToolcallUpdateEvent(std::forward<Make>(make)()));
}

// The update goes to the sink in its box: the sink's by-value parameter is made in place.
void emit_update(const StreamProcessorContext& context, std::unique_ptr<ToolcallUpdateEvent> event) {
    // Without a run context there is no sink, and the update is dropped.
    if (context.run_context)
        context.run_context->emit_framework_event(
            framework::agent::FrameworkEvent(std::in_place_type<fe::ToolcallUpdate>, std::move(event)));
}

// Writes a snapshot's arguments and reasoning into the entry under `key`, and sends the entry's
// update when a gate lets it through; false when there is no such entry. The arguments are held
// once (copied from a const value, moved from an rvalue, or shared as they are), shared by the
// updates; the entry's own copy is written when another entry's arguments come or something else
// reads the cache.
template <class Arguments>
bool write_snapshot(StreamProcessorContext& context, const std::string& key, Arguments&& arguments,
                    const std::optional<std::string>& reasoning, std::optional<CompactionKind> answer_kind) {
    StreamProcessorContext::TextProgress& progress = *context.text_progress;
    // The cache is about to be written, so a waiting text has to reach its entry first; otherwise
    // the update built below would show a thought that lacks its latest bytes.
    detail::write_pending_thought(context);
    // The progress has room for one entry's held arguments. Those of another entry must reach
    // their record before hold_params replaces them, or they would be lost.
    if (progress.params_key != key) detail::write_held_params(context);
    auto write = [&](ToolCallModel& model) {
        // While arguments are pending the record's own are outdated, so the held ones are the base
        // to measure from. They belong to this key, because another entry's were written back just
        // above.
        const bj::value* held = progress.params_pending ? &*progress.params : value_of(model.params);
        // Measured before hold_params, for two reasons: hold_params drops the old arguments that
        // the growth is counted against, and it takes the new ones by move.
        const std::uint64_t params_length = detail::measure_params(progress, key, held, value_of(arguments));
        detail::hold_params(progress, key, model, framework::core::SharedJson(std::forward<Arguments>(arguments)));
        if (progress.params) {
            // Set after hold_params, which clears the measured key through forget_params. The
            // length then describes exactly the arguments now held, and the next snapshot can add
            // its growth to it.
            progress.measured_key = key;
            progress.measured_length = params_length;
        }
        record_reasoning(model, reasoning);
        bool due = false;
        if (reasoning && !reasoning->empty() &&
            context.throttle.should_emit(ThrottleKind::Reasoning, key, reasoning->size()))
            due = true;
        // Both gates are asked, even when the reasoning gate has already let the update through;
        // either one is enough to send it.
        if (context.throttle.should_emit(ThrottleKind::Params, key, params_length)) due = true;
        if (!due) return;
        std::unique_ptr<ToolcallUpdateEvent> event = boxed_update([&] {
            return tool_call_to_model(model, detail::shared_thought(progress, key, model),
                                      detail::shared_params(progress, key, model));
        });
        event->agent_id = context.agent.agent_id;
        event->agent_display_name = context.agent.agent_display_name;
        if (reasoning && !reasoning->empty()) event->reasoning_content = *reasoning;
        // The run id, the call description and the compaction labels go out just with calls taken
        // from the answer; plain snapshots come with no kind and leave these fields as
        // tool_call_to_model made them.
        if (answer_kind) {
            event->agent_run_id = context.agent.agent_run_id;
            event->sub_agent_call_description = context.agent.sub_agent_call_description;
            apply_compaction_labels(*event, *answer_kind);
        }
        emit_update(context, std::move(event));
    };
    return context.tool_call_cache->update(key, std::ref(write));  // held by reference: nothing allocated
}

// Unlike the direct path it may wait, since a call without an entry is registered first. Its
// parameters are taken by value so that they live across that wait.
boost::asio::awaitable<std::expected<void, AgentV3Error>> snapshot(std::shared_ptr<StreamProcessorContext> context,
                                                                   framework::ToolCall tool_call,
                                                                   std::optional<std::string> reasoning,
                                                                   std::optional<CompactionKind> answer_kind) {
    // Copied before the call is moved from, since the key is needed to the end.
    const std::string key = tool_call.id;
    std::optional<bj::value> params;
    if (context->tool_call_cache->contains(key)) {
        params = std::move(tool_call.function.arguments);  // a known call: only its arguments are new
    } else {
        // Copied here because the whole call, arguments included, is moved into the registration
        // on the next line.
        params = tool_call.function.arguments;
        auto registered = co_await detail::ensure_entry(context, std::move(tool_call));
        if (!registered) co_return std::unexpected(std::move(registered.error()));
    }
    write_snapshot(*context, key, std::move(params), reasoning, answer_kind);
    // Nothing may be left waiting when the coroutine ends: its caller can read the arguments from
    // the cache record straight away.
    detail::write_held_params(*context);
    co_return std::expected<void, AgentV3Error>{};
}

}  // namespace

namespace detail {

namespace {

// The bytes a string's character adds beyond itself when written: an escape.
constexpr std::array<std::uint8_t, 256> escape_extra = [] {
    std::array<std::uint8_t, 256> extra{};
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;  // \u00XX
    for (char c : {'\b', '\t', '\n', '\f', '\r'}) extra[static_cast<unsigned char>(c)] = 1;
    extra['"'] = 1;
    extra['\\'] = 1;
    return extra;
}();

// One bit (the high bit of its byte) for each byte of `word` equal to `c`.
constexpr std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    // A byte equal to `c` becomes zero under the xor. Adding 0x7F to the low seven bits sets the
    // high bit unless they are zero, and the sum is at most 0xFE, so no carry reaches the next
    // byte and each byte is judged alone.
    const std::uint64_t x = word ^ (0x0101010101010101ULL * c);
    return ~(((x & lows) + lows) | x | lows);
}

#if defined(__SSE2__)
// The set bits of a block's sixteen-bit mask, without a library call where the machine has no
// instruction for it.
constexpr unsigned bits_set(unsigned mask) {
    // Adds neighbouring counts in pairs, then fours, then eights, then both halves. For 0xFFFF the
    // steps give 0xAAAA, 0x4444, 0x0808 and finally 16, which is why the last mask keeps five
    // bits. The mask must fit sixteen bits.
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}
#endif

// Counts the written string with its two quotes and its escapes. The four characters a, quote, b
// and line feed give 4 + 2 + 1 + 1 = 8 bytes. Bytes from 0x80 up add nothing, so UTF-8 text passes
// through at its own length.
std::uint64_t string_text_size(std::string_view text) {
    std::uint64_t size = text.size() + 2;
    // Eight bytes at a time: a word without a control character, quote or backslash adds nothing,
    // one whose only such bytes are line feeds adds one a line feed.
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::size_t at = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the machine has the vector instructions.
    const __m128i control_top = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i line_feed = _mm_set1_epi8('\n');
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        // A byte is a control character when its unsigned maximum with 0x1F is still 0x1F. Going
        // through the maximum avoids a signed comparison, which would take bytes from 0x80 up for
        // small ones.
        const unsigned control =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(block, control_top), control_top)));
        const unsigned escaped = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
        if ((control | escaped) == 0) continue;
        const unsigned line_feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, line_feed)));
        // With line feeds as the sole control characters, each flagged byte adds exactly one, so
        // counting bits is enough. Other control characters may add five, and the block then goes
        // through the table.
        if ((control & ~line_feeds) == 0) {
            size += bits_set(control) + bits_set(escaped);
            continue;
        }
        for (std::size_t i = at; i < at + 16; ++i) size += escape_extra[static_cast<unsigned char>(text[i])];
    }
#endif
    // Takes what the vector loop left, or the whole text where that loop is not built; `at`
    // carries on from where it stopped.
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        // Copied instead of read through a cast pointer, since the text may start at an address
        // that is not aligned for a 64-bit word.
        std::memcpy(&word, text.data() + at, 8);
        // Adding 0x60 to the low seven bits sets the high bit from 0x20 up: 0x0A gives 0x6A and is
        // flagged, 0x20 gives 0x80 and is not. Or-ing in the word itself clears bytes from 0x80
        // up, and no sum carries into the next byte.
        const std::uint64_t control = ~(((word & lows) + 0x6060606060606060ULL) | word) & highs;
        const std::uint64_t special = control | bytes_equal(word, '"') | bytes_equal(word, '\\');
        if (special == 0) continue;
        const std::uint64_t line_feeds = bytes_equal(word, '\n');
        // Both masks use the high bit of each byte, so they can be subtracted directly. Here a
        // quote or backslash also sends the word to the table.
        if ((special & ~line_feeds) == 0) {
            size += static_cast<std::uint64_t>(std::popcount(line_feeds));
            continue;
        }
        for (std::size_t i = at; i < at + 8; ++i) size += escape_extra[static_cast<unsigned char>(text[i])];
    }
    for (; at < text.size(); ++at) size += escape_extra[static_cast<unsigned char>(text[at])];
    return size;
}

std::uint64_t decimal_size(std::uint64_t number) {
    // Starts at one because 0 is written with one digit; 120 is divided twice and gives 3.
    std::uint64_t size = 1;
    for (; number >= 10; number /= 10) ++size;
    return size;
}

}  // namespace

framework::core::SharedJson shared_params(StreamProcessorContext::TextProgress& progress, const std::string& key,
                                          const ToolCallModel& model) {
    // The held arguments win over the record's, which may be older while a write is pending.
    if (progress.params && progress.params_key == key) return progress.params;
    // Another entry's held arguments are not given up for these.
    if (progress.params_pending) return framework::core::SharedJson(model.params);
    if (!model.params) return {};
    progress.params = framework::core::SharedJson(model.params);
    progress.params_key = key;
    return progress.params;
}

void hold_params(StreamProcessorContext::TextProgress& progress, const std::string& key, ToolCallModel& model,
                 framework::core::SharedJson arguments) {
    // Clears the measured length too, even when no arguments follow. Arguments still pending for
    // another entry must have been written before this call, as they are overwritten below.
    forget_params(progress, key);
    if (!arguments) {
        model.params.reset();
        return;
    }
    progress.params = std::move(arguments);
    progress.params_key = key;
    progress.params_pending = true;
}

void write_held_params(StreamProcessorContext& context) {
    StreamProcessorContext::TextProgress& progress = *context.text_progress;
    if (!progress.params_pending) return;
    progress.params_pending = false;
    // The record gets a copy and the held arguments stay in place, so later updates of the entry
    // go on sharing them.
    auto write = [&](ToolCallModel& model) { model.params = *progress.params; };
    context.tool_call_cache->update(progress.params_key, std::ref(write));
}

std::optional<framework::core::SharedText> shared_thought(StreamProcessorContext::TextProgress& progress,
                                                          const std::string& key, const ToolCallModel& model) {
    if (!model.thought) return std::nullopt;
    // Compares the text itself and not just the key, as the thought may have been rewritten since.
    // A handle given to an earlier update keeps its old text, because a new one is made instead of
    // changing it.
    if (progress.thought_key != key || progress.thought != *model.thought) {
        progress.thought = framework::core::SharedText(*model.thought);
        progress.thought_key = key;
    }
    return progress.thought;
}

void write_pending_thought(StreamProcessorContext& context) {
    StreamProcessorContext::TextProgress& progress = *context.text_progress;
    if (!progress.pending) return;
    progress.pending = false;
    // raw_text can stand for the thought here because a text is left pending just while it holds
    // no tag, when the cleaned text is the content itself. It must run before keep_raw moves on to
    // a text meant for another entry.
    const std::string_view text = progress.raw_text;
    auto write = [&](ToolCallModel& model) {
        // Appends when the record still has the length written last: with 5 bytes written and 11
        // seen, 6 are added. A record with another length gets the whole text. The second bound
        // keeps substr from starting past the end, where it would throw.
        if (model.thought && model.thought->size() == progress.written_size && progress.written_size <= text.size())
            model.thought->append(text.substr(progress.written_size));
        else
            model.thought = std::string(text);
        progress.written_size = model.thought->size();
    };
    context.tool_call_cache->update(progress.key, std::ref(write));
}

void forget_params(StreamProcessorContext::TextProgress& progress, std::string_view key) {
    // The measured length goes even when the held arguments belong to another entry, since the two
    // keys are kept separately.
    if (progress.measured_key == key) progress.measured_key.clear();
    if (progress.params_key != key) return;
    progress.params.reset();
    progress.params_key.clear();
    progress.params_pending = false;
}

// Nothing means "cannot tell" and sends measure_params to a full count, so being strict here costs
// time and not correctness. A number that changed its kind, such as signed to unsigned, gives
// nothing as well.
std::optional<std::uint64_t> json_text_growth(const bj::value& before, const bj::value& grown) {
    if (before.kind() != grown.kind()) return std::nullopt;
    switch (grown.kind()) {
        case bj::kind::string: {
            const std::string_view old_text = before.get_string();
            const std::string_view text = grown.get_string();
            // Takes off the two quotes that string_text_size counts, as the old string had them
            // already. From "ab" to "ab" plus a line feed the tail measures 4, so the growth is 2.
            if (!text.starts_with(old_text)) return std::nullopt;
            // An escape depends on its character alone: the tail's text is what the string gains.
            return string_text_size(text.substr(old_text.size())) - 2;
        }
        case bj::kind::array: {
            const bj::array& old_array = before.get_array();
            const bj::array& array = grown.get_array();
            if (old_array.size() != array.size()) return std::nullopt;
            std::uint64_t growth = 0;
            for (std::size_t i = 0; i < array.size(); ++i) {
                const std::optional<std::uint64_t> part = json_text_growth(old_array[i], array[i]);
                if (!part) return std::nullopt;
                growth += *part;
            }
            return growth;
        }
        case bj::kind::object: {
            const bj::object& old_object = before.get_object();
            const bj::object& object = grown.get_object();
            if (old_object.size() != object.size()) return std::nullopt;
            std::uint64_t growth = 0;
            auto old_member = old_object.begin();
            for (const auto& member : object) {
                // Members are compared in the order they are stored, so the same members in
                // another order give nothing. The sizes were found equal above, which keeps
                // old_member inside the object.
                if (member.key() != old_member->key()) return std::nullopt;
                const std::optional<std::uint64_t> part = json_text_growth(old_member->value(), member.value());
                if (!part) return std::nullopt;
                growth += *part;
                ++old_member;
            }
            return growth;
        }
        default: break;
    }
    if (before != grown) return std::nullopt;
    return 0;
}

std::uint64_t measure_params(StreamProcessorContext::TextProgress& progress, const std::string& key,
                             const bj::value* held, const bj::value* arguments) {
    if (!arguments) return 0;
    // The stored length may be used just when it was measured for this entry and `held` is the
    // value it was measured from; forget_params clears measured_key when that stops being so. With
    // 20 stored and a growth of 5 the result is 25.
    if (held && progress.measured_key == key) {
        if (std::optional<std::uint64_t> growth = json_text_growth(*held, *arguments))
            return progress.measured_length + *growth;
    }
    return json_text_size(*arguments);
}

std::uint64_t json_text_size(const bj::value& value) {
    switch (value.kind()) {
        case bj::kind::null: return 4;
        case bj::kind::bool_: return value.get_bool() ? 4 : 5;
        case bj::kind::int64: {
            const std::int64_t number = value.get_int64();
            if (number >= 0) return decimal_size(static_cast<std::uint64_t>(number));
            // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude
            // has no signed form. The added one is the minus sign.
            return 1 + decimal_size(std::uint64_t(0) - static_cast<std::uint64_t>(number));
        }
        case bj::kind::uint64: return decimal_size(value.get_uint64());
        // A double's digits depend on the serializer's formatting, so this is the one kind that is
        // really written out to be counted.
        case bj::kind::double_: return bj::serialize(value).size();
        case bj::kind::string: return string_text_size(value.get_string());
        case bj::kind::array: {
            const bj::array& array = value.get_array();
            std::uint64_t size = 2 + (array.empty() ? 0 : array.size() - 1);
            for (const bj::value& element : array) size += json_text_size(element);
            return size;
        }
        case bj::kind::object: {
            const bj::object& object = value.get_object();
            std::uint64_t size = 2 + (object.empty() ? 0 : object.size() - 1);
            // Each member adds its quoted key, a colon and its value; the commas are in the
            // starting size. {"a":[1,-20]} gives 2 + 3 + 1 + 7 = 13.
            for (const auto& member : object) size += string_text_size(member.key()) + 1 + json_text_size(member.value());
            return size;
        }
    }
    return bj::serialize(value).size();
}

}  // namespace detail

void StreamProcessorContext::emit(framework::agent::FrameworkEvent&& event) const {
    if (run_context) run_context->emit_framework_event(std::move(event));
}

namespace {

// The same six characters as is_blank, tested by range: tab, line feed, vertical tab, form feed
// and carriage return lie next to each other.
bool is_blank_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The common case, told apart cheaply: the entry written last is still the current one and its
// text only grew, by bytes that open no tag, with no reasoning to record.
bool grew_plainly(const StreamProcessorContext& context, const StreamProcessorContext::TextProgress& progress,
                  const std::optional<std::string>& reasoning, std::string_view now) {
    if (reasoning && !reasoning->empty()) return false;
    // The same buffer makes it a growth without comparing bytes, and equal raw and thought sizes
    // mean that nothing was cut from it. A first byte that is not blank means the text cannot be
    // blank. The size test comes before front(), which needs a non-empty text.
    if (progress.key.empty() || progress.tagged || now.data() != progress.raw_text.data() ||
        now.size() <= progress.raw_text.size() || progress.raw_text.size() != progress.thought_size ||
        is_blank_byte(now.front()))
        return false;
    // A changed version may mean that another call is current now, and the text would then belong
    // to that one.
    if (context.current_entry->version() != progress.slot_version) return false;
    const std::size_t from =
        progress.scanned > invoked_by_open.size() ? progress.scanned - invoked_by_open.size() : 0;
    if (from > now.size()) return false;
    // Looks for a bare "<" instead of the whole tag, which is cheaper and also catches a tag that
    // has only begun. A "<" in ordinary text merely sends the next few texts through the full
    // path, until it lies more than twelve bytes behind.
    return std::memchr(now.data() + from, '<', now.size() - from) == nullptr;
}

// The text handler's work for any text but a plain growth whose update waits; `grown_due`: the
// text is a plain growth whose update is due.
[[gnu::noinline]] void apply_text_change(StreamProcessorContext& ctx, CompactionKind kind,
                                         const std::optional<std::string>& reasoning, const ReplyText& content,
                                         std::string_view now, bool grown_due) {
    StreamProcessorContext* const context = &ctx;
    StreamProcessorContext::TextProgress& progress = *context->text_progress;
    // An event that brings neither new text nor new reasoning (the usage report at the end of an
    // answer repeats the text so far) leaves the text with the entry it was written to: it is not
    // the text of a call named since.
    const std::size_t reasoning_size = reasoning ? reasoning->size() : 0;
    // For example, after "abc" was written and a tool call was then named, an item that repeats
    // "abc" would otherwise become that call's thought. Compared before clean_content and keep_raw
    // change the progress.
    const bool nothing_new = !progress.key.empty() && reasoning_size == progress.reasoning_size &&
                             now.size() == progress.raw_text.size() && now == progress.raw_text;
    progress.reasoning_size = reasoning_size;
    if (nothing_new && context->current_entry->version() != progress.slot_version &&
        context->current_entry->current_key() != progress.key)
        return;
    CleanedText cleaned = clean_content(progress, now);
    // Blank text without reasoning makes no entry. An empty reasoning string is still a present
    // one and goes on below.
    if (is_blank(cleaned.view) && !reasoning) {
        detail::write_pending_thought(ctx);
        keep_raw(progress, content, now);
        // With the key cleared the next text looks the entry up again and is written whole, while
        // the kept raw text still lets the tag search carry on.
        progress.key.clear();  // no thought was written from it
        return;
    }

    // Mostly the entry written last is still the current one.
    const bool same_entry = !progress.key.empty() && context->current_entry->version() == progress.slot_version;
    std::string other_key;
    std::uint64_t slot_version = progress.slot_version;
    if (!same_entry) {
        detail::write_pending_thought(ctx);
        // Read before the key: should the slot change between the two reads, the older version is
        // stored and the next text looks again.
        slot_version = context->current_entry->version();
        if (std::optional<std::string> current = context->current_entry->current_key()) {
            other_key = std::move(*current);
        } else {
            // Text that comes before a tool call still needs an entry to belong to. It gets a
            // fresh random id, used as its key as well, and becomes the current entry so that the
            // following text joins it.
            ToolCallModel placeholder;
            placeholder.id = base::uuid_v4();
            placeholder.model_toolcall_id = placeholder.id;
            placeholder.agent_run_id = context->agent.agent_run_id;
            other_key = placeholder.id;
            context->tool_call_cache->insert(other_key, std::move(placeholder));
            context->current_entry->set_current_key(other_key);
            // Read again because the key was just set here; a version from before that could make
            // the next text take its own entry for a changed one.
            slot_version = context->current_entry->version();
        }
    }
    const std::string& key = same_entry ? progress.key : other_key;

    // A thought that only grew takes the new bytes; any other change is written whole.
    const bool untouched_since = (same_entry || progress.key == key) && cleaned.extends && !cleaned.rewritten &&
                                 progress.raw_text.size() == progress.thought_size;
    // A text that only grew, with no reasoning to record and no update due, is written with the
    // entry's next change.
    std::optional<bool> thought_due;
    if (same_entry && untouched_since && !(reasoning && !reasoning->empty())) {
        // For a plain growth the caller has asked the throttle already, so it is not asked a
        // second time for the same text.
        thought_due = grown_due || context->throttle.should_emit(ThrottleKind::Thought, key, cleaned.view.size());
        if (!*thought_due) {
            // thought_size counts the waiting bytes as part of the thought, while written_size
            // stays at what the record holds; the difference is what the later write appends.
            progress.thought_size = cleaned.view.size();
            keep_raw(progress, content, now);
            progress.pending = true;
            return;
        }
    }
    auto write = [&](ToolCallModel& model) {
        // The record may have been changed elsewhere, so its length must match what was written
        // last before bytes are appended. Starting from written_size also picks up text that was
        // still waiting, which is why pending can be cleared below.
        if (untouched_since && model.thought && model.thought->size() == progress.written_size &&
            progress.written_size <= cleaned.view.size())
            model.thought->append(cleaned.view.substr(progress.written_size));
        else
            model.thought = std::string(cleaned.view);
        record_reasoning(model, reasoning);
        // When the entry is the same, `key` refers to progress.key itself and there is nothing to
        // store.
        if (!same_entry) {
            progress.key = key;
            progress.slot_version = slot_version;
        }
        progress.thought_size = model.thought->size();
        progress.written_size = model.thought->size();
        progress.pending = false;

        bool due = false;
        if (thought_due) {
            due = *thought_due;
        } else {
            if (reasoning && !reasoning->empty() &&
                context->throttle.should_emit(ThrottleKind::Reasoning, key, reasoning->size()))
                due = true;
            if (context->throttle.should_emit(ThrottleKind::Thought, key, model.thought->size())) due = true;
        }
        if (!due) return;

        // The thought is the cleaned text: shared with the stream's own text when nothing was cut.
        framework::core::SharedText thought =
            cleaned.rewritten ? framework::core::SharedText(std::move(cleaned.owned)) : content.shared();
        std::unique_ptr<ToolcallUpdateEvent> event = boxed_update([&] {
            return tool_call_to_model(model, std::move(thought), detail::shared_params(progress, key, model));
        });
        event->agent_id = context->agent.agent_id;
        event->agent_display_name = context->agent.agent_display_name;
        event->agent_run_id = context->agent.agent_run_id;
        event->sub_agent_call_description = context->agent.sub_agent_call_description;
        if (reasoning && !reasoning->empty()) event->reasoning_content = *reasoning;
        apply_compaction_labels(*event, kind);
        // An entry without a tool name is shown as a call of the default tool: its name is filled
        // in, the text becomes that tool's one parameter and the thought is removed. This changes
        // just the event; the cached record keeps its thought and stays nameless.
        if (context->default_tool && event->name.empty()) {
            event->name = context->default_tool->name;
            if (event->thought) {
                bj::object params;
                const std::string_view text = event->thought->view();
                // Assigning the string view copies the bytes into the object, so the thought can
                // be dropped afterwards.
                params[context->default_tool->parameter_key] = bj::string_view(text.data(), text.size());
                event->params = bj::value(std::move(params));
                event->thought.reset();
            }
        }
        emit_update(*context, std::move(event));
    };
    context->tool_call_cache->update(key, std::ref(write));  // held by reference: nothing allocated
    // Comes last, because it may release the previous buffer, and the decisions above were made
    // against the previous text.
    keep_raw(progress, content, now);
}

// The text handler's work; it never waits. Mostly the text only grew, and its update is not due:
// it waits for the entry's next write.
void apply_text(StreamProcessorContext& ctx, CompactionKind kind, const std::optional<std::string>& reasoning,
                const ReplyText& content) {
    StreamProcessorContext::TextProgress& progress = *ctx.text_progress;
    const std::string_view now = content.view();
    if (!grew_plainly(ctx, progress, reasoning, now)) {
        apply_text_change(ctx, kind, reasoning, content, now, false);
        return;
    }
    // A plain growth has no reasoning or an empty one, so the size kept for the next "nothing new"
    // comparison is zero.
    progress.reasoning_size = 0;
    const bool due = ctx.throttle.should_emit(ThrottleKind::Thought, progress.key, now.size());
    // Safe to advance since no "<" was found up to here; on the due path clean_content then
    // searches just the last twelve bytes.
    progress.scanned = now.size();
    if (due) {
        apply_text_change(ctx, kind, reasoning, content, now, true);
        return;
    }
    // As in apply_text_change, written_size is left alone: with 5 bytes in the record and 11 seen,
    // the next write appends 6.
    progress.thought_size = now.size();
    keep_raw(progress, content, now);
    progress.pending = true;
}

}  // namespace

boost::asio::awaitable<void> handle_text(std::shared_ptr<StreamProcessorContext> context, CompactionKind kind,
                                         std::optional<std::string> reasoning, ReplyText content) {
    apply_text(*context, kind, reasoning, content);
    // Once this handler ends the cache holds the whole text, unlike after
    // handle_stream_event_at_once, which may leave it waiting.
    detail::write_pending_thought(*context);
    co_return;
}

// Passes no kind, so the update goes out without the run id, call description and compaction
// labels that an answer's call gets.
boost::asio::awaitable<std::expected<void, AgentV3Error>> handle_tool_call_snapshot(
    std::shared_ptr<StreamProcessorContext> context, framework::ToolCall tool_call,
    std::optional<std::string> reasoning) {
    co_return co_await snapshot(std::move(context), std::move(tool_call), std::move(reasoning), std::nullopt);
}

boost::asio::awaitable<std::expected<void, AgentV3Error>> handle_answer_tool_call(
    std::shared_ptr<StreamProcessorContext> context, framework::ToolCall tool_call,
    std::optional<std::string> reasoning, CompactionKind kind) {
    std::optional<CompactionKind> answer_kind = kind;
    co_return co_await snapshot(std::move(context), std::move(tool_call), std::move(reasoning), answer_kind);
}

std::optional<std::expected<void, AgentError>> detail::handle_stream_event_at_once(
    StreamProcessorContext& context, CompactionKind kind, const framework::llm::LLMStreamItem& item) {
    // Built where it is returned: an error value is large.
    const auto done = [] { return std::optional<std::expected<void, AgentError>>(std::in_place); };
    // An item that carries no event counts as handled; its error is not reported from here.
    if (!item) return done();
    const auto& event = *item;
    if (const auto* text = std::get_if<ev::Text>(&event)) {
        apply_text(context, kind, text->reasoning, text->content);
    } else if (const auto* call = std::get_if<ev::ToolCall>(&event)) {
        // A new call is registered through the repository, which may wait.
        if (!write_snapshot(context, call->tool_call.id, call->tool_call.function.arguments.share(), call->text,
                            std::nullopt))
            return std::nullopt;
    } else if (const auto* queued = std::get_if<ev::QueueStatus>(&event)) {
        context.emit(fe::Queuing{queue_json(queued->value)});
    } else if (const auto* fee = std::get_if<ev::FeeUsage>(&event)) {
        context.emit(fe::FeeUsage{fee_json(fee->value)});
    } else if (const auto* notice = std::get_if<ev::NotifyUsage>(&event)) {
        context.emit(fe::NotifyUsage{notify_json(notice->value)});
    } else if (const auto* warning = std::get_if<ev::ContentFilterWarning>(&event)) {
        context.emit(fe::ContentFilterWarning{content_filter_json(warning->value)});
    }
    // Event kinds without a branch above end here too and count as handled.
    return done();
}

boost::asio::awaitable<std::expected<void, AgentError>> handle_stream_event(
    std::shared_ptr<StreamProcessorContext> context, CompactionKind kind, framework::llm::LLMStreamItem item) {
    // Gets the item by const reference, so when it returns nothing the call is still whole and can
    // be moved from below.
    std::optional<std::expected<void, AgentError>> done = detail::handle_stream_event_at_once(*context, kind, item);
    if (done) co_return std::move(*done);
    // Only a tool call not seen before is left.
    auto* call = item ? std::get_if<ev::ToolCall>(&*item) : nullptr;
    if (!call) co_return std::expected<void, AgentError>{};
    // The text that came with the call is recorded as its reasoning, as on the direct path.
    auto handled = co_await handle_tool_call_snapshot(context, std::move(call->tool_call), std::move(call->text));
    if (!handled) co_return std::unexpected(to_agent_error(std::move(handled.error())));
    co_return std::expected<void, AgentError>{};
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
