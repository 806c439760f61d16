/*
 * Collects the image parts of the user query, has them read as text through ImageOcr, and stores
 * the framed text in the run state. The node leaves the state untouched when there are no images,
 * when OCR is off or when no text comes back. Only an error from read_images fails it.
 */
#include "domain/agent_v3/agents/supervisor/image/image_handler.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/context.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;

namespace {

constexpr std::string_view ocr_intro =
    "\nHere is the ocr information from the images: ( If you can see the image, you should ignore this info )\n";
constexpr std::string_view truncated_marker = "...[truncated]";

// The longest start of `text` of at most `limit` bytes that ends on a UTF-8 character boundary.
std::size_t boundary_at_most(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[end] is the first byte to be dropped; while it is a continuation byte the cut would
    // split a character, so it moves back. For the bytes 61 C3 A9 and limit 2, text[2] is A9, so
    // end becomes 1 and only the first letter stays.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

}  // namespace

std::string ocr_information_text(std::string_view ocr_text) {
    std::string text;
    text.reserve(ocr_intro.size() + ocr_text.size() + 1);
    text += ocr_intro;
    text += ocr_text;
    text += "\n";
    // The limit covers the intro and the final newline too. The marker is added after the cut, so
    // a shortened result can reach 20014 bytes, and it has lost its closing newline.
    if (text.size() <= ocr_info_limit) return text;
    text.resize(boundary_at_most(text, ocr_info_limit));
    text += truncated_marker;
    return text;
}

std::string_view ImageHandler::name() const { return node_name::supervisor_image; }

boost::asio::awaitable<fg::Outcome<fg::NoValue>> ImageHandler::handle(fg::NoValue, fg::SharedRunContext context,
                                                                     fg::AgentExecution& execution) const {
    std::vector<chat::ImagePart> images;
    if (const auto& registry = context->registry())
        if (const auto* config = registry->try_get_global<V2RunTaskConfig>())
            for (const auto& part : *config->gen_task_context.user_query)
                if (const auto* image = std::get_if<chat::ImagePart>(&part)) images.push_back(*image);
    const bool has_image = !images.empty();
    // Asked even when there are no images, because the log line below reports both values.
    const bool enabled = co_await ocr_->enable_image_ocr(context);
    CORVO_LOG_INFO("ImageHandler handling request has_image: {}, enable_image_ocr: {}", has_image, enabled);
    if (!has_image || !enabled) {
        CORVO_LOG_INFO("Request does not contain image content.");
        co_return fg::NoValue();
    }
    CORVO_LOG_INFO("Request contains image content.");
    auto read = co_await ocr_->read_images(context, std::move(images));
    if (!read) co_return std::unexpected(std::move(read.error()));
    // The outer result carries errors and the inner optional says whether there is any text; an
    // empty optional is a normal outcome.
    if (!*read) co_return fg::NoValue();
    CORVO_LOG_INFO("[ImageHandler] get ocr info.");
    std::string info = ocr_information_text(**read);
    update_user_state(execution.run_state, [&](UserState& state) {
        ImageInfo image_info;
        image_info.ocr = std::move(info);
        state.image_info = std::move(image_info);
    });
    co_return fg::NoValue();
}

}  // namespace corvo::agent_v3::supervisor
