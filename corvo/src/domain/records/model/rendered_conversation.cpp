/*
 * Flattens a rendered conversation into the form a model call sends. convert_rendered_conversation
 * runs flatten over the request-level parts and then over each message, and flatten passes each
 * image through image_of, which reads kind and size from the end of its name.
 */
#include "domain/records/model/rendered_conversation.hpp"

#include <re2/re2.h>

#include <charconv>
#include <utility>

namespace corvo::model {
namespace {

// Compiled once, on the first call, and shared by later ones. "shot_png_640x480" matches as png,
// 640 and 480; "shot_png_640x480.jpg" does not, because the size must end the name.
const RE2& size_suffix_pattern() {
    static const RE2 pattern("_([a-z]+)_([0-9]+)x([0-9]+)$");
    return pattern;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Rejects overflow as well as leftover characters: 4294967295 passes, 4294967296 gives
    // nothing.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

ConvertedImage image_of(std::string url) {
    ConvertedImage image;
    if (auto suffix = parse_image_size_suffix(url)) {
        image.kind = std::move(suffix->kind);
        image.width = suffix->width;
        image.height = suffix->height;
    }
    // Moved only after the suffix has been read from it. Without a suffix the kind stays empty and
    // the size 0 by 0.
    image.url = std::move(url);
    return image;
}

// The texts joined with nothing between them, and the images in order.
void flatten(std::vector<RenderedContentPart>& parts, std::string& text, std::vector<ConvertedImage>& images) {
    // Text, image, text with "a" and "b" becomes "ab" plus one image, so the image's place between
    // the texts is lost. The URLs are moved out of the parts.
    for (auto& part : parts) {
        if (const auto* t = std::get_if<RenderedText>(&part)) text += t->view();
    }
    for (auto& part : parts) {
        if (auto* image = std::get_if<RenderedImage>(&part)) images.push_back(image_of(std::move(image->url)));
    }
}

}  // namespace

std::string_view RenderedText::view() const {
    if (const auto* owned = std::get_if<std::string>(&text)) return *owned;
    const auto& shared = std::get<std::shared_ptr<const std::string>>(text);
    // A null shared pointer reads as empty text. The view borrows the string, so it must not
    // outlive it.
    return shared ? std::string_view(*shared) : std::string_view();
}

std::optional<ImageSizeSuffix> parse_image_size_suffix(std::string_view name) {
    re2::StringPiece kind, width, height;
    if (!RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), size_suffix_pattern(), &kind, &width, &height))
        return std::nullopt;
    auto w = parse_u32(std::string_view(width.data(), width.size()));
    auto h = parse_u32(std::string_view(height.data(), height.size()));
    if (!w || !h) return std::nullopt;
    // The pieces point into the caller's name, so the kind is copied before returning.
    return ImageSizeSuffix{std::string(kind.data(), kind.size()), *w, *h};
}

// Takes the conversation by value, so its strings and lists can be moved out instead of copied.
ConvertedConversation convert_rendered_conversation(RenderedConversation conversation) {
    ConvertedConversation out;
    flatten(conversation.input, out.text, out.images);
    out.messages.reserve(conversation.messages.size());
    for (auto& message : conversation.messages) {
        ConvertedMessage converted;
        flatten(message.content, converted.text, converted.images);
        converted.role = std::move(message.role);
        converted.name = std::move(message.name);
        converted.tool_call_id = std::move(message.tool_call_id);
        converted.tool_calls = std::move(message.tool_calls);
        converted.extra_info = std::move(message.extra_info);
        converted.settings = std::move(message.settings);
        out.messages.push_back(std::move(converted));
    }
    if (conversation.settings) out.settings = std::move(*conversation.settings);
    out.extra = std::move(conversation.extra);
    return out;
}

}  // namespace corvo::model
