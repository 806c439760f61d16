#pragma once
// The "multimodal" service: the image store's upload token and resource URLs, a local file as a
// data URL, a file written into a folder, and image checks, uploads and downloads, each one call of
// the multimodal service.

#include "handler/service_handler.hpp"

#include <string>
#include <string_view>

namespace corvo::handler {

class MultimodalHandlerImpl final : public MultimodalHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

// "data:<media type>;base64,<payload>" of a file's bytes, the media type by the path's extension.
std::string file_data_url(std::string_view file_path, std::string_view bytes);

// A downloaded image's text taken apart: the media type of a data URL's header, and its payload;
// any other text is the payload whole with no media type.
struct DataUrlParts {
    std::string content_type;
    std::string base64;
};
DataUrlParts split_data_url(std::string message);

}  // namespace corvo::handler
