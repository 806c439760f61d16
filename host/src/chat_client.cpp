/*
 * Matches incoming messages to the callers waiting for them. call() numbers a request, sends it
 * and blocks until on_message() stores the response with that id; request() and start_stream()
 * unwrap its result. Stream messages go to a per-stream entry, where a registered callback takes
 * them at once or they queue for next_reply(). mutex_ guards the responses, the streams and the
 * next id, and the one condition variable serves all waiters, so each checks its own condition on
 * waking.
 */
#include "chat_client.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/core.h>

namespace corvo::host {
namespace json = boost::json;

namespace {

// The rest of the method name is the stream's id: "rpc.stream.42" belongs to stream "42".
constexpr std::string_view stream_prefix = "rpc.stream.";

// The mark may sit in the notification's own meta or in that of its params. Only the presence of
// "done" counts; its value is not read.
bool is_last(const json::object& notification) {
    for (const json::object* where : {&notification, notification.if_contains("params")
                                                         ? notification.at("params").if_object()
                                                         : nullptr}) {
        if (!where) continue;
        const auto* meta = where->if_contains("meta");
        if (meta && meta->is_object() && meta->as_object().contains("done")) return true;
    }
    return false;
}

}  // namespace

void ChatClient::on_message(json::value message) {
    auto* object = message.if_object();
    if (!object) return;
    {
        std::lock_guard lock(mutex_);
        const auto* method = object->if_contains("method");
        if (method && method->is_string() && method->as_string().starts_with(stream_prefix)) {
            // Creates the entry on first sight, so replies that arrive before the caller has
            // learned the stream's id are kept.
            auto& stream = streams_[std::string(method->as_string().subview(stream_prefix.size()))];
            const bool last = is_last(*object);
            auto* params = object->if_contains("params");
            auto* data = params && params->is_object() ? params->as_object().if_contains("data") : nullptr;
            auto* reply = data && data->is_object() ? data->as_object().if_contains("params") : nullptr;
            if (reply && reply->is_object()) {
                // The callback gets a reply only when none is queued and the reader is not still
                // busy with one; otherwise it would overtake earlier replies. It runs with mutex_
                // held, so it must not call back into this client. If it returns false, the reply
                // is queued.
                const bool taken = stream.take && !stream.ended && !stream.reading && stream.replies.empty() &&
                                   stream.take(reply->as_object());
                if (!taken) stream.replies.push_back(std::move(reply->as_object()));
                // A reader waiting for what was taken need not wake.
                else if (!last) return;
            }
            // Set after the reply is queued, so a last message that carries a reply still has it
            // delivered before the end is reported.
            if (last) stream.ended = true;
        } else if (!method) {
            const auto* id = object->if_contains("id");
            if (!id || !id->is_int64()) return;
            // The id is read out first because it lives inside the object that the next line moves
            // away.
            const std::int64_t key = id->as_int64();
            responses_[key] = std::move(*object);
        } else {
            return;
        }
    }
    arrived_.notify_all();
}

// Follows the same ordering rule as on_message(). False means the line was not consumed and
// nothing changed for its replies; true means take_text had it. Waiters are woken only for the
// last line, as the others leave them nothing to read.
bool ChatClient::on_stream_line(const StreamLine& line) {
    {
        std::lock_guard lock(mutex_);
        auto& stream = streams_[line.stream_id];
        if (!stream.take_text || stream.ended || stream.reading || !stream.replies.empty()) return false;
        stream.take_text(line.reply);
        if (!line.last) return true;
        stream.ended = true;
    }
    arrived_.notify_all();
    return true;
}

std::expected<json::object, std::string> ChatClient::call(const char* method, json::object envelope,
                                                          std::chrono::milliseconds wait) {
    std::int64_t id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
    }
    json::object packet{{"packet_type", "request"},
                        {"channel_id", fmt::format("c{}", id)},
                        {"session_id", "conn-1"},
                        {"params", std::move(envelope)}};
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", json::array{std::move(packet)}}};
    // Sent without the lock, so the response can be stored while this runs. One that arrives
    // before the wait begins is found by the wait's first check.
    ide_.send(json::serialize(message));
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, wait, [&] { return responses_.contains(id); }))
        return std::unexpected(fmt::format("no reply within {} ms", wait.count()));
    // Moved out and erased, so a response is handed over once and does not pile up.
    auto response = std::move(responses_.at(id));
    responses_.erase(id);
    const auto* result = response.if_contains("result");
    // A JSON-RPC error has no result object, so it ends here with the whole response as the error
    // text.
    if (!result || !result->is_object()) return std::unexpected("the call failed: " + json::serialize(response));
    return result->as_object();
}

std::expected<json::object, std::string> ChatClient::request(json::object envelope, std::chrono::milliseconds wait) {
    auto result = call("request", std::move(envelope), wait);
    if (!result) return std::unexpected(result.error());
    const auto* reply = result->if_contains("params");
    if (!reply || !reply->is_object()) return std::unexpected("a reply without params: " + json::serialize(*result));
    return reply->as_object();
}

std::expected<std::string, std::string> ChatClient::start_stream(json::object envelope, std::chrono::milliseconds wait) {
    auto result = call("request_stream", std::move(envelope), wait);
    if (!result) return std::unexpected(result.error());
    const auto* id = result->if_contains("streamId");
    if (!id || !id->is_string()) return std::unexpected("a stream reply without streamId: " + json::serialize(*result));
    return std::string(id->as_string());
}

std::optional<json::object> ChatClient::next_reply(const std::string& stream_id) {
    std::unique_lock lock(mutex_);
    // Asking again shows that the reader is done with its previous reply, so the callback may take
    // new ones while this waits. There is no time limit: the wait ends with a queued reply or the
    // end of the stream.
    streams_[stream_id].reading = false;
    arrived_.wait(lock, [&] {
        auto& stream = streams_[stream_id];
        return !stream.replies.empty() || stream.ended;
    });
    auto& stream = streams_[stream_id];
    // Queued replies are handed out even after the end; nullopt comes once the queue is empty.
    if (stream.replies.empty()) return std::nullopt;
    auto reply = std::move(stream.replies.front());
    stream.replies.pop_front();
    stream.reading = true;
    return reply;
}

void ChatClient::take_replies(const std::string& stream_id, std::function<bool(const json::object&)> take,
                              std::function<void(const StreamReply&)> take_text) {
    // Replies already queued stay for next_reply(). With A and B queued, a new C is queued behind
    // them; once the reader has had all three and waits again, D goes to the callback.
    std::lock_guard lock(mutex_);
    auto& stream = streams_[stream_id];
    stream.take = std::move(take);
    stream.take_text = std::move(take_text);
}

}  // namespace corvo::host
