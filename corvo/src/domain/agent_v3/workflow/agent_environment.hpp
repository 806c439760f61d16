#pragma once
// What the factory and the agent configurations read of the task they build agents for: the task
// environment (the creator input, and an agent's environment) and each agent's environment (its
// model, request, core memory and telemetry).

#include "domain/agent/agent_entity.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/tool/tool.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::agent_v3::workflow {

class AgentBuilderConfig;

// One mention of the user's message: its type text ("figma", "file", ...) and its path.
struct RequestMention {
    std::string type;
    std::string path;
};

class AgentEnvironment {
public:
    virtual ~AgentEnvironment() = default;
    // The model the agent runs on, with its extra configuration when it has one.
    virtual const model::CustomModel& model() const = 0;
    virtual const chat::AgentContext& agent_context() const = 0;
    // The two values an agent's run information is built from.
    virtual std::pair<std::string, std::string> run_info_values() const { return {}; }
    // Absent: core memory is off for the run.
    virtual std::optional<CoreMemoryType> core_memory_type() const = 0;
    virtual std::vector<RequestMention> mentions() const { return {}; }
    // The chat request's ask-question configuration (absent: none given) and its vond-mode flag.
    virtual std::optional<chat::AskQuestionConfig> ask_question_config() const { return std::nullopt; }
    virtual bool is_vond_mode() const { return false; }
    // The tool list of an agent record for this request; `builder_flag` asks for the builder's.
    virtual std::vector<std::shared_ptr<framework::tool::Tool>> record_tools(const agent::Agent& agent,
                                                                             bool builder_flag) const {
        (void)agent;
        (void)builder_flag;
        return {};
    }
    // One telemetry event in the environment's telemetry context.
    virtual void report_event(std::string_view name, boost::json::object payload) const {
        (void)name;
        (void)payload;
    }
};

using agent::RoleTextLookup;

// What configuration creators receive: the agent store and the request they look agents up for.
struct CreatorInput {
    std::shared_ptr<agent::AgentService> agents;
    chat::AgentContext agent_context;
    RoleTextLookup role_texts = agent::builtin_role_texts();
};

class TaskEnvironment {
public:
    virtual ~TaskEnvironment() = default;
    virtual CreatorInput creator_input() const = 0;
    // The environment of the agent that `config` selects.
    virtual std::shared_ptr<const AgentEnvironment> agent_environment(const AgentBuilderConfig& config) const = 0;
};

// The optional object a task shares with every agent of its tree, handed on unchanged.
class TaskSharedHandle {
public:
    virtual ~TaskSharedHandle() = default;
};

}  // namespace corvo::agent_v3::workflow
