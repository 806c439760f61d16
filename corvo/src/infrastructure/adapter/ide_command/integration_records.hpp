#pragma once
// Records the IDE's integration commands answer with: runtime set-up, deployment, Supabase and
// Stripe keys, previews and their console log, and the browser tool. Read by the project codec
// (object or array form, exact keys, others skipped, enumerations by name or as {"Name": null});
// the records a tool hands on write an absent member as null.
// The Supabase service role key and the Stripe secret key are secrets of the user's services: the
// debug form masks them, and the written forms meant for the model leave them out.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::ide_command {

struct InitEnvResponse {
    std::string initialization_id;
};
CORVO_JSON_RECORD(InitEnvResponse, (), (initialization_id))
constexpr json::RecordOptions corvo_json_options(const InitEnvResponse*) { return {.naming = json::Naming::camel_case}; }

enum class InitEnvStatus { Success, Initializing, Failed };
BOOST_DESCRIBE_ENUM(InitEnvStatus, Success, Initializing, Failed)

struct RuntimeEnvironmentBinary {
    std::string name;
    std::string version;
    std::optional<std::string> path;
};
CORVO_JSON_RECORD(RuntimeEnvironmentBinary, (), (name, version, path))
constexpr json::RecordOptions corvo_json_options(const RuntimeEnvironmentBinary*) { return {.null_for_absent = true}; }

struct RuntimeEnvironment {
    std::string name;
    std::string version;
    std::optional<std::string> install_path;
    std::vector<RuntimeEnvironmentBinary> binaries;
};
CORVO_JSON_RECORD(RuntimeEnvironment, (), (name, version, install_path, binaries))
constexpr json::RecordOptions corvo_json_options(const RuntimeEnvironment*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct CheckInitEnvStatusResponse {
    InitEnvStatus status = InitEnvStatus::Initializing;
    std::optional<RuntimeEnvironment> environment;
};
CORVO_JSON_RECORD(CheckInitEnvStatusResponse, (), (status, environment))

enum class DeployReadyState { BUILDING, INITIALIZING, QUEUED, READY, CANCELED, DELETED, ERROR };
BOOST_DESCRIBE_ENUM(DeployReadyState, BUILDING, INITIALIZING, QUEUED, READY, CANCELED, DELETED, ERROR)

struct VercelDeployCreator {
    std::optional<std::string> email;
    std::string uid;
    std::string username;
};
CORVO_JSON_RECORD(VercelDeployCreator, (), (email, uid, username))
constexpr json::RecordOptions corvo_json_options(const VercelDeployCreator*) { return {.null_for_absent = true}; }

struct DeployInfo {
    std::string id;
    std::string project_id;
    std::vector<std::string> alias;
    std::string preview_url;
    std::string name;
    std::string url;
    std::string target;
    DeployReadyState ready_state = DeployReadyState::QUEUED;
    std::int64_t created_at = 0;
    VercelDeployCreator creator;
    std::string inspector_url;
};
CORVO_JSON_RECORD(DeployInfo, (),
                  (id, project_id, alias, preview_url, name, url, target, ready_state, created_at, creator,
                   inspector_url))
constexpr json::RecordOptions corvo_json_options(const DeployInfo*) { return {.naming = json::Naming::camel_case}; }

struct DeployResponse {
    std::optional<DeployInfo> payload;
    std::optional<boost::json::value> error;
};
CORVO_JSON_RECORD(DeployResponse, (), (payload, error))
constexpr json::RecordOptions corvo_json_options(const DeployResponse*) { return {.null_for_absent = true}; }

struct SupabaseProject {
    std::string anon_key;
    std::string project_url;
    std::string service_role_key;
};
CORVO_JSON_RECORD(SupabaseProject, (), (anon_key, project_url, service_role_key))
inline constexpr std::string_view supabase_project_secrets[] = {"service_role_key"};
constexpr json::RecordOptions corvo_json_options(const SupabaseProject*) {
    return {.secrets = supabase_project_secrets};
}

struct StripePriceInfo {
    std::string id;
    std::optional<std::string> interval;
    std::optional<std::int32_t> interval_count;
    std::string currency;
    std::string type;
    std::optional<std::string> unit_amount_decimal;
    std::optional<std::string> nickname;
};
CORVO_JSON_RECORD(StripePriceInfo, (), (id, interval, interval_count, currency, type, unit_amount_decimal, nickname))

// images and prices may be absent or null; either reads as an empty list.
struct StripeProduct {
    std::string id;
    std::string name;
    std::optional<std::vector<std::string>> images;
    std::optional<std::string> description;
    std::optional<std::vector<StripePriceInfo>> prices;
};
CORVO_JSON_RECORD(StripeProduct, (), (id, name, images, description, prices))

struct StripePaymentStore {
    std::string stripe_pk;
    std::string stripe_sk;
    std::optional<std::vector<StripeProduct>> selected_products;
};
CORVO_JSON_RECORD(StripePaymentStore, (), (stripe_pk, stripe_sk, selected_products))
inline constexpr std::string_view stripe_payment_store_secrets[] = {"stripe_sk"};
constexpr json::RecordOptions corvo_json_options(const StripePaymentStore*) {
    return {.naming = json::Naming::camel_case, .secrets = stripe_payment_store_secrets};
}

// The integration results of the legacy tools: the record, the IDE's code and its message.
struct SupabaseResponse {
    std::int32_t code = 0;
    std::optional<SupabaseProject> payload;
    std::optional<std::string> error_message;
};
CORVO_JSON_RECORD(SupabaseResponse, (), (code, payload, error_message))

struct StripeResponse {
    std::int32_t code = 0;
    std::optional<StripePaymentStore> payload;
    std::optional<std::string> error_message;
};
CORVO_JSON_RECORD(StripeResponse, (), (code, payload, error_message))

enum class PreviewLogLevel { trace, info, warn, error };
BOOST_DESCRIBE_ENUM(PreviewLogLevel, trace, info, warn, error)

struct LogMessage {
    PreviewLogLevel log_level = PreviewLogLevel::info;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(LogMessage, (), (log_level, message))
constexpr json::RecordOptions corvo_json_options(const LogMessage*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct LogItem {
    std::string type;
    std::string source;
    std::string title;
    std::optional<std::vector<LogMessage>> messages;
};
CORVO_JSON_RECORD(LogItem, (), (type, source, title, messages))
constexpr json::RecordOptions corvo_json_options(const LogItem*) { return {.null_for_absent = true}; }

struct OpenPreviewResult {
    bool success = false;
    std::optional<LogItem> log;
    std::optional<bool> server_not_running;
};
CORVO_JSON_RECORD(OpenPreviewResult, (), (success, log, server_not_running))
constexpr json::RecordOptions corvo_json_options(const OpenPreviewResult*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct McpToolLikeResultContentItem {
    std::string type;
    std::optional<std::string> text;
    std::optional<std::string> data;
    std::optional<std::string> mime_type;
};
CORVO_JSON_RECORD(McpToolLikeResultContentItem, (), (type, text, data, mime_type))
constexpr json::RecordOptions corvo_json_options(const McpToolLikeResultContentItem*) { return {.null_for_absent = true}; }

struct McpToolLikeResult {
    std::vector<McpToolLikeResultContentItem> content;
    std::optional<std::int32_t> status;
};
CORVO_JSON_RECORD(McpToolLikeResult, (), (content, status))

// The written forms a tool reports to the model: the keys of the record in field order, the
// service's secret key left out.
boost::json::value model_facing_json(const SupabaseProject& project);
boost::json::value model_facing_json(const StripePaymentStore& store);

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::InitEnvResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RuntimeEnvironmentBinary);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RuntimeEnvironment);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::CheckInitEnvStatusResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::VercelDeployCreator);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::DeployInfo);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::DeployResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SupabaseProject);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::StripePriceInfo);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::StripeProduct);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::StripePaymentStore);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SupabaseResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::StripeResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::LogMessage);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::LogItem);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::OpenPreviewResult);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::McpToolLikeResultContentItem);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::McpToolLikeResult);
