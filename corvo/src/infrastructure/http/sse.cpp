#include "infrastructure/http/sse.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvo::http {

namespace {

// The first CR or LF in [p, end), or end.
const char* find_eol(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    for (; p < end; ++p)
        if (*p == '\r' || *p == '\n') return p;
    return end;
}

}  // namespace

void SseParser::feed(std::string_view bytes) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    if (p == end) return;
    if (skip_lf_) {
        skip_lf_ = false;
        if (*p == '\n') ++p;
    }
    if (!bom_checked_) {
        // A byte-order mark may start the stream; it needs three bytes to be told apart.
        std::string_view head(p, static_cast<std::size_t>(end - p));
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        std::string probe = carry_ + std::string(head.substr(0, 3));
        if (probe.size() < 3 && bom.substr(0, probe.size()) == probe) {
            carry_ = probe;
            return;
        }
        bom_checked_ = true;
        if (probe.starts_with(bom)) {
            p += 3 - carry_.size();
            carry_.clear();
        }
    }
    while (p < end) {
        const char* eol = find_eol(p, end);
        if (eol == end) {
            carry_.append(p, end);
            return;
        }
        if (carry_.empty()) {
            line(std::string_view(p, static_cast<std::size_t>(eol - p)));
        } else {
            carry_.append(p, eol);
            std::string whole = std::move(carry_);
            carry_.clear();
            line(whole);
        }
        p = eol + 1;
        if (*eol == '\r') {
            if (p == end) skip_lf_ = true;
            else if (*p == '\n') ++p;
        }
    }
}

std::optional<SseEvent> SseParser::next() {
    if (ready_.empty()) return std::nullopt;
    SseEvent e = std::move(ready_.front());
    ready_.pop_front();
    return e;
}

void SseParser::line(std::string_view text) {
    if (text.empty()) {
        dispatch();
        return;
    }
    if (text.front() == ':') return;
    auto colon = static_cast<const char*>(std::memchr(text.data(), ':', text.size()));
    if (!colon) {
        field(text, {});
        return;
    }
    auto name_len = static_cast<std::size_t>(colon - text.data());
    std::string_view value = text.substr(name_len + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    field(text.substr(0, name_len), value);
}

void SseParser::field(std::string_view name, std::string_view value) {
    if (name == "data") {
        if (has_data_) {
            current_.data += '\n';
            current_.data.append(value);
        } else {
            current_.data.assign(value);
            has_data_ = true;
        }
    } else if (name == "event") {
        current_.event.assign(value);
    } else if (name == "id") {
        if (value.find('\0') != std::string_view::npos) return;
        current_.id.assign(value);
    } else if (name == "retry") {
        if (value.empty() || value.size() > 18) return;
        long long ms = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return;
            ms = ms * 10 + (c - '0');
        }
        current_.retry = std::chrono::milliseconds(ms);
    } else {
        return;
    }
    seen_field_ = true;
}

void SseParser::dispatch() {
    if (!seen_field_) return;
    ready_.push_back(std::move(current_));
    current_ = SseEvent{};
    seen_field_ = false;
    has_data_ = false;
}

}  // namespace corvo::http
