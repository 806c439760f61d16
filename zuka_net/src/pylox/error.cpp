#include "pylox/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace zuka_net::pylox {

std::string Error::display() const {
    struct V {
        std::string operator()(const Code& c) const { return "Cronet Result Code: " + std::to_string(c.code); }
        std::string operator()(const Failed& f) const {
            return "Cronet Error: code=" + std::to_string(f.code) + " / internal_code=" + std::to_string(f.internal_code);
        }
        std::string operator()(const Msg& m) const { return "Custom Error: " + m.text; }
        std::string operator()(const Any& a) const { return a.inner->display(); }
    };
    return std::visit(V{}, v_);
}

std::string Error::debug() const {
    struct V {
        std::string operator()(const Code& c) const { return "Code(" + std::to_string(c.code) + ")"; }
        std::string operator()(const Failed& f) const {
            return "Failed { code: " + std::to_string(f.code) + ", internal_code: " + std::to_string(f.internal_code) +
                   ", msg: " + (f.msg ? "Some(" + quoted(*f.msg) + ")" : std::string("None")) + " }";
        }
        std::string operator()(const Msg& m) const { return "Msg(" + quoted(m.text) + ")"; }
        std::string operator()(const Any& a) const { return "Any(" + a.inner->debug() + ")"; }
    };
    return std::visit(V{}, v_);
}

void abort(std::string_view message, std::string_view detail, const char* file, std::uint32_t line) {
    std::fprintf(stderr, "%.*s at %s:%u - %.*s\n", static_cast<int>(message.size()), message.data(), file, line,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace zuka_net::pylox
