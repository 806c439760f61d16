#pragma once
// The store's error value: a cause and the context texts the layers above it added, each naming
// its layer and operation in brackets ("[repository] [resolve_chain] ..."). Nothing in the store
// is retried; callers log or pass the error on.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::snapshot::v2 {

class Error {
public:
    // A new error whose cause is `message`; `git_code` is libgit2's code when libgit2 failed.
    explicit Error(std::string message, int git_code = 0);

    // The same error with `text` as its new outermost context.
    Error context(std::string text) &&;

    // The outermost text.
    const std::string& message() const { return chain_.back(); }
    // Every text, outermost first, joined by ": ".
    std::string text() const;
    // Innermost (the cause) first.
    const std::vector<std::string>& chain() const { return chain_; }
    // libgit2's code of the cause; 0 when the cause is not libgit2's.
    int git_code() const { return git_code_; }
    // Whether `text` is one of the texts of the chain.
    bool mentions(std::string_view text) const;

private:
    std::vector<std::string> chain_;
    int git_code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The failed result's error with `text` as its new outermost context.
template <class T>
std::unexpected<Error> with_context(Result<T>&& failed, std::string text) {
    return std::unexpected(std::move(failed.error()).context(std::move(text)));
}

}  // namespace corvo::snapshot::v2
