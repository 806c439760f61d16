#pragma once
// Text that many holders share: copies cost a reference count, and no holder can change the bytes.
// It owns its string, or views bytes that another owner keeps alive and never changes (the text a
// model stream has written so far). In JSON it is a plain string.

#include "corvo/base/json_codec.hpp"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::framework::core {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text);
    SharedText(std::string_view text) : SharedText(std::string(text)) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    // `bytes` stay valid and unchanged as long as `owner` lives.
    SharedText(std::shared_ptr<const void> owner, std::string_view bytes) noexcept
        : owner_(std::move(owner)), view_(bytes) {}

    SharedText(const SharedText&) = default;
    SharedText& operator=(const SharedText&) = default;
    SharedText(SharedText&& other) noexcept;
    SharedText& operator=(SharedText&& other) noexcept;

    std::string_view view() const noexcept { return view_; }
    std::string str() const { return std::string(view_); }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept { return a.view_ == b.view_; }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view_ == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view_ == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view_ == std::string_view(b); }

private:
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);
// The debug form of a string: "text", quoted and escaped.
std::string corvo_json_debug(const SharedText& text);

}  // namespace corvo::framework::core

namespace corvo::json {

template <>
struct Codec<framework::core::SharedText> {
    static Result<framework::core::SharedText> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const framework::core::SharedText& text);
};

}  // namespace corvo::json
