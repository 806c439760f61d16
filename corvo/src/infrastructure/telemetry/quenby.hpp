#pragma once
// Analytics events toward the analytics back end.

#include <optional>
#include <string>
#include <vector>

namespace corvo::telemetry {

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

struct QuenbyEvent {
    QuenbyCommonFields common;
    QuenbyCustomHeader header;
    std::vector<std::string> params;  // each a JSON text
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
