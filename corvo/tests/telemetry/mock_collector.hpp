#pragma once
// A monitoring collector and gate service on 127.0.0.1 for the telemetry tests: records every
// request and answers with the scripted status and body, or holds the answer until released.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::telemetry_test {

struct CollectedRequest {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::optional<std::string> header(std::string_view name) const;
};

class MockCollector {
public:
    MockCollector();
    ~MockCollector();
    MockCollector(const MockCollector&) = delete;
    MockCollector& operator=(const MockCollector&) = delete;

    std::string url() const;  // "http://127.0.0.1:<port>"
    void answer(int status, std::string body = "{}");
    // While held, requests are recorded but not answered.
    void hold(bool on);
    std::vector<CollectedRequest> requests() const;
    std::size_t wait_for_requests(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvo::telemetry_test
