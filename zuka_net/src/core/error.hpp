#pragma once
// The library's error: a shared, immutable error object of any kind. Its text is the object's own
// text; its debug form wraps the object's. The kinds the fetch interface classifies are the
// concrete types below, tested on the outermost object only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace zuka_net {

class ErrorObject {
public:
    virtual ~ErrorObject() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
};

class Error {
public:
    explicit Error(std::shared_ptr<const ErrorObject> inner) : inner_(std::move(inner)) {}
    template <class T, class... Args>
    static Error make(Args&&... args) {
        return Error(std::make_shared<const T>(std::forward<Args>(args)...));
    }

    std::string display() const { return inner_->display(); }
    std::string debug() const { return "Error(" + inner_->debug() + ")"; }
    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(inner_.get());
    }
    const std::shared_ptr<const ErrorObject>& inner() const { return inner_; }

private:
    std::shared_ptr<const ErrorObject> inner_;
};

// An Error inside another Error (only the outer one counts when classifying).
class WrappedError final : public ErrorObject {
public:
    explicit WrappedError(Error e) : e_(std::move(e)) {}
    std::string display() const override { return e_.display(); }
    std::string debug() const override { return e_.debug(); }

private:
    Error e_;
};

// A plain message.
class MessageError final : public ErrorObject {
public:
    explicit MessageError(std::string m) : m_(std::move(m)) {}
    std::string display() const override { return m_; }
    std::string debug() const override;

private:
    std::string m_;
};

class NotReady final : public ErrorObject {
public:
    std::string display() const override { return "net2 not ready init"; }
    std::string debug() const override { return "NotReady"; }
};

// A fault caught inside a body stream.
class PanicError final : public ErrorObject {
public:
    explicit PanicError(std::string message) : message_(std::move(message)) {}
    std::string display() const override { return "panic happened: " + message_; }
    std::string debug() const override;
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

class Elapsed final : public ErrorObject {
public:
    std::string display() const override { return "request timed out"; }
    std::string debug() const override { return "Elapsed"; }
};

class RateLimitError final : public ErrorObject {
public:
    std::string display() const override { return "rate limit exceeded"; }
    std::string debug() const override { return "RateLimitError"; }
};

class NetworkLimited final : public ErrorObject {
public:
    explicit NetworkLimited(std::string reason) : reason_(std::move(reason)) {}
    std::string display() const override { return "network is limited: " + reason_; }
    std::string debug() const override;

private:
    std::string reason_;
};

class TooManyRedirect final : public ErrorObject {
public:
    std::string display() const override { return "Too many redirect"; }
    std::string debug() const override { return "TooManyRedirect"; }
};

// An operating-system input/output error.
class IoError final : public ErrorObject {
public:
    explicit IoError(std::string m) : m_(std::move(m)) {}
    std::string display() const override { return m_; }
    std::string debug() const override;

private:
    std::string m_;
};

// Bytes that are not valid UTF-8 where text was needed.
class Utf8Error final : public ErrorObject {
public:
    explicit Utf8Error(std::string m) : m_(std::move(m)) {}
    std::string display() const override { return m_; }
    std::string debug() const override;

private:
    std::string m_;
};

enum class ErrorKind {
    not_ready,
    timeout,
    network_limited,
    too_many_redirect,
    rate_limited,
    body_panic,
    engine_failed,
    engine_code,
    engine_other,
    io,
    invalid_utf8,
    other,
};

struct Classified {
    ErrorKind kind;
    std::int32_t code;  // the completion code the host receives
};

Classified classify(const Error& e);

// The text in a language-neutral debug notation: double quotes with escapes.
std::string quoted(std::string_view s);

}  // namespace zuka_net
