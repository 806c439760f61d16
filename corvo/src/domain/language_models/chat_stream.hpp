#pragma once
// The framework's reply stream over the model client's chunk stream: the text the model delivers in
// pieces accumulated (each Text event holds the whole text so far), each tool call as far as it has
// arrived (its arguments repaired into valid JSON), and one Finish event, with the usage seen, when
// the reply ends. An error chunk, a broken or stalled read and a cancelled call end the stream with
// one error.

#include "framework/llm/llm.hpp"
#include "infrastructure/llm_client/llm_client.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvo::language_models {

namespace llm = framework::llm;
using framework::core::LLMError;

// An "error" member makes the value a provider error: "API error (<code>): <message>", the code
// 0 and the message "Unknown API error" when they are missing or of another type.
std::optional<LLMError> parse_api_error(const boost::json::value& value);

// What differs between the clients' streams.
struct ChatStreamFlavour {
    // DeepSeek: the client shows reasoning, and the model is the reasoning model. With both, each
    // reasoning piece is a Text event "Reasoning: <piece>" whose `reasoning` holds the piece.
    bool show_reasoning = false;
    bool reasoning_model = false;
};

// Turns chunks into framework events; the stream and the fuzz target share it.
class ChunkEventFolder {
public:
    explicit ChunkEventFolder(ChatStreamFlavour flavour) : flavour_(flavour) {}

    // The events of one chunk (at most one error, after which nothing more comes).
    void fold(llm_client::LLMClientResponse chunk, std::deque<llm::LLMStreamItem>& out);
    bool ended() const { return ended_; }

private:
    struct ToolCallAccumulator {
        std::string arguments;
        std::optional<std::string> id;
        std::optional<std::string> name;
    };

    void fold_tool_call(const llm_client::LLMClientToolCall& piece, std::deque<llm::LLMStreamItem>& out);

    ChatStreamFlavour flavour_;
    llm::ReplyText accumulated_text_;
    std::unordered_map<std::uint64_t, ToolCallAccumulator> tool_calls_;
    std::optional<llm::LLMUsage> usage_;
    bool finished_ = false;
    bool ended_ = false;
};

class ChunkReplyStream final : public llm::ReplyStream {
public:
    ChunkReplyStream(std::unique_ptr<llm_client::ChunkStream> chunks, ChatStreamFlavour flavour,
                     std::optional<base::CancellationToken> cancellation);
    boost::asio::awaitable<std::optional<llm::LLMStreamItem>> next() override;

private:
    std::unique_ptr<llm_client::ChunkStream> chunks_;
    ChunkEventFolder folder_;
    std::optional<base::CancellationToken> cancellation_;
    std::deque<llm::LLMStreamItem> ready_;
};

}  // namespace corvo::language_models
