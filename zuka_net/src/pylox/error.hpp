#pragma once
// The engine binding's error, its fault payload and the routine that stops the process when the
// engine breaks its contract.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zuka_net::pylox {

struct Code {
    std::int32_t code;
};
struct Failed {
    std::uint32_t code;
    std::int32_t internal_code;
    std::optional<std::string> msg;
};
struct Msg {
    std::string text;
};
struct Any {
    std::shared_ptr<const ErrorObject> inner;
};

class Error final : public ErrorObject {
public:
    using Value = std::variant<Code, Failed, Msg, Any>;
    Error(Value v) : v_(std::move(v)) {}
    std::string display() const override;
    std::string debug() const override;
    const Value& value() const { return v_; }

private:
    Value v_;
};

// Boxes a binding error as the library's error.
inline zuka_net::Error boxed(Error e) { return zuka_net::Error(std::make_shared<const Error>(std::move(e))); }
inline Error channel_closed();

// The receiving side of a one-shot channel found it closed.
class RecvError final : public ErrorObject {
public:
    std::string display() const override { return "channel closed"; }
    std::string debug() const override { return "RecvError(())"; }
};
inline Error channel_closed() { return Error(Any{std::make_shared<const RecvError>()}); }

// A caught fault: its message, or "panic happened" without one.
class PanicError final : public ErrorObject {
public:
    explicit PanicError(std::optional<std::string> m) : m_(std::move(m)) {}
    std::string display() const override { return m_ ? *m_ : std::string("panic happened"); }
    std::string debug() const override { return m_ ? quoted(*m_) : std::string("panic happened"); }

private:
    std::optional<std::string> m_;
};

// Writes "<message> at <file>:<line> - <detail>" to standard error and aborts without unwinding.
[[noreturn]] void abort(std::string_view message, std::string_view detail, const char* file, std::uint32_t line);

#define PYLOX_ASSERT(cond)                                                                           \
    do {                                                                                             \
        if (!(cond)) ::zuka_net::pylox::abort("Assert failed: " #cond, "", __FILE__, __LINE__);     \
    } while (0)
#define PYLOX_UNWRAP_FAILED() ::zuka_net::pylox::abort("Panic abort", "unwrap failed", __FILE__, __LINE__)

}  // namespace zuka_net::pylox
