// The monitoring event of a failed JSON-RPC call to the code graph, end to end through
// `corvo-host chat --ckg HOST:PORT`: the call runs outside any request, and its one event reaches
// the collector although the IDE has not told the privacy mode yet.
#include "ckg_line_rpc_service.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace corvo::e2e {
namespace {

constexpr const char* ckg_event_line = "[DrelmEvent] payload: ";

// The records of the log's "kesto_corvo_ckg_jrpc_call_failed" events, as the emitter handed them on.
std::vector<json::object> ckg_call_failed_events(const std::string& log) {
    std::vector<json::object> out;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const auto line = log.substr(start, end - start);
        start = end + 1;
        const auto at = line.find(ckg_event_line);
        if (at == std::string::npos || line.find("kesto_corvo_ckg_jrpc_call_failed") == std::string::npos) continue;
        boost::system::error_code ec;
        auto record = json::parse(line.substr(at + std::string_view(ckg_event_line).size()), ec);
        if (ec || !record.is_object()) {
            ADD_FAILURE() << "not a record: " << line;
            continue;
        }
        out.push_back(record.as_object());
    }
    return out;
}

TEST_F(ChatCli, ASilentCodeGraphSendsOneCallFailedEventOfItsTimeOut) {
    LineJsonRpcService service(ckg_service_answering([] { return std::optional<json::object>(); }));
    extra_args = {"--ckg", service.target()};
    // The model answers after the retrieval's 10 s limit: the turn is still on when it gives up.
    auto late = completion("Done.", json::array{});
    late.chunks.front().delay = std::chrono::seconds(11);
    endpoint.script({late});
    auto run = chat("where is the retry loop", {});
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    auto events = ckg_call_failed_events(log);
    ASSERT_EQ(events.size(), 1u) << ckg_log_lines(log);
    const auto& payload = events[0].at("payload").as_object();
    EXPECT_EQ(payload.at("name"), "kesto_corvo_ckg_jrpc_call_failed");
    const auto& categories = payload.at("categories").as_object();
    EXPECT_EQ(categories.at("method"), "ckg.RetrieveCodeChunk") << json::serialize(payload);
    EXPECT_EQ(categories.at("error_type"), "timeout") << json::serialize(payload);
    EXPECT_EQ(categories.at("error_msg"), "jsonrpc call ckg.RetrieveCodeChunk timeout (10s)")
        << json::serialize(payload);
    EXPECT_TRUE(payload.at("metrics").as_object().contains("cost_time")) << json::serialize(payload);
    EXPECT_EQ(service.count("ckg.RetrieveCodeChunk"), 1u) << ::testing::PrintToString(service.methods());
}

TEST_F(ChatCli, AnErrorReplyOfTheCodeGraphSendsOneCallFailedEventWithoutTheFallback) {
    LineJsonRpcService service(ckg_service_answering(
        [] { return json::object{{"error", {{"code", -32601}, {"message", "no such method"}}}}; }));
    extra_args = {"--ckg", service.target()};
    endpoint.script({completion("Done.", json::array{})});
    auto run = chat("where is the retry loop", {});
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    auto events = ckg_call_failed_events(log);
    ASSERT_EQ(events.size(), 1u) << ckg_log_lines(log);
    const auto& categories = events[0].at("payload").at("categories").as_object();
    EXPECT_EQ(categories.at("method"), "ckg.RetrieveCodeChunk");
    EXPECT_EQ(categories.at("error_type"), "jsonrpc_error");
    EXPECT_TRUE(std::string_view(categories.at("error_msg").as_string()).starts_with("jsonrpc error: "))
        << json::serialize(categories);
    EXPECT_NE(log.find("status: Unknown, message: \"jsonrpc error: "), std::string::npos);
    EXPECT_EQ(service.count("ckg.RetrieveEntity"), 0u);
    EXPECT_EQ(service.count("ckg.RetrieveRelation"), 0u);
}

}  // namespace
}  // namespace corvo::e2e
