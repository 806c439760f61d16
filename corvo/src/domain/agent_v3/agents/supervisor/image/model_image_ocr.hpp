#pragma once
// The model side of the supervisor's image step: the OCR switch in the model manager's switch
// record of the run's model (no record: off), and the OCR model configured for its function, asked through the v3 model client with
// the built-in OCR prompt and the request's images.

#include "domain/agent_v3/agents/supervisor/image/image_handler.hpp"
#include "domain/model/model_manager.hpp"
#include "framework/llm/llm.hpp"

#include <memory>

namespace corvo::agent_v3::supervisor {

class ModelImageOcr final : public ImageOcr {
public:
    // `client` is the v3 model client (the raw chat model); without it every OCR request fails
    // with LLMProviderError. Without `manager` no OCR model is found.
    ModelImageOcr(std::shared_ptr<model::SharedModelManager> manager, std::shared_ptr<framework::llm::LLM> client)
        : manager_(std::move(manager)), client_(std::move(client)) {}

    boost::asio::awaitable<bool> enable_image_ocr(framework::graph::SharedRunContext context) const override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, framework::core::AgentError>> read_images(
        framework::graph::SharedRunContext context, std::vector<chat::ImagePart> images) const override;

private:
    std::shared_ptr<model::SharedModelManager> manager_;
    std::shared_ptr<framework::llm::LLM> client_;
};

// The OCR request: one user message, the prompt text, then one image part per image in order.
framework::Message ocr_request_message(std::string prompt, const std::vector<chat::ImagePart>& images);

}  // namespace corvo::agent_v3::supervisor
