#include "backend_standin.hpp"

#include "json_file.hpp"
#include "notes.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <pthread.h>

namespace corvo::host {
namespace json = boost::json;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view catalogue_path = "api/ide/v1/get_detail_param";
constexpr std::string_view prompt_path = "api/ide/v1/llm_raw_chat_prompt";
constexpr std::string_view audit_log_path = "api/ide/v1/tenant/report_audit_log";
// A prompt request carries whole files of the workspace.
constexpr std::uint64_t request_body_limit = 64ull << 20;
// What one read of a connection may take at most.
constexpr std::size_t read_room = 64 * 1024;

StandinReply refusal(unsigned status, std::string message) {
    return StandinReply{status, json::object{{"code", status}, {"message", std::move(message)}}};
}

// The request tree is the answer's own: its members are moved into the reply, never copied.

// Leaves out the members of an object that are null, keeping the order of the others.
void drop_nulls(json::object& object) {
    for (auto it = object.begin(); it != object.end();)
        it = it->value().is_null() ? object.stable_erase(it) : it + 1;
}

json::string take_string(json::value* value, const json::storage_ptr& storage) {
    return value && value->is_string() ? std::move(value->get_string()) : json::string(storage);
}

// One content part of the prompt request as the model client's message block: {type, text}, an
// image as its URL.
void to_message_block(json::value& part) {
    auto* object = part.if_object();
    if (!object) return;
    const auto* type = object->if_contains("type");
    const bool image = type && type->is_string() && type->get_string() == "image_url";
    json::value* text = nullptr;
    if (image) {
        auto* url = object->if_contains("image_url");
        text = url && url->is_object() ? url->get_object().if_contains("url") : nullptr;
    } else {
        text = object->if_contains("text");
    }
    json::object block(3, object->storage());
    block.emplace("type", image ? "image_url" : "text");
    block.emplace("text", take_string(text, object->storage()));
    if (auto* cache = object->if_contains("cache_control"); cache && !cache->is_null())
        block.emplace("cache_control", std::move(*cache));
    part = std::move(block);
}

void to_client_message(json::value& message) {
    auto* object = message.if_object();
    if (!object) return;
    drop_nulls(*object);
    if (auto* content = object->if_contains("content"); content && content->is_array()) {
        for (auto& part : content->get_array()) to_message_block(part);
    } else if (!content) {
        object->emplace("content", json::array(object->storage()));
    }
    if (auto* calls = object->if_contains("tool_calls"); calls && calls->is_array()) {
        for (auto& call : calls->get_array())
            if (call.is_object()) drop_nulls(call.get_object());
    }
    if (auto* extra = object->if_contains("extra_info"); extra && extra->is_object()) {
        auto& info = extra->get_object();
        json::object kept(info.storage());
        for (const char* key : {"model", "version", "content"})
            if (auto* v = info.if_contains(key); v && !v->is_null()) kept.emplace(key, std::move(*v));
        *extra = std::move(kept);
    }
}

// The room of the memory an answer is built in, taken once and given up at once: the tree of a
// prompt request holds its strings whole, so it takes about the body's size and a little more for
// its nodes.
std::size_t answer_room(std::size_t body_size) { return body_size + body_size / 2 + 4096; }

StandinReply prompt_answer(std::string_view body, json::storage_ptr storage) {
    auto request = parse_json(body, std::move(storage));
    auto* object = request ? request->if_object() : nullptr;
    if (!object) return refusal(400, "the prompt request is not a JSON object");
    auto* messages = object->if_contains("messages");
    if (!messages || !messages->is_array() || messages->get_array().empty())
        return refusal(400, "the prompt request holds no readable messages");
    for (auto& message : messages->get_array()) to_client_message(message);
    json::object reply(1, object->storage());
    reply.emplace("messages", std::move(*messages));
    return StandinReply{200, std::move(reply)};
}

// Serialises a reply into `out`, whose room is taken once from `size_hint` and grown only when the
// text is longer.
void serialize_into(std::string& out, const json::value& body, std::size_t size_hint) {
    json::serializer serializer;
    serializer.reset(&body);
    out.clear();
    while (!serializer.done()) {
        const std::size_t used = out.size();
        out.resize_and_overwrite(std::max(used * 2, used + size_hint), [&](char* text, std::size_t size) {
            return used + serializer.read(text + used, size - used).size();
        });
    }
}

}  // namespace

json::object standin_catalogue(StandinRoad road) {
    json::object config{
        {"config_name", "custom_model_placeholder"},
        {"usage", "chat_completion"},
        {"is_default", false},
        {"extra_config", json::serialize(json::object{{"native_function_call", true}})},
        {"config_source", 2},
    };
    json::object application;
    if (road == StandinRoad::v2) application["enable_agent_process_v3"] = false;
    application["enable_upgrade_all_sessions_to_v3"] = false;
    return json::object{{"config_info_list", json::array{std::move(config)}},
                        {"metadata", json::object{{"client_config", json::serialize(application)}}}};
}

namespace {

// An audit record is taken and noted by its type; its content (the matched text) is never shown.
StandinReply audit_log_answer(std::string_view body) {
    auto request = parse_json(body);
    const json::value* type = request && request->is_object() ? request->as_object().if_contains("audit_log_type") : nullptr;
    if (!type || !type->is_int64()) return refusal(400, "the audit record has no integer audit_log_type");
    note("back-end stand-in: audit record of type {} taken", type->as_int64());
    return StandinReply{200, json::object{{"code", 0}}};
}

}  // namespace

namespace {

// The answer of a path; a prompt's is built in `storage`.
StandinReply answer_of(std::string_view path, std::string_view body, StandinRoad road, json::storage_ptr storage) {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path == catalogue_path) return StandinReply{200, standin_catalogue(road)};
    if (path == audit_log_path) return audit_log_answer(body);
    if (path != prompt_path) return refusal(404, fmt::format("the back-end stand-in does not serve /{}", path));
    return prompt_answer(body, std::move(storage));
}

}  // namespace

StandinReply standin_answer(std::string_view path, std::string_view body, StandinRoad road) {
    return answer_of(path, body, road, json::make_shared_resource<json::monotonic_resource>(answer_room(body.size())));
}

struct BackendStandin::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short port = 0;
    std::atomic<std::size_t>* catalogue_calls = nullptr;
    StandinRoad road = StandinRoad::v3;
    std::thread serving;

    // One connection: requests read and answered in turn, for as long as both sides keep it.
    struct Connection : std::enable_shared_from_this<Connection> {
        Impl& standin;
        tcp::socket socket;
        // Beast reads as much as the buffer has room for, and never less than 512 bytes: left to
        // grow by itself, the buffer stays near that size and a prompt request of some 10 KB is
        // taken in twenty reads.
        boost::beast::flat_buffer buffer;
        std::optional<http::request_parser<http::string_body>> parser;
        http::response<http::string_body> response;

        Connection(Impl& s, tcp::socket connected) : standin(s), socket(std::move(connected)) {
            buffer.reserve(read_room);
        }

        void read_next() {
            parser.emplace();
            parser->body_limit(request_body_limit);
            http::async_read(socket, buffer, *parser, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (!ec) self->answer();
            });
        }

        void answer() {
            auto request = parser->release();
            std::string_view target = request.target();
            auto path = target.substr(0, target.find('?'));
            // The answer's memory is this request's: its tree is never freed node by node.
            json::monotonic_resource memory(answer_room(request.body().size()));
            auto answer = answer_of(path, request.body(), standin.road, &memory);
            if (answer.status == 200 && path.ends_with(catalogue_path)) ++*standin.catalogue_calls;
            response = http::response<http::string_body>{static_cast<http::status>(answer.status), request.version()};
            response.set(http::field::content_type, "application/json");
            // The reply of a prompt is about as long as its request.
            serialize_into(response.body(), answer.body, request.body().size() + 1024);
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            http::async_write(socket, response, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                if (!ec && self->response.keep_alive()) self->read_next();
            });
        }
    };

    void accept_next() {
        acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec != asio::error::operation_aborted) note("back-end stand-in: accept failed: {}", ec.message());
                return;
            }
            std::make_shared<Connection>(*this, std::move(socket))->read_next();
            accept_next();
        });
    }

    // The connections still open go with the handlers that hold them, when the context goes.
    void stop() {
        io.stop();
        if (serving.joinable()) serving.join();
    }
};

std::expected<std::unique_ptr<BackendStandin>, std::string> BackendStandin::start(StandinRoad road) {
    auto impl = std::make_unique<Impl>();
    impl->road = road;
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(fmt::format("the back-end stand-in cannot listen on 127.0.0.1: {}", ec.message()));
    impl->port = impl->acceptor.local_endpoint().port();
    std::unique_ptr<BackendStandin> standin(new BackendStandin(std::move(impl)));
    return standin;
}

BackendStandin::BackendStandin(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)), url_(fmt::format("http://127.0.0.1:{}", impl_->port)) {
    impl_->catalogue_calls = &catalogue_calls_;
    impl_->accept_next();
    impl_->serving = std::thread([impl = impl_.get()] { impl->io.run(); });
    ::pthread_setname_np(impl_->serving.native_handle(), "backend-standin");
}

BackendStandin::~BackendStandin() { impl_->stop(); }

}  // namespace corvo::host
