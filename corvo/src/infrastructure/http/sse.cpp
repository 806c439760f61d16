#include "infrastructure/http/sse.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvo::http {

namespace {

constexpr std::string_view bom = "\xEF\xBB\xBF";

// The first CR or LF in [p, end), or end. Most lines are short, so the first 16 bytes are tried
// alone; longer lines go 64 bytes at a time.
const char* find_eol(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    auto hits = [&](const char* at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
    };
    if (end - p >= 16) {
        if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits(p)))) return p + __builtin_ctz(mask);
        p += 16;
    }
    while (end - p >= 64) {
        __m128i a = hits(p), b = hits(p + 16), c = hits(p + 32), d = hits(p + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
            auto mask = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
            return p + __builtin_ctzll(mask);
        }
        p += 64;
    }
    while (end - p >= 16) {
        if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits(p)))) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    for (; p < end; ++p)
        if (*p == '\r' || *p == '\n') return p;
    return end;
}

// Replaces s with value, copying straight into s's own buffer. The size handed to the callback
// may exceed the one asked for when the buffer grows (libstdc++ 12), so value's own size is used.
// Short values (event names, ids) are copied in place rather than through a library call.
inline void put(std::string& s, std::string_view value) {
    s.resize_and_overwrite(value.size(), [value](char* out, std::size_t) {
        const char* in = value.data();
        const std::size_t n = value.size();
        if (n >= 8 && n <= 16) {
            std::uint64_t head, tail;
            std::memcpy(&head, in, 8);
            std::memcpy(&tail, in + n - 8, 8);
            std::memcpy(out, &head, 8);
            std::memcpy(out + n - 8, &tail, 8);
        } else if (n < 8) {
            for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
        } else {
            std::memcpy(out, in, n);
        }
        return n;
    });
}

}  // namespace

void SseParser::feed(std::string_view bytes) {
    split(bytes, false);
    if (share_) account();
}

std::size_t SseParser::feed_some(std::string_view bytes) {
    const std::size_t taken = split(bytes, true);
    if (share_) account();
    return taken;
}

std::size_t SseParser::held_bytes() const {
    // What the buffers take, not only what they hold: a growing line takes up to twice its size.
    std::size_t n = carry_.capacity();
    for (std::size_t i = head_; i < used_; ++i) n += events_[i].data.capacity();
    return n;
}

void SseParser::account() {
    accounted_ = share_->hold(held_bytes());
    if (accounted_) return;
    refuse();
    accounted_ = share_->hold(held_bytes());
}

std::size_t SseParser::split(std::string_view bytes, bool one_event) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    if (p == end || exceeded_) return bytes.size();
    if (skip_lf_) {
        skip_lf_ = false;
        if (*p == '\n') ++p;
    }
    if (!bom_checked_) {
        // A byte-order mark may start the stream; it needs three bytes to be told apart.
        while (p < end && carry_.size() < bom.size() && *p == bom[carry_.size()]) carry_ += *p++;
        if (carry_.size() < bom.size() && p == end) return bytes.size();
        bom_checked_ = true;
        if (carry_ == bom) carry_.clear();
    }
    const std::size_t events_before = done_;
    while (p < end) {
        const char* eol = find_eol(p, end);
        if (carry_.size() + static_cast<std::size_t>(eol - p) > max_bytes_) {
            refuse();
            return bytes.size();
        }
        if (eol == end) {
            carry_.append(p, end);
            return bytes.size();
        }
        if (carry_.empty()) {
            line(std::string_view(p, static_cast<std::size_t>(eol - p)));
        } else {
            carry_.append(p, eol);
            line(carry_);
            carry_.clear();
        }
        if (exceeded_) return bytes.size();
        p = eol + 1;
        if (*eol == '\r') {
            if (p == end) skip_lf_ = true;
            else if (*p == '\n') ++p;
        }
        if (one_event && done_ != events_before) break;
    }
    return static_cast<std::size_t>(p - bytes.data());
}

void SseParser::hand_out(SseEvent& slot, SseEvent& out) {
    // The data trades buffers; names and ids are short, so a copy is cheapest.
    out.data.swap(slot.data);
    put(out.event, slot.event);
    put(out.id, slot.id);
    out.retry = slot.retry;
}

std::size_t SseParser::next_all(std::vector<SseEvent>& out) {
    const std::size_t n = done_ - head_;
    if (n == 0) return 0;
    if (out.size() < n) out.resize(n);
    for (std::size_t i = 0; i < n; ++i) hand_out(events_[head_ + i], out[i]);
    head_ = done_;
    rewind();
    if (share_) accounted_ = share_->hold(held_bytes());
    return n;
}

bool SseParser::next(SseEvent& out) {
    if (head_ == done_) return false;
    SseEvent& e = events_[head_];
    const std::size_t taken = e.data.capacity();
    hand_out(e, out);
    if (++head_ == done_) rewind();
    if (share_) {
        // The slot handed out no longer counts; nothing else changed since the last count.
        if (accounted_ && share_->held() >= taken) share_->hold(share_->held() - taken);
        else accounted_ = share_->hold(held_bytes());
    }
    return true;
}

void SseParser::refuse() {
    exceeded_ = true;
    carry_ = std::string();
    seen_field_ = false;
    has_data_ = false;
    if (used_ > done_) {
        events_[done_] = SseEvent{};
        used_ = done_;
    }
}

void SseParser::finish() {
    if (exceeded_) return;
    accounted_ = false;
    skip_lf_ = false;
    bom_checked_ = false;
    if (!carry_.empty()) {
        std::string last = std::move(carry_);
        carry_.clear();
        line(last);
    }
    dispatch();
    has_data_ = false;
}

void SseParser::rewind() {
    // All complete events are out: the one being built, if any, moves to the first slot.
    if (used_ > done_) std::swap(events_.front(), events_[done_]);
    used_ -= done_;
    head_ = done_ = 0;
}

[[gnu::always_inline]] inline SseEvent& SseParser::open() {
    if (used_ == done_) {
        // Slots are reused: emptying one is cheaper than making a new one.
        if (used_ == events_.size()) {
            events_.emplace_back();
        } else {
            SseEvent& e = events_[used_];
            e.event.clear();
            e.data.clear();
            e.id.clear();
            e.retry.reset();
        }
        ++used_;
    }
    return events_[used_ - 1];
}

[[gnu::always_inline]] inline void SseParser::line(std::string_view text) {
    if (text.empty()) {
        dispatch();
        return;
    }
    if (text.front() == ':') return;
    // The usual names are matched in place; others need a search for the colon.
    auto is = [text](std::string_view name) {
        return text.starts_with(name) && (text.size() == name.size() || text[name.size()] == ':');
    };
    std::size_t name_len;
    if (is("data")) name_len = 4;
    else if (is("id")) name_len = 2;
    else if (is("event")) name_len = 5;
    else if (auto colon = static_cast<const char*>(std::memchr(text.data(), ':', text.size())))
        name_len = static_cast<std::size_t>(colon - text.data());
    else name_len = text.size();
    std::string_view value = name_len < text.size() ? text.substr(name_len + 1) : std::string_view();
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    field(text.substr(0, name_len), value);
}

[[gnu::always_inline]] inline void SseParser::field(std::string_view name, std::string_view value) {
    if (name == "data") {
        std::string& data = open().data;
        if (has_data_) {
            if (data.size() + 1 + value.size() > max_bytes_) {
                refuse();
                return;
            }
            data.reserve(data.size() + 1 + value.size());
            data += '\n';
            data.append(value);
        } else {
            put(data, value);
            has_data_ = true;
        }
    } else if (name == "event") {
        put(open().event, value);
    } else if (name == "id") {
        if (value.find('\0') != std::string_view::npos) return;
        put(open().id, value);
    } else if (name == "retry") {
        if (value.empty() || value.size() > 18) return;
        long long ms = 0;
        for (char c : value) {
            if (c < '0' || c > '9') return;
            ms = ms * 10 + (c - '0');
        }
        open().retry = std::chrono::milliseconds(ms);
    } else {
        return;
    }
    seen_field_ = true;
}

[[gnu::always_inline]] inline void SseParser::dispatch() {
    if (!seen_field_) return;
    done_ = used_;
    seen_field_ = false;
    has_data_ = false;
}

}  // namespace corvo::http
