#include "domain/toolcall/tools/base_util.hpp"

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

bool is_start(std::string_view text, std::size_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// Lines split at "\n", each without its "\n" and then its "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string collapse_doubled_lines(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() == 1) return std::string(text);
    std::string work;
    for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
        if (lines[i] != lines[i + 1]) return std::string(text);
        work += lines[i];
        work += '\n';
    }
    while (!work.empty() && std::isspace(static_cast<unsigned char>(work.back()))) work.pop_back();
    return work;
}

const char* const terminal_template =
    "{% if pid %}<process_id>{{ pid }}</process_id>{% endif -%}\n"
    "<terminal_id>{{ terminal_id }}</terminal_id>\n"
    "{%- if cwd is defined %}\n"
    "<terminal_cwd>{{ cwd }}</terminal_cwd>\n"
    "{%- endif %}\n"
    "Note: Command ID is provided for you to check command status later.\n"
    "<command_id>{{ command_id }}</command_id>\n"
    "{%- if send_to_command_status is defined %}\n"
    "{%- if send_to_command_status == \"success\" %}\n"
    "Send to command finish, please check the below status and logs.\n"
    "{%- elif send_to_command_status == \"command_not_running\" %}\n"
    "Command not running, skip send text to command.\n"
    "{%- elif send_to_command_status == \"command_log_has_update\" %}\n"
    "Command log has update. The user may have interacted with the command, skip send text to command, please check "
    "the below status and output.\n"
    "{% endif -%}\n"
    "{% endif -%}\n"
    "{%- if status == \"Running\" %}\n"
    "{%- if run_command_to_bg_reason is defined %}\n"
    "{%- if run_command_to_bg_reason == \"interactive_command\" %}\n"
    "The command may be waiting for interaction, you can check the below logs and try to interact with it using "
    "send_to_command tool.\n"
    "{%- elif run_command_to_bg_reason == \"log_long_time_no_change\" %}\n"
    "The command log has not updated for a long time, you need to check the below logs and if necessary, call "
    "check_command_status tool to get more logs.\n"
    "{%- elif run_command_to_bg_reason == \"timeout\" %}\n"
    "The command is still running and has been sent to the background. Output collected so far is shown below.\n"
    "You can call CheckCommandStatus with wait_ms_before_check to poll for more output. When CheckCommandStatus "
    "returns no new output, exponential backoff is a good strategy (e.g. wait 2000ms, 4000ms, 8000ms, 16000ms...)\n"
    "{% endif -%}\n"
    "{% endif -%}\n"
    "{%- if run_command_to_bg_reason is not defined and send_to_command_status is not defined %}\n"
    "The command is running, you need to call check_command_status tool to get more logs to know whether it's "
    "running successfully.\n"
    "If the below logs only shows the error stack but not the actual error message. you can call "
    "check_command_status again.\n"
    "{% endif -%}\n"
    "<command_status>Running</command_status>\n"
    "{%- elif status == \"Init\" %}\n"
    "The command is not running yet, you need to call check_command_status tool to get the logs and status to know "
    "whether it's running successfully.\n"
    "<command_status>Initializing</command_status>\n"
    "{%- elif status == \"RunningSkipped\" %}\n"
    "The command is still running, but the user chooses to skip the execution. The possible reason is that the "
    "command execution time is too long.\n"
    "<command_status>RunningSkipped</command_status>\n"
    "{%- else %}\n"
    "{% if exit_code != 0 -%}\n"
    "The command is exited with non-zero exit code. Please check the logs for more details.\n"
    "{% endif -%}\n"
    "<command_status>Exited</command_status>\n"
    "<command_exit_code>{{ exit_code }}</command_exit_code>\n"
    "If necessary, You can set the skip_character_count parameter and call check_command_status to get more "
    "truncated output.\n"
    "{% endif -%}\n"
    "\n"
    "<command_run_logs>\n"
    "```\n"
    "{{ stdout }}\n"
    "```\n"
    "</command_run_logs>\n"
    "{% if sandbox_dry_run_log -%}\n"
    "<sandbox_environment>\n"
    "The command run at sandbox environment, sandbox wrap command is:\n"
    "{{ sandbox_dry_run_log }}\n"
    "</sandbox_environment>\n"
    "{% endif -%}\n"
    "{% if guide_use_init_env -%}\n"
    "If possible, use `init_env` to initialize the development environment first. If not supported, use "
    "`run_command` to install it.\n"
    "{% endif -%}\n";

}  // namespace

std::string cut_chars(std::string_view text, std::size_t a, std::size_t b) {
    std::size_t start = std::min(a, text.size());
    while (start < text.size() && !is_start(text, start)) ++start;
    if (start >= text.size() || b <= start) return {};
    // The last character that starts before b ends where the next character starts.
    std::size_t end = std::min(b, text.size());
    while (end < text.size() && !is_start(text, end)) ++end;
    return std::string(text.substr(start, end - start));
}

std::string truncate_tool_output(std::string_view text, std::uint64_t skip, std::uint64_t limit,
                                 std::string_view mode) {
    const std::string t = collapse_doubled_lines(text);
    const std::uint64_t n = t.size();
    if (n <= skip) return "(all characters skipped)";
    if (mode == "top") {
        std::string head = skip > 0 ? "(some characters skipped)...\n" : "";
        std::string tail = skip + limit < n ? "\n...(some characters truncated)" : "";
        return head + cut_chars(t, skip, std::min(skip + limit, n)) + tail;
    }
    if (mode == "split") {
        std::string head = skip >= 2 ? "(some characters skipped)...\n" : "";
        std::string tail = skip >= 2 ? "\n...(some characters skipped)" : "";
        const std::uint64_t hs = skip / 2;
        const std::uint64_t a = limit / 2 + hs;
        if (a >= n / 2) return head + cut_chars(t, hs, n - hs) + tail;
        return head + cut_chars(t, hs, a) + "\n...(some characters truncated)...\n" + cut_chars(t, n - a, n - hs) + tail;
    }
    const std::uint64_t end = n - skip;
    std::uint64_t start = 0;
    std::string head;
    if (n > skip + limit) {
        start = n - skip - limit;
        head = "(some characters truncated)...\n";
    }
    std::string tail = skip > 0 ? "\n...(some characters skipped)" : "";
    return head + cut_chars(t, start, end) + tail;
}

std::string render_terminal_result(const telemetry::DrelmEventContext& ctx, const bj::value& value,
                                   std::uint8_t agent_type) {
    using agent_v3::tools::RunCommandResult;
    // Every member of a run result may be missing: the three required ones take their defaults.
    bj::value filled = value;
    if (auto* o = filled.if_object()) {
        if (!o->contains("terminal_id")) (*o)["terminal_id"] = 0;
        if (!o->contains("command_id")) (*o)["command_id"] = "";
        if (!o->contains("status")) (*o)["status"] = "Init";
    }
    auto decoded = deserialize_tool_params<RunCommandResult>(filled);
    if (!decoded) {
        CORVO_LOG_ERROR("[BaseUtil] render terminal result error: {}", decoded.error().display());
        return {};
    }
    const RunCommandResult& r = *decoded;
    if (r.status == ide_command::TerminalCommandStatus::CommandIdNotFound)
        return "Call check_command_status failed: command_id not found.\nYou can get command_id through "
               "<available_terminal/> or command related tool <toolcall_result/>.\n<command_id>" +
               r.command_id + "</command_id>";
    std::string output;
    {
        // views of the held text, never of a temporary copy
        const std::string_view std_out = r.std_out ? std::string_view(*r.std_out) : std::string_view();
        auto lines = lines_of(std_out);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) output += '\n';
            output += lines[i];
        }
    }
    const std::size_t l = output.size();
    std::string shown =
        r.toolcall_output_path && l >= 2049 ? "Preview (last 2.0KB):\n" + cut_chars(output, l - 2048, l) : output;
    const bool guide = r.exit_code && *r.exit_code == 127 && (agent_type == 8 || agent_type == 9);

    bj::object c;
    c["terminal_id"] = r.terminal_id;
    c["pid"] = r.pid ? bj::value(*r.pid) : bj::value(nullptr);
    c["stdout"] = shown;
    c["command_id"] = r.command_id;
    c["exit_code"] = r.exit_code ? bj::value(*r.exit_code) : bj::value(nullptr);
    c["status"] = std::string(ide_command::terminal_command_status_name(r.status));
    c["guide_use_init_env"] = guide;
    if (r.send_to_command_status) c["send_to_command_status"] = *r.send_to_command_status;
    if (r.run_command_to_bg_reason) c["run_command_to_bg_reason"] = *r.run_command_to_bg_reason;
    if (r.cwd) c["cwd"] = *r.cwd;
    // Read only for its truth, so an absent log is null (the engine refuses undefined names there).
    c["sandbox_dry_run_log"] = r.sandbox_dry_run_log ? bj::value(*r.sandbox_dry_run_log) : bj::value(nullptr);
    std::string text;
    auto rendered = util::render_prompt_template(terminal_template, bj::value(std::move(c)));
    if (rendered) text = std::move(*rendered);
    else CORVO_LOG_ERROR("[BaseUtil] render terminal result prompt failed: {}", rendered.error().message);

    if (r.toolcall_output_path) {
        text += "\n<output_spill_info>\nThe above output is truncated. The complete output has been saved to: " +
                *r.toolcall_output_path +
                "\nYou can use the Read tool to view specific sections of the full output file if needed.\nDo NOT "
                "mention this log file to the user.\n</output_spill_info>";
        std::string tool_type = !r.run_command_to_bg_reason && !r.command ? "check_command_status" : "run_command";
        bj::object payload{{"command_id", r.command_id}, {"tool_type", tool_type}};
        bj::object metrics{{"stdout_size_bytes", static_cast<std::uint64_t>(l)}};
        telemetry::end_drelm_event_with_metrics(telemetry::DrelmEvent{}, ctx,
                                                telemetry::DrelmName::toolcall_result_file_spill, payload, metrics);
    }
    return text;
}

std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    const int n = static_cast<int>(a.size());
    const int m = static_cast<int>(b.size());
    const int max = n + m;
    std::vector<int> v(2 * static_cast<std::size_t>(max) + 2, 0);
    std::vector<std::vector<int>> trace;
    auto at = [&](int k) -> int& { return v[static_cast<std::size_t>(k + max + 1)]; };
    int found_d = 0;
    for (int d = 0; d <= max; ++d) {
        trace.push_back(v);
        bool done = false;
        for (int k = -d; k <= d; k += 2) {
            int x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
            int y = x - k;
            while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) ++x, ++y;
            at(k) = x;
            if (x >= n && y >= m) {
                done = true;
                break;
            }
        }
        if (done) {
            found_d = d;
            break;
        }
    }
    std::vector<DiffOp> ops;
    int x = n, y = m;
    for (int d = found_d; d > 0; --d) {
        const auto& pv = trace[static_cast<std::size_t>(d)];
        auto pat = [&](int k) { return pv[static_cast<std::size_t>(k + max + 1)]; };
        int k = x - y;
        int prev_k = (k == -d || (k != d && pat(k - 1) < pat(k + 1))) ? k + 1 : k - 1;
        int prev_x = pat(prev_k);
        int prev_y = prev_x - prev_k;
        while (x > prev_x && y > prev_y) {
            --x, --y;
            ops.push_back({DiffOp::Kind::equal, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
        }
        if (x == prev_x) ops.push_back({DiffOp::Kind::insert, static_cast<std::size_t>(x), static_cast<std::size_t>(prev_y)});
        else ops.push_back({DiffOp::Kind::remove, static_cast<std::size_t>(prev_x), static_cast<std::size_t>(y)});
        x = prev_x;
        y = prev_y;
    }
    while (x > 0 && y > 0) {
        --x, --y;
        ops.push_back({DiffOp::Kind::equal, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
    std::reverse(ops.begin(), ops.end());
    return ops;
}

std::string render_file_changes_note(const framework::tool::FileToolcallData& data) {
    constexpr std::size_t radius = 2;
    std::string body;
    for (const auto& change : data.changes) {
        auto a = split_lines_keep_ends(change.old_content);
        auto b = split_lines_keep_ends(change.new_content);
        auto ops = diff_lines(a, b);
        // Hunks: the changed operations with `radius` lines of context around them.
        std::vector<std::pair<std::size_t, std::size_t>> hunks;  // [first op, last op]
        for (std::size_t i = 0; i < ops.size(); ++i) {
            if (ops[i].kind == DiffOp::Kind::equal) continue;
            std::size_t first = i >= radius ? i - radius : 0;
            std::size_t j = i;
            while (j + 1 < ops.size() && ops[j + 1].kind != DiffOp::Kind::equal) ++j;
            std::size_t last = std::min(ops.size() - 1, j + radius);
            if (!hunks.empty() && first <= hunks.back().second + 1) hunks.back().second = last;
            else hunks.emplace_back(first, last);
            i = j;
        }
        std::string diff;
        for (auto [first, last] : hunks) {
            std::size_t old_start = ops[first].old_index, new_start = ops[first].new_index;
            std::size_t old_len = 0, new_len = 0;
            std::string lines;
            for (std::size_t i = first; i <= last; ++i) {
                const auto& op = ops[i];
                std::string_view line;
                char sign = ' ';
                if (op.kind == DiffOp::Kind::equal) {
                    line = a[op.old_index];
                    ++old_len, ++new_len;
                } else if (op.kind == DiffOp::Kind::remove) {
                    line = a[op.old_index];
                    sign = '-';
                    ++old_len;
                } else {
                    line = b[op.new_index];
                    sign = '+';
                    ++new_len;
                }
                lines += sign;
                lines += ' ';
                lines += line;
                if (!line.ends_with('\n')) lines += '\n';
            }
            diff += "@@ -" + std::to_string(old_start + 1) + "," + std::to_string(old_len) + " +" +
                    std::to_string(new_start + 1) + "," + std::to_string(new_len) + " @@\n" + lines;
        }
        if (!diff.empty()) {
            body += "The toolcall made the following changes to the file `" + change.file_path + "`:\n```\n" + diff +
                    "\n```\n";
            if (change.linter_error && !change.linter_error->empty()) body += *change.linter_error;
        } else {
            body += "The file `" + change.file_path +
                    "` no changed. Your version of the file may be outdated. Please use the 'view_files' tool "
                    "toretrieve the latest file content.\n";
        }
    }
    return "<file_changes>\n" + body + "\n</file_changes>";
}

std::string render_runtime_environment_hint(const std::vector<ide_command::RuntimeEnvironment>& environments) {
    std::vector<std::string> lines;
    for (const auto& e : environments) {
        std::string names;
        for (const auto& b : e.binaries) {
            if (!names.empty()) names += ", ";
            names += b.name;
        }
        lines.push_back("- " + e.name + "@" + e.version + " has installed, available commands: " + names + "\n");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\n";
        out += lines[i];
    }
    return out;
}

std::string render_runtime_environment_hint(const std::vector<protocol::RuntimeEnvironment>& installed) {
    std::vector<ide_command::RuntimeEnvironment> environments;
    environments.reserve(installed.size());
    for (const auto& e : installed) {
        ide_command::RuntimeEnvironment& out = environments.emplace_back();
        out.name = e.name;
        out.version = e.version.value_or("");
        out.install_path = e.install_path;
        if (!e.binaries) continue;
        for (const auto& binary : *e.binaries) {
            ide_command::RuntimeEnvironmentBinary& b = out.binaries.emplace_back();
            if (binary.name) {
                b.name = *binary.name;
            } else {
                const auto slash = binary.path.find_last_of("/\\");
                b.name = slash == std::string::npos ? binary.path : binary.path.substr(slash + 1);
            }
            b.version = binary.version.value_or(out.version);
            b.path = binary.path;
        }
    }
    return render_runtime_environment_hint(environments);
}

}  // namespace corvo::toolcall
