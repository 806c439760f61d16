#pragma once
// The IDE's runtime environments, as the client state carries them.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::protocol {

// The IDE names each binary and its version; contexts stored before they were kept carry the path alone.
struct RuntimeEnvironmentBinary {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::string path;
};
CORVO_JSON_RECORD(RuntimeEnvironmentBinary, (), (name, version, path))

struct RuntimeSupportedEnvironment {
    std::string name;
};
CORVO_JSON_RECORD(RuntimeSupportedEnvironment, (), (name))

struct RuntimeEnvironment {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> install_path;
    std::optional<std::vector<RuntimeEnvironmentBinary>> binaries;
};
CORVO_JSON_RECORD(RuntimeEnvironment, (), (name, version, install_path, binaries))
constexpr json::RecordOptions corvo_json_options(const RuntimeEnvironment*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct RuntimeEnvironmentListResponse {
    std::vector<RuntimeSupportedEnvironment> supported_environments;
    std::vector<RuntimeEnvironment> actived_environments;
};
CORVO_JSON_RECORD(RuntimeEnvironmentListResponse, (), (supported_environments, actived_environments))
constexpr json::RecordOptions corvo_json_options(const RuntimeEnvironmentListResponse*) {
    return {.naming = json::Naming::camel_case};
}

}  // namespace corvo::protocol

CORVO_JSON_RECORD_EXTERN(corvo::protocol::RuntimeEnvironmentBinary);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::RuntimeSupportedEnvironment);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::RuntimeEnvironment);
CORVO_JSON_RECORD_EXTERN(corvo::protocol::RuntimeEnvironmentListResponse);
