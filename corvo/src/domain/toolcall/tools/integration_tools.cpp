/*
 * Carries out the deploy and Supabase tools by sending typed commands to the IDE and wrapping the
 * replies as tool results. Each call either returns an unexpected ToolcallError, when parameters
 * or the command itself fail, or a result whose status and data format_result reads afterwards to
 * build the model's text. Errors reported by the integration are treated apart from other command
 * errors: the project and migration tools keep them inside a result with their code. The table
 * tool also overrides the JSON forms of its result and parameters so that they come out as empty
 * objects.
 */
#include "domain/toolcall/tools/integration_tools.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"

#include "corvo/base/log.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::DeployToRemoteParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SupabaseApplyMigrationToolParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SupabaseApplyMigrationResponse);

namespace corvo::toolcall {

namespace bj = boost::json;
using ide_command::IdeCommandError;

namespace {

// Ten minutes, handed to the deploy command alone; the other commands here are sent without a
// timeout argument.
constexpr std::uint64_t deploy_timeout_ms = 600000;

// Wraps the text in double quotes and puts a backslash before each quote or backslash inside, so
// a"b becomes "a\"b". Other characters, line breaks included, pass through unchanged.
std::string escaped_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An exception while serializing gives an empty string, so the message being built around it is
// still delivered.
std::string compact_or_empty(const bj::value& v) {
    try {
        return bj::serialize(v);
    } catch (const std::exception&) {
        return {};
    }
}

// The project lookup uses this narrower test, the migration the wider one below, so a system error
// of the integration ends a lookup as a tool error but a migration as a failed result.
bool is_integration_error(const IdeCommandError& e) { return e.kind == IdeCommandError::Kind::IntegrationError; }
bool is_integration_any(const IdeCommandError& e) {
    return e.kind == IdeCommandError::Kind::IntegrationError || e.kind == IdeCommandError::Kind::IntegrationSystemError;
}

// The Supabase table parameters, or schema "public" and no tables.
SupabaseGetTablesParams tables_params_or_default(const bj::value& params) {
    // Parameters that can't be decoded never fail the table tool. call and format_result both go
    // through here, so equal parameters give the same schema in the query and in the text.
    auto p = json::from_value<SupabaseGetTablesParams>(params);
    if (p) return std::move(*p);
    SupabaseGetTablesParams fallback;
    fallback.schema = "public";
    return fallback;
}

// The note shown to the model in place of the service role key.
constexpr std::string_view service_role_key_note =
    "(configured in the VEMO IDE Supabase integration; backend code must read it from the project's server-side "
    "environment, never from source code)";

// The integration result with every member written, absent ones as null.
bj::value integration_json(const ide_command::SupabaseResponse& r) {
    return bj::object{{"code", r.code},
                      {"payload", r.payload ? json::encode(*r.payload) : bj::value(nullptr)},
                      {"error_message", r.error_message ? bj::value(*r.error_message) : bj::value(nullptr)}};
}

}  // namespace

std::string migration_name(std::string_view file_path) {
    // Keeps the extension: "db/001_init.sql" gives "001_init.sql". A path ending in a slash, such
    // as "db/", leaves an empty last part and so gives "migration", as do "." and "..".
    auto slash = file_path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return "migration";
    return std::string(last);
}

// ---- deploy_to_remote ----

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> DeployToRemoteTool::call(SharedToolcallContext context,
                                                                                         std::string, bj::value params) {
    auto p = deserialize_tool_params<DeployToRemoteParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const std::string& target = p->deploy_target;
    // The comparison is exact and case-sensitive, and it comes before the command, so an
    // unsupported target never reaches the IDE.
    if (target != "vercel")
        co_return std::unexpected(ToolcallError::of(
            ToolcallError::Kind::InvalidCommand,
            "DeployType parse error: ParamsInvalidError(" + escaped_quoted("DeployType " + target + " is not supported") +
                ")"));
    bj::value args = bj::object{{"deployType", "vercel"}};
    auto reply = co_await ide_command::deploy_to_remote_command(context->request_context(), std::move(args),
                                                                deploy_timeout_ms);
    if (!reply) co_return std::unexpected(ide_error_to_toolcall_error("Deploy to remote " + target + " failed", reply.error()));
    ToolcallResult result;
    // The error is looked at first, so a reply with both an error and a payload counts as failed.
    // An error member holding JSON null counts as no error.
    if (reply->error && !reply->error->is_null())
        result = make_toolcall_result(ToolcallStatus::failed,
                                      "Deploy to remote " + target + " failed: " + compact_or_empty(*reply->error));
    else if (!reply->payload)
        result = make_toolcall_result(ToolcallStatus::failed,
                                      "Deploy to remote " + target +
                                          " failed, but no error is returned. You should notify it to user and finish "
                                          "your process.");
    else
        result = make_toolcall_result(ToolcallStatus::success);
    // Has to follow the branches above, since each of them assigns a whole new result and would
    // overwrite the data. The reply is kept for failures too.
    result.data = json::encode(*reply);
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> DeployToRemoteTool::format_result(SharedToolcallContext, bj::value,
                                                                      ToolcallResult result) {
    // An empty string for a run that didn't succeed; the failure reason is in the message that
    // call gave the result.
    if (result.status != ToolcallStatus::success) co_return std::string();
    std::string text = "Deploy succeeded!";
    auto data = json::from_value<ide_command::DeployResponse>(result.data);
    if (data && data->payload) {
        std::string url = data->payload->preview_url;
        // A bare host name gets the scheme in front, so the model is given a complete address.
        if (!url.starts_with("https://")) url = "https://" + url;
        text += "\nPreview URL: `" + url + "` ";
    }
    co_return text;
}

// ---- supabase_get_project ----

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> SupabaseGetProjectTool::call(
    SharedToolcallContext context, std::string, bj::value) {
    // The tool takes no parameters of its own: whatever was passed is ignored and an empty object
    // is sent.
    auto reply = co_await ide_command::supabase_get_project_command(context->request_context(), bj::object());
    ide_command::SupabaseResponse data;
    if (reply) {
        data.payload = std::move(*reply);
        // Cleared before the payload is encoded into the result. Moving this after
        // integration_json would put the key into the result data.
        data.payload->service_role_key.clear();
    } else if (is_integration_error(reply.error())) {
        // An error of the integration is stored as data in a result with status success.
        // format_result returns nothing for other statuses, so this is how its advice to the user
        // gets out.
        data.code = reply.error().code;
        data.error_message = reply.error().display();
    } else {
        // The remaining error kinds have no place in the result data, so they are logged and end
        // the call as a tool error.
        CORVO_LOG_ERROR("SupabaseGetProject connect error, : {}", reply.error().display());
        co_return std::unexpected(ide_error_to_toolcall_error(
            "Get supabase project failed. You **MUST** inform the user to take care of the error info.", reply.error()));
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, integration_json(data)));
}

boost::asio::awaitable<std::string> SupabaseGetProjectTool::format_result(SharedToolcallContext, bj::value,
                                                                          ToolcallResult result) {
    if (result.status != ToolcallStatus::success) co_return std::string();
    auto data = json::from_value<ide_command::SupabaseResponse>(result.data);
    if (!data) co_return std::string();
    // Tested before the payload because call fills one or the other: the error message for an
    // integration error, the payload for a reply.
    if (data->error_message)
        co_return "Get supabase project failed. You **MUST** inform the user to check the Supabase integration in VEMO "
                  "IDE. The error is: " +
            *data->error_message;
    if (!data->payload) co_return std::string();
    // Prints the anon key and the project URL from the payload, but a fixed note where the service
    // role key would stand.
    co_return "anon_key(this key should be used in frontend): " + data->payload->anon_key +
        "\nservice_role_key(this key should be used in backend; never ever use it in frontend code, as it can lead "
        "to security issues): " +
        std::string(service_role_key_note) + "\nproject_url: " + data->payload->project_url;
}

// ---- supabase_get_tables ----

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> SupabaseGetTablesTool::call(SharedToolcallContext context,
                                                                                            std::string, bj::value params) {
    // Decoded leniently, unlike the other tools with parameters, which return an error for a bad
    // object.
    auto p = tables_params_or_default(params);
    ide_command::SupabaseListTablesParams ask;
    // The command takes a list of schemas, while the tool asks for exactly one.
    ask.schemas.push_back(p.schema);
    ask.tables = std::move(p.tables);
    auto reply = co_await ide_command::list_tables(context->request_context(), std::move(ask));
    if (!reply) co_return std::unexpected(ide_error_to_toolcall_error("Get supabase tables failed.", reply.error()));
    // The reply has two layers: the outer one tells whether the command worked, the inner one
    // whether it brought a value. A missing value becomes JSON null and the run still succeeds.
    bj::value data = *reply ? std::move(**reply) : bj::value(nullptr);
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, std::move(data)));
}

// Returns the result with its table data replaced by an empty object, the other fields kept. The
// parameter is a copy, so the caller's own result still has the data that format_result prints.
boost::asio::awaitable<bj::value> SupabaseGetTablesTool::result_json(ToolcallResult result) {
    result.data = bj::object{};
    co_return toolcall_result_json(result);
}

// Drops the parameters in the same way, whatever they contain.
boost::asio::awaitable<bj::value> SupabaseGetTablesTool::params_json(bj::value) { co_return bj::object{}; }

bj::value SupabaseGetTablesTool::pass_through(bj::value) const { return bj::object{}; }

boost::asio::awaitable<std::string> SupabaseGetTablesTool::format_result(SharedToolcallContext, bj::value params,
                                                                         ToolcallResult result) {
    if (result.status != ToolcallStatus::success) co_return std::string();
    // The schema name comes from the parameters, not from the result, so undecodable parameters
    // are shown as "public".
    auto p = tables_params_or_default(params);
    co_return "The information of the selected tables of the schema " + p.schema + " are listed blow: \n" +
        compact_or_empty(result.data);
}

// ---- supabase_apply_migration ----

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> SupabaseApplyMigrationTool::call(
    SharedToolcallContext context, std::string, bj::value params) {
    auto p = deserialize_tool_params<SupabaseApplyMigrationToolParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // The SQL is fetched through the IDE, not from the local file system, and a failed read ends
    // the call before anything is applied.
    auto read = co_await ide_command::invoke_read_file_command(context->request_context(), p->file_path);
    if (!read) co_return std::unexpected(ide_error_to_toolcall_error("Read file " + p->file_path + " failed", read.error()));
    ide_command::SupabaseApplyMigrationParams migration;
    // Only the last path component becomes the name; the whole file content becomes the query.
    migration.name = migration_name(p->file_path);
    migration.query = std::move(read->data);
    auto applied = co_await ide_command::apply_migration(context->request_context(), std::move(migration));
    // Starts with error_code 0, which is what a successful migration returns unchanged.
    SupabaseApplyMigrationResponse data;
    if (applied)
        co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
    // An error from outside the integration becomes a tool error. One from the integration goes on
    // to a failed result that carries its code and text.
    if (!is_integration_any(applied.error()))
        co_return std::unexpected(ide_error_to_toolcall_error("Apply supabase migration failed", applied.error()));
    data.error_code = applied.error().code;
    co_return toolcall_result_json(make_toolcall_result(
        ToolcallStatus::failed, "Apply supabase migration failed: " + applied.error().display(), json::encode(data)));
}

boost::asio::awaitable<std::string> SupabaseApplyMigrationTool::format_result(SharedToolcallContext, bj::value,
                                                                              ToolcallResult result) {
    // On failure the text is empty; the reason stands in the message set by call.
    co_return result.status == ToolcallStatus::success ? std::string("Supabase migration was successfully applied!")
                                                       : std::string();
}

}  // namespace corvo::toolcall
