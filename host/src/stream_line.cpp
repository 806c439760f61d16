#include "stream_line.hpp"

#include "json_file.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvo::host {
namespace json = boost::json;

namespace {

using boost::system::error_code;

constexpr std::string_view stream_prefix = "rpc.stream.";

// The objects on the way to the reply's payload; everything else is only checked, not read.
enum class At : std::uint8_t { other, top, top_meta, params, params_meta, packet, reply, event_data, payload, call };

// The members read on that way, each of one object, so that a repeated one is seen.
enum class Member : std::uint8_t {
    none,
    method,
    top_meta,
    top_done,
    params,
    params_meta,
    params_done,
    packet,
    reply,
    code,
    event_data,
    event,
    payload,
    hide,
    item_id,
    thought,
    content,
    call,
    call_name,
};

Member member_of(At at, std::string_view key, bool& gave_up) {
    switch (at) {
        case At::top:
            if (key == "method") return Member::method;
            if (key == "meta") return Member::top_meta;
            if (key == "params") return Member::params;
            // A call or a response of its own: not a stream's line.
            if (key == "id" || key == "result" || key == "error") gave_up = true;
            return Member::none;
        case At::top_meta: return key == "done" ? Member::top_done : Member::none;
        case At::params:
            if (key == "meta") return Member::params_meta;
            return key == "data" ? Member::packet : Member::none;
        case At::params_meta: return key == "done" ? Member::params_done : Member::none;
        case At::packet: return key == "params" ? Member::reply : Member::none;
        case At::reply:
            if (key == "code") return Member::code;
            return key == "data" ? Member::event_data : Member::none;
        case At::event_data:
            if (key == "event") return Member::event;
            return key == "payload" ? Member::payload : Member::none;
        case At::payload:
            if (key == "hide") return Member::hide;
            if (key == "id") return Member::item_id;
            if (key == "thought") return Member::thought;
            if (key == "content") return Member::content;
            if (key == "tool_call_info") return Member::call;
            // A decision to ask: the view reads the whole item.
            if (key == "confirm_info") gave_up = true;
            return Member::none;
        case At::call: return key == "name" ? Member::call_name : Member::none;
        case At::other: return Member::none;
    }
    return Member::none;
}

// The object a member holds, when it is one on the way.
At object_of(Member member) {
    switch (member) {
        case Member::top_meta: return At::top_meta;
        case Member::params: return At::params;
        case Member::params_meta: return At::params_meta;
        case Member::packet: return At::packet;
        case Member::reply: return At::reply;
        case Member::event_data: return At::event_data;
        case Member::payload: return At::payload;
        case Member::call: return At::call;
        default: return At::other;
    }
}

// What the reading knows where a shown string's content starts (at the string's key), but for
// the shown strings themselves: the reading of a text that goes on the same way takes up from it.
struct Mark {
    MessageOutline outline;
    std::string stream_id;
    bool last = false, hidden = false;
    std::string item_id;
    std::optional<StreamReply::Event> event;
    bool has_method = false, has_reply = false, has_event_data = false, has_payload = false;
    std::array<At, 8> way{};
    int depth = 0;
    Member member = Member::none;
    std::uint32_t seen = 0;
};

class StreamLineHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // A string of the reply's text as the parser gave it: in the line's text, or unescaped.
    struct Held {
        std::optional<std::string_view> view;
        std::unique_ptr<const std::string> unescaped;
    };

    explicit StreamLineHandler(std::string_view text) : text_(text) {}
    // Takes up the reading at `mark`, in a text that opens as many objects as the mark is deep
    // (with one key each) and then the shown string, whose content starts at `at`.
    StreamLineHandler(std::string_view text, const Mark& mark, std::size_t at) : text_(text) {
        take_up(mark);
        (member_ == Member::thought ? thought_at : content_at) = at;
        replayed_ = mark.depth;
    }
    // Takes up the reading at `mark`, made before a key of the top object, in a text that opens
    // that object and goes on with the key.
    StreamLineHandler(std::string_view text, const Mark& mark) : text_(text) {
        take_up(mark);
        reopened_ = 1;
    }

    bool gave_up = false;
    StreamLine line;
    std::optional<StreamReply::Event> event;
    Held thought, content;
    // Where the content of the item's "thought" or the text's "content" starts in the text, when
    // its key is read from the text.
    std::optional<std::size_t> thought_at, content_at;
    // The reading at those keys, when no shown string was read before them.
    std::optional<Mark> thought_mark, content_mark;
    // Where the first key of the top object after a shown string starts in the text (its quote),
    // and the reading just before it.
    std::optional<std::size_t> after_at;
    std::optional<Mark> after_mark;
    bool has_method = false, has_reply = false, has_event_data = false, has_payload = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    bool on_object_begin(error_code& ec) {
        if (replayed_ > 0) return true;
        if (reopened_ > 0) {
            --reopened_;
            return true;
        }
        return open(true, ec);
    }

    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_array_begin(error_code& ec) { return open(false, ec); }
    bool on_array_end(std::size_t, error_code&) { return close(); }

    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        if (skipped_ == 0) part_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code& ec) {
        if (replayed_ > 0) {
            --replayed_;
            return true;
        }
        if (skipped_ != 0) return true;
        std::string_view key(s.data(), s.size());
        if (!part_.empty()) key = part_.append(key);
        else if (depth_ == 1 && !after_at && (thought.view || content.view)) mark_after(key);
        member_ = member_of(here(), key, gave_up);
        part_.clear();
        if (member_ != Member::none) {
            const auto bit = std::uint32_t(1) << static_cast<unsigned>(member_);
            if (seen_ & bit) gave_up = true;
            seen_ |= bit;
        }
        if (member_ == Member::thought) mark_at(key, thought_at, thought_mark);
        if (member_ == Member::content) mark_at(key, content_at, content_mark);
        return go_on(ec);
    }

    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        if (skipped_ == 0 && member_ != Member::none) part_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code& ec) {
        if (skipped_ != 0 || member_ == Member::none) return go_on(ec);
        std::string_view text(s.data(), s.size());
        if (!part_.empty()) text = part_.append(text);
        string(text);
        part_.clear();
        return go_on(ec);
    }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, error_code& ec) {
        if (in_reach() && member_ == Member::code && v != 0) gave_up = true;
        return scalar(v, ec);
    }
    bool on_uint64(std::uint64_t v, json::string_view, error_code& ec) { return scalar(v, ec); }
    bool on_double(double v, json::string_view, error_code& ec) { return scalar(v, ec); }
    bool on_bool(bool v, error_code& ec) {
        if (in_reach() && member_ == Member::hide) line.reply.hidden = v;
        return scalar(v, ec);
    }
    bool on_null(error_code& ec) { return scalar(nullptr, ec); }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }

private:
    At here() const { return depth_ == 0 ? At::other : way_[depth_ - 1]; }
    // A value read now belongs to a member on the way.
    bool in_reach() const { return skipped_ == 0 && depth_ > 0; }

    bool go_on(error_code& ec) {
        if (gave_up) ec = json::error::exception;
        return !gave_up;
    }

    bool open(bool is_object, error_code& ec) {
        if (skipped_ != 0) {
            ++skipped_;
            return true;
        }
        if (depth_ == 0) {
            if (!is_object) gave_up = true;
            way_[depth_++] = At::top;
            return go_on(ec);
        }
        switch (member_) {
            case Member::method:
            case Member::event: gave_up = true; break;
            case Member::top_done: line.outline.done = is_object ? json::value(json::object()) : json::value(json::array());
                [[fallthrough]];
            case Member::params_done: line.last = true; break;
            default: break;
        }
        const At at = is_object ? object_of(member_) : At::other;
        if (at == At::other) {
            skipped_ = 1;
            return go_on(ec);
        }
        has_reply |= at == At::reply;
        has_event_data |= at == At::event_data;
        has_payload |= at == At::payload;
        way_[depth_++] = at;
        member_ = Member::none;
        return go_on(ec);
    }
    bool close() {
        if (skipped_ != 0) --skipped_;
        else --depth_;
        member_ = Member::none;
        return true;
    }

    bool within(std::string_view part) const {
        const std::less_equal<const char*> at_most;
        return at_most(text_.data(), part.data()) && at_most(part.data() + part.size(), text_.data() + text_.size());
    }

    // The offset of a string's content that is the value of `key`, a key read from the text.
    std::optional<std::size_t> content_after(std::string_view key) const {
        if (!within(key)) return std::nullopt;
        std::size_t at = static_cast<std::size_t>(key.data() + key.size() - text_.data());
        auto take = [&](char c) {
            while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t' || text_[at] == '\n' || text_[at] == '\r'))
                ++at;
            if (at >= text_.size() || text_[at] != c) return false;
            ++at;
            return true;
        };
        if (at >= text_.size() || text_[at++] != '"' || !take(':') || !take('"')) return std::nullopt;
        return at;
    }

    void mark_at(std::string_view key, std::optional<std::size_t>& at, std::optional<Mark>& mark) {
        at = content_after(key);
        if (!at || gave_up || thought.view || content.view) return;
        mark = mark_here();
    }

    Mark mark_here() const {
        return Mark{line.outline,   line.stream_id, line.last,      line.reply.hidden, line.reply.item_id, event,
                    has_method,     has_reply,      has_event_data, has_payload,       way_,
                    depth_,         member_,        seen_};
    }

    void take_up(const Mark& mark) {
        line.outline = mark.outline;
        line.stream_id = mark.stream_id;
        line.last = mark.last;
        line.reply.hidden = mark.hidden;
        line.reply.item_id = mark.item_id;
        event = mark.event;
        has_method = mark.has_method;
        has_reply = mark.has_reply;
        has_event_data = mark.has_event_data;
        has_payload = mark.has_payload;
        way_ = mark.way;
        depth_ = mark.depth;
        member_ = mark.member;
        seen_ = mark.seen;
    }

    // `key`, read whole from the text, of the top object: the reading before it is marked.
    void mark_after(std::string_view key) {
        if (!within(key) || key.data() == text_.data() || key.data()[-1] != '"' || gave_up) return;
        after_at = static_cast<std::size_t>(key.data() - 1 - text_.data());
        after_mark = mark_here();
    }

    void hold(Held& held, std::string_view text) {
        if (within(text)) {
            held.view = text;
            return;
        }
        held.unescaped = std::make_unique<const std::string>(text);
        held.view = *held.unescaped;
    }

    void string(std::string_view text) {
        switch (member_) {
            case Member::method:
                if (!text.starts_with(stream_prefix)) {
                    gave_up = true;
                    return;
                }
                has_method = true;
                line.outline.method = json::string(text);
                line.stream_id = text.substr(stream_prefix.size());
                return;
            case Member::event:
                if (text == "text_message") event = StreamReply::Event::text_message;
                else if (text == "plan_item") event = StreamReply::Event::plan_item;
                else gave_up = true;
                return;
            case Member::item_id: line.reply.item_id = text; return;
            case Member::thought: hold(thought, text); return;
            case Member::content: hold(content, text); return;
            case Member::call_name: gave_up |= !text.empty(); return;
            default: scalar(json::string(text)); return;
        }
    }

    bool scalar(json::value v, error_code& ec) {
        if (depth_ == 0) gave_up = true;
        if (!in_reach()) return go_on(ec);
        switch (member_) {
            case Member::method:
            case Member::event: gave_up |= !v.is_string(); break;
            case Member::top_done: line.outline.done = std::move(v); [[fallthrough]];
            case Member::params_done: line.last = true; break;
            default: break;
        }
        return go_on(ec);
    }
    void scalar(json::value v) {
        error_code ignored;
        scalar(std::move(v), ignored);
    }

    std::string_view text_;
    std::array<At, 8> way_{};
    int depth_ = 0;
    int skipped_ = 0;  // how deep the reading is inside a value off the way
    Member member_ = Member::none;
    std::uint32_t seen_ = 0;
    std::string part_;
    int replayed_ = 0;  // objects (and their keys) of the text that stand for the marked way
    int reopened_ = 0;  // objects of the text (without their keys) that stand for the marked way
};

struct ReadLine {
    StreamLine line;
    std::optional<std::size_t> shown_at;  // where the shown string's content starts in the text
    std::optional<Mark> mark;              // the reading there
    std::optional<std::size_t> after_at;   // where the top object's first key after it starts
    std::optional<Mark> after_mark;        // the reading there
};

template <class... Start>
std::optional<ReadLine> read_line(std::string_view text, const Start&... start) {
    json::basic_parser<StreamLineHandler> parser(message_parse_options(), text, start...);
    error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    auto& read = parser.handler();
    if (ec || read.gave_up || !read.has_method || !read.has_reply || !read.has_event_data || !read.has_payload ||
        !read.event)
        return std::nullopt;
    ReadLine out;
    out.line = std::move(read.line);
    auto& line = out.line;
    line.outline.is_object = true;
    line.reply.event = *read.event;
    const bool item = *read.event == StreamReply::Event::plan_item;
    auto& shown = item ? read.thought : read.content;
    line.reply.text = shown.view;
    line.reply.unescaped = std::move(shown.unescaped);
    out.shown_at = item ? read.thought_at : read.content_at;
    out.mark = std::move(item ? read.thought_mark : read.content_mark);
    out.after_at = read.after_at;
    out.after_mark = std::move(read.after_mark);
    return out;
}

// The offset of the closing quote of the string whose content starts at `from`, in a text that
// parsed.
std::size_t string_end(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find('"', from); at != std::string_view::npos; at = text.find('"', at + 1)) {
        std::size_t slashes = 0;
        while (at - slashes > from && text[at - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) return at;
    }
    return std::string_view::npos;
}

// Reads a text that is one JSON string, as the line's parse reads a string, appending what it holds
// to `out` as the parser hands it over: an escaped string comes from the parser's own buffer, which
// is gone once the parse returns.
class StringHandler {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit StringHandler(std::string& to) : out(&to) {}
    std::string* out;
    bool read = false;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return false; }
    bool on_object_end(std::size_t, error_code&) { return false; }
    bool on_array_begin(error_code&) { return false; }
    bool on_array_end(std::size_t, error_code&) { return false; }
    bool on_key_part(json::string_view, std::size_t, error_code&) { return false; }
    bool on_key(json::string_view, std::size_t, error_code&) { return false; }
    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        out->append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        out->append(s.data(), s.size());
        read = true;
        return true;
    }
    bool on_number_part(json::string_view, error_code&) { return false; }
    bool on_int64(std::int64_t, json::string_view, error_code&) { return false; }
    bool on_uint64(std::uint64_t, json::string_view, error_code&) { return false; }
    bool on_double(double, json::string_view, error_code&) { return false; }
    bool on_bool(bool, error_code&) { return false; }
    bool on_null(error_code&) { return false; }
    bool on_comment_part(json::string_view, error_code&) { return false; }
    bool on_comment(json::string_view, error_code&) { return false; }
};

// What the string `quoted` (with its quotes) holds, appended to `out`; false where it is not one
// (`out` may then have taken part of it).
bool append_string(std::string_view quoted, std::string& out) {
    json::basic_parser<StringHandler> parser(message_parse_options(), out);
    error_code ec;
    parser.write_some(false, quoted.data(), quoted.size(), ec);
    return !ec && parser.handler().read;
}

}  // namespace

std::optional<StreamLine> read_stream_line(std::string_view text) {
    auto read = read_line(text);
    if (!read) return std::nullopt;
    return std::move(read->line);
}

// The last line's text up to its shown string's content, that content as written and as shown, and
// the reading where it starts; when known, the text from the string's end to the next key of the
// top object, and the reading at that key.
struct StreamLineReader::Last {
    std::string head, written, text;
    Mark mark;
    std::string middle;
    std::optional<Mark> after;

    // Keeps what `read` found after the shown string, whose closing quote is at `end` in `text`:
    // `read` is of a text whose offset `read_at` stands for `offset` in `text`.
    void take_after(std::string_view text, std::size_t end, ReadLine& read, std::size_t offset, std::size_t read_at) {
        middle.clear();
        after.reset();
        if (!read.after_at || !read.after_mark || *read.after_at < read_at) return;
        const std::size_t key = *read.after_at - read_at + offset;
        if (key <= end || key > text.size()) return;
        middle.assign(text.substr(end, key - end));
        after = std::move(read.after_mark);
    }
};

StreamLineReader::StreamLineReader() = default;
StreamLineReader::~StreamLineReader() = default;

std::optional<StreamLine> StreamLineReader::read(std::string_view text) {
    if (auto line = read_after(text)) return line;
    last_.reset();
    auto read = read_line(text);
    if (!read) return std::nullopt;
    if (read->shown_at && read->mark && read->line.reply.text) {
        const std::size_t at = *read->shown_at;
        const std::size_t end = string_end(text, at);
        if (end != std::string_view::npos) {
            last_ = std::make_unique<Last>();
            last_->head.assign(text.substr(0, at));
            last_->written.assign(text.substr(at, end - at));
            last_->text.assign(*read->line.reply.text);
            last_->mark = std::move(*read->mark);
            last_->take_after(text, end, *read, at, at);
        }
    }
    return std::move(read->line);
}

// A line that holds the last one's text up to the end of its shown content is read from there on:
// the parse of the line would stand there as it stood at the end of the last one's content, inside
// the same string after whole characters, with what it knew at the string's key. The objects it is
// inside are opened again by a key each, which the reading knows stand for the way to the string;
// what it reads of the rest is what the whole line would give, and the shown text is the last one's
// followed by what the rest adds.
std::optional<StreamLine> StreamLineReader::read_after(std::string_view text) {
    if (!last_) return std::nullopt;
    const std::size_t kept = last_->head.size() + last_->written.size();
    if (text.size() <= kept || !text.starts_with(last_->head) ||
        text.substr(last_->head.size(), last_->written.size()) != last_->written)
        return std::nullopt;
    if (auto line = read_after_middle(text, kept)) return line;
    rest_.clear();
    for (int i = 1; i < last_->mark.depth; ++i) rest_ += R"({"":)";
    rest_ += R"({"":")";
    const std::size_t at = rest_.size();
    rest_.append(text.substr(kept));
    auto read = read_line(rest_, last_->mark, at);
    if (!read || read->shown_at != at || !read->line.reply.text) return std::nullopt;
    const std::size_t end = string_end(rest_, at);
    if (end == std::string_view::npos) return std::nullopt;
    last_->written.append(rest_, at, end - at);
    last_->text.append(*read->line.reply.text);
    last_->take_after(text, kept + (end - at), *read, kept, at);
    read->line.reply.text = last_->text;
    read->line.reply.unescaped.reset();
    return std::move(read->line);
}

// A line that also goes on from the end of its shown string as the last one did, up to the key of
// the top object that came next, stands there as the last one stood: only what its string adds and
// what follows that key are read, each on its own.
std::optional<StreamLine> StreamLineReader::read_after_middle(std::string_view text, std::size_t kept) {
    if (!last_->after) return std::nullopt;
    const std::size_t end = string_end(text, kept);
    if (end == std::string_view::npos || text.substr(end, last_->middle.size()) != last_->middle) return std::nullopt;
    // The rest of the line from that key on.
    after_.assign(1, '{');
    after_.append(text.substr(end + last_->middle.size()));
    auto read = read_line(after_, *last_->after);
    if (!read) return std::nullopt;
    // What the string adds: its bytes are whole characters and escapes, as the last string's were.
    rest_.assign(1, '"');
    rest_.append(text.substr(kept, end - kept));
    rest_ += '"';
    const std::size_t shown = last_->text.size();
    if (!append_string(rest_, last_->text)) {
        last_->text.resize(shown);
        return std::nullopt;
    }
    last_->written.append(text.substr(kept, end - kept));
    read->line.reply.text = last_->text;
    read->line.reply.unescaped.reset();
    return std::move(read->line);
}

}  // namespace corvo::host
