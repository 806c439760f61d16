#include "domain/language_models/chat_stream.hpp"

#include "infrastructure/json_repair/json_repair.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

namespace corvo::language_models {

namespace bj = boost::json;
namespace ev = framework::llm::llm_stream_event;
using framework::core::llm_error::OtherError;

namespace {

// A non-negative integer member, cut to 32 bits; 0 otherwise.
std::uint32_t count_of(const bj::object& usage, std::string_view key) {
    const bj::value* v = usage.if_contains(key);
    if (!v) return 0;
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint32_t>(v->get_int64());
    if (v->is_uint64()) return static_cast<std::uint32_t>(v->get_uint64());
    return 0;
}

std::optional<std::uint64_t> index_of(const bj::object& element) {
    const bj::value* v = element.if_contains("index");
    if (!v) return std::nullopt;
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    if (v->is_uint64()) return v->get_uint64();
    return std::nullopt;
}

const bj::string* non_empty_string(const bj::object& object, std::string_view key) {
    const bj::value* v = object.if_contains(key);
    if (!v || !v->is_string() || v->get_string().empty()) return nullptr;
    return &v->get_string();
}

}  // namespace

std::optional<LLMError> parse_api_error(const bj::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const bj::value* error = object->if_contains("error");
    if (!error) return std::nullopt;
    std::string message = "Unknown API error";
    std::int64_t code = 0;
    if (const auto* fields = error->if_object()) {
        if (const auto* m = fields->if_contains("message"); m && m->is_string()) message = m->get_string();
        if (const auto* c = fields->if_contains("code")) {
            if (c->is_int64()) code = c->get_int64();
            else if (c->is_uint64() && c->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
                code = static_cast<std::int64_t>(c->get_uint64());
        }
    }
    return LLMError(OtherError{fmt::format("API error ({}): {}", code, message)});
}

void ChatEventDecoder::feed(std::string_view bytes, std::deque<llm::LLMStreamItem>& out) {
    if (ended_ || bytes.empty()) return;
    probe_whole_body(bytes, false, out);
    if (ended_) return;
    events_.feed(bytes);
    drain_events(out);
}

void ChatEventDecoder::finish(std::deque<llm::LLMStreamItem>& out) {
    if (ended_) return;
    probe_whole_body({}, true, out);
    if (ended_) return;
    events_.finish();
    drain_events(out);
    ended_ = true;
}

void ChatEventDecoder::probe_whole_body(std::string_view bytes, bool at_end, std::deque<llm::LLMStreamItem>& out) {
    if (!whole_body_) return;
    boost::system::error_code ec;
    if (at_end) {
        whole_body_->finish(ec);
    } else {
        // What follows a complete value is left to the event reader.
        whole_body_->write_some(bytes.data(), bytes.size(), ec);
    }
    if (ec) {
        whole_body_.reset();
        return;
    }
    if (!whole_body_->done()) return;
    bj::value value = whole_body_->release();
    whole_body_.reset();
    if (auto error = parse_api_error(value)) {
        out.emplace_back(std::unexpected(std::move(*error)));
        ended_ = true;
    }
}

void ChatEventDecoder::drain_events(std::deque<llm::LLMStreamItem>& out) {
    while (events_.next(event_)) {
        if (ended_) continue;
        const std::string& data = event_.data;
        if (data.empty()) continue;
        if (data == "[DONE]") {
            if (flavour_.done_drops_rest)
                while (events_.next(event_)) {
                }
            continue;
        }
        boost::system::error_code ec;
        bj::value value = bj::parse(data, ec);
        if (ec) {
            CORVO_LOG_WARN("[ChatStream] skipped an event whose data is not JSON ({} bytes): {}", data.size(),
                           ec.message());
            continue;
        }
        process_value(value, out);
    }
}

void ChatEventDecoder::process_value(const bj::value& value, std::deque<llm::LLMStreamItem>& out) {
    if (auto error = parse_api_error(value)) {
        out.emplace_back(std::unexpected(std::move(*error)));
        ended_ = true;
        return;
    }
    const auto* object = value.if_object();
    if (!object) return;
    std::optional<llm::LLMUsage> usage;
    if (const bj::value* u = object->if_contains("usage")) {
        usage.emplace();
        if (const auto* counts = u->if_object()) {
            usage->prompt_tokens = count_of(*counts, "prompt_tokens");
            usage->completion_tokens = count_of(*counts, "completion_tokens");
            usage->total_tokens = count_of(*counts, "total_tokens");
        }
    }
    const bj::value* choices = object->if_contains("choices");
    if (!choices || !choices->is_array() || choices->get_array().empty()) return;
    const auto* choice = choices->get_array().front().if_object();
    if (!choice) return;
    const bj::value* delta_value = choice->if_contains("delta");
    if (!delta_value) return;
    if (const auto* delta = delta_value->if_object()) {
        if (flavour_.show_reasoning && flavour_.reasoning_model) {
            if (const auto* piece = non_empty_string(*delta, "reasoning_content")) {
                std::string reasoning(*piece);
                out.emplace_back(ev::Text{llm::ReplyText("Reasoning: " + reasoning), std::move(reasoning), usage});
            }
        }
        if (const auto* piece = non_empty_string(*delta, "content")) {
            accumulated_text_.append(*piece);
            out.emplace_back(ev::Text{accumulated_text_, std::nullopt, usage});
        }
        if (const auto* calls = delta->if_contains("tool_calls"); calls && calls->is_array())
            for (const auto& element : calls->get_array()) process_tool_call(element, usage, out);
    }
    const bj::value* reason = choice->if_contains("finish_reason");
    if (!reason || !reason->is_string()) return;
    const std::string_view finish_reason = reason->get_string();
    if (finish_reason == "tool_calls") tool_calls_.clear();
    if (finish_reason == "tool_calls" || finish_reason == "stop") out.emplace_back(ev::Finish{std::nullopt, usage});
}

void ChatEventDecoder::process_tool_call(const bj::value& element, const std::optional<llm::LLMUsage>& usage,
                                         std::deque<llm::LLMStreamItem>& out) {
    const auto* fields = element.if_object();
    if (!fields) return;
    auto index = index_of(*fields);
    if (!index) return;
    ToolCallAccumulator& acc = tool_calls_[*index];
    if (const auto* id = non_empty_string(*fields, "id")) acc.id = std::string(*id);
    if (const auto* function = fields->if_contains("function")) {
        if (const auto* f = function->if_object()) {
            if (const auto* name = non_empty_string(*f, "name")) acc.name = std::string(*name);
            if (const auto* arguments = f->if_contains("arguments"); arguments && arguments->is_string())
                acc.arguments.append(arguments->get_string());
        }
    }
    if (!acc.name) return;
    std::optional<bj::value> candidate;
    std::optional<std::string> repaired_text;
    if (!acc.arguments.empty()) {
        if (auto repaired = json_repair::repair_json(acc.arguments)) {
            boost::system::error_code ec;
            bj::value arguments = bj::parse(*repaired, ec);
            if (!ec) {
                candidate = std::move(arguments);
                repaired_text = std::move(*repaired);
            }
        }
    }
    if (flavour_.trace_tool_arguments) {
        CORVO_LOG_TRACE("accumulator.arguments: {}", acc.arguments);
        if (repaired_text) CORVO_LOG_TRACE("json: {}", *repaired_text);
    }
    if (!candidate) return;
    framework::ToolCall call;
    call.id = acc.id.value_or("");
    call.index = *index;
    call.function.name = *acc.name;
    call.function.arguments = std::move(*candidate);
    out.emplace_back(ev::ToolCall{std::move(call), std::nullopt, usage});
}

ChatEventStream::ChatEventStream(std::unique_ptr<LimitedBody> body, ChatStreamFlavour flavour)
    : body_(std::move(body)), decoder_(flavour) {}

boost::asio::awaitable<std::optional<llm::LLMStreamItem>> ChatEventStream::next() {
    for (;;) {
        if (!ready_.empty()) {
            llm::LLMStreamItem item = std::move(ready_.front());
            ready_.pop_front();
            if (!item) {
                ready_.clear();
                body_.reset();
                body_done_ = true;
            }
            co_return item;
        }
        if (body_done_ || decoder_.ended()) {
            body_.reset();
            co_return std::nullopt;
        }
        auto bytes = co_await body_->read();
        if (!bytes) {
            body_done_ = true;
            body_.reset();
            if (bytes.error().cancelled) co_return llm::LLMStreamItem(std::unexpected(
                LLMError(framework::core::llm_error::RequestCancelled{})));
            co_return llm::LLMStreamItem(
                std::unexpected(LLMError(OtherError{"Stream chunk error: " + bytes.error().text})));
        }
        if (bytes->empty()) {
            body_done_ = true;
            decoder_.finish(ready_);
        } else {
            decoder_.feed(*bytes, ready_);
        }
    }
}

}  // namespace corvo::language_models
