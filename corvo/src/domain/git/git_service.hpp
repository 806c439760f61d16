#pragma once
// Commit messages written by a model for a set of changes, streamed while they are generated.

#include "domain/records/chat/agent_context.hpp"
#include "domain/git/git_error.hpp"
#include "domain/model/model_stream_event.hpp"

#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace corvo::git {

using GitStreamItem = std::variant<model::ModelStreamEvent, GitError>;
using GitStreamQueue = base::AsyncQueue<GitStreamItem>;

class GitService {
public:
    virtual ~GitService() = default;
    // The receiver of the model's stream; it ends when the producer drops its sending end.
    virtual boost::asio::awaitable<std::expected<GitStreamQueue::Receiver, GitError>> generate_commit_message(
        chat::AgentContext context, std::string diff, std::string language, std::string message_id,
        std::string model_name, std::optional<std::string> rules_content) = 0;
};

// Until model calls exist: every generation fails at once with a system error.
class UnavailableGitService final : public GitService {
public:
    boost::asio::awaitable<std::expected<GitStreamQueue::Receiver, GitError>> generate_commit_message(
        chat::AgentContext, std::string, std::string, std::string, std::string,
        std::optional<std::string>) override {
        co_return std::unexpected(GitError{GitError::Kind::system, 0, "model service is not available"});
    }
};

}  // namespace corvo::git
