#pragma once
// The conventions of the C exports: error texts owned by the caller, and no exception crossing
// the boundary.

#include "core/log.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace zuka_net::ffi {

// A NUL-terminated copy owned by the caller (released with ZukaNet_Error_free); a text holding a
// NUL byte becomes the empty text.
inline char* error_text(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) s = {};
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
    return out;
}

// For exports that return a text: a fault becomes "panic error".
template <class F>
char* guard_text(F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        return error_text("panic error");
    }
}

// For exports without a result: a fault becomes a warning "panic _<name>".
template <class F>
void guard_void(const char* target, const char* name, F&& f) noexcept {
    try {
        f();
    } catch (...) {
        try {
            log::event(log::Level::warn, target, std::string("panic _") + name);
        } catch (...) {
        }
    }
}

}  // namespace zuka_net::ffi
