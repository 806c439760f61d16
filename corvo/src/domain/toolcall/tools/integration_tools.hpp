/*
 * Declares four tools on top of BaseTool together with the parameter and result records they
 * decode and encode. In each tool call does the work and yields a JSON result, and format_result
 * turns that result into the text for the model. The tools add no fields of their own, so one run
 * hands its outcome to format_result only through the result value.
 */
#pragma once
// Tools that reach the user's integrations through the IDE: deploying the project, and the
// connected Supabase project (its keys, its tables, its migrations). The user's keys stay in the
// IDE's records: the service role key is never kept in a result or shown to the model.

#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::toolcall {

struct DeployToRemoteParams {
    // Must be exactly "vercel"; any other text makes the call end with an InvalidCommand error.
    std::string deploy_target;
};
CORVO_JSON_RECORD(DeployToRemoteParams, (), (deploy_target))

struct SupabaseApplyMigrationToolParams {
    // Serves twice: the IDE reads the SQL from this path, and its last component names the
    // migration.
    std::string file_path;
};
CORVO_JSON_RECORD(SupabaseApplyMigrationToolParams, (), (file_path))

struct SupabaseApplyMigrationResponse {
    // Stays 0 when the migration is applied, and takes the integration error's code when it is
    // refused.
    std::int32_t error_code = 0;
};
CORVO_JSON_RECORD(SupabaseApplyMigrationResponse, (), (error_code))

// The migration's name: the last component of the path, "migration" when there is none.
std::string migration_name(std::string_view file_path);

// Reports a deployment the IDE refused as a failed result and not as a tool error, so the IDE's
// reply stays available as data.
class DeployToRemoteTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

// Takes no parameters. A result with status success may hold an integration error instead of a
// project, so check error_message before using the payload.
class SupabaseGetProjectTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

// Queries one schema, "public" when the parameters can't be decoded. The overrides below keep
// table data and parameters out of the tool's JSON forms, while format_result still needs the full
// result.
class SupabaseGetTablesTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // Empties the data but leaves status and message as they were.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override;
    // Ignores its argument and gives an empty object.
    boost::json::value pass_through(boost::json::value value) const override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

// Reads the SQL file first and applies it second, so an unreadable file changes nothing in the
// database.
class SupabaseApplyMigrationTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::DeployToRemoteParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SupabaseApplyMigrationToolParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SupabaseApplyMigrationResponse);
