/*
 * Reads and writes a message part as a tagged object. Decoding checks that the value is an object,
 * then that `type` is a text, and only then lets variant_body fetch the one member that the tag
 * calls for. Other members are not looked at, so an image object that also carries `text_content`
 * still reads as an image.
 */
#include "domain/records/chat/chat_message_part.hpp"

namespace corvo::json {

namespace {

// The body of one variant: its single member, read from the tagged object (the tag is skipped).
Result<std::string> variant_body(const bj::value& v, DecodeContext& ctx, std::string_view member) {
    const std::string_view keys[] = {member};
    // A boost::json object holds each key once, so a repeated member cannot be seen in `v` and has
    // to be asked of the context.
    if (const std::string* dup = ctx.duplicate_here(keys))
        return std::unexpected(ctx.error("duplicate field `" + *dup + "`"));
    const auto& o = v.get_object();
    auto it = o.find(member);
    if (it == o.end()) return std::unexpected(ctx.error("missing field `" + std::string(member) + "`"));
    // The member is pushed while its text is decoded, so that an error made there can tell where
    // it arose. It is popped only on success, since a failure ends the decoding of the whole part.
    ctx.push(member);
    auto r = Codec<std::string>::decode(it->value(), ctx);
    if (r) ctx.pop();
    return r;
}

}  // namespace

Result<chat::StandardChatMessagePart> Codec<chat::StandardChatMessagePart>::decode(const bj::value& v,
                                                                                   DecodeContext& ctx) {
    if (!v.is_object())
        return std::unexpected(invalid_type(ctx, v, "internally tagged enum StandardChatMessagePart"));
    const auto& o = v.get_object();
    auto tag = o.find("type");
    if (tag == o.end()) return std::unexpected(ctx.error("missing field `type`"));
    if (!tag->value().is_string()) {
        ctx.push("type");
        return std::unexpected(invalid_type(ctx, tag->value(), "variant identifier"));
    }
    // The match is exact. {"type":"image","image_id":"a1"} gives ImagePart{"a1"}, while "Image" is
    // an unknown variant.
    std::string_view name = tag->value().get_string();
    if (name == "text") {
        auto body = variant_body(v, ctx, "text_content");
        if (!body) return std::unexpected(std::move(body.error()));
        return chat::TextPart{std::move(*body)};
    }
    if (name == "image") {
        auto body = variant_body(v, ctx, "image_id");
        if (!body) return std::unexpected(std::move(body.error()));
        return chat::ImagePart{std::move(*body)};
    }
    return std::unexpected(ctx.error("unknown variant `" + std::string(name) + "`, expected `text` or `image`"));
}

bj::value Codec<chat::StandardChatMessagePart>::encode(const chat::StandardChatMessagePart& part) {
    bj::object o;
    if (const auto* text = std::get_if<chat::TextPart>(&part)) {
        o["type"] = "text";
        o["text_content"] = *text->text_content;
    } else {
        o["type"] = "image";
        // Holds because the variant has two alternatives; with a third, std::get would throw for
        // it here.
        o["image_id"] = std::get<chat::ImagePart>(part).image_id;
    }
    return o;
}

}  // namespace corvo::json

namespace corvo::chat {

// Keeps the order of the parts; an empty list gives an empty array, not null.
boost::json::value message_parts_to_json(const std::vector<StandardChatMessagePart>& parts) {
    boost::json::array out;
    out.reserve(parts.size());
    for (const auto& part : parts) out.push_back(json::Codec<StandardChatMessagePart>::encode(part));
    return out;
}

}  // namespace corvo::chat
