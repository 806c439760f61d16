#pragma once
// Commit messages through one raw model call: the prompt template chosen by the model's name,
// rendered with the diff, the language and the user's rules; the model's events forwarded into a
// bounded stream by one owned task per generation.

#include "domain/git/git_service.hpp"
#include "domain/model/service/model_service.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace corvo::git {

inline constexpr std::size_t commit_message_queue_capacity = 10;
inline constexpr std::chrono::seconds commit_message_item_wait{25};
inline constexpr std::int32_t stream_timeout_code = 993;

// The store key of the template for a model: exact names, anything else the general template.
std::string_view commit_message_template_key(std::string_view model_name);

// "diff", "language", "rules_content" (empty when absent) and "has_rules_content" (the rules hold
// more than white space), in that order.
boost::json::object commit_message_variables(std::string diff, std::string language,
                                             const std::optional<std::string>& rules_content);

// A "user" message of one text part.
model::RawChatMessage user_message_from_text(std::string text);

// Completes once `limit` has passed: the forwarder's clock.
using Sleep = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration limit)>;
boost::asio::awaitable<void> steady_sleep(std::chrono::steady_clock::duration limit);

// Sends the model's events into `out` until the stream ends, yields an error (sent as a model
// error), stays silent for `item_wait` (sent as error 993 "stream timeout"), or nobody reads any
// more; the model stream is dropped when it stops.
boost::asio::awaitable<void> forward_commit_message(adapter::LLMEventStream stream, GitStreamQueue::Sender out,
                                                    Sleep sleep = steady_sleep,
                                                    std::chrono::steady_clock::duration item_wait =
                                                        commit_message_item_wait);

// The text of a template by its store key.
using TemplateSource = std::function<const std::string&(std::string_view key)>;

class GitServiceImpl final : public GitService {
public:
    // Templates default to the keyed string store, each read once per process.
    explicit GitServiceImpl(std::shared_ptr<model::ModelService> models, TemplateSource templates = {},
                            Sleep sleep = steady_sleep);
    boost::asio::awaitable<std::expected<GitStreamQueue::Receiver, GitError>> generate_commit_message(
        chat::AgentContext context, std::string diff, std::string language, std::string message_id,
        std::string model_name, std::optional<std::string> rules_content) override;

private:
    std::shared_ptr<model::ModelService> models_;
    TemplateSource templates_;
    Sleep sleep_;
    base::TaskSet forwarders_{"[Git]"};
};

}  // namespace corvo::git
