/*
 * Turns the replies of a chat turn into the text shown to the user, and picks out tool calls that
 * wait for approval. on_reply sorts a reply by its event: message text is appended as it is, a
 * plan item goes through plan_item, and "done" closes the turn. The same call arrives many times
 * as it moves from waiting to running to ended, so the view remembers by key what it has asked,
 * started and shown, and prints each stage once. Replies must therefore come in stream order to
 * one view. The helpers in front boil a call's JSON down to a short argument and outcome.
 */
#include "chat_view.hpp"

#include "json_file.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/core.h>

#include <set>
#include <string_view>

namespace corvo::host {
namespace json = boost::json;

namespace {

// Both widths count characters, not bytes, and the "..." of a cut text comes on top, so a
// shortened result can take 103 places.
constexpr std::size_t argument_width = 80;
constexpr std::size_t result_width = 100;

// One line of at most `width` characters (UTF-8 sequences kept whole).
std::string one_line(std::string_view text, std::size_t width) {
    std::string out;
    std::size_t shown = 0;
    bool cut = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // In UTF-8 the second and later bytes of a character have the form 10xxxxxx: of "é" (C3
        // A9), C3 starts a character and A9 does not.
        const bool starts_character = (c & 0xC0) != 0x80;
        // Only the start of a further character can cut, so the remaining bytes of the last one
        // allowed are still copied and no sequence is split.
        if (starts_character && shown == width) {
            cut = true;
            break;
        }
        if (c == '\n' || c == '\r' || c == '\t') {
            // A run of breaks and tabs becomes one space, and none is put at the front: "a\n\n\tb"
            // gives "a b". The dropped ones still count towards the width, so the result may be
            // shorter than it but not longer.
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(static_cast<char>(c));
        }
        if (starts_character) ++shown;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (cut) out += "...";
    return out;
}

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    // Once one character other than white space is known to exist, the search from the end must
    // find one too, so the length below cannot go wrong.
    if (begin == std::string_view::npos) return std::string();
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

// Gives null both for a missing member and for one of another type. The pointer leads into the
// object, which must outlive its use.
const json::string* text_member(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

// A JSON text held in a string is read as its value.
json::value unwrapped(const json::value& value) {
    if (const auto* text = value.if_string()) {
        auto parsed = parse_json(*text);
        // Only objects and arrays are taken over. A text such as "42" or "true" is also valid
        // JSON, but it stays the text it was, so plain output is not changed. One level is
        // unwrapped, not a JSON text inside another.
        if (parsed && (parsed->is_object() || parsed->is_array())) return std::move(*parsed);
    }
    return value;
}

// The first line of the text that holds more than white space, shortened.
std::string first_line(std::string_view text, std::size_t width) {
    while (!text.empty()) {
        auto end = text.find('\n');
        // Without a further line break the end is npos and the line is all that remains; the check
        // below then stops the loop before npos + 1 would wrap to 0.
        std::string_view line = text.substr(0, end);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) return one_line(line, width);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::string();
}

// The JSON library keeps signed and unsigned integers as separate kinds, so both are accepted; a
// fraction or a text counts as absent.
std::optional<std::int64_t> count_member(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
    return std::nullopt;
}

std::string counted(std::int64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::int64_t lines_of(std::string_view text) {
    if (text.empty()) return 0;
    std::int64_t n = 0;
    for (char c : text) n += c == '\n';
    // A last line without a line break counts as well: "a\nb" and "a\nb\n" both give 2.
    return text.back() == '\n' ? n : n + 1;
}

// The exit status of a command that has ended.
std::optional<std::int64_t> exit_code_of(const json::object& data) {
    auto code = count_member(data, "exit_code");
    if (!code) return std::nullopt;
    const auto* status = text_member(data, "status");
    // A command marked "Running" may already carry an exit_code member; it is passed over, so that
    // no outcome is reported before the end.
    if (status && *status == "Running") return std::nullopt;
    return code;
}

// What became of the file a change touched (and how many more it touched).
std::string file_change_of(const json::array& changes, const json::object* params) {
    // The array must not be empty, as front() has no meaning then; short_result_of checks this
    // before it calls.
    const auto* first = changes.front().if_object();
    if (!first) return std::string();
    const auto* action = text_member(*first, "file_action");
    std::int64_t inserted = 0, deleted = 0;
    if (const auto* diff = first->if_contains("diff_info"); diff && diff->is_object()) {
        inserted = count_member(diff->as_object(), "insert_line_count").value_or(0);
        deleted = count_member(diff->as_object(), "delete_line_count").value_or(0);
    }
    // The text the call was asked to write serves as a second source for the line count when the
    // diff gives none.
    const auto* content = params ? text_member(*params, "content") : nullptr;
    const std::int64_t written = content ? lines_of(*content) : 0;
    std::string shown;
    if (action && *action == "added") {
        // With no inserted lines in the diff and "a\nb\n" as the content, the result is "created 2
        // lines".
        const std::int64_t lines = inserted > 0 ? inserted : written;
        shown = lines > 0 ? "created " + counted(lines, "line", "lines") : "created";
    } else if (action && *action == "deleted") {
        shown = "deleted";
    } else if (action && *action == "unchanged") {
        shown = "unchanged";
    } else if (const auto* renamed = text_member(*first, "rename_file_path"); renamed && !renamed->empty()) {
        shown = "renamed to " + one_line(*renamed, argument_width);
    } else if (inserted > 0 || deleted > 0) {
        shown = fmt::format("+{} -{} lines", inserted, deleted);
    } else {
        shown = written > 0 ? "wrote " + counted(written, "line", "lines") : "changed";
    }
    // Only the first change is described; with three changes the text ends in " (+2 more)".
    if (changes.size() > 1) shown += fmt::format(" (+{} more)", changes.size() - 1);
    return shown;
}

// What a search found: files, or lines in files.
std::string found_of(const json::object& data) {
    // The shape of the data tells which kind of search ran: a match_files count, a "files" list or
    // a "results" list, tried in this order. Data of none of these shapes gives an empty text, and
    // the caller goes on to other members.
    if (auto files = count_member(data, "match_files")) {
        const auto* mode = text_member(data, "output_mode");
        if (mode && *mode == "count")
            return counted(count_member(data, "match_occurrences").value_or(0), "match", "matches") + " in " +
                   counted(*files, "file", "files");
        // The content mode need not count its files.
        if (mode && *mode == "content")
            return counted(count_member(data, "match_lines").value_or(0), "line", "lines") +
                   (*files > 0 ? " in " + counted(*files, "file", "files") : std::string());
        // Other modes, or none, are told by the number of files alone.
        return counted(*files, "file", "files");
    }
    if (const auto* files = data.if_contains("files"); files && files->is_array()) {
        // A code search lists spans, several of which may lie in one file.
        std::set<std::string_view> paths;
        for (const auto& entry : files->as_array())
            if (const auto* object = entry.if_object())
                if (const auto* path = text_member(*object, "filePath")) paths.insert(*path);
        const auto entries = static_cast<std::int64_t>(files->as_array().size());
        // Three spans in two files give "3 matches in 2 files". Entries without any filePath are
        // taken as files themselves.
        std::string shown = paths.empty() ? counted(entries, "file", "files")
                                          : counted(entries, "match", "matches") + " in " +
                                                counted(static_cast<std::int64_t>(paths.size()), "file", "files");
        if (const auto* more = data.if_contains("reach_limit"); more && more->is_bool() && more->as_bool()) shown += " (and more)";
        return shown;
    }
    if (const auto* results = data.if_contains("results"); results && results->is_array()) {
        std::int64_t lines = 0;
        for (const auto& file : results->as_array())
            if (const auto* object = file.if_object())
                if (const auto* matched = object->if_contains("lines"); matched && matched->is_array())
                    lines += static_cast<std::int64_t>(matched->as_array().size());
        // Here each entry of the list stands for one file, with its matched lines in an array of
        // its own.
        return counted(lines, "line", "lines") + " in " +
               counted(static_cast<std::int64_t>(results->as_array().size()), "file", "files");
    }
    return std::string();
}

// The member of a JSON text's or value's object.
std::optional<json::value> member_of(const json::value& value, std::string_view key) {
    // Returns a copy, not a pointer: plan_item passes a temporary value, and a pointer into it
    // would dangle as soon as the call is over.
    const auto* object = value.if_object();
    const auto* member = object ? object->if_contains(key) : nullptr;
    if (!member) return std::nullopt;
    return unwrapped(*member);
}

}  // namespace

std::string main_argument_of(const json::value& raw) {
    json::value params = unwrapped(raw);
    const auto* object = params.if_object();
    if (!object) return params.is_string() ? one_line(params.as_string(), argument_width) : std::string();
    // The order is a ranking, not the order of the JSON: {"path": "src", "pattern": "foo"} shows
    // "foo". An empty text or list does not count and the next key is tried.
    for (std::string_view key : {"command", "file_path", "target_file", "pattern", "file_pattern", "query", "path",
                                 "dir_path", "file_paths", "files", "url", "summary"}) {
        const auto* value = object->if_contains(key);
        if (!value) continue;
        if (const auto* text = value->if_string(); text && !text->empty()) return one_line(*text, argument_width);
        if (const auto* list = value->if_array(); list && !list->empty()) {
            const auto& first = list->front();
            // A list is shown by its first entry, and an object there goes through this same
            // method: "files": [{"file_path": "a.cpp"}, {"file_path": "b.cpp"}] gives "a.cpp
            // (+1)".
            std::string shown = first.is_string()   ? std::string(first.as_string())
                                : first.is_object() ? main_argument_of(first)
                                                    : json::serialize(first);
            if (list->size() > 1) shown += fmt::format(" (+{})", list->size() - 1);
            return one_line(shown, argument_width);
        }
    }
    // With none of the known keys usable, the first non-empty text of the object stands in, so
    // unfamiliar tools still show something.
    for (const auto& member : *object)
        if (const auto* text = member.value().if_string(); text && !text->empty()) return one_line(*text, argument_width);
    return std::string();
}

std::string called_tool_name(AgentRoad road, const std::string& streamed) {
    // The v3 process streams its Write under the IDE's name of a file write; the plan loop streams
    // some calls under the IDE's names of what they do.
    if (road == AgentRoad::v3) return streamed == "write_to_file" ? "Write" : streamed;
    // Each pair holds the streamed name first and the name to show second, so "view_folder" is
    // shown as "list_dir". A name not in the table passes through unchanged.
    static const std::pair<std::string_view, std::string_view> v2_names[] = {
        {"edit_file_update_fc", "update_file"}, {"edit_file_rename", "rename_file"}, {"view_folder", "list_dir"}};
    for (const auto& [ide, called] : v2_names)
        if (streamed == ide) return std::string(called);
    return streamed;
}

// Tries the most telling source first: an error message, then a plain text, an exit status, file
// changes, search counts and last some common text members. An empty result means there is nothing
// worth showing, and callers then leave the part out.
std::string short_result_of(const json::value& raw, const json::value& raw_params) {
    json::value result = unwrapped(raw);
    if (result.is_null()) return std::string();
    if (const auto* text = result.if_string()) return first_line(*text, result_width);
    const auto* object = result.if_object();
    if (!object) return std::string();
    if (const auto* error = text_member(*object, "error_message"); error && !error->empty())
        return first_line(*error, result_width);
    const auto* data = object->if_contains("data");
    if (!data || data->is_null()) return std::string();
    json::value inner = unwrapped(*data);
    if (const auto* text = inner.if_string()) return first_line(*text, result_width);
    const auto* fields = inner.if_object();
    if (!fields) return std::string();
    // A command that worked shows just "exit 0". For another status the first non-blank line of
    // its output follows, as in "exit 2: no such target".
    if (auto exit = exit_code_of(*fields)) {
        std::string shown = fmt::format("exit {}", *exit);
        if (*exit != 0)
            if (const auto* output = text_member(*fields, "stdout"))
                if (auto line = first_line(*output, result_width); !line.empty()) shown += ": " + line;
        return shown;
    }
    if (const auto* changes = fields->if_contains("changes"); changes && changes->is_array() && !changes->as_array().empty()) {
        json::value params = unwrapped(raw_params);
        return file_change_of(changes->as_array(), params.if_object());
    }
    if (auto found = found_of(*fields); !found.empty()) return found;
    for (std::string_view key : {"summary", "message", "output", "content", "result"})
        if (const auto* text = text_member(*fields, key); text && !text->empty()) return first_line(*text, result_width);
    return std::string();
}

// All shown text passes through here so that at_line_start_ stays true to what was last printed.
// An empty text returns early: it has no last character and must not change the flag.
void ChatView::append(Shown& out, std::string_view text) {
    if (text.empty()) return;
    out.text.append(text);
    at_line_start_ = text.back() == '\n';
}

void ChatView::thought(Shown& out, std::string_view item_id, std::string_view now) {
    if (now.empty()) return;
    // The thought may come whole each time or in pieces: only what was not shown yet is printed.
    auto at = thoughts_.find(item_id);
    if (at == thoughts_.end()) at = thoughts_.emplace(std::string(item_id), std::string()).first;
    std::string& seen = at->second;
    // With "Let me" seen, a new "Let me look" prints only " look". On the first visit the seen
    // text is empty, which any text starts with, so the whole is printed.
    if (now.starts_with(seen)) {
        append(out, now.substr(seen.size()));
        // A text that is just the beginning of what was seen is an older state and prints nothing;
        // anything else is taken as the next piece and added.
        seen.append(now.substr(seen.size()));
    } else if (!std::string_view(seen).starts_with(now)) {
        append(out, now);
        seen += now;
    }
}

// Works through one state of an item: its thought first, so that the reasoning stands above the
// call, then the call as held, running or ended. Each way out leaves the memory such that the next
// state of the same call is handled correctly.
void ChatView::plan_item(const json::object& payload, Shown& out) {
    if (const auto* hide = payload.if_contains("hide"); hide && hide->is_bool() && hide->as_bool()) return;
    const auto* id = text_member(payload, "id");
    // Items without an id share the empty one, and with it one entry of seen thoughts.
    const std::string item_id = id ? std::string(*id) : std::string();
    if (const auto* text = text_member(payload, "thought")) thought(out, item_id, *text);
    const auto* call = payload.if_contains("tool_call_info");
    const auto* info = call ? call->if_object() : nullptr;
    const auto* name = info ? text_member(*info, "name") : nullptr;
    if (!name || name->empty()) return;
    const auto* call_id = text_member(*info, "id");
    // A call without an id is known by its item and tool name, such as "item1/view_folder", so
    // that its later states are still matched to it.
    const std::string key = call_id && !call_id->empty() ? std::string(*call_id) : item_id + "/" + std::string(*name);
    // Only calls whose last line is out are in this set; later copies of them print nothing more.
    if (shown_calls_.contains(key)) return;

    std::string confirm_status;
    auto outside_sandbox = HeldCall::Outside::no;
    if (const auto* confirm = payload.if_contains("confirm_info"); confirm && confirm->is_object()) {
        const auto& info = confirm->as_object();
        if (const auto* status = text_member(info, "confirm_status")) confirm_status = *status;
        // A sandbox that refused the call outweighs the run mode: the mode is looked at only when
        // the block level does not say so.
        const auto* level = text_member(info, "block_level");
        const auto* run_mode = text_member(info, "now_run_mode");
        if (level && *level == "sandbox_execute_failure")
            outside_sandbox = HeldCall::Outside::refused;
        else if (run_mode && *run_mode == "out_sandbox")
            outside_sandbox = HeldCall::Outside::unavailable;
    }
    // Static because the references below may bind to it; a missing member then reads as null, and
    // the code after it needs just one test for both cases.
    static const json::value absent;
    const json::value& params = info->contains("params") ? info->at("params") : absent;
    const json::value& result = info->contains("result") ? info->at("result") : absent;

    // A result whose status is still "running" (as v3 items carry before the call ran) is no end.
    std::string result_status;
    if (!result.is_null()) {
        json::value read = unwrapped(result);
        if (const auto* object = read.if_object())
            if (const auto* text = text_member(*object, "status")) result_status = *text;
    }
    const bool unfinished = result.is_null() || result_status == "running";

    const std::string shown_name = called_tool_name(road_, std::string(*name));
    if (confirm_status == "unconfirmed" && unfinished) {
        // A call the user approved that the sandbox then refused is held once more, for the run
        // outside it.
        if (asked_.insert(outside_sandbox == HeldCall::Outside::refused ? key + "/outside" : key).second) {
            const auto* task = text_member(payload, "task_id");
            out.held = HeldCall{task ? std::string(*task) : std::string(), call_id ? std::string(*call_id) : std::string(),
                                std::string(*name), shown_name, main_argument_of(params), item_id, outside_sandbox};
        }
        // The key stays out of shown_calls_, so the states that follow the user's answer still get
        // their lines.
        return;
    }
    // The end of the turn has no line of its own: its answer streams as text. A summary the model
    // wrote only into the call is shown as text, once.
    if (*name == "finish" || *name == "agent_finish" || *name == "Complete") {
        // Waits for the finished state, since the summary may not be complete before it.
        if (unfinished) return;
        const json::value read_params = unwrapped(params);
        const auto* summary = read_params.is_object() ? text_member(read_params.as_object(), "summary") : nullptr;
        if (!summary || !shown_calls_.insert(key).second) return;
        const std::string answer = trimmed(*summary);
        // A summary that already streamed as part of this item's thought is not printed again. The
        // key was marked just above, so the call is settled either way.
        if (answer.empty() || thoughts_[item_id].find(answer) != std::string::npos) return;
        if (!at_line_start_) append(out, "\n");
        append(out, answer + "\n");
        return;
    }

    std::string head = "-> " + shown_name;
    if (auto argument = main_argument_of(params); !argument.empty()) head += " " + argument;
    // A skipped call is over although it has no result, so it must not be taken for one that is
    // still running.
    const bool skipped = confirm_status == "skipped";
    if (!skipped && unfinished) {
        // A command shows its line once it may run; its outcome follows when it ends.
        const json::value read_params = unwrapped(params);
        const auto* command = read_params.is_object() ? text_member(read_params.as_object(), "command") : nullptr;
        // Only a command whose confirmation reads "confirmed" gets this line, and only once: "->
        // NAME make [running]" now, and later a second line with the same head and the outcome.
        if (command && !command->empty() && confirm_status == "confirmed" && started_.insert(key).second) {
            if (!at_line_start_) append(out, "\n");
            append(out, head + " [running]\n");
        }
        // The latest state replaces the earlier one, while the order list takes the key only the
        // first time. The "done" event uses both for calls that never reported an end.
        if (result_status == "running")
            if (running_.insert_or_assign(key, RunningCall{head, short_result_of(result, params)}).second)
                running_order_.push_back(key);
        return;
    }

    // The result's own status is preferred; "done" covers a result that carries none.
    std::string status = skipped ? "skipped" : "done";
    if (!skipped && !result_status.empty()) status = result_status;
    // A command that ended with another status than 0 did not succeed, whatever the call's status.
    if (status == "success")
        if (auto data = member_of(unwrapped(result), "data"); data && data->is_object())
            if (auto exit = exit_code_of(data->as_object()); exit && *exit != 0) status = "failed";
    // A whole line may read "-> NAME make [failed] exit 2: no such target".
    std::string line = head + " [" + status + "]";
    if (!skipped)
        if (auto shown = short_result_of(result, params); !shown.empty()) line += " " + shown;
    if (!at_line_start_) append(out, "\n");
    append(out, line + "\n");
    // Marked only now that the closing line is out; the running branch above leaves the key
    // unmarked on purpose, or the outcome would be dropped.
    shown_calls_.insert(key);
}

// Takes a reply whose text was already picked out. It shares the thought and line state with the
// JSON overload, so both can serve the same stream. Hidden replies are dropped only when they are
// thoughts.
ChatView::Shown ChatView::on_reply(const StreamReply& reply) {
    Shown out;
    if (!reply.text) return out;
    if (reply.event == StreamReply::Event::text_message) append(out, *reply.text);
    else if (!reply.hidden) thought(out, reply.item_id, *reply.text);
    return out;
}

// A quick look that changes no state. It tests only for "unconfirmed" and not whether the call has
// ended or was asked before, so true means that on_reply may hold a call, not that it will.
bool ChatView::may_hold(const json::object& reply) {
    const auto* data = reply.if_contains("data");
    const auto* event_data = data ? data->if_object() : nullptr;
    const auto* payload = event_data ? event_data->if_contains("payload") : nullptr;
    const auto* item = payload ? payload->if_object() : nullptr;
    const auto* confirm = item ? item->if_contains("confirm_info") : nullptr;
    if (!confirm || !confirm->is_object()) return false;
    const auto* status = text_member(confirm->as_object(), "confirm_status");
    return status && *status == "unconfirmed";
}

ChatView::Shown ChatView::on_reply(const json::object& reply) {
    Shown out;
    const auto* code = reply.if_contains("code");
    // An error reply is recorded and prints nothing; its data is not looked at.
    if (code && code->is_int64() && code->as_int64() != 0) {
        const auto* message = text_member(reply, "message");
        failure_ = ChatFailure{code->as_int64(), message ? std::string(*message) : std::string()};
        return out;
    }
    const auto* data = reply.if_contains("data");
    const auto* event_data = data ? data->if_object() : nullptr;
    if (!event_data) return out;
    const auto* event = text_member(*event_data, "event");
    const auto* payload_value = event_data->if_contains("payload");
    const auto* payload = payload_value ? payload_value->if_object() : nullptr;
    if (!event || !payload) return out;
    if (*event == "text_message") {
        if (const auto* content = text_member(*payload, "content")) append(out, *content);
    } else if (*event == "plan_item") {
        plan_item(*payload, out);
    } else if (*event == "done") {
        const auto* status = text_member(*payload, "status");
        // A missing status is kept as an empty text, which does not count as completed.
        done_status_ = status ? std::string(*status) : std::string();
        // Closes an unfinished line of streamed text, so that whatever follows starts on a line of
        // its own.
        if (!at_line_start_) append(out, "\n");
        if (done_status_ == "completed") {
            for (const auto& key : running_order_) {
                // Left are the calls last seen running that have had no line yet. Commands with a
                // running line and calls that ended are passed over, and the insert keeps a second
                // "done" from listing the rest again.
                if (started_.contains(key) || !shown_calls_.insert(key).second) continue;
                // The lookup cannot fail: plan_item adds a key to the order list only when it has
                // just put it into the map, and nothing here removes it.
                const RunningCall& call = running_.at(key);
                append(out, call.head + " [running]" + (call.result.empty() ? "" : " " + call.result) + "\n");
            }
        }
    }
    return out;
}

}  // namespace corvo::host
