#include "domain/ckg/ckg_json_rpc.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"
#include "infrastructure/towel/rpc.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <boost/json.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>

#include <charconv>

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

}  // namespace

std::expected<void, std::string> read_json_reply(bj::value result, const JsonReplyShape& shape, pb::Message& reply) {
    if (result.is_null() && shape.null_is_default) return {};
    auto* fields = result.if_object();
    if (!fields)
        return std::unexpected("invalid type: expected struct " + shape.record);
    for (const auto& key : shape.required)
        if (!fields->contains(key)) return std::unexpected("missing field `" + key + "`");
    for (const auto& [key, required] : shape.entry_required) {
        const auto* under = fields->if_contains(key);
        std::vector<const bj::value*> entries;
        if (under && under->is_object())
            for (const auto& kv : under->as_object()) entries.push_back(&kv.value());
        if (under && under->is_array())
            for (const auto& e : under->as_array()) entries.push_back(&e);
        for (const auto* entry : entries)
            for (const auto& k : required)
                if (!entry->is_object() || !entry->as_object().contains(k))
                    return std::unexpected("missing field `" + k + "`");
    }
    error_as_text(*fields, reply.GetDescriptor());
    pb::util::JsonParseOptions options;
    options.ignore_unknown_fields = true;
    if (auto read = pb::util::JsonStringToMessage(bj::serialize(*fields), &reply, options); !read.ok())
        return std::unexpected(std::string(read.message()));
    return {};
}

std::shared_ptr<zuka::rpc::RpcClient> json_rpc_of(const CKGClient& client, const chat::AgentContext& context) {
    if (!client.use_zuka) return nullptr;
    if (client.zuka_client) return client.zuka_client;
    return towel::session_client(context.connect_session_id);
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

GrpcStatus grpc_deadline_exceeded() { return GrpcStatus{4, "Deadline Exceeded"}; }

asio::awaitable<std::expected<void, GrpcStatus>> json_rpc_exchange(std::shared_ptr<zuka::rpc::RpcClient> rpc,
                                                                   std::string method, std::optional<bj::object> body,
                                                                   JsonReplyShape shape,
                                                                   std::shared_ptr<pb::Message> reply,
                                                                   CallTimeout timeout) {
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
    if (!reply) co_return std::expected<void, GrpcStatus>{};
    if (auto read = read_json_reply(std::move(*result), shape, *reply); !read)
        co_return failed(2, "jsonrpc error: " + read.error(), "jsonrpc_error");
    co_return std::expected<void, GrpcStatus>{};
}

}  // namespace corvo::ckg
