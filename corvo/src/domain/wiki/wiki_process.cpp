#include "domain/wiki/wiki_process.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/sandbox/process.hpp"

#include <cstring>
#include <utility>

#include <sys/wait.h>

namespace corvo::wiki {

CommandRun run_in_folder(const std::string& folder, std::string program, std::vector<std::string> args) {
    CommandRun run;
    auto ran = sandbox::run_captured(
        {.program = std::move(program), .args = std::move(args), .stdin_from_null = true, .working_dir = folder});
    if (ran.start_error != 0) {
        run.start_error = std::strerror(ran.start_error);
        return run;
    }
    run.started = true;
    // A child reaped elsewhere (SIGCHLD ignored by the host) counts as a clean exit.
    run.succeeded = WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
    run.out = json::utf8_lossy(ran.out);
    run.err = json::utf8_lossy(ran.err);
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
