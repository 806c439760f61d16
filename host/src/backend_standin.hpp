#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace corvo::host {

// What the stand-in answers a path of the gateway with: a status and a JSON body.
struct StandinReply {
    unsigned status = 200;
    boost::json::value body;
};

// Which agent process new sessions take: v3 leaves the application switch unset (its default,
// on); v2 turns it off.
enum class StandinRoad { v3, v2 };

// The catalogue of one function: a configuration for user-configured models, with native tool
// calls on, and the application switches of the road.
boost::json::object standin_catalogue(StandinRoad road = StandinRoad::v3);

// The answer of one gateway call by path (without the query) and JSON body: the model catalogue,
// a user-configured model's prompt request answered with the request's own messages, and an audit
// record taken with a note of its type on standard error; every other path is refused with 404.
StandinReply standin_answer(std::string_view path, std::string_view body, StandinRoad road = StandinRoad::v3);

// The back end's stand-in: an HTTP server on 127.0.0.1 with a port of its own, its connections
// served on one thread of its own as their requests arrive, until the server is destroyed.
class BackendStandin {
public:
    static std::expected<std::unique_ptr<BackendStandin>, std::string> start(StandinRoad road = StandinRoad::v3);
    ~BackendStandin();
    BackendStandin(const BackendStandin&) = delete;
    BackendStandin& operator=(const BackendStandin&) = delete;

    // "http://127.0.0.1:PORT"
    const std::string& url() const { return url_; }
    // How many catalogue calls were answered.
    std::size_t catalogue_calls() const { return catalogue_calls_.load(); }

    struct Impl;

private:
    explicit BackendStandin(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::string url_;
    std::atomic<std::size_t> catalogue_calls_ = 0;
};

}  // namespace corvo::host
