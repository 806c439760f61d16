#include "infrastructure/rpc/manager_messages.hpp"

#include <fmt/format.h>

namespace corvo::rpc {

namespace {

ThriftError invalid(std::string message) { return ThriftError::protocol(ProtocolErrorKind::invalid_data, std::move(message)); }

// ---- writing ----

void write_string_field(ThriftWriter& w, std::int16_t id, std::string_view v) {
    w.field_begin(TType::binary, id);
    w.write_binary(v);
}

void write_map_field(ThriftWriter& w, std::int16_t id, const StringMap& m) {
    w.field_begin(TType::map, id);
    w.map_begin(TType::binary, TType::binary, static_cast<std::uint32_t>(m.size()));
    for (const auto& [k, v] : m) {
        w.write_binary(k);
        w.write_binary(v);
    }
}

template <class T>
void write_struct_field(ThriftWriter& w, std::int16_t id, const T& v) {
    w.field_begin(TType::struct_, id);
    write(w, v);
}

// ---- reading ----

// Reads a struct's fields: `on_field` reads the value of a field it knows and answers true, or
// answers false and the value is skipped. A failure while a field is current gets the prefix that
// names the struct and the field.
template <class OnField>
ThriftResult<void> read_struct(ThriftReader& r, std::string_view name, OnField&& on_field) {
    std::optional<std::int16_t> current;
    auto fail = [&](ThriftError e) -> ThriftResult<void> {
        if (current) {
            e.message = fmt::format("decode struct `{}` field(#{}) failed, caused by: {}", name, *current, e.message);
        }
        return std::unexpected(std::move(e));
    };
    (void)r.struct_begin();
    for (;;) {
        auto header = r.field_begin();
        if (!header) return fail(header.error());
        if (header->type == TType::stop) break;
        current = header->id;
        ThriftResult<bool> known = on_field(*header);
        if (!known) return fail(known.error());
        if (!*known) {
            if (auto skipped = r.skip(header->type); !skipped) return fail(skipped.error());
        }
    }
    (void)r.struct_end();
    return {};
}

// Stores a value read by `read` into `slot`; the field counts as known.
template <class T, class Read>
ThriftResult<bool> store(std::optional<T>& slot, Read&& read) {
    auto v = read();
    if (!v) return std::unexpected(v.error());
    slot = std::move(*v);
    return true;
}

ThriftResult<std::vector<std::string>> read_string_list(ThriftReader& r) {
    auto h = r.list_begin();
    if (!h) return std::unexpected(h.error());
    if (h->size > 0 && h->element_type != TType::binary) {
        return std::unexpected(invalid(fmt::format("unexpected list element type {}", ttype_name(h->element_type))));
    }
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < h->size; ++i) {
        auto s = r.read_binary();
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

ThriftResult<StringMap> read_string_map(ThriftReader& r) {
    auto h = r.map_begin();
    if (!h) return std::unexpected(h.error());
    if (h->size > 0 && (h->key_type != TType::binary || h->value_type != TType::binary)) {
        return std::unexpected(invalid(fmt::format("unexpected map entry types {} and {}", ttype_name(h->key_type),
                                                   ttype_name(h->value_type))));
    }
    StringMap out;
    for (std::int32_t i = 0; i < h->size; ++i) {
        auto k = r.read_binary();
        if (!k) return std::unexpected(k.error());
        auto v = r.read_binary();
        if (!v) return std::unexpected(v.error());
        out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
}

ThriftError required(std::string_view field) { return invalid(fmt::format("field {} is required", field)); }

// The two responses that carry a base_resp and bytes.
template <class Response>
ThriftResult<Response> read_data_response(ThriftReader& r, std::string_view name) {
    std::optional<BaseResp> base_resp;
    std::optional<std::string> data;
    auto read = read_struct(r, name, [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::struct_) return store(base_resp, [&] { return read_base_resp(r); });
        if (f.id == 2 && f.type == TType::binary) return store(data, [&] { return r.read_binary(); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    if (!base_resp) return std::unexpected(required("base_resp"));
    return Response{std::move(*base_resp), std::move(data)};
}

// A union with the value in field 0, read by `read_value`; other fields are skipped.
template <class T, class Read>
ThriftResult<T> read_union(ThriftReader& r, Read&& read_value) {
    std::optional<T> value;
    (void)r.struct_begin();
    for (;;) {
        auto header = r.field_begin();
        if (!header) return std::unexpected(header.error());
        if (header->type == TType::stop) break;
        if (header->id == 0 && header->type == TType::struct_) {
            if (value) return std::unexpected(invalid("received multiple fields for union from remote Message"));
            auto v = read_value();
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
        } else if (auto skipped = r.skip(header->type); !skipped) {
            return std::unexpected(skipped.error());
        }
    }
    (void)r.struct_end();
    if (!value) return std::unexpected(invalid("received empty union from remote Message"));
    return std::move(*value);
}

}  // namespace

std::string_view method_of(const ServiceReply& reply) {
    switch (reply.index()) {
    case 0: return execute_command_method;
    case 1: return mount_changed_method;
    default: return module_invoke_method;
    }
}

void write(ThriftWriter& w, const BaseResp& v) {
    w.struct_begin();
    if (v.status_message) write_string_field(w, 1, *v.status_message);
    if (v.status_code) {
        w.field_begin(TType::i32, 2);
        w.write_i32(*v.status_code);
    }
    if (v.extra) write_map_field(w, 3, *v.extra);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const CommandResultPayload& v) {
    w.struct_begin();
    if (v.payload) write_string_field(w, 1, *v.payload);
    if (v.error) write_string_field(w, 2, *v.error);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const ExecuteCommandRequest& v) {
    w.struct_begin();
    write_string_field(w, 1, v.session_id);
    write_string_field(w, 2, v.command_id);
    if (v.args) {
        w.field_begin(TType::list, 3);
        w.list_begin(TType::binary, static_cast<std::uint32_t>(v.args->size()));
        for (const auto& a : *v.args) w.write_binary(a);
    }
    if (v.timeout_ms) {
        w.field_begin(TType::i64, 4);
        w.write_i64(*v.timeout_ms);
    }
    if (v.extra) write_map_field(w, 10, *v.extra);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const ExecuteCommandResponse& v) {
    w.struct_begin();
    write_struct_field(w, 1, v.base_resp);
    if (v.results) write_struct_field(w, 2, *v.results);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const RequestSwitch& v) {
    w.struct_begin();
    if (v.enabled) {
        w.field_begin(TType::bool_, 1);
        w.write_bool(*v.enabled);
    }
    if (v.value) write_string_field(w, 2, *v.value);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const RequestBase& v) {
    w.struct_begin();
    if (v.log_id) write_string_field(w, 1, *v.log_id);
    if (v.caller) write_string_field(w, 2, *v.caller);
    if (v.addr) write_string_field(w, 3, *v.addr);
    if (v.client) write_string_field(w, 4, *v.client);
    if (v.traffic_env) write_struct_field(w, 5, *v.traffic_env);
    if (v.extra) write_map_field(w, 6, *v.extra);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const MountChangedRequest& v) {
    w.struct_begin();
    write_string_field(w, 1, v.body);
    if (v.extra) write_map_field(w, 2, *v.extra);
    if (v.base) write_struct_field(w, 255, *v.base);
    w.field_stop();
    w.struct_end();
}

void write(ThriftWriter& w, const ModuleInvokeRequest& v) {
    w.struct_begin();
    write_string_field(w, 1, v.body);
    if (v.extra) write_map_field(w, 2, *v.extra);
    w.field_stop();
    w.struct_end();
}

namespace {
template <class Response>
void write_data_response(ThriftWriter& w, const Response& v) {
    w.struct_begin();
    write_struct_field(w, 1, v.base_resp);
    if (v.data) write_string_field(w, 2, *v.data);
    w.field_stop();
    w.struct_end();
}
}  // namespace

void write(ThriftWriter& w, const MountChangedResponse& v) { write_data_response(w, v); }
void write(ThriftWriter& w, const ModuleInvokeResponse& v) { write_data_response(w, v); }

void write_application_exception(ThriftWriter& w, std::string_view message, std::int32_t type) {
    w.struct_begin();
    write_string_field(w, 1, message);
    w.field_begin(TType::i32, 2);
    w.write_i32(type);
    w.field_stop();
    w.struct_end();
}

ThriftResult<BaseResp> read_base_resp(ThriftReader& r) {
    BaseResp out;
    auto read = read_struct(r, "BaseResp", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::binary) return store(out.status_message, [&] { return r.read_binary(); });
        if (f.id == 2 && f.type == TType::i32) return store(out.status_code, [&] { return r.read_i32(); });
        if (f.id == 3 && f.type == TType::map) return store(out.extra, [&] { return read_string_map(r); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

ThriftResult<CommandResultPayload> read_command_result_payload(ThriftReader& r) {
    CommandResultPayload out;
    auto read = read_struct(r, "CommandResultPayload", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::binary) return store(out.payload, [&] { return r.read_binary(); });
        if (f.id == 2 && f.type == TType::binary) return store(out.error, [&] { return r.read_binary(); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

ThriftResult<ExecuteCommandResponse> read_execute_command_response(ThriftReader& r) {
    std::optional<BaseResp> base_resp;
    std::optional<CommandResultPayload> results;
    auto read = read_struct(r, "ExecuteCommandResponse", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::struct_) return store(base_resp, [&] { return read_base_resp(r); });
        if (f.id == 2 && f.type == TType::struct_) return store(results, [&] { return read_command_result_payload(r); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    if (!base_resp) return std::unexpected(required("base_resp"));
    return ExecuteCommandResponse{std::move(*base_resp), std::move(results)};
}

ThriftResult<MountChangedResponse> read_mount_changed_response(ThriftReader& r) {
    return read_data_response<MountChangedResponse>(r, "MountChangedResponse");
}

ThriftResult<ModuleInvokeResponse> read_module_invoke_response(ThriftReader& r) {
    return read_data_response<ModuleInvokeResponse>(r, "ModuleInvokeResponse");
}

ThriftResult<ExecuteCommandRequest> read_execute_command_request(ThriftReader& r) {
    ExecuteCommandRequest out;
    std::optional<std::string> session_id;
    std::optional<std::string> command_id;
    auto read = read_struct(r, "ExecuteCommandRequest", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::binary) return store(session_id, [&] { return r.read_binary(); });
        if (f.id == 2 && f.type == TType::binary) return store(command_id, [&] { return r.read_binary(); });
        if (f.id == 3 && f.type == TType::list) return store(out.args, [&] { return read_string_list(r); });
        if (f.id == 4 && f.type == TType::i64) return store(out.timeout_ms, [&] { return r.read_i64(); });
        if (f.id == 10 && f.type == TType::map) return store(out.extra, [&] { return read_string_map(r); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    if (!session_id) return std::unexpected(required("session_id"));
    if (!command_id) return std::unexpected(required("command_id"));
    out.session_id = std::move(*session_id);
    out.command_id = std::move(*command_id);
    return out;
}

namespace {

ThriftResult<RequestSwitch> read_request_switch(ThriftReader& r) {
    RequestSwitch out;
    auto read = read_struct(r, "RequestSwitch", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::bool_) return store(out.enabled, [&] { return r.read_bool(); });
        if (f.id == 2 && f.type == TType::binary) return store(out.value, [&] { return r.read_binary(); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

ThriftResult<RequestBase> read_request_base(ThriftReader& r) {
    RequestBase out;
    auto read = read_struct(r, "RequestBase", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.type == TType::binary && f.id >= 1 && f.id <= 4) {
            std::optional<std::string>* slots[] = {&out.log_id, &out.caller, &out.addr, &out.client};
            return store(*slots[f.id - 1], [&] { return r.read_binary(); });
        }
        if (f.id == 5 && f.type == TType::struct_) return store(out.traffic_env, [&] { return read_request_switch(r); });
        if (f.id == 6 && f.type == TType::map) return store(out.extra, [&] { return read_string_map(r); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

}  // namespace

ThriftResult<MountChangedRequest> read_mount_changed_request(ThriftReader& r) {
    MountChangedRequest out;
    std::optional<std::string> body;
    auto read = read_struct(r, "MountChangedRequest", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::binary) return store(body, [&] { return r.read_binary(); });
        if (f.id == 2 && f.type == TType::map) return store(out.extra, [&] { return read_string_map(r); });
        if (f.id == 255 && f.type == TType::struct_) return store(out.base, [&] { return read_request_base(r); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    if (!body) return std::unexpected(required("body"));
    out.body = std::move(*body);
    return out;
}

ThriftResult<ModuleInvokeRequest> read_module_invoke_request(ThriftReader& r) {
    ModuleInvokeRequest out;
    std::optional<std::string> body;
    auto read = read_struct(r, "ModuleInvokeRequest", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::binary) return store(body, [&] { return r.read_binary(); });
        if (f.id == 2 && f.type == TType::map) return store(out.extra, [&] { return read_string_map(r); });
        return false;
    });
    if (!read) return std::unexpected(read.error());
    if (!body) return std::unexpected(required("body"));
    out.body = std::move(*body);
    return out;
}

ThriftResult<ServiceReply> read_result(ThriftReader& r, std::string_view method) {
    auto wrap = [](auto v) -> ThriftResult<ServiceReply> {
        if (!v) return std::unexpected(v.error());
        return ServiceReply{std::move(*v)};
    };
    if (method == execute_command_method) {
        return wrap(read_union<ExecuteCommandReply>(r, [&]() -> ThriftResult<ExecuteCommandReply> {
            auto v = read_execute_command_response(r);
            if (!v) return std::unexpected(v.error());
            return ExecuteCommandReply{std::move(*v)};
        }));
    }
    if (method == mount_changed_method) {
        return wrap(read_union<MountChangedReply>(r, [&]() -> ThriftResult<MountChangedReply> {
            auto v = read_mount_changed_response(r);
            if (!v) return std::unexpected(v.error());
            return MountChangedReply{std::move(*v)};
        }));
    }
    if (method == module_invoke_method) {
        return wrap(read_union<ModuleInvokeReply>(r, [&]() -> ThriftResult<ModuleInvokeReply> {
            auto v = read_module_invoke_response(r);
            if (!v) return std::unexpected(v.error());
            return ModuleInvokeReply{std::move(*v)};
        }));
    }
    return std::unexpected(
        ThriftError::application(ApplicationErrorType::unknown_method, fmt::format("unknown method {}", method)));
}

ThriftResult<ServiceCall> read_args(ThriftReader& r, std::string_view method) {
    // The argument struct holds the request in field 1; other fields are skipped.
    auto read_in_field_1 = [&](auto read_request) -> ThriftResult<ServiceCall> {
        std::optional<ServiceCall> request;
        auto read = read_struct(r, "Args", [&](const FieldHeader& f) -> ThriftResult<bool> {
            if (f.id != 1 || f.type != TType::struct_) return false;
            auto v = read_request(r);
            if (!v) return std::unexpected(v.error());
            request = ServiceCall{std::move(*v)};
            return true;
        });
        if (!read) return std::unexpected(read.error());
        if (!request) return std::unexpected(required("req"));
        return std::move(*request);
    };
    if (method == execute_command_method) return read_in_field_1(read_execute_command_request);
    if (method == mount_changed_method) return read_in_field_1(read_mount_changed_request);
    if (method == module_invoke_method) return read_in_field_1(read_module_invoke_request);
    return std::unexpected(
        ThriftError::application(ApplicationErrorType::unknown_method, fmt::format("unknown method {}", method)));
}

ThriftResult<ThriftError> read_application_exception(ThriftReader& r) {
    std::string message = "general remote error";
    std::int32_t type = 0;
    auto read = read_struct(r, "TApplicationException", [&](const FieldHeader& f) -> ThriftResult<bool> {
        if (f.id == 1 && f.type == TType::binary) {
            auto v = r.read_binary();
            if (!v) return std::unexpected(v.error());
            message = std::move(*v);
            return true;
        }
        if (f.id == 2 && f.type == TType::i32) {
            auto v = r.read_i32();
            if (!v) return std::unexpected(v.error());
            type = *v;
            return true;
        }
        return false;
    });
    if (!read) return std::unexpected(read.error());
    return ThriftError::application(type, std::move(message));
}

}  // namespace corvo::rpc
