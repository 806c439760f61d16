#pragma once
// The messages of the IDE command service ("kesto.manager.sdk"): its three methods' requests and
// responses, their Thrift form (binary or compact, field ids fixed by the service) and the JSON
// form of the four records the IDE command road also exchanges as JSON.

#include "infrastructure/rpc/thrift_protocol.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::rpc {

using StringMap = std::map<std::string, std::string>;

// The status part of every response.
struct BaseResp {
    std::optional<std::string> status_message;  // 1
    std::optional<std::int32_t> status_code;    // 2
    std::optional<StringMap> extra;             // 3
    bool operator==(const BaseResp&) const = default;
};
CORVO_JSON_RECORD(BaseResp, (), (status_message, status_code, extra))

// A command's outcome.
struct CommandResultPayload {
    std::optional<std::string> payload;  // 1: the reply text, JSON
    std::optional<std::string> error;    // 2
    bool operator==(const CommandResultPayload&) const = default;
};
CORVO_JSON_RECORD(CommandResultPayload, (), (payload, error))

// One IDE command call.
struct ExecuteCommandRequest {
    std::string session_id;                        // 1
    std::string command_id;                        // 2
    std::optional<std::vector<std::string>> args;  // 3: one element, the JSON text of the arguments
    std::optional<std::int64_t> timeout_ms;        // 4
    std::optional<StringMap> extra;                // 10
    bool operator==(const ExecuteCommandRequest&) const = default;
};
CORVO_JSON_RECORD(ExecuteCommandRequest, (), (session_id, command_id, args, timeout_ms, extra))
// All five keys are always written, the absent ones as null.
constexpr json::RecordOptions corvo_json_options(const ExecuteCommandRequest*) { return {.null_for_absent = true}; }

// The IDE's reply to one command.
struct ExecuteCommandResponse {
    BaseResp base_resp;                          // 1, required
    std::optional<CommandResultPayload> results;  // 2
    bool operator==(const ExecuteCommandResponse&) const = default;
};
CORVO_JSON_RECORD(ExecuteCommandResponse, (), (base_resp, results))

struct RequestSwitch {
    std::optional<bool> enabled;       // 1
    std::optional<std::string> value;  // 2
    bool operator==(const RequestSwitch&) const = default;
};

struct RequestBase {
    std::optional<std::string> log_id;         // 1
    std::optional<std::string> caller;         // 2
    std::optional<std::string> addr;           // 3
    std::optional<std::string> client;         // 4
    std::optional<RequestSwitch> traffic_env;  // 5
    std::optional<StringMap> extra;            // 6
    bool operator==(const RequestBase&) const = default;
};

struct MountChangedRequest {
    std::string body;                 // 1
    std::optional<StringMap> extra;   // 2
    std::optional<RequestBase> base;  // 255
    bool operator==(const MountChangedRequest&) const = default;
};

struct ModuleInvokeRequest {
    std::string body;                // 1: the name of the service looked up
    std::optional<StringMap> extra;  // 2
    bool operator==(const ModuleInvokeRequest&) const = default;
};

struct MountChangedResponse {
    BaseResp base_resp;               // 1, required
    std::optional<std::string> data;  // 2, bytes
    bool operator==(const MountChangedResponse&) const = default;
};

struct ModuleInvokeResponse {
    BaseResp base_resp;               // 1, required
    std::optional<std::string> data;  // 2, bytes: the address looked up
    bool operator==(const ModuleInvokeResponse&) const = default;
};

// The service's methods, in the order of its definition.
inline constexpr std::string_view execute_command_method = "ExecuteCommand";
inline constexpr std::string_view mount_changed_method = "MountChanged";
inline constexpr std::string_view module_invoke_method = "ModuleInvoke";

// A reply tagged with the method whose name it carried.
struct ExecuteCommandReply {
    ExecuteCommandResponse response;
};
struct MountChangedReply {
    MountChangedResponse response;
};
struct ModuleInvokeReply {
    ModuleInvokeResponse response;
};
using ServiceReply = std::variant<ExecuteCommandReply, MountChangedReply, ModuleInvokeReply>;

std::string_view method_of(const ServiceReply& reply);

// Writers: every struct; a call's argument struct (the request as field 1); a result union (the
// response as field 0); an application exception (field 1 message, field 2 type).
void write(ThriftWriter& w, const BaseResp& v);
void write(ThriftWriter& w, const CommandResultPayload& v);
void write(ThriftWriter& w, const ExecuteCommandRequest& v);
void write(ThriftWriter& w, const ExecuteCommandResponse& v);
void write(ThriftWriter& w, const RequestSwitch& v);
void write(ThriftWriter& w, const RequestBase& v);
void write(ThriftWriter& w, const MountChangedRequest& v);
void write(ThriftWriter& w, const ModuleInvokeRequest& v);
void write(ThriftWriter& w, const MountChangedResponse& v);
void write(ThriftWriter& w, const ModuleInvokeResponse& v);

template <class Request>
void write_args(ThriftWriter& w, const Request& request) {
    w.struct_begin();
    w.field_begin(TType::struct_, 1);
    write(w, request);
    w.field_stop();
    w.struct_end();
}

template <class Response>
void write_result(ThriftWriter& w, const Response& response) {
    w.struct_begin();
    w.field_begin(TType::struct_, 0);
    write(w, response);
    w.field_stop();
    w.struct_end();
}

void write_application_exception(ThriftWriter& w, std::string_view message, std::int32_t type);

// Readers. A failure while a field is current carries the prefix
// "decode struct `Name` field(#id) failed, caused by: ", one per level.
ThriftResult<BaseResp> read_base_resp(ThriftReader& r);
ThriftResult<CommandResultPayload> read_command_result_payload(ThriftReader& r);
ThriftResult<ExecuteCommandResponse> read_execute_command_response(ThriftReader& r);
ThriftResult<MountChangedResponse> read_mount_changed_response(ThriftReader& r);
ThriftResult<ModuleInvokeResponse> read_module_invoke_response(ThriftReader& r);
// The requests, as the service reads them.
ThriftResult<ExecuteCommandRequest> read_execute_command_request(ThriftReader& r);
ThriftResult<MountChangedRequest> read_mount_changed_request(ThriftReader& r);
ThriftResult<ModuleInvokeRequest> read_module_invoke_request(ThriftReader& r);

// A result union of the named method; an unknown name is the application exception
// "unknown method <name>".
ThriftResult<ServiceReply> read_result(ThriftReader& r, std::string_view method);

// A call's argument struct of the named method, as the service reads it: the request from field 1.
using ServiceCall = std::variant<ExecuteCommandRequest, MountChangedRequest, ModuleInvokeRequest>;
ThriftResult<ServiceCall> read_args(ThriftReader& r, std::string_view method);

// An application exception's body: its message ("general remote error" when none) and type.
ThriftResult<ThriftError> read_application_exception(ThriftReader& r);

}  // namespace corvo::rpc

CORVO_JSON_RECORD_EXTERN(corvo::rpc::BaseResp);
CORVO_JSON_RECORD_EXTERN(corvo::rpc::CommandResultPayload);
CORVO_JSON_RECORD_EXTERN(corvo::rpc::ExecuteCommandRequest);
CORVO_JSON_RECORD_EXTERN(corvo::rpc::ExecuteCommandResponse);
