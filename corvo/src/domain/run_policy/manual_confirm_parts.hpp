#pragma once
// The pieces of the manual-confirmation decision: the two verdict builders with their log lines
// and run-mode key, and the command rule.

#include "domain/run_policy/auto_run_config.hpp"
#include "domain/run_policy/manual_confirm.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::run_policy {

// A verdict without confirmation; logs when there is a run mode, keeps the now run mode under the
// call's run-mode key.
ManualConfirmInfo auto_run_confirm_info(const chat::AgentContext& ctx, const std::string& toolcall_id,
                                        std::optional<std::string> run_mode, std::optional<std::string> now_run_mode,
                                        std::optional<std::string> run_mode_version);

// A verdict that waits for the user, for `reason`, with the run-mode facts in `fields`.
ManualConfirmInfo manual_run_confirm_info(const chat::AgentContext& ctx, const std::string& toolcall_id,
                                          ManualConfirmReason reason, RunModeInfo fields);

// The kv_store helpers (texts stored as JSON strings).
void insert_context_text(const chat::AgentContext& ctx, std::string key, std::string value);
std::optional<std::string> read_context_text(const chat::AgentContext& ctx, const std::string& key);
void remove_context_text(const chat::AgentContext& ctx, const std::string& key);

// The command script of run_command parameters: the command and its arguments joined by blanks
// ("<command> " without arguments); empty when they do not parse.
std::optional<std::string> run_command_script(const boost::json::value& params);

// The rule for run_command / RunCommand calls.
boost::asio::awaitable<ManualConfirmInfo> command_auto_run_rule(boost::json::value params,
                                                                std::optional<boost::json::value> prior_value,
                                                                std::shared_ptr<const chat::AgentContext> ctx,
                                                                std::string toolcall_id, AutoRunConfig config);

}  // namespace corvo::run_policy
