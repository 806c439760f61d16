#include "infrastructure/adapter/custom_model_proxy_client/aws_handler.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/duration_text.hpp"
#include "corvo/base/encoding.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/llm_client/aws_event_stream.hpp"
#include "infrastructure/llm_client/bedrock.hpp"
#include "infrastructure/llm_client/sigv4.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <limits>
#include <map>


namespace corvo::json {

namespace cmp = custom_model_proxy_client;

Result<cmp::OpenAIMessageContent> Codec<cmp::OpenAIMessageContent>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) return cmp::OpenAIMessageContent(std::string(v.get_string()));
    if (v.is_array()) {
        const bool was_text = ctx.set_from_text(false);
        auto parts = Codec<std::vector<cmp::OpenAIContentPart>>::decode(v, ctx);
        ctx.set_from_text(was_text);
        if (parts) return cmp::OpenAIMessageContent(std::move(*parts));
    }
    return std::unexpected(ctx.error("data did not match any variant of untagged enum OpenAIMessageContent"));
}

bj::value Codec<cmp::OpenAIMessageContent>::encode(const cmp::OpenAIMessageContent& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return bj::value(*s);
    return json::encode(std::get<1>(c));
}

}  // namespace corvo::json

namespace corvo::custom_model_proxy_client {

namespace asio = boost::asio;
namespace bj = boost::json;
using relay::TunnelError;

std::expected<OpenAIRequest, std::string> read_openai_request(std::string_view text) {
    auto read = json::from_text<OpenAIRequest>(text);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

namespace {

TunnelError invalid_message(std::string text) { return TunnelError::of(TunnelError::Kind::InvalidMessage, std::move(text)); }
TunnelError invalid_config(std::string text) { return TunnelError::of(TunnelError::Kind::InvalidConfig, std::move(text)); }

// JSON as the document Bedrock receives: numbers by value, an unsigned beyond the signed range
// as a float.
bj::value json_to_document(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::array: {
            bj::array out;
            for (const auto& e : v.get_array()) out.push_back(json_to_document(e));
            return out;
        }
        case bj::kind::object: {
            bj::object out;
            for (const auto& [k, e] : v.get_object()) out[k] = json_to_document(e);
            return out;
        }
        case bj::kind::uint64:
            if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return bj::value(static_cast<double>(v.get_uint64()));
            return v;
        default: return v;
    }
}

std::string joined_texts(const OpenAIMessageContent& content) {
    if (const auto* s = std::get_if<std::string>(&content)) return *s;
    std::string out;
    bool first = true;
    for (const auto& part : std::get<1>(content)) {
        if (!part.text) continue;
        if (!first) out += '\n';
        first = false;
        out += *part.text;
    }
    return out;
}

bj::object text_block(std::string text) { return {{"text", std::move(text)}}; }

bj::object build_text_message(const std::string& role, std::string text) {
    if (text.empty()) text = "-";
    return {{"role", role}, {"content", bj::array{text_block(std::move(text))}}};
}

std::expected<bj::object, TunnelError> image_block(std::string_view url) {
    if (!url.starts_with("data:")) return std::unexpected(invalid_message("Only data URLs are supported for images"));
    std::string_view rest = url.substr(5);
    const auto sep = rest.find(";base64,");
    if (sep == std::string_view::npos) return std::unexpected(invalid_message("Invalid data URL format"));
    std::string_view media = rest.substr(0, sep);
    while (media.starts_with("image/")) media.remove_prefix(6);
    std::string format(media);
    std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::string_view data = rest.substr(sep + 8);
    auto bytes = base::base64_decode(data);
    if (!bytes) return std::unexpected(invalid_message("Failed to decode base64 image: Invalid base64 data"));
    return bj::object{{"image", bj::object{{"format", format}, {"source", bj::object{{"bytes", base::base64_encode(*bytes)}}}}}};
}

}  // namespace

std::expected<bj::object, TunnelError> converse_stream_body(const OpenAIRequest& request) {
    bj::array system;
    bj::array messages;
    auto convert_failure = [](TunnelError e) {
        CORVO_LOG_ERROR("Failed to convert message: {}", e.text());
        return std::unexpected(std::move(e));
    };
    const auto& in = request.messages;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const auto& m = in[i];
        if (m.role == "system") {
            system.push_back(text_block(m.content ? joined_texts(*m.content) : std::string()));
            continue;
        }
        if (m.role == "tool") {
            bj::array blocks;
            for (; i < in.size() && in[i].role == "tool"; ++i) {
                if (!in[i].tool_call_id || !in[i].content) continue;
                blocks.push_back(bj::object{{"toolResult", bj::object{{"toolUseId", *in[i].tool_call_id},
                                                                     {"content", bj::array{text_block(joined_texts(*in[i].content))}}}}});
            }
            --i;
            if (!blocks.empty()) messages.push_back(bj::object{{"role", "user"}, {"content", std::move(blocks)}});
            continue;
        }
        if (m.tool_calls) {
            bj::array blocks;
            for (const auto& call : *m.tool_calls) {
                auto input = json::parse_strict(call.function.arguments, json::default_max_depth);
                if (!input) {
                    const std::string text = "Failed to parse tool arguments: " + input.error().message;
                    CORVO_LOG_ERROR("{}", text);
                    return std::unexpected(invalid_message(text));
                }
                blocks.push_back(bj::object{{"toolUse", bj::object{{"toolUseId", call.id},
                                                                  {"name", call.function.name},
                                                                  {"input", json_to_document(input->value)}}}});
            }
            messages.push_back(bj::object{{"role", m.role}, {"content", std::move(blocks)}});
            continue;
        }
        if (!m.content) continue;
        if (const auto* text = std::get_if<std::string>(&*m.content)) {
            messages.push_back(build_text_message(m.role, *text));
            continue;
        }
        for (const auto& part : std::get<1>(*m.content)) {
            if (part.type == "text") {
                if (part.text) messages.push_back(build_text_message(m.role, *part.text));
            } else if (part.type == "image_url") {
                if (!part.image_url) continue;
                auto image = image_block(part.image_url->url);
                if (!image) return convert_failure(std::move(image.error()));
                messages.push_back(bj::object{{"role", m.role}, {"content", bj::array{std::move(*image)}}});
            } else {
                CORVO_LOG_WARN("Unknown content part type: {}", part.type);
            }
        }
    }
    bj::object body;
    body["messages"] = std::move(messages);
    if (!system.empty()) body["system"] = std::move(system);
    if (request.max_tokens) body["inferenceConfig"] = bj::object{{"maxTokens", *request.max_tokens}};
    if (request.tools) {
        bj::array tools;
        for (const auto& tool : *request.tools) {
            if (tool.type != "function") continue;
            bj::object spec{{"name", tool.function.name}};
            if (tool.function.description) spec["description"] = *tool.function.description;
            spec["inputSchema"] = bj::object{
                {"json", tool.function.parameters ? json_to_document(*tool.function.parameters) : bj::value(bj::object())}};
            tools.push_back(bj::object{{"toolSpec", std::move(spec)}});
        }
        body["toolConfig"] = bj::object{{"tools", std::move(tools)}};
    }
    return body;
}

bj::object build_stream_chunk(std::uint64_t id, std::string_view model, std::uint32_t index) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t created =
        since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    return {{"id", "chatcmpl-" + std::to_string(id)},
            {"object", "chat.completion.chunk"},
            {"created", created},
            {"model", model},
            {"choices", bj::array{bj::object{{"index", index}, {"delta", bj::object()}}}}};
}

bj::value text_chunk_value(std::string_view content, std::uint64_t id, std::uint32_t index, std::string_view model) {
    auto chunk = build_stream_chunk(id, model, index);
    chunk["choices"].as_array()[0].as_object()["delta"].as_object()["content"] = content;
    return chunk;
}

bj::value tool_call_chunk_value(std::string_view tool_call_id, std::string_view name, std::string_view arguments,
                                std::uint64_t id, std::uint32_t index, std::string_view model) {
    auto chunk = build_stream_chunk(id, model, index);
    bj::object call{{"index", index},
                    {"id", tool_call_id},
                    {"type", "function"},
                    {"function", bj::object{{"name", name}, {"arguments", arguments}}}};
    chunk["choices"].as_array()[0].as_object()["delta"].as_object()["tool_calls"] = bj::array{std::move(call)};
    return chunk;
}

namespace {

struct ToolCallStart {
    std::string id;
    std::string name;
    std::uint32_t ordinal = 0;
};

// Bedrock's event stream as chunk items, numbered as Bedrock's content arrives.
class BedrockItemSource final : public relay::ItemSource {
public:
    BedrockItemSource(std::unique_ptr<http::CurlExchange> exchange, std::string model,
                      std::chrono::steady_clock::time_point start)
        : exchange_(std::move(exchange)), model_(std::move(model)), start_(start) {}
    ~BedrockItemSource() override { CORVO_LOG_DEBUG("AWS stream processing completed"); }

    asio::awaitable<std::optional<std::expected<relay::StreamItem, TunnelError>>> next() override {
        using Result = std::optional<std::expected<relay::StreamItem, TunnelError>>;
        for (;;) {
            if (!pending_.empty()) {
                auto item = std::move(pending_.front());
                pending_.pop_front();
                co_return Result(std::move(item));
            }
            if (ended_) co_return Result();
            auto message = decoder_.next();
            if (!message) {
                CORVO_LOG_ERROR("Bedrock event stream: {}", message.error().text);
                failed("response error");
                continue;
            }
            if (*message) {
                handle(**message);
                continue;
            }
            if (body_ended_) {
                if (decoder_.buffered() > 0) {
                    failed("response error");
                    continue;
                }
                ended_ = true;
                CORVO_LOG_INFO("AWS stream ended (connection closed) after {} messages in {}", messages_, elapsed());
                co_return Result(relay::StreamItem(relay::StreamEnd{std::string("connection_closed"), stats(), seq_}));
            }
            auto read = co_await exchange_->read();
            // Abandoned: the stream was cancelled while it waited, which its task reports.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                ended_ = true;
                co_return Result();
            }
            if (!read) {
                CORVO_LOG_DEBUG("Bedrock read failed: {}", read.error().text);
                failed("response error");
            } else if (read->empty()) {
                body_ended_ = true;
            } else {
                bytes_ = std::move(*read);
                decoder_.feed(bytes_);
            }
        }
    }

private:
    std::string elapsed() const { return base::duration_text(std::chrono::steady_clock::now() - start_); }
    bj::value stats() const {
        bj::object s;
        s["message_count"] = messages_;
        s["duration_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
        return s;
    }
    void delta(std::string event, bj::value chunk) {
        pending_.emplace_back(relay::StreamItem(relay::StreamDelta{std::move(event), std::move(chunk), seq_}));
    }
    void failed(std::string_view text) {
        ended_ = true;
        CORVO_LOG_ERROR("AWS stream error after {} messages in {}: {}", messages_, elapsed(), text);
        bj::object details{{"origin", "downstream"},
                           {"retryable", true},
                           {"retry_after_ms", 5000},
                           {"error_details", text}};
        pending_.emplace_back(relay::StreamItem(relay::StreamFailure{
            seq_, "AWS stream error: " + std::string(text), bj::value(std::move(details)), relay::code_upstream_server}));
    }

    void handle(const llm_client::EventStreamMessage& m) {
        const auto type = m.header(":message-type").value_or("event");
        if (type == "exception" || type == "error") {
            CORVO_LOG_ERROR("Bedrock stream exception {}: {}",
                            json::debug_quoted(m.header(":exception-type").value_or(m.header(":error-code").value_or(""))),
                            json::debug_quoted(m.payload));
            failed("service error");
            return;
        }
        const auto event = m.header(":event-type").value_or("");
        boost::system::error_code ec;
        const bj::value payload = bj::parse(m.payload, ec);
        const bj::object* body = !ec ? payload.if_object() : nullptr;
        if (!body || (event != "contentBlockStart" && event != "contentBlockDelta" && event != "messageStop")) {
            CORVO_LOG_DEBUG("Received unhandled AWS event type");
            return;
        }
        const auto block_index = [&]() -> std::int32_t {
            const auto* i = body->if_contains("contentBlockIndex");
            return i && i->is_int64() ? static_cast<std::int32_t>(i->get_int64()) : 0;
        };
        if (event == "contentBlockStart") {
            const auto* start = body->if_contains("start");
            if (!start || !start->is_object()) {
                CORVO_LOG_DEBUG("Received unhandled AWS event type");
                return;
            }
            const std::int32_t index = block_index();
            CORVO_LOG_DEBUG("Content block started at index: {}", index);
            const auto* use = start->get_object().if_contains("toolUse");
            if (!use || !use->is_object()) return;
            ToolCallStart call{text_of(use->get_object(), "toolUseId"), text_of(use->get_object(), "name"), ordinal_++};
            ++seq_;
            delta("tool_call", tool_call_chunk_value(call.id, call.name, "", seq_, call.ordinal, model_));
            tool_calls_[index] = std::move(call);
            return;
        }
        if (event == "contentBlockDelta") {
            const auto* d = body->if_contains("delta");
            if (!d || !d->is_object()) {
                CORVO_LOG_DEBUG("Received unhandled AWS event type");
                return;
            }
            const auto& dl = d->get_object();
            const std::int32_t index = block_index();
            const auto choice = static_cast<std::uint32_t>(index);
            if (const auto* text = dl.if_contains("text"); text && text->is_string()) {
                ++messages_;
                ++seq_;
                if (!text->get_string().empty()) delta("message", text_chunk_value(text->get_string(), seq_, choice, model_));
            } else if (const auto* r = dl.if_contains("reasoningContent"); r && r->is_object()) {
                ++messages_;
                ++seq_;
                const auto* t = r->get_object().if_contains("text");
                if (t && t->is_string() && !t->get_string().empty())
                    delta("message", text_chunk_value(t->get_string(), seq_, choice, model_));
            } else if (const auto* u = dl.if_contains("toolUse"); u && u->is_object()) {
                ++messages_;
                ++seq_;
                const std::string input = text_of(u->get_object(), "input");
                CORVO_LOG_DEBUG("Received tool use delta: {}", input);
                auto found = tool_calls_.find(index);
                if (found == tool_calls_.end()) {
                    CORVO_LOG_ERROR("Tool use delta without start event for index {}", index);
                    return;
                }
                delta("tool_call", tool_call_chunk_value(found->second.id, found->second.name, input, seq_,
                                                         found->second.ordinal, model_));
            } else {
                CORVO_LOG_DEBUG("Unhandled content block delta type");
            }
            return;
        }
        const std::string reason = text_of(*body, "stopReason");
        auto chunk = build_stream_chunk(seq_, model_, 0);
        chunk["choices"].as_array()[0].as_object()["finish_reason"] = reason;
        delta("message", std::move(chunk));
        CORVO_LOG_INFO("AWS stream ended normally after {} messages in {}", messages_, elapsed());
        pending_.emplace_back(relay::StreamItem(relay::StreamEnd{reason, stats(), seq_}));
        ended_ = true;
    }

    static std::string text_of(const bj::object& o, std::string_view key) {
        const auto* v = o.if_contains(key);
        return v && v->is_string() ? std::string(v->get_string()) : std::string();
    }

    std::unique_ptr<http::CurlExchange> exchange_;
    std::string model_;
    std::chrono::steady_clock::time_point start_;
    std::string bytes_;  // what the decoder reads in place
    llm_client::EventStreamDecoder decoder_;
    std::deque<std::expected<relay::StreamItem, TunnelError>> pending_;
    std::map<std::int32_t, ToolCallStart> tool_calls_;
    std::uint64_t seq_ = 0;
    std::uint64_t messages_ = 0;
    std::uint32_t ordinal_ = 0;
    bool body_ended_ = false;
    bool ended_ = false;
};

TunnelError bedrock_call_failure(std::string cause) {
    CORVO_LOG_ERROR("Error calling AWS Bedrock: {}", cause);
    return TunnelError::http_response(500, "AWS Bedrock API error", std::move(cause));
}

// The service's refusal: its error kind and message.
std::string service_error_text(const http::ResponseHead& head, std::string_view body) {
    std::string kind;
    for (const auto& [name, value] : head.headers) {
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == "x-amzn-errortype") kind = value.substr(0, value.find(':'));
    }
    std::string message(body);
    boost::system::error_code ec;
    const bj::value v = bj::parse(body, ec);
    if (!ec && v.is_object())
        for (const char* key : {"message", "Message"})
            if (const auto* m = v.get_object().if_contains(key); m && m->is_string()) message = m->get_string();
    return "service error: " + (kind.empty() ? "status " + std::to_string(head.status) : kind) + ": " + message;
}

// What the entry takes from the relay's request: the caller's keys, the region and the body.
struct BedrockCall {
    OpenAIRequest request;
    llm_client::AwsCredentials credentials;
    std::string region;
};

std::expected<BedrockCall, TunnelError> read_entry(const relay::HttpRequest& relayed) {
    auto header = [&](const char* name) -> const std::string* {
        auto found = relayed.headers.find(name);
        return found == relayed.headers.end() ? nullptr : &found->second;
    };
    const std::string* authorization = header("Authorization");
    if (!authorization) authorization = header("authorization");
    if (!authorization) return std::unexpected(invalid_config("Missing Authorization header"));
    if (!authorization->starts_with("Bearer ")) return std::unexpected(invalid_config("Authorization header is invalid"));
    const std::string* secret = header("X-Model-Sk");
    if (!secret) return std::unexpected(invalid_config("Missing X-Model-Sk header"));
    const std::string* region = header("X-Model-Region");
    if (!region) return std::unexpected(invalid_config("Missing X-Model-Region header"));
    if (!relayed.body) return std::unexpected(invalid_config("Missing request body"));
    auto request = read_openai_request(relayed.body->text);
    if (!request) return std::unexpected(invalid_message("Failed to parse OpenAI request: " + request.error()));
    // The relay's keys are the caller's own: only a token sent with them belongs to them.
    std::optional<std::string> session_token;
    if (const std::string* token = header("X-Model-Session-Token")) session_token = *token;
    return BedrockCall{std::move(*request), {authorization->substr(7), *secret, std::move(session_token)}, *region};
}

std::expected<http::CurlRequest, TunnelError> signed_converse_stream(const BedrockCall& call,
                                                                     std::string_view runtime_endpoint) {
    auto body = converse_stream_body(call.request);
    if (!body) return std::unexpected(std::move(body.error()));
    http::CurlRequest sent{"POST",
                           llm_client::converse_stream_url(runtime_endpoint, call.region, "global." + call.request.model),
                           {},
                           json::to_text(*body)};
    if (auto host = llm_client::url_host(sent.url)) sent.headers.insert("host", std::move(*host));
    sent.headers.insert("content-type", "application/json");
    sent.headers.insert("accept", "application/vnd.amazon.eventstream");
    auto signature = llm_client::sign_v4({"POST", sent.url, &sent.headers, *sent.body}, call.credentials, call.region,
                                         "bedrock", std::chrono::system_clock::now());
    if (!signature) return std::unexpected(bedrock_call_failure("failed to construct request: " + signature.error()));
    for (const auto& [name, value] : *signature) sent.headers.insert(name, value);
    return sent;
}

}  // namespace

AwsHandler::AwsHandler(std::shared_ptr<http::CurlClient> http, DefaultHandlerLimits limits,
                       llm_client::BedrockEndpoints endpoints)
    : http_(std::move(http)), limits_(limits), endpoints_(std::move(endpoints)) {}

asio::awaitable<std::expected<std::unique_ptr<relay::ItemSource>, TunnelError>> AwsHandler::handle_request(
    relay::StreamRequestContext& context) {
    using Result = std::expected<std::unique_ptr<relay::ItemSource>, TunnelError>;
    auto call = read_entry(context.request);
    if (!call) co_return Result(std::unexpected(std::move(call.error())));
    CORVO_LOG_DEBUG("AWS Bedrock request - Model: {}, Region: {}", call->request.model, call->region);
    const auto start = std::chrono::steady_clock::now();
    auto sent = signed_converse_stream(*call, endpoints_.runtime);
    if (!sent) co_return Result(std::unexpected(std::move(sent.error())));

    auto exchange = http_->start(std::move(*sent), http::TransferOptions{limits_.connect_timeout});
    auto waiting = base::unless_cancelled(exchange->head_before(start + limits_.request_timeout), context.token);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::Cancelled)));
    if (!*waited)
        co_return Result(std::unexpected(bedrock_call_failure(
            "request has timed out after " + base::duration_text(limits_.request_timeout))));
    auto& head = **waited;
    if (!head) co_return Result(std::unexpected(bedrock_call_failure("dispatch failure: " + head.error().text)));
    if (head->status < 200 || head->status > 299) {
        http::ErrorBodyText error_body(http::BodyLimits::from_settings().error_body);
        while (!error_body.cut()) {
            auto piece = co_await exchange->read();
            if (!piece || piece->empty()) break;
            error_body.add(*piece);
        }
        co_return Result(std::unexpected(bedrock_call_failure(service_error_text(*head, error_body.text()))));
    }
    co_return Result(std::make_unique<BedrockItemSource>(std::move(exchange), std::move(call->request.model), start));
}

}  // namespace corvo::custom_model_proxy_client
