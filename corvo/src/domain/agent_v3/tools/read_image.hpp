#pragma once
// The Read tool's image files: read from the local disk, compressed for the model, uploaded to the
// product's image service, checked for non-compliant content, and returned as an image entry.
// Every read, whatever its outcome, sends one "kesto_corvo_toolcall_read_image" event.

#include "domain/multimodal/image_uploader.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "framework/tool/toolcall_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace corvo::agent_v3::tools {

inline constexpr std::uint64_t image_max_file_bytes = 104857600;
inline constexpr std::string_view image_read_content = "An image file has been read.";

// The image service and its content check, as the image read calls them; errors are the texts
// shown after "Failed to upload image: " and "Failed to check image content: ".
struct ImageReadServices {
    std::function<boost::asio::awaitable<std::expected<multimodal::UploadedImage, std::string>>(
        std::string bytes, std::string file_path, chat::AgentContext context)>
        upload;
    std::function<boost::asio::awaitable<std::expected<bool, std::string>>(std::string url,
                                                                           chat::AgentContext context)>
        check;
};
using SharedImageReadServices = std::shared_ptr<const ImageReadServices>;

// The uploader of the multimodal area and the service's content check.
SharedImageReadServices image_read_services(std::shared_ptr<multimodal::MultimodalService> multimodal);

// The image entry {url, "auto", width, height} of the uploaded image, or the tool error's text.
boost::asio::awaitable<std::expected<framework::tool::ToolcallResultImage, std::string>> read_image(
    std::string file_path, chat::AgentContext context, SharedImageReadServices services);

}  // namespace corvo::agent_v3::tools
