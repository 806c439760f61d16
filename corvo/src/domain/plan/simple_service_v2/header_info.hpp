#pragma once
// The diagnostic line of a turn start's response: the agent server's log id and timing, so a turn
// in the local log can be matched with the server's records.

#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::plan {

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// "[PlanServiceV2] get header info: <x-qz-logid> <server-timing>"; a missing header is empty.
// Names are compared exactly (the stream client delivers them in lower case).
std::string header_info_line(const ResponseHeaders& headers);
// Logs that line at information level.
void header_info_callback(const ResponseHeaders& headers);
// The callback as the stream request options take it.
std::shared_ptr<std::function<void(const ResponseHeaders&)>> make_header_info_callback();

}  // namespace corvo::plan
