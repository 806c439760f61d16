#pragma once
// The framework's agent interface, what starts a run of it, and what a launched run gives back.

#include "framework/agent/context.hpp"
#include "framework/agent/execution.hpp"
#include "framework/core/task_control.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::agent {

struct StartRequest {
    std::string task_id;
    MessageSession session;
    std::optional<std::any> initial_state;  // the agent's state type
    std::optional<std::any> config;         // the agent's configuration type
    std::vector<Message> initial_messages;
    std::optional<std::string> sub_agent_call_description;
    // What the run starts with besides its state: artifacts handed down (a sub-agent gets a copy
    // of its supervisor's) and the turn count it goes on from.
    std::vector<core::Artifact> artifacts;
    std::uint32_t turns = 0;
    // The run's context; the agent makes one when absent.
    std::shared_ptr<RunContext> context;
};

// A launched run: its task id, the task's handle (to send it messages) and the run's framework
// events, with what their reader has not taken of them (the reader reports each take). The run
// owns the task's registration until it ends.
struct LaunchResult {
    std::string task_id;
    core::FrameworkTask task;
    FrameworkEventQueue::Receiver events;
    std::shared_ptr<EventBacklog> backlog = nullptr;
};

using Launch = std::expected<std::shared_ptr<LaunchResult>, AgentError>;

class Agent {
public:
    virtual ~Agent() = default;
    virtual std::string name() const = 0;
    virtual std::string display_name() const = 0;
    virtual std::string description() const = 0;

    virtual boost::asio::awaitable<Launch> start(StartRequest request) = 0;
    // Resumes the saved execution under `key` with the user's answer in its pending interrupt.
    virtual boost::asio::awaitable<Launch> resume_with_answer(std::string key, std::optional<core::UserAction> answer) = 0;
    virtual boost::asio::awaitable<Launch> resume_with_messages(std::string key, std::optional<core::UserAction> answer,
                                                                std::vector<InputEvent> events,
                                                                std::optional<std::any> config) = 0;
    virtual boost::asio::awaitable<Launch> resume(std::string key) = 0;
    virtual void stop() = 0;
};

}  // namespace corvo::framework::agent
