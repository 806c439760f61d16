#pragma once
// A scripted back end on 127.0.0.1 for the HTTP client's tests. Each accepted request takes the
// next step of the script (the last step repeats) and is recorded with its arrival time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::http_test {

struct Chunk {
    std::chrono::milliseconds delay{0};
    std::string bytes;
    std::uint64_t repeat = 1;  // sent this many times in a row (each after the delay); 0: until the client goes
};

struct Step {
    enum class Mode {
        respond,     // the head, then the chunks, then `end`
        no_head,     // read the request and never answer
        close_now,   // read the request and close the connection without a word
    } mode = Mode::respond;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Chunk> chunks;  // sent as chunks of a chunked body
    enum class End {
        finish,  // the last chunk: the body ends properly
        abort,   // close without the last chunk: a broken read for the client
        stall,   // keep the connection open and send nothing more
    } end = End::finish;
};

// An event-stream response of these events ("event: name\ndata: ...\n\n" texts), ended as given.
Step sse(std::vector<std::string> events, Step::End end = Step::End::finish);
// A JSON reply: the status and the body (none when empty) with "Content-Type: application/json".
Step json_reply(int status, std::string body = "{}");

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> header(std::string_view name) const;
};

class MockBackend {
public:
    MockBackend();
    ~MockBackend();
    MockBackend(const MockBackend&) = delete;
    MockBackend& operator=(const MockBackend&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    void script(std::vector<Step> steps);
    // Every request from now on gets this JSON reply (script({json_reply(status, body)})).
    void answer(int status, std::string body = "{}");
    // While held, requests are recorded but not answered; released, the waiting ones are answered.
    void hold(bool on);
    // Answers each request with the step the function gives for it (the script when it gives
    // none); called on the server's thread.
    void route(std::function<std::optional<Step>(const RecordedRequest&)> responder);
    std::vector<RecordedRequest> requests() const;
    // Waits until this many requests have come, or the time is up; the count then.
    std::size_t wait_for_requests(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;
    // Connections that the client closed while the server still held them open (stalled or waiting).
    std::size_t wait_for_disconnects(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 where nothing listens, kept so for the rest of the process.
std::string dead_url();

}  // namespace corvo::http_test
