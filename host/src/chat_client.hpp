#pragma once

#include "ide_connection.hpp"
#include "stream_line.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace corvo::host {

// The IDE's side of the protocol over the host's one connection: requests with their replies,
// and streams read reply by reply. Messages come in through `on_message`, the connection's
// listener.
class ChatClient {
public:
    explicit ChatClient(IdeConnection& ide) : ide_(ide) {}

    void on_message(boost::json::value message);
    // A stream's reply read from its line, offered to the stream's `take_text` as `take` would be
    // offered it; false when the reply must come as its message instead (through on_message).
    bool on_stream_line(const StreamLine& line);

    // The reply of a "request" call: the envelope's reply object {"code", "message", "data"}.
    std::expected<boost::json::object, std::string> request(boost::json::object envelope,
                                                            std::chrono::milliseconds wait);
    // Starts a "request_stream" call; its stream id.
    std::expected<std::string, std::string> start_stream(boost::json::object envelope, std::chrono::milliseconds wait);
    // The next reply of the stream, waiting as long as it takes; nothing once the stream has ended.
    std::optional<boost::json::object> next_reply(const std::string& stream_id);
    // From now on `take` is offered each reply of the stream on the thread it arrives on, while
    // no earlier reply waits and the reader is not busy with one it took from next_reply: a reply
    // it takes (true) never reaches next_reply. It runs under the client's lock.
    // A reply that on_stream_line reads goes to `take_text` instead, which takes it.
    void take_replies(const std::string& stream_id, std::function<bool(const boost::json::object&)> take,
                      std::function<void(const StreamReply&)> take_text = {});

private:
    std::expected<boost::json::object, std::string> call(const char* method, boost::json::object envelope,
                                                         std::chrono::milliseconds wait);

    IdeConnection& ide_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, boost::json::object> responses_;
    struct Stream {
        std::deque<boost::json::object> replies;
        bool ended = false;
        bool reading = false;  // the reader is busy with a reply next_reply gave it
        std::function<bool(const boost::json::object&)> take;
        std::function<void(const StreamReply&)> take_text;
    };
    std::map<std::string, Stream> streams_;
};

}  // namespace corvo::host
