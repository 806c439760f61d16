/*
 * Cuts tagged sections out of a rendered user prompt and judges whether a model keeps making one
 * identical tool call. The prompt side picks text parts by position, then pulls tag blocks out of
 * them through extract_tag and joined. The call side walks the dispatched calls backwards and
 * compares parameters with same_params, which recurses through arrays and objects. Nothing is kept
 * between calls: results depend on the arguments alone, and the log lines are the sole side
 * effect.
 */
#include "domain/plan/client_loop/turn_rules.hpp"

#include "corvo/base/log.hpp"

namespace corvo::plan {

namespace bj = boost::json;

// Only the bare form of the tag matches, so an opening tag with attributes is passed over. With
// nested equal tags the first closing tag ends the piece: "<a><a></a></a>" yields "<a><a></a>" and
// the leftover "</a>" is ignored.
std::vector<std::string> extract_tag(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    std::vector<std::string> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t start = text.find(open, at);
        if (start == std::string_view::npos) break;
        const std::size_t end = text.find(close, start + open.size());
        // An opening tag that is never closed ends the search, and the pieces found before it are
        // still returned.
        if (end == std::string_view::npos) break;
        out.emplace_back(text.substr(start, end + close.size() - start));
        at = end + close.size();
    }
    return out;
}

namespace {

// Puts the pieces on separate lines with their tags kept; a result of "" means that the tag does
// not occur.
std::string joined(std::string_view text, std::string_view tag) {
    std::string out;
    for (const auto& piece : extract_tag(text, tag)) {
        if (!out.empty()) out += "\n";
        out += piece;
    }
    return out;
}

}  // namespace

// The important and response parts are recognised by their place among the text parts, not by
// their content, so a change in how the prompt is laid out must be matched here. Fields that could
// not be filled stay unset, and user_text may be set even when the rest fails.
UserPromptSections extract_important_user_message_sections(const std::vector<UserContentItem>& user_content,
                                                           const std::vector<history_v2::LLMRawMultiContent>& parts,
                                                           bool native) {
    UserPromptSections out;
    for (const auto& item : user_content)
        if (!item.is_image) {
            out.user_text = item.text;
            break;
        }
    // Non-text parts are dropped first, so an image between two texts does not shift the positions
    // used below.
    std::vector<const history_v2::LLMRawMultiContent*> texts;
    for (const auto& p : parts)
        if (p.type == history_v2::LLMRawContentType::text) texts.push_back(&p);
    const std::size_t n = texts.size();
    const history_v2::LLMRawMultiContent* important = nullptr;
    const history_v2::LLMRawMultiContent* response = nullptr;
    if (n == 0) {
        CORVO_LOG_ERROR("failed to get important_user_message_prompt_section from user_prompt_message 0");
        return out;
    }
    if (n == 1) {
        if (!native) {
            CORVO_LOG_ERROR("failed to get important_user_message_prompt_section from user_prompt_message 1");
            return out;
        }
        // A single text part is accepted only in native mode, where it holds the important
        // sections itself.
        important = texts[0];
    } else if (n == 2) {
        if (native) {
            important = texts[1];
        } else {
            important = texts[0];
            response = texts[1];
        }
    } else {
        // From three text parts on, native no longer matters: the second is the important one, the
        // third the response, and later ones are ignored.
        important = texts[1];
        response = texts[2];
    }
    // Once a response part exists this field is set, even to "" when it holds no response tag;
    // unset means there was no such part.
    if (response) out.response_section = joined(response->text ? **response->text : std::string(), "response");
    const std::string text = important->text ? **important->text : std::string();
    const std::string rules = joined(text, "important_rules");
    const std::string custom = joined(text, "custom_instructions");
    std::string system = joined(text, "system_information");
    // The second tag name is a fallback, read only when the first gives nothing.
    if (system.empty()) system = joined(text, "user_system_information");
    const std::string document = joined(text, "important_document");
    // Custom instructions or a document alone do not produce the section. Empty pieces keep their
    // line breaks, so a prompt with only system text S gives S followed by three newlines.
    if (!rules.empty() || !system.empty())
        out.important_rules_section = system + "\n" + custom + "\n" + rules + "\n" + document;
    else
        CORVO_LOG_ERROR("failed to get important_rules from user_prompt_message");
    if (auto parent = extract_tag(text, "parent_agent_instruction"); !parent.empty())
        out.parent_agent_instruction = joined(text, "parent_agent_instruction");
    return out;
}

// Numbers are settled before the kinds are compared, because the same non-negative integer can be
// stored as int64 or uint64: 5 equals 5 in either storage, while 1 and 1.0 differ.
bool same_params(const bj::value& a, const bj::value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_uint64() || (a.is_int64() && a.get_int64() >= 0)) {
            if (!(b.is_uint64() || (b.is_int64() && b.get_int64() >= 0))) return false;
            return a.to_number<std::uint64_t>() == b.to_number<std::uint64_t>();
        }
        if (a.is_int64()) return b.is_int64() && b.get_int64() < 0 && a.get_int64() == b.get_int64();
        // Only a double can reach this line as a, so get_double is valid once b is checked too.
        return b.is_double() && a.get_double() == b.get_double();
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case bj::kind::null: return true;
        case bj::kind::bool_: return a.get_bool() == b.get_bool();
        case bj::kind::string: return a.get_string() == b.get_string();
        case bj::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_params(x[i], y[i])) return false;
            return true;
        }
        case bj::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            if (x.size() != y.size()) return false;
            for (const auto& [key, value] : x) {
                // Keys are unique within an object, so equal sizes plus every key of x found in y
                // means that both have the same keys.
                const auto* other = y.if_contains(key);
                if (!other || !same_params(value, *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

DuplicateGuardVerdict check_duplicate_calls(const DuplicateGuardSettings& settings,
                                            const std::vector<DispatchedCall>& dispatched, std::string_view name,
                                            const bj::value& params) {
    DuplicateGuardVerdict verdict;
    std::uint64_t threshold = settings.max_duplicated_tool_calls.value_or(5);
    // A limit of 0 or 1 turns off the reminder as well as the stop.
    if (!settings.configured || threshold <= 1 || dispatched.size() < 2 || name == "unknown") return verdict;
    // The count starts at one for the call being checked; the first differing entry from the end
    // breaks the run. Four matching entries at the tail make 5, which reaches the default limit.
    std::uint64_t count = 1;
    for (auto it = dispatched.rbegin(); it != dispatched.rend(); ++it) {
        if (it->name != name || !same_params(it->params, params)) break;
        ++count;
    }
    // The reminder does not depend on the limit: two matching entries before this call are enough.
    if (count > 2 && settings.reminder)
        verdict.reminder = "<system-reminder>The tool " + std::string(name) + " has been called " +
                           std::to_string(count) + " times repeatedly. Please try a different approach. </system-reminder>";
    // This tool gets five more repeats, so the default becomes 10. The raise comes after the check
    // for a limit of 1 or less, which therefore still disables the guard.
    if (name == "check_command_status") threshold += 5;
    if (count >= threshold && settings.stop) {
        CORVO_LOG_WARN("Detect dead loop that use the same tool calls more than {} times! stop the loop!", threshold);
        verdict.stop_threshold = threshold;
    }
    return verdict;
}

}  // namespace corvo::plan
