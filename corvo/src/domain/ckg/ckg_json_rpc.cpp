#include "domain/ckg/ckg_json_rpc.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <boost/json.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace corvo::ckg {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace pb = google::protobuf;

namespace {

bj::value object_of(const pb::Message& m);

std::int64_t number_of(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || err != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

// One value of a field; `index` for an element of a repeated field, -1 for a singular one.
bj::value value_of(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
    const pb::Reflection* r = m.GetReflection();
    const bool rep = index >= 0;
    using T = pb::FieldDescriptor;
    switch (f->cpp_type()) {
        case T::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
        case T::CPPTYPE_INT64: return rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
        case T::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
        case T::CPPTYPE_UINT64: return rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
        case T::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f);
        case T::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f);
        case T::CPPTYPE_BOOL: return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
        case T::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
        case T::CPPTYPE_STRING: {
            std::string text = rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f);
            // The service reads the analytics app id as a 64-bit number.
            if (f->name() == "app_id" && f->containing_type()->name() == "QuenbyConfigInfo")
                return bj::value(number_of(text));
            return bj::value(std::move(text));
        }
        case T::CPPTYPE_MESSAGE:
            if (rep) return object_of(r->GetRepeatedMessage(m, f, index));
            if (!r->HasField(m, f)) return nullptr;
            return object_of(r->GetMessage(m, f));
    }
    return nullptr;
}

// The document methods' body names its user "userID".
std::string key_of(const pb::Descriptor* d, const pb::FieldDescriptor* f) {
    if (d->name() == "DocumentRequest" && f->name() == "user_id") return "userID";
    return f->name();
}

bj::value object_of(const pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    bj::object out;
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (f->is_map()) {
            bj::object entries;
            for (int k = 0; k < r->FieldSize(m, f); ++k) {
                const pb::Message& entry = r->GetRepeatedMessage(m, f, k);
                const pb::FieldDescriptor* key = f->message_type()->map_key();
                bj::value written = value_of(entry, key, -1);
                std::string name = written.is_string() ? std::string(written.as_string()) : bj::serialize(written);
                entries[name] = value_of(entry, f->message_type()->map_value(), -1);
            }
            out[key_of(d, f)] = std::move(entries);
        } else if (f->is_repeated()) {
            bj::array list;
            for (int k = 0; k < r->FieldSize(m, f); ++k) list.push_back(value_of(m, f, k));
            out[key_of(d, f)] = std::move(list);
        } else {
            out[key_of(d, f)] = value_of(m, f, -1);
        }
    }
    return out;
}

// A reply's "error" written as the service's error record, where our record keeps only its text.
void error_as_text(bj::object& fields, const pb::Descriptor* d) {
    const pb::FieldDescriptor* f = d->FindFieldByName("error");
    auto* error = fields.if_contains("error");
    if (!f || !error || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING || !error->is_object()) return;
    const auto* message = error->as_object().if_contains("message");
    *error = message && message->is_string() ? *message : bj::value("");
}

// The JSON type of a value, as the type errors name it.
std::string_view json_kind(const bj::value& v) {
    switch (v.kind()) {
        case bj::kind::null: return "null";
        case bj::kind::bool_: return "a boolean";
        case bj::kind::int64:
        case bj::kind::uint64: return "an integer";
        case bj::kind::double_: return "a floating point number";
        case bj::kind::string: return "a string";
        case bj::kind::array: return "a sequence";
        case bj::kind::object: return "a map";
    }
    return "a value";
}

std::unexpected<std::string> wrong_type(const bj::value& v, std::string_view expected) {
    return std::unexpected("invalid type: " + std::string(json_kind(v)) + ", expected " + std::string(expected));
}

template <class T>
std::expected<T, std::string> integer_of(const bj::value& v, std::string_view expected) {
    if (v.is_int64()) {
        const auto n = v.get_int64();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else if (v.is_uint64()) {
        const auto n = v.get_uint64();
        if (std::in_range<T>(n)) return static_cast<T>(n);
    } else {
        return wrong_type(v, expected);
    }
    return std::unexpected("invalid value: " + bj::serialize(v) + ", expected " + std::string(expected));
}

std::expected<void, std::string> read_message(const bj::value& v, pb::Message& m);

// One value into a field; `repeated` adds an element instead of setting it. Null leaves a field at
// its default.
std::expected<void, std::string> read_field(const bj::value& v, pb::Message& m, const pb::FieldDescriptor* f,
                                            bool repeated) {
    const pb::Reflection* r = m.GetReflection();
    using T = pb::FieldDescriptor;
    if (v.is_null() && !repeated) return {};
    switch (f->cpp_type()) {
        case T::CPPTYPE_INT32: {
            auto n = integer_of<std::int32_t>(v, "i32");
            if (!n) return std::unexpected(std::move(n.error()));
            repeated ? r->AddInt32(&m, f, *n) : r->SetInt32(&m, f, *n);
            return {};
        }
        case T::CPPTYPE_INT64: {
            auto n = integer_of<std::int64_t>(v, "i64");
            if (!n) return std::unexpected(std::move(n.error()));
            repeated ? r->AddInt64(&m, f, *n) : r->SetInt64(&m, f, *n);
            return {};
        }
        case T::CPPTYPE_UINT32: {
            auto n = integer_of<std::uint32_t>(v, "u32");
            if (!n) return std::unexpected(std::move(n.error()));
            repeated ? r->AddUInt32(&m, f, *n) : r->SetUInt32(&m, f, *n);
            return {};
        }
        case T::CPPTYPE_UINT64: {
            auto n = integer_of<std::uint64_t>(v, "u64");
            if (!n) return std::unexpected(std::move(n.error()));
            repeated ? r->AddUInt64(&m, f, *n) : r->SetUInt64(&m, f, *n);
            return {};
        }
        case T::CPPTYPE_ENUM: {
            auto n = integer_of<std::int32_t>(v, "i32");
            if (!n) return std::unexpected(std::move(n.error()));
            repeated ? r->AddEnumValue(&m, f, *n) : r->SetEnumValue(&m, f, *n);
            return {};
        }
        case T::CPPTYPE_DOUBLE:
        case T::CPPTYPE_FLOAT: {
            if (!v.is_number()) return wrong_type(v, f->cpp_type() == T::CPPTYPE_FLOAT ? "f32" : "f64");
            const double d = v.to_number<double>();
            if (f->cpp_type() == T::CPPTYPE_FLOAT)
                repeated ? r->AddFloat(&m, f, static_cast<float>(d)) : r->SetFloat(&m, f, static_cast<float>(d));
            else
                repeated ? r->AddDouble(&m, f, d) : r->SetDouble(&m, f, d);
            return {};
        }
        case T::CPPTYPE_BOOL:
            if (!v.is_bool()) return wrong_type(v, "a boolean");
            repeated ? r->AddBool(&m, f, v.get_bool()) : r->SetBool(&m, f, v.get_bool());
            return {};
        case T::CPPTYPE_STRING: {
            if (!v.is_string()) return wrong_type(v, "a string");
            std::string text(v.get_string());
            repeated ? r->AddString(&m, f, std::move(text)) : r->SetString(&m, f, std::move(text));
            return {};
        }
        case T::CPPTYPE_MESSAGE: {
            pb::Message* inner = repeated ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
            return read_message(v, *inner);
        }
    }
    return {};
}

std::expected<void, std::string> read_message(const bj::value& v, pb::Message& m) {
    const pb::Descriptor* d = m.GetDescriptor();
    const auto* fields = v.if_object();
    if (!fields) return wrong_type(v, "struct " + d->name());
    for (const auto& kv : *fields) {
        const pb::FieldDescriptor* f = nullptr;
        for (int i = 0; i < d->field_count() && !f; ++i)
            if (d->field(i)->name() == std::string_view(kv.key())) f = d->field(i);
        if (!f) continue;
        const bj::value& value = kv.value();
        if (f->is_map()) {
            if (value.is_null()) continue;
            const auto* entries = value.if_object();
            if (!entries) return wrong_type(value, "a map");
            const pb::FieldDescriptor* key = f->message_type()->map_key();
            const pb::FieldDescriptor* mapped = f->message_type()->map_value();
            for (const auto& entry : *entries) {
                pb::Message* added = m.GetReflection()->AddMessage(&m, f);
                if (key->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING)
                    return std::unexpected("invalid type: a map key, expected a string key");
                added->GetReflection()->SetString(added, key, std::string(entry.key()));
                if (mapped->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && entry.value().is_null())
                    return wrong_type(entry.value(), "struct " + mapped->message_type()->name());
                if (auto read = read_field(entry.value(), *added, mapped, false); !read) return read;
            }
        } else if (f->is_repeated()) {
            if (value.is_null()) continue;
            const auto* list = value.if_array();
            if (!list) return wrong_type(value, "a sequence");
            for (const auto& element : *list) {
                if (element.is_null() && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE)
                    return wrong_type(element, "struct " + f->message_type()->name());
                if (auto read = read_field(element, m, f, true); !read) return read;
            }
        } else if (auto read = read_field(value, m, f, false); !read) {
            return read;
        }
    }
    return {};
}

}  // namespace

std::expected<void, std::string> fill_reply(bj::value checked, pb::Message& reply) {
    if (checked.is_null()) return {};
    auto* fields = checked.if_object();
    if (!fields) return std::unexpected("invalid type: expected struct " + reply.GetDescriptor()->name());
    error_as_text(*fields, reply.GetDescriptor());
    return read_message(checked, reply);
}

std::shared_ptr<zuka::rpc::RpcClient> json_rpc_of(const CKGClient& client, const chat::AgentContext&) {
    if (!client.use_zuka) return nullptr;
    return client.zuka_client;
}

bj::object json_rpc_body(const pb::Message& request) { return object_of(request).as_object(); }

std::optional<std::chrono::milliseconds> CallTimeout::limit() const {
    switch (kind_) {
        case Kind::standard: return client_timings().call_limit;
        case Kind::custom: return custom_;
        case Kind::unbounded: break;
    }
    return std::nullopt;
}

std::string compact_duration(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms >= 1000 || ms <= -1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
    return fmt::format("{}ms", ms);
}

GrpcStatus grpc_deadline_exceeded() { return deadline_exceeded_status(); }

asio::awaitable<std::expected<void, GrpcStatus>> json_rpc_exchange(std::shared_ptr<zuka::rpc::RpcClient> rpc,
                                                                   std::string method, std::optional<bj::object> body,
                                                                   ResultReader read, CallTimeout timeout) {
    const std::string name = "ckg." + method;
    const telemetry::DrelmEvent timer;
    auto failed = [&](int code, std::string text, std::string_view type) {
        telemetry::CkgJrpcCallFailedPayload payload{name, std::string(type), text};
        telemetry::end_drelm_event_without_context(timer, telemetry::DrelmName::ckg_jrpc_call_failed, payload);
        GrpcStatus status{code, std::move(text)};
        return std::unexpected(std::move(status));
    };
    std::optional<bj::value> params;
    if (body) {
        bj::array one;
        one.push_back(std::move(*body));
        params.emplace(std::move(one));
    }
    const auto limit = timeout.limit();
    auto result = co_await rpc->request(name, std::move(params), limit);
    if (!result) {
        if (result.error().kind == zuka::rpc::ClientError::Kind::request_timeout && limit)
            co_return failed(4, "jsonrpc call " + name + " timeout (" + compact_duration(*limit) + ")", "timeout");
        co_return failed(2, "jsonrpc error: " + result.error().debug(), "jsonrpc_error");
    }
    if (!read) co_return std::expected<void, GrpcStatus>{};
    if (auto done = read(*result); !done) co_return failed(2, "jsonrpc error: " + done.error(), "jsonrpc_error");
    co_return std::expected<void, GrpcStatus>{};
}

}  // namespace corvo::ckg
