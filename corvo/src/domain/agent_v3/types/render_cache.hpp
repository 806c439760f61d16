#pragma once
// The renderings of a v3 agent's prompts by cache key, shared by every copy of the state that
// holds it. In JSON an object from the decimal key to its rendering.

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

// A text kept as the parts it was joined from, each shared with its other holders: each part is put
// after a blank line ("\n\n") once the text so far is not empty. Read, written and compared as
// that text.
class JoinedText {
public:
    JoinedText() = default;
    JoinedText(std::string text) : parts_{base::SharedValue<std::string>(std::move(text))} {}
    JoinedText(const char* text) : JoinedText(std::string(text)) {}
    explicit JoinedText(std::vector<base::SharedValue<std::string>> parts) : parts_(std::move(parts)) {}

    std::string text() const;
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const std::vector<base::SharedValue<std::string>>& parts() const { return parts_; }

    friend bool operator==(const JoinedText& a, const JoinedText& b);

private:
    std::vector<base::SharedValue<std::string>> parts_;
};

std::string corvo_json_debug(const JoinedText& text);

struct RenderResult {
    std::string system_prompt;
    // The rendered user input, as the texts of the rendered user messages.
    std::optional<JoinedText> user_input;
    std::optional<std::string> final_input;
    std::optional<std::string> session_context_message;
    std::uint64_t session_context_token_usage = 0;
    std::uint64_t total_token_limit = 0;
    std::uint64_t system_token_usage = 0;
    std::optional<boost::json::value> trace_render_input;
    bool operator==(const RenderResult&) const = default;
};
CORVO_JSON_RECORD(RenderResult, (),
                  (system_prompt, user_input, final_input, session_context_message, session_context_token_usage,
                   total_token_limit, system_token_usage, trace_render_input))
constexpr json::RecordOptions corvo_json_options(const RenderResult*) { return {.null_for_absent = true}; }

class RenderCacheMap {
public:
    std::optional<RenderResult> get(std::uint64_t key) const;
    void insert(std::uint64_t key, RenderResult result);
    std::map<std::uint64_t, RenderResult> entries() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, RenderResult> entries_;
};

using RenderCache = std::shared_ptr<RenderCacheMap>;

RenderCache make_render_cache(std::map<std::uint64_t, RenderResult> entries = {});
std::string corvo_json_debug(const RenderCache& cache);

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<agent_v3::JoinedText> {
    static Result<agent_v3::JoinedText> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent_v3::JoinedText& text);
};

// Member names must be decimal numbers of 64 bits; a repeated name keeps the later value.
template <>
struct Codec<agent_v3::RenderCache> {
    static Result<agent_v3::RenderCache> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const agent_v3::RenderCache& cache);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::RenderResult);
