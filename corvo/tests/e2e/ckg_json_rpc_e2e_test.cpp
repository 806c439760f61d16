// A chat turn through `corvo-host chat --ckg HOST:PORT` reaches a JSON-RPC code graph stand-in as the
// host IPC server "ckg", one JSON text per line each way: a service that never answers the code
// chunk retrieval fails it at its time-out, once, and an error reply fails it at once without the
// entity-then-relation fallback of the gRPC road.
#include "ckg_line_rpc_service.hpp"

namespace corvo::e2e {
namespace {

// The one failure shows as one request error line (its monitoring event: ckg_rpc_event_e2e_test.cpp).
constexpr const char* chunk_request_error_line = "[CKG] retrieve_code_chunk request error ";

TEST_F(ChatCli, ACodeGraphThatNeverAnswersTheRetrievalCostsTheTurnItsTimeOutAndOneEvent) {
    LineJsonRpcService service(ckg_service_answering([] { return std::optional<json::object>(); }));
    extra_args = {"--ckg", service.target()};
    // The model answers after the retrieval's limit: the turn is still on when the retrieval gives up.
    auto late = completion("Done.", json::array{});
    late.chunks.front().delay = std::chrono::seconds(11);
    endpoint.script({late});
    auto run = chat("where is the retry loop", {});
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_NE(log.find("jsonrpc call ckg.RetrieveCodeChunk timeout (10s)"), std::string::npos) << ckg_log_lines(log);
    EXPECT_EQ(log_occurrences_of(log, chunk_request_error_line), 1u) << ckg_log_lines(log);
    EXPECT_GE(service.count("ckg.Ping"), 1u) << ::testing::PrintToString(service.methods());
    EXPECT_EQ(service.count("ckg.RetrieveCodeChunk"), 1u) << ::testing::PrintToString(service.methods());
    EXPECT_EQ(service.count("ckg.RetrieveEntity"), 0u);
}

TEST_F(ChatCli, AnErrorReplyOfTheCodeGraphFailsTheRetrievalWithoutTheFallback) {
    LineJsonRpcService service(ckg_service_answering(
        [] { return json::object{{"error", {{"code", -32601}, {"message", "no such method"}}}}; }));
    extra_args = {"--ckg", service.target()};
    endpoint.script({completion("Done.", json::array{})});
    auto run = chat("where is the retry loop", {});
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_NE(log.find("status: Unknown, message: \"jsonrpc error: "), std::string::npos);
    EXPECT_EQ(log.find("use fallback"), std::string::npos);
    EXPECT_EQ(log_occurrences_of(log, chunk_request_error_line), 1u) << ckg_log_lines(log);
    EXPECT_EQ(service.count("ckg.RetrieveCodeChunk"), 1u) << ::testing::PrintToString(service.methods());
    EXPECT_EQ(service.count("ckg.RetrieveEntity"), 0u);
    EXPECT_EQ(service.count("ckg.RetrieveRelation"), 0u);
    // The session went the JSON-RPC road from the start.
    EXPECT_GE(service.count("ckg.SetUp"), 1u) << ::testing::PrintToString(service.methods());
}

}  // namespace
}  // namespace corvo::e2e
