#pragma once
// Analytics reports of the agent loop (model request made, model request succeeded, tool call
// state) and the sender that posts batches of analytics records to the analytics service. Reports
// never wait and never fail towards the caller; the sender logs its failures and drops the batch.

#include "infrastructure/protocol/request_records.hpp"
#include "infrastructure/telemetry/quenby.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::telemetry {

class AnalyticsEventCollector;

struct AgentCodeCompRequestQuenbyParams {
    std::string chat_model;
    std::string chat_type;
    std::string session_id;
    std::string message_id;
    std::string agent_type;
    std::string agent_name;
    std::string agent_source;
    std::uint64_t is_max_mode = 0;
    std::uint64_t is_auto_mode = 0;
    std::uint64_t is_custom_model = 0;
    std::uint64_t is_plan_mode = 0;
    std::uint64_t is_spec_mode = 0;
    std::optional<std::string> command_type;
    std::int64_t model_source = 0;
    std::string model_usage;
    std::optional<std::string> parent_agent_type;
};
CORVO_JSON_RECORD(AgentCodeCompRequestQuenbyParams, (),
                  (chat_model, chat_type, session_id, message_id, agent_type, agent_name, agent_source, is_max_mode,
                   is_auto_mode, is_custom_model, is_plan_mode, is_spec_mode, command_type, model_source, model_usage,
                   parent_agent_type))

struct AgentCodeCompRequestSuccessQuenbyParams {
    std::string chat_model;
    std::string chat_type;
    std::string session_id;
    std::string message_id;
    std::string agent_type;
    std::string agent_name;
    std::string agent_source;
    std::uint64_t is_max_mode = 0;
    std::uint64_t is_auto_mode = 0;
    std::uint64_t is_custom_model = 0;
    std::uint64_t is_plan_mode = 0;
    std::uint64_t is_spec_mode = 0;
    std::optional<std::string> command_type;
    std::int64_t model_source = 0;
    std::string model_usage;
    double duration = 0;
    std::optional<std::string> parent_agent_type;
};
CORVO_JSON_RECORD(AgentCodeCompRequestSuccessQuenbyParams, (),
                  (chat_model, chat_type, session_id, message_id, agent_type, agent_name, agent_source, is_max_mode,
                   is_auto_mode, is_custom_model, is_plan_mode, is_spec_mode, command_type, model_source, model_usage,
                   duration, parent_agent_type))

struct AgentToolCallQuenbyParams {
    std::string session_id;
    std::string message_id;
    std::string tool_id;
    std::string chat_type;
    std::string chat_model;
    std::string agent_type;
    std::string agent_name;
    std::string tool_type;
    std::uint64_t is_max_mode = 0;
    std::uint64_t is_auto_mode = 0;
    std::uint64_t is_custom_model = 0;
    std::uint64_t is_plan_mode = 0;
    std::uint64_t is_spec_mode = 0;
    std::optional<std::string> command_type;
    std::int32_t model_source = 0;
    std::optional<std::string> reason;
    std::optional<std::int32_t> auto_run;
    std::optional<std::uint64_t> run_duration;
    std::optional<std::string> mcp_name;
    std::optional<double> wait_duration;
    std::optional<double> duration;
    std::optional<std::int32_t> is_command_edited;
    std::optional<std::int32_t> is_block;
    std::optional<std::string> parent_agent_type;
    std::optional<std::string> auto_run_mode;
    std::uint64_t is_cloud_agent = 0;
    std::optional<std::string> now_run_mode;
    std::optional<std::string> run_mode_version;
    std::optional<std::string> skill_name;
    std::optional<std::string> git_repo_url;
    std::optional<std::string> git_branch;
};
CORVO_JSON_RECORD(AgentToolCallQuenbyParams, (),
                  (session_id, message_id, tool_id, chat_type, chat_model, agent_type, agent_name, tool_type,
                   is_max_mode, is_auto_mode, is_custom_model, is_plan_mode, is_spec_mode, command_type, model_source,
                   reason, auto_run, run_duration, mcp_name, wait_duration, duration, is_command_edited, is_block,
                   parent_agent_type, auto_run_mode, is_cloud_agent, now_run_mode, run_mode_version, skill_name,
                   git_repo_url, git_branch))

// What a report reads of its request: the caller and the request's common parameters.
struct QuenbyRequestContext {
    protocol::UserInfo user;
    std::optional<boost::json::object> common_params;
};

// The analytics collector with the context stored beside it; its sink starts one sending task per
// batch.
class QuenbyAnalytics {
public:
    using Sender = std::function<void(std::vector<QuenbyEvent>)>;
    // `sender` null: each batch is sent by send_quenby_events in a background task.
    explicit QuenbyAnalytics(std::chrono::milliseconds delay = std::chrono::seconds(5), Sender sender = nullptr);
    ~QuenbyAnalytics();

    void report(const QuenbyRequestContext& request, QuenbyEventKind kind, std::string params_text,
                const QuenbyConfig& config);

    std::optional<boost::json::value> context() const;
    void set_context(boost::json::value context);
    void flush();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process-wide analytics, made on first use.
QuenbyAnalytics& quenby_analytics();

// The analytics configuration of the boot configuration.
QuenbyConfig quenby_config();

void quenby_report_code_comp_request(const QuenbyRequestContext& request, const AgentCodeCompRequestQuenbyParams& params);
void quenby_report_code_comp_success(const QuenbyRequestContext& request,
                                     const AgentCodeCompRequestSuccessQuenbyParams& params);
void quenby_report_tool_call(const QuenbyRequestContext& request, const AgentToolCallQuenbyParams& params,
                             QuenbyEventKind kind);

// The record of one report (steps of the user, header and custom text), exposed for tests.
QuenbyEvent build_quenby_event(const QuenbyRequestContext& request, QuenbyEventKind kind, std::string params_text,
                               const QuenbyConfig& config);

// The JSON array body of a batch.
boost::json::array quenby_batch_body(const std::vector<QuenbyEvent>& records);

// Posts one batch with the stored context; logs and drops on failure.
boost::asio::awaitable<void> send_quenby_events(std::vector<QuenbyEvent> records,
                                                std::optional<boost::json::value> context);

}  // namespace corvo::telemetry

CORVO_JSON_RECORD_EXTERN(corvo::telemetry::AgentCodeCompRequestQuenbyParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::AgentCodeCompRequestSuccessQuenbyParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::AgentToolCallQuenbyParams);
