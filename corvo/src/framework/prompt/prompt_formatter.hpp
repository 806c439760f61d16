#pragma once
// A formatter turns one turn's typed inputs into the prompt sent to the model: the system message,
// the user messages and their token figures. A provider hands out its formatters by name; the
// turn loop asks for "default". Implementations are shared and immutable.

#include "framework/core/error.hpp"
#include "framework/message.hpp"
#include "framework/prompt/prompt_provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::prompt {

// The typed inputs of one formatter call: at most one value per type.
using PromptInputs = RenderContext;

struct FormattedPrompt {
    Message system_prompt = Message::system("");
    std::vector<Message> user_input_messages;
    // The text parts of the user input messages joined with "\n\n".
    std::string user_text;
    std::uint32_t user_input_token_limit = 0;
    std::uint32_t system_prompt_tokens = 0;
    // The serialized render input, when raw prompt collection is on.
    std::optional<std::string> raw_prompt_input;
};

using FormatResult = std::expected<FormattedPrompt, PromptProviderError>;
using FormatterResult = std::expected<std::shared_ptr<class PromptFormatter>, PromptProviderError>;

class PromptFormatter {
public:
    virtual ~PromptFormatter() = default;

    virtual boost::asio::awaitable<FormatResult> format(PromptInputs inputs) const = 0;
    // The declared inputs, in the order `format_checked` checks them.
    virtual std::vector<RequiredEntry> input_keys() const = 0;
    // MissingVariable naming the first declared input without a value; `format` otherwise.
    boost::asio::awaitable<FormatResult> format_checked(PromptInputs inputs) const;
    // A finished sub-agent's result for the parent's conversation; RenderFail "Not implemented"
    // unless a formatter offers it.
    virtual boost::asio::awaitable<PromptResult> render_sub_agent_result(PromptInputs inputs) const;
};

}  // namespace corvo::framework::prompt
