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

std::uint32_t count_of(std::int32_t count) { return count > 0 ? static_cast<std::uint32_t>(count) : 0; }

// A chunk's error text: a provider's JSON error body by its code and message, any other text as it is.
LLMError chunk_error(const llm_client::LLMClientResponse& chunk) {
    boost::system::error_code ec;
    bj::value body = bj::parse(chunk.error, ec);
    if (!ec)
        if (auto error = parse_api_error(body)) return std::move(*error);
    if (chunk.error.empty()) return LLMError(OtherError{fmt::format("API error ({}): Unknown API error", chunk.code)});
    return LLMError(OtherError{chunk.error});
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

void ChunkEventFolder::fold(llm_client::LLMClientResponse chunk, std::deque<llm::LLMStreamItem>& out) {
    if (ended_) return;
    if (chunk.code != 0 || !chunk.error.empty()) {
        out.emplace_back(std::unexpected(chunk_error(chunk)));
        ended_ = true;
        return;
    }
    if (chunk.event_name == "token_usage") {
        usage_.emplace();
        usage_->prompt_tokens = count_of(chunk.prompt_tokens);
        usage_->completion_tokens = count_of(chunk.completion_tokens);
        usage_->total_tokens = count_of(chunk.total_tokens);
        return;
    }
    if (!chunk.stop_reason.empty()) {
        // The providers end a reply in more than one way ("DONE" after the usage, then "[DONE]").
        if (!finished_) out.emplace_back(ev::Finish{std::nullopt, usage_});
        finished_ = true;
        tool_calls_.clear();
        return;
    }
    if (flavour_.show_reasoning && flavour_.reasoning_model && chunk.reasoning_content &&
        !chunk.reasoning_content->empty()) {
        std::string reasoning = std::move(*chunk.reasoning_content);
        out.emplace_back(ev::Text{llm::ReplyText("Reasoning: " + reasoning), std::move(reasoning), std::nullopt});
    }
    if (!chunk.chat_completion.empty()) {
        accumulated_text_.append(chunk.chat_completion);
        out.emplace_back(ev::Text{accumulated_text_, std::nullopt, std::nullopt});
    }
    if (chunk.tool_calls)
        for (const auto& piece : *chunk.tool_calls) fold_tool_call(piece, out);
}

void ChunkEventFolder::fold_tool_call(const llm_client::LLMClientToolCall& piece, std::deque<llm::LLMStreamItem>& out) {
    if (!piece.index || *piece.index < 0) return;
    const auto index = static_cast<std::uint64_t>(*piece.index);
    ToolCallAccumulator& acc = tool_calls_[index];
    if (piece.id && !piece.id->empty()) acc.id = *piece.id;
    if (piece.function.name && !piece.function.name->empty()) acc.name = *piece.function.name;
    acc.arguments += piece.function.arguments;
    if (!acc.name || acc.arguments.empty()) return;
    auto repaired = json_repair::repair_json(acc.arguments);
    if (!repaired) return;
    boost::system::error_code ec;
    bj::value arguments = bj::parse(*repaired, ec);
    if (ec) return;
    CORVO_LOG_TRACE("accumulator.arguments: {}", acc.arguments);
    framework::ToolCall call;
    call.id = acc.id.value_or("");
    call.index = index;
    call.function.name = *acc.name;
    call.function.arguments = std::move(arguments);
    out.emplace_back(ev::ToolCall{std::move(call), std::nullopt, std::nullopt});
}

ChunkReplyStream::ChunkReplyStream(std::unique_ptr<llm_client::ChunkStream> chunks, ChatStreamFlavour flavour,
                                   std::optional<base::CancellationToken> cancellation)
    : chunks_(std::move(chunks)), folder_(flavour), cancellation_(std::move(cancellation)) {}

boost::asio::awaitable<std::optional<llm::LLMStreamItem>> ChunkReplyStream::next() {
    for (;;) {
        if (!ready_.empty()) {
            llm::LLMStreamItem item = std::move(ready_.front());
            ready_.pop_front();
            co_return item;
        }
        if (!chunks_) co_return std::nullopt;
        if (folder_.ended()) {
            chunks_.reset();
            continue;
        }
        auto chunk = co_await chunks_->next();
        if (!chunk) {
            chunks_.reset();
            // The model client ends a cancelled stream without a word; the framework wants to know.
            if (cancellation_ && cancellation_->is_cancelled())
                co_return llm::LLMStreamItem(std::unexpected(LLMError(framework::core::llm_error::RequestCancelled{})));
            continue;
        }
        if (!*chunk) {
            chunks_.reset();
            const auto& error = chunk->error();
            co_return llm::LLMStreamItem(std::unexpected(
                LLMError(OtherError{"Stream chunk error: " + (error.text.empty() ? error.display() : error.text)})));
        }
        folder_.fold(std::move(**chunk), ready_);
    }
}

}  // namespace corvo::language_models
