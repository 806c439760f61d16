/*
 * Builds the strings that session operations show or export. fork_title strips an existing fork
 * suffix from the source title, counts it up, shortens the base and adds the new suffix.
 * render_past_chat_markdown walks the messages in the order given and takes each body from
 * entry_text, which picks its source by content kind and reads task JSON through task_pieces and
 * string_at. The two number formatters stand alone, and nothing here keeps state between calls.
 */
#include "domain/chat/chat_operation_text.hpp"

#include "domain/chat/session_title.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace corvo::chat {

namespace {

// The byte length of the first `n` code points of `s` (all of it when shorter), and whether it is cut.
std::pair<std::size_t, bool> first_code_points(std::string_view s, std::size_t n) {
    // A byte of the form 10xxxxxx continues the code point before it, so the cut does not split a
    // UTF-8 sequence. With "éa" and n = 1, `i` stops at 2 and the text counts as cut; a text of
    // exactly n code points ends the outer loop first and counts as whole.
    std::size_t i = 0;
    std::size_t count = 0;
    while (i < s.size()) {
        if (count == n) return {i, true};
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
        ++count;
    }
    return {i, false};
}

// An unsigned 32-bit number: an optional '+' and digits only.
std::optional<std::uint32_t> parse_counter(std::string_view text) {
    // std::from_chars takes no leading '+', so one is dropped here; a second one fails the digit
    // check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 4294967296 does not fit 32 bits and gives nullopt, so fork_title leaves such a suffix in the
    // title as plain text.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim_end_unicode(std::string_view text) {
    // trim_unicode_space trims both ends; keep the leading white space by trimming a marked copy.
    const std::string marked = "x" + std::string(text);
    // The 'x' shields leading white space from the trim and keeps the result at least one byte
    // long, so the subtraction below cannot wrap. A title of white space only comes back empty.
    const std::string trimmed = trim_unicode_space(marked);
    return text.substr(0, trimmed.size() - 1);
}

// Walks nested objects one key at a time. Null means that a step was not an object, a key was
// missing or the last value was not a string. The pointer leads into `v`, so it must not outlive
// it.
const boost::json::string* string_at(const boost::json::value& v, std::initializer_list<std::string_view> path) {
    const boost::json::value* at = &v;
    for (auto key : path) {
        const auto* o = at->if_object();
        if (!o) return nullptr;
        auto it = o->find(key);
        if (it == o->end()) return nullptr;
        at = &it->value();
    }
    return at->if_string();
}

std::vector<std::string> task_pieces(const boost::json::value& content) {
    std::vector<std::string> pieces;
    const auto* o = content.if_object();
    if (!o) return pieces;
    auto it = o->find("messages");
    if (it == o->end() || !it->value().is_array()) return pieces;
    for (const auto& item : it->value().get_array()) {
        const auto* type = string_at(item, {"type"});
        const std::string_view kind = type ? std::string_view(*type) : std::string_view();
        const boost::json::string* piece = nullptr;
        if (kind == "proposal") {
            // The first key that holds a string wins, even an empty one: an empty "proposal" ends
            // the search, and the message then adds no piece.
            for (auto key : {"proposal", "content", "thought"}) {
                piece = string_at(item, {key});
                if (piece) break;
            }
        } else if (kind == "plan_item") {
            const auto* io = item.if_object();
            auto plan = io ? io->find("plan_item") : nullptr;
            if (!io || plan == io->end()) continue;
            const auto* name = string_at(plan->value(), {"tool_call_info", "name"});
            const std::string_view tool = name ? std::string_view(*name) : std::string_view();
            // For these two tools the text stands in the call's summary parameter; for other tools
            // the plan item's own thought is taken.
            piece = (tool == "finish" || tool == "response_to_user")
                        ? string_at(plan->value(), {"tool_call_info", "params", "summary"})
                        : string_at(plan->value(), {"thought"});
        }
        if (piece && !piece->empty()) pieces.emplace_back(*piece);
    }
    return pieces;
}

std::string entry_text(const ChatMessageWithTurn& entry) {
    const auto& content = entry.message.content;
    if (const auto* chat = std::get_if<chat_message::ChatContent>(&content)) return chat->content;
    if (const auto* general = std::get_if<chat_message::GeneralContent>(&content)) {
        std::string out;
        bool first = true;
        for (const auto& part : general->parts) {
            const auto* text = std::get_if<TextPart>(&part);
            if (!text) continue;
            if (!first) out += '\n';
            out += text->text_content;
            first = false;
        }
        return out;
    }
    // std::get throws on another alternative, so a new content kind needs its own branch above.
    const auto& task = std::get<chat_message::TaskContent>(content);
    auto pieces = task_pieces(task.content);
    if (!pieces.empty()) {
        std::string out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) out += "\n\n";
            out += pieces[i];
        }
        return out;
    }
    // Reached only when the task yielded no pieces; the turn's error then goes before the summary.
    if (entry.turn && entry.turn->error) return "Error: " + entry.turn->error->message;
    return task.summary;
}

}  // namespace

std::string fork_title(const std::optional<std::string>& source_title) {
    // An absent title becomes "New Chat", while a title that is present but empty stays empty and
    // ends up as " (Fork)".
    std::string_view base = trim_end_unicode(source_title ? std::string_view(*source_title) : "New Chat");
    std::uint64_t counter = 0;
    constexpr std::string_view plain = " (Fork)";
    constexpr std::string_view numbered = " (Fork ";
    if (base.ends_with(plain)) {
        counter = 1;
        base.remove_suffix(plain.size());
    } else if (auto at = base.rfind(numbered); at != std::string_view::npos) {
        std::string_view rest = base.substr(at + numbered.size());
        if (rest.ends_with(')')) {
            if (auto n = parse_counter(rest.substr(0, rest.size() - 1))) {
                // "Fix (Fork 2)" gives counter 2 and base "Fix", hence "Fix (Fork 3)". The 64-bit
                // counter lets 4294967295 step to 4294967296 without wrapping. When the parse
                // fails, the base keeps its ending and the counter stays 0.
                counter = *n;
                base = base.substr(0, at);
            }
        }
    }
    std::string out;
    // Cutting after the suffix is gone keeps the suffix out of the 20 code points. A base that an
    // earlier fork cut to 20 and "..." is cut back to the same 20, so the dots do not pile up.
    auto [length, cut] = first_code_points(base, 20);
    out.assign(base.substr(0, length));
    if (cut) out += "...";
    if (counter == 0) return out + std::string(plain);
    return out + std::string(numbered) + std::to_string(counter + 1) + ")";
}

std::string render_past_chat_markdown(std::string_view title, const std::optional<std::string>& header,
                                      const std::vector<ChatMessageWithTurn>& entries) {
    std::string out = "# ";
    out += title;
    out += "\n\n";
    if (header && !header->empty()) {
        out += *header;
        out += "\n\n";
    }
    out += "---\n\n";
    for (const auto& entry : entries) {
        const auto role = entry.message.role;
        if (role != ChatMessageRole::user && role != ChatMessageRole::assistant) continue;
        std::string text = entry_text(entry);
        // Skipping before the heading is written means that a message without text leaves no
        // trace, its referenced chats included.
        if (text.empty()) continue;
        out += role == ChatMessageRole::user ? "## User\n" : "## Assistant\n";
        out += text;
        const auto& context = entry.message.user_message_context;
        if (role == ChatMessageRole::user && entry.turn && context && context->is_array()) {
            std::string listed;
            for (const auto& item : context->get_array()) {
                const auto* type = string_at(item, {"type"});
                const auto* name = string_at(item, {"name"});
                const auto* path = string_at(item, {"filePath"});
                if (!type || *type != "past_chat" || !name || name->empty() || !path || path->empty()) continue;
                listed += fmt::format("- `#past_chat:{}` \u2192 `{}`\n", std::string_view(*name), std::string_view(*path));
            }
            if (!listed.empty()) {
                out += "\n\n**Referenced Past Chats:**\n";
                out += listed;
            }
        }
        out += "\n\n";
    }
    return out;
}

std::string format_thousands(std::uint32_t count) {
    const float n = static_cast<float>(count);
    // Below 10 two decimals would floor to 0.00, so three are kept. From 10 on, 12345 becomes
    // 1234.5, floors to 1234 and gives 12.34.
    if (count < 10) return fmt::format("{:.3f}", n / 1000.0f);
    return fmt::format("{:.2f}", std::floor(n / 10.0f) / 100.0f);
}

std::string amount_text(double amount) {
    if (!std::isfinite(amount)) return fmt::format("{}", amount);
    // fmt's shortest round-trip form, then without an exponent.
    std::string shortest = fmt::format("{}", amount);
    if (shortest.find_first_of("eE") == std::string::npos) {
        if (shortest.ends_with(".0")) shortest.resize(shortest.size() - 2);
        return shortest;
    }
    // Spell the digits out in fixed notation with as many decimals as the shortest form needs.
    const auto e = shortest.find_first_of("eE");
    const int exponent = std::stoi(shortest.substr(e + 1));
    std::string mantissa = shortest.substr(0, e);
    const auto dot = mantissa.find('.');
    const int fraction_digits = dot == std::string::npos ? 0 : static_cast<int>(mantissa.size() - dot - 1);
    // 1.5e-07 has one fraction digit and exponent -7, so 1 + 7 = 8 decimals give 0.00000015. For
    // 1e+20 the sum is negative and is held at 0, which prints the whole number.
    const int decimals = std::max(0, fraction_digits - exponent);
    return fmt::format("{:.{}f}", amount, decimals);
}

}  // namespace corvo::chat
