#pragma once
// The step between idle and planning that reads the request's images with the OCR model, when the
// supervisor's model configuration turns image OCR on, and keeps the text in UserState.image_info.

#include "domain/records/chat/chat_message_part.hpp"
#include "framework/graph/node_handler.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::supervisor {

inline constexpr std::string_view image_ocr_template_key = "prompt_template_image_ocr";
inline constexpr std::size_t ocr_info_limit = 20000;

// What the step asks of the model side.
class ImageOcr {
public:
    virtual ~ImageOcr() = default;
    // The OCR switch of the model configuration of the run's model; off when it has no entry.
    virtual boost::asio::awaitable<bool> enable_image_ocr(framework::graph::SharedRunContext context) const = 0;
    // The OCR model's text for the images, read with the planning turn's stream processing;
    // nothing when no OCR model is configured for the chat's model selection. Errors:
    // LLMProviderError (no client), LLMError (the model call), or the stream's error.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, framework::core::AgentError>> read_images(
        framework::graph::SharedRunContext context, std::vector<chat::ImagePart> images) const = 0;
};

// "\nHere is the ocr information from the images: ( If you can see the image, you should ignore
// this info )\n" + text + "\n", cut to at most 20000 bytes on a character boundary with
// "...[truncated]" appended when longer.
std::string ocr_information_text(std::string_view ocr_text);

class ImageHandler final : public framework::graph::Handler<framework::graph::NoValue, framework::graph::NoValue> {
public:
    explicit ImageHandler(std::shared_ptr<const ImageOcr> ocr) : ocr_(std::move(ocr)) {}

    std::string_view name() const override;
    boost::asio::awaitable<framework::graph::Outcome<framework::graph::NoValue>> handle(
        framework::graph::NoValue input, framework::graph::SharedRunContext context,
        framework::graph::AgentExecution& execution) const override;

private:
    std::shared_ptr<const ImageOcr> ocr_;
};

}  // namespace corvo::agent_v3::supervisor
