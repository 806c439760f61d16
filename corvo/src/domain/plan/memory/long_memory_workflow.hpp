#pragma once
// One memory workflow on the agent server ("/api/agent/v3/workflow/start"): the request is sent
// sealed as a streamed call, the thought texts of its event stream are gathered, and an error event
// anywhere in the stream fails the call once the stream has ended.

#include "domain/records/adapter/llm_stream_event.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/stream_bodies.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::plan::memory {

inline constexpr std::string_view workflow_start_path = "/api/agent/v3/workflow/start";

// The request record is the agent server's (every key written, absent ones as null; the extra
// context and the render variables are JSON texts, sent as strings).
using http::StartWorkflowRequest;
using http::WorkflowInfo;

// What one workflow's stream gives, read event by event.
class WorkflowAnswer {
public:
    WorkflowAnswer() { text_.reserve(256); }
    void take(const adapter::LLMStreamEvent& event);
    bool failed() const { return failed_; }
    std::string& text() { return text_; }

private:
    std::string text_;
    bool failed_ = false;
};

// The two log lines' form of a device id: `Some("id")` or `None`.
std::string optional_debug(const std::optional<std::string>& text);

// The header line of one call's response: its "x-qz-logid" and "server-timing" (empty when missing).
std::string workflow_header_line(std::string_view workflow, std::string_view request_id,
                                 const std::vector<std::pair<std::string, std::string>>& headers);

// Runs the workflow with `client` and answers the gathered thought texts (possibly empty). A failed
// stream is its error text; an error event makes it "Workflow error".
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_long_memory(
    StartWorkflowRequest request, http::HTTPClient client, std::optional<base::CancellationToken> token = std::nullopt);

}  // namespace corvo::plan::memory

