#pragma once
// The reply operations every service handler answers through.

#include "framework/type_registry.hpp"
#include "handler/reply.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::handler {

// The domain services, resolved by type.
using ServiceModule = framework::TypeRegistry;

using SendResult = std::expected<void, std::string>;

class BaseHandler {
public:
    // `trace_id` is the trace of the request, which its route span and every span under it share.
    BaseHandler(std::unique_ptr<ReplySender> reply_channel, telemetry::SharedDrelmExtras telemetry_extras,
                std::shared_ptr<const ServiceModule> services, std::string trace_id = {})
        : reply_channel_(std::move(reply_channel)),
          telemetry_extras_(std::move(telemetry_extras)),
          services_(std::move(services)),
          trace_id_(std::move(trace_id)) {}

    const telemetry::SharedDrelmExtras& telemetry_extras() const { return telemetry_extras_; }
    const ServiceModule& services() const { return *services_; }
    ReplySender& reply_channel() { return *reply_channel_; }
    const std::string& trace_id() const { return trace_id_; }

    // The service registered for interface S.
    template <class S>
    std::shared_ptr<S> service() const {
        return services_->get_global<std::shared_ptr<S>>();
    }

    boost::asio::awaitable<SendResult> send_value(bj::value value);

    template <class T>
    boost::asio::awaitable<SendResult> send(T reply) {
        bj::value v;
        try {
            v = json::encode(reply);
        } catch (const std::exception& e) {
            return serialize_failed(e.what());
        }
        return send_value(std::move(v));
    }

    template <class T>
    boost::asio::awaitable<SendResult> send_success(T data) {
        Response r;
        try {
            r = success_status(json::encode(data));
        } catch (const std::exception& e) {
            return serialize_failed(e.what());
        }
        return send_value(serialize_response(std::move(r)));
    }

    // A reply that is JSON already goes out without a copy.
    boost::asio::awaitable<SendResult> send_success(bj::value data) {
        return send_value(serialize_response(success_status(std::move(data))));
    }

    // A success whose data is written as compact JSON text already: the reply goes out as text
    // where the channel takes texts, with the bytes `send_success` would give for the value.
    boost::asio::awaitable<SendResult> send_success_text(std::string data);
    // The same with the data's text in pieces, written one after the other (and read before this
    // returns): a long piece is copied once, into the reply.
    boost::asio::awaitable<SendResult> send_success_pieces(std::initializer_list<std::string_view> data);

    boost::asio::awaitable<SendResult> send_empty_success();
    boost::asio::awaitable<SendResult> send_stream_event(StreamEvent event);
    boost::asio::awaitable<SendResult> send_error(ErrorResponse error);
    // The same reply for an error whose text its source has logged already: the line names the code only.
    boost::asio::awaitable<SendResult> send_logged_error(ErrorResponse error);
    // `type_name` is the handler's full type name, for the log line.
    boost::asio::awaitable<SendResult> send_unknown_method(std::string type_name, std::string method);

private:
    // A reply that cannot be made into JSON: logged, and answered with a system error instead.
    boost::asio::awaitable<SendResult> serialize_failed(std::string error);
    boost::asio::awaitable<SendResult> send_error_reply(ErrorResponse error);
    // Counts the reply's size for the request's event, or logs the failure.
    SendResult sent(const std::expected<std::size_t, std::string>& written);
    boost::asio::awaitable<SendResult> sent_when(
        boost::asio::awaitable<std::expected<std::size_t, std::string>> writing);

    std::unique_ptr<ReplySender> reply_channel_;
    telemetry::SharedDrelmExtras telemetry_extras_;
    std::shared_ptr<const ServiceModule> services_;
    std::string trace_id_;
};

// The entry named `name` of a handler's method table (entries with a `name` member), or null.
template <class Method, std::size_t N>
const Method* find_method(const Method (&methods)[N], std::string_view name) {
    for (const auto& m : methods)
        if (m.name == name) return &m;
    return nullptr;
}

}  // namespace corvo::handler
