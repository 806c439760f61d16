#pragma once
// Runs zuka_net_harness with a script of commands and collects its JSON lines and the engine's
// call trace. Every run is a fresh process, so the library's process-wide state starts empty.

#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace zuka_net::test {

struct HarnessRun {
    std::vector<boost::json::object> lines;
    std::vector<boost::json::object> trace;
    std::string stderr_text;

    // Lines whose key has the value (for example "cb" = "complete"), optionally for one id.
    std::vector<boost::json::object> find(const std::string& key, const std::string& value,
                                          const std::string& id = "") const;
    // The one line for key = value (and id); fails the test when there is not exactly one.
    boost::json::object one(const std::string& key, const std::string& value, const std::string& id = "") const;
    std::vector<boost::json::object> trace_of(const std::string& fn) const;
    // Logged messages (the host logger's lines) that contain the text.
    std::vector<std::string> logs_containing(const std::string& text) const;
};

HarnessRun run_harness(const std::vector<boost::json::object>& script, const std::map<std::string, std::string>& env = {});

// Common commands.
boost::json::object init_cmd(boost::json::object config = {});
boost::json::object fetch_cmd(const std::string& id, const std::string& url, boost::json::object extra = {});
boost::json::object wait_cmd(const std::string& id, int timeout_ms = 60000);

}  // namespace zuka_net::test
