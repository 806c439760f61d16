#pragma once
// What the wiki's git and shell runs and its JSON files share: a child run to its end in a folder
// with both outputs captured, and the two-space JSON text of meta.json.

#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace corvo::wiki {

struct CommandRun {
    bool started = false;
    std::string start_error;  // the operating system's text when the child could not start
    bool succeeded = false;   // ended normally with status 0
    std::string out;          // UTF-8, invalid bytes replaced
    std::string err;
};

// Runs `program args` in `folder` to its end (no time-out), standard input from /dev/null.
// Blocking: call it on the blocking pool.
CommandRun run_in_folder(const std::string& folder, std::string program, std::vector<std::string> args);

// The value written with two spaces of indent per level and ": " after each key, no line end
// after the last closing bracket; empty objects and arrays as {} and [].
std::string indented_json(const boost::json::value& value);

}  // namespace corvo::wiki
