#pragma once
// Compact JSON text (the bytes `append_encoded` writes) handed on as plain stretches and spans, for
// a writer that keeps the text and can reuse what it made of a long stretch the last time. A span
// is the text of one value alone, handed on by the value's owner with the value's slot: whoever
// keeps the text may file in the slot what it made of it (`KeptForm`). The owner gives the value a
// new slot whenever the value changes, so a span handed on with a slot whose filed form is there
// is the text that form was made from, and comes without its text.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::json {

// What a keeper made of a span's text; its own type, known to the keeper alone.
class KeptForm {
public:
    virtual ~KeptForm() = default;
};

// The slot of one value's text, shared by the value's owner and the writers of its spans.
class SpanSlot {
public:
    std::shared_ptr<const KeptForm> kept() const;
    void keep(std::shared_ptr<const KeptForm> form);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const KeptForm> kept_;
};

struct TextSpan {
    std::shared_ptr<SpanSlot> slot;
    // The text; none when the slot held a form as the span was written (`form`).
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const KeptForm> form;
    // The text made again from the value, as long as the value still has this slot; none once it
    // has changed or gone.
    std::function<std::optional<std::string>()> remake;
};

// A shared value (base::SharedValue) whose text is shorter than this is written as plain text.
inline constexpr std::size_t shared_span_min = 64 * 1024;

// The writer's output: plain text gathers until a span comes (`append_span`) or `finish`, and goes
// to `text` first, so the stretches and spans are handed on in the order of the text.
class SpannedText {
public:
    SpannedText(std::function<void(std::string_view)> text, std::function<void(TextSpan)> span)
        : text_(std::move(text)), span_(std::move(span)) {}

    SpannedText& operator+=(char c) {
        buffer_ += c;
        return *this;
    }
    void append(const char* data, std::size_t size) { buffer_.append(data, size); }
    std::string& buffer() { return buffer_; }
    void append_span(TextSpan span);
    void finish();

private:
    std::function<void(std::string_view)> text_;
    std::function<void(TextSpan)> span_;
    std::string buffer_;
};

}  // namespace corvo::json
