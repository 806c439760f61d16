#pragma once
// Commit messages written by a model for a set of changes, streamed while they are generated.

#include "domain/git/git_error.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/chat/agent_context.hpp"

#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace corvo::git {

// A model event as the model stream gave it, or the error that ends the stream.
using GitStreamItem = std::variant<adapter::LLMStreamEvent, GitError>;
using GitStreamQueue = base::AsyncQueue<GitStreamItem>;

class GitService {
public:
    virtual ~GitService() = default;
    // The receiver of the model's stream; it ends when the producer drops its sending end.
    virtual boost::asio::awaitable<std::expected<GitStreamQueue::Receiver, GitError>> generate_commit_message(
        chat::AgentContext context, std::string diff, std::string language, std::string message_id,
        std::string model_name, std::optional<std::string> rules_content) = 0;
};

}  // namespace corvo::git
