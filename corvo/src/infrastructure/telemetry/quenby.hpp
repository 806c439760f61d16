#pragma once
// Analytics events toward the analytics back end.

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::telemetry {

inline constexpr json::Rename quenby_config_renames[] = {{"app_id", "appId"}, {"app_key", "appKey"}};
inline constexpr std::string_view quenby_config_secrets[] = {"app_key"};
// Where analytics reports go: the service's base, the application id and key.
struct QuenbyConfig {
    std::string host;
    std::string app_id;
    std::string app_key;
};
CORVO_JSON_RECORD(QuenbyConfig, (), (host, app_id, app_key))
constexpr json::RecordOptions corvo_json_options(const QuenbyConfig*) {
    return {.renames = quenby_config_renames, .secrets = quenby_config_secrets};
}

// Where and for whom analytics are reported; `login_scope` is written as null when absent.
struct QuenbyCollectorContext {
    std::string region;
    QuenbyConfig quenby_config;
    std::string scope;
    std::optional<std::string> login_scope;
};
CORVO_JSON_RECORD(QuenbyCollectorContext, (), (region, quenby_config, scope, login_scope))
constexpr json::RecordOptions corvo_json_options(const QuenbyCollectorContext*) { return {.null_for_absent = true}; }

// Starts one prepared report in the background and returns at once; its outcome is not reported.
void spawn_quenby_report(boost::asio::awaitable<void> report);

struct QuenbyCustomHeader {
    std::string kesto_uid;
    std::string scope;
    std::string system;
    std::string arch;
    std::string quality;
    std::string machine_id;
    std::string build_version;
    std::string user_id;
    std::string user_name;
    std::string region;
    std::string user_region;
    std::string build_time;
    std::string vscode_version;
};
CORVO_JSON_RECORD(QuenbyCustomHeader, (),
                  (kesto_uid, scope, system, arch, quality, machine_id, build_version, user_id, user_name, region,
                   user_region, build_time, vscode_version))

struct QuenbyCommonFields {
    std::string machine_id;
    std::string user_unique_id;
    std::optional<std::string> device_id;
    bool user_is_login = false;
    std::optional<std::string> app_version;
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> device_model;
    std::optional<std::string> platform;
};

// The analytics event names, by code.
enum class QuenbyEventKind : std::uint8_t {
    project_create = 0,
    code_comp_request = 1,
    code_comp_success = 2,
    tool_call_request = 3,
    tool_call_run = 4,
    tool_call_success = 5,
    tool_call_failed = 6,
    tool_call_skip = 7,
    generate_title_request = 8,
    generate_title_success = 9,
};
std::string_view quenby_event_kind_text(QuenbyEventKind kind);

// One analytics record: who (common), the custom header, and its events (each the kind and the
// JSON text of a parameter record).
struct QuenbyEvent {
    QuenbyCommonFields common;
    QuenbyCustomHeader header;
    std::vector<std::string> params;  // each a JSON text
    QuenbyEventKind kind = QuenbyEventKind::project_create;  // of every entry of `params`
    std::string user_id;                // empty: the header's user id
    std::optional<std::string> custom;  // the header's compact JSON text; absent: the header written alone
    std::int32_t app_id = 0;
    std::optional<std::string> region;  // absent: the header's region
    std::int32_t transaction = 0;
};

class QuenbyCollector {
public:
    virtual ~QuenbyCollector() = default;
    virtual void push(QuenbyEvent event) = 0;
};

// Until the analytics collector exists: events are dropped.
class DroppingQuenbyCollector final : public QuenbyCollector {
public:
    void push(QuenbyEvent) override {}
};

}  // namespace corvo::telemetry

CORVO_JSON_RECORD_EXTERN(corvo::telemetry::QuenbyConfig);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::QuenbyCollectorContext);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::QuenbyCustomHeader);
