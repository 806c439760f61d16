// The model's replies as `corvo-host chat` reads them on both agent roads (v3 by default, the v2 plan
// loop with --v2): a stream cut short, chunks that leave out members nothing reads, chunks that
// cannot be read, and the errors an endpoint answers with.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

const std::string replies_head = R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[)";

std::string replies_chunk(const json::object& choice) { return data_event(replies_head + json::serialize(choice) + "]}"); }

std::string replies_write_delta(const std::string& id, const std::string& name, const std::string& arguments) {
    json::array deltas{json::object{
        {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}};
    return replies_chunk(json::object{{"index", 0}, {"delta", {{"tool_calls", deltas}}}});
}

Step replies_page(int status, std::string content_type, std::string body) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", std::move(content_type));
    if (!body.empty()) s.chunks.push_back(http_test::Chunk{0ms, std::move(body)});
    return s;
}

class ChatCliReplies : public ChatCli, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        ChatCli::SetUp();
        v2_road = GetParam();
        root = std::filesystem::canonical(workspace()).string();
    }
    // The file tool of the road and its arguments.
    std::string write_tool() const { return v2_road ? "write_to_file" : "Write"; }
    json::object write_arguments(const std::string& path, const std::string& content) const {
        json::object a{{"file_path", path}, {"content", content}};
        if (v2_road) a["rewrite"] = false;
        return a;
    }
    Step finish_reply() const {
        return completion("", json::array{json::object{{"id", "call_finish_0009"}, {"name", "finish"}, {"arguments", {{"summary", "done"}}}}});
    }
    // The script from the next request on, however many came before (the last step repeats).
    void script_from_now(std::vector<Step> steps) {
        auto next = std::make_shared<std::size_t>(0);
        endpoint.route([steps = std::move(steps), next](const RecordedRequest&) -> std::optional<Step> {
            return steps[std::min((*next)++, steps.size() - 1)];
        });
    }
    std::string log() const { return read_text(data() / "chat.log"); }
    std::string tail(const std::string& text) const { return text.substr(text.size() > 20000 ? text.size() - 20000 : 0); }

    std::string root;
};

std::string replies_road_name(const testing::TestParamInfo<bool>& info) { return info.param ? "V2" : "V3"; }

// A stream that ends without its finish and without [DONE] is a failed model call: nothing of the
// call being written runs, the turn is not stored completed, and no request goes on from it (the
// call's file is named in none).
TEST_P(ChatCliReplies, AStreamEndingWithoutItsEndFailsAndRunsNothing) {
    const std::string path = root + "/new.txt";
    const std::string whole = json::serialize(write_arguments(path, std::string(600, 'a')));
    struct Case {
        const char* name;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases{
        {"inside a call", {replies_chunk(json::object{{"index", 0}, {"delta", {{"content", "Writing."}}}}),
                           replies_write_delta("call_write_0001", write_tool(), whole.substr(0, whole.size() / 2))}},
        {"after a whole call", {replies_write_delta("call_write_0001", write_tool(), whole)}},
        {"inside the text", {replies_chunk(json::object{{"index", 0}, {"delta", {{"content", "Half an ans"}}}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        std::filesystem::remove(path);
        script_from_now({http_test::sse(c.events), finish_reply(), completion("Done.", json::array{})});
        const std::size_t before = endpoint.requests().size();
        auto run = chat("write a file", {}, true);
        EXPECT_EQ(run.status, 1) << run.err << "\n" << run.out << "\n" << tail(log());
        EXPECT_NE(run.err.find("error 992: model not respond with done event"), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(path)) << run.out;
        EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "failed");
        auto requests = endpoint.requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].body.find("new.txt"), std::string::npos) << requests[i].body.substr(0, 2000);
    }
}

// A connection closed mid-call fails the call the same way, with the transport's error.
TEST_P(ChatCliReplies, AConnectionBrokenInsideACallRunsNothing) {
    const std::string path = root + "/new.txt";
    const std::string whole = json::serialize(write_arguments(path, std::string(600, 'a')));
    endpoint.script({http_test::sse({replies_write_delta("call_write_0001", write_tool(), whole.substr(0, 300))}, Step::End::abort),
                     finish_reply(), completion("Done.", json::array{})});
    auto run = chat("write a file", {}, true);
    EXPECT_EQ(run.status, 1) << run.err << "\n" << run.out << "\n" << tail(log());
    EXPECT_NE(run.err.find("error 985: Custom model returns failure Transport error: "), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "failed");
    for (const auto& request : endpoint.requests())
        EXPECT_EQ(request.body.find("new.txt"), std::string::npos) << request.body.substr(0, 2000);
}

// Chunks may leave out the members nothing reads; the reply is whole and the call runs.
TEST_P(ChatCliReplies, ChunksWithoutTheMembersNothingReadsAreRead) {
    const std::string path = root + "/new.txt";
    const std::string bare = R"({"choices":[)";
    json::array deltas{json::object{{"index", 0},
                                    {"id", "call_write_0001"},
                                    {"type", "function"},
                                    {"function", {{"name", write_tool()}, {"arguments", json::serialize(write_arguments(path, "hello\n"))}}}}};
    endpoint.script({
        http_test::sse({data_event(bare + json::serialize(json::object{{"index", 0}, {"delta", {{"tool_calls", deltas}}}}) + "]}"),
                        data_event(bare + json::serialize(json::object{{"index", 0}, {"delta", json::object{}}, {"finish_reason", "tool_calls"}}) + "]}"),
                        data_event("[DONE]")}),
        finish_reply(),
        completion("Done.", json::array{}),
    });
    auto run = chat("write a file", {}, true);
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << tail(log());
    EXPECT_EQ(read_text(path), "hello\n");
    EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "completed");
    auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[1].body.find("new.txt"), std::string::npos);
    EXPECT_EQ(log().find("Error parsing JSON"), std::string::npos);
}

// A chunk that cannot be read fails the call with the decoder's text; the turn is not completed.
TEST_P(ChatCliReplies, AChunkThatCannotBeReadFailsTheCall) {
    endpoint.script({http_test::sse({data_event(R"({"id":"x","choices":{"index":0}})"),
                                     replies_chunk(json::object{{"index", 0}, {"delta", json::object{}}, {"finish_reason", "stop"}}),
                                     data_event("[DONE]")}),
                     completion("Done.", json::array{})});
    auto run = chat("say hello", {});
    EXPECT_EQ(run.status, 1) << run.err << "\n" << run.out << "\n" << tail(log());
    EXPECT_NE(run.err.find("error 985: Error parsing JSON: "), std::string::npos) << run.err;
    EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "failed");
}

// The errors of an endpoint say their status and the server's own message, with one code on both
// roads; an endless error body is read only as far as its kept part.
TEST_P(ChatCliReplies, AnEndpointsErrorSaysItsStatusAndMessage) {
    Step endless = replies_page(500, "text/plain", std::string(4096, 'e'));
    endless.chunks.front().repeat = 0;
    endless.chunks.front().delay = 1ms;
    struct Case {
        const char* name;
        Step step;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"empty 404", replies_page(404, "application/json", ""), "error 985: HTTP status 404\n"},
        {"JSON error", replies_page(401, "application/json", R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"),
         "error 985: HTTP status 401: Incorrect API key\n"},
        {"HTML page", replies_page(502, "text/html", "<html><head><title>502 Bad Gateway</title></head><body>" + std::string(3000, 'x') + "</body></html>"),
         "error 985: HTTP status 502: 502 Bad Gateway\n"},
        {"error in the stream", http_test::sse({data_event(R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})")}),
         "error 985: Incorrect API key\n"},
        {"endless body", endless, "error 985: HTTP status 500: eeee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data());
        script_from_now({c.step});
        const auto began = std::chrono::steady_clock::now();
        auto run = chat("say hello", {}, false,
                        {{"CORVO_MODEL_CLIENT_TOTAL_TIMEOUT_MS", "50000"}, {"CORVO_HTTP_MAX_ERROR_BODY_BYTES", "1024"}});
        EXPECT_LT(std::chrono::steady_clock::now() - began, 45s);
        EXPECT_EQ(run.status, 1) << run.err << "\n" << tail(log());
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("<html>"), std::string::npos) << run.err;
        EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "failed");
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, ChatCliReplies, testing::Values(false, true), replies_road_name);

}  // namespace
}  // namespace corvo::e2e
