#include "domain/wiki/wiki_process.hpp"

#include "corvo/base/json_text.hpp"

#include <cstring>
#include <utility>

#include <sys/wait.h>

namespace corvo::wiki {

CommandRun run_git_in_folder(const std::string& folder, std::vector<std::string> args, sandbox::OutputCap cap) {
    CommandRun run;
    auto ran = sandbox::run_workspace_git(folder, std::move(args), std::chrono::steady_clock::now() + wiki_git_limit, cap);
    if (ran.start_error != 0) {
        run.start_error = std::strerror(ran.start_error);
        return run;
    }
    run.started = true;
    run.truncated = ran.truncated;
    // A child reaped elsewhere (SIGCHLD ignored by the host) counts as a clean exit.
    run.succeeded = !ran.timed_out && !ran.truncated && WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
    run.out = json::utf8_lossy(ran.out);
    run.err = json::utf8_lossy(ran.err);
    if (ran.timed_out) run.err = "timed out after " + std::to_string(wiki_git_limit.count()) + " s";
    if (ran.truncated) run.err = "output larger than " + std::to_string(cap.bytes) + " bytes";
    return run;
}

namespace {

void append_indented(std::string& out, const boost::json::value& value, std::size_t depth) {
    auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(level * 2, ' ');
    };
    if (value.is_object()) {
        const auto& object = value.get_object();
        if (object.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& kv : object) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            json::append_quoted(out, kv.key());
            out += ": ";
            append_indented(out, kv.value(), depth + 1);
        }
        newline(depth);
        out += '}';
    } else if (value.is_array()) {
        const auto& array = value.get_array();
        if (array.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : array) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            append_indented(out, element, depth + 1);
        }
        newline(depth);
        out += ']';
    } else {
        json::append_text(out, value);
    }
}

}  // namespace

std::string indented_json(const boost::json::value& value) {
    std::string out;
    append_indented(out, value, 0);
    return out;
}

}  // namespace corvo::wiki
