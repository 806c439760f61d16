// The plain records of the engine, its executor plumbing, the call trace and the fault switches.
#include "internal.hpp"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ferrok {
namespace {

struct TraceFile {
    std::mutex m;
    std::FILE* file = nullptr;
};

// Read once; never torn down, so that engine threads may trace until the process ends.
TraceFile& trace_file() {
    static TraceFile* t = [] {
        auto* tf = new TraceFile;
        if (const char* path = std::getenv("FERROK_TRACE"); path && *path) tf->file = std::fopen(path, "a");
        return tf;
    }();
    return *t;
}

}  // namespace

bool tracing() { return trace_file().file != nullptr; }

void trace(const char* fn, boost::json::object args) {
    auto& tf = trace_file();
    if (!tf.file) return;
    boost::json::object line;
    line["fn"] = fn;
    line["t_us"] = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch()).count();
    for (auto& kv : args) line[kv.key()] = std::move(kv.value());
    std::string s = boost::json::serialize(line);
    std::lock_guard lock(tf.m);
    std::fprintf(tf.file, "%s\n", s.c_str());
    std::fflush(tf.file);
}

std::string id_of(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

Faults& faults() {
    static Faults* f = [] {
        auto* out = new Faults;
        const char* env = std::getenv("FERROK_FAULTS");
        std::string_view rest = env ? env : "";
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            auto eq = item.find('=');
            std::string_view name = item.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
            if (name == "start_refused") {
                out->start_refusals = value.empty() ? -1 : std::atoi(std::string(value).c_str());
            } else if (name == "resolve_failure") {
                out->resolve_failure = true;
                out->resolve_failure_host = std::string(value);
            }
        }
        return out;
    }();
    return *f;
}

void post(Cronet_Executor* executor, Task fn) {
    auto* r = new Cronet_Runnable{std::move(fn)};
    executor->execute(executor, r);
}

}  // namespace ferrok

using ferrok::text;
using ferrok::trace;

extern "C" {

Cronet_Executor* Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc execute) {
    return new Cronet_Executor{execute, nullptr};
}
void Cronet_Executor_Destroy(Cronet_Executor* self) { delete self; }
void Cronet_Executor_SetClientContext(Cronet_Executor* self, Cronet_ClientContext context) {
    self->context = context;
}
Cronet_ClientContext Cronet_Executor_GetClientContext(Cronet_Executor* self) { return self->context; }
void Cronet_Runnable_Run(Cronet_Runnable* self) {
    if (self->fn) self->fn();
}
void Cronet_Runnable_Destroy(Cronet_Runnable* self) { delete self; }

Cronet_Buffer* Cronet_Buffer_Create(void) { return new Cronet_Buffer; }
void Cronet_Buffer_InitWithAlloc(Cronet_Buffer* self, uint64_t size) { self->data.assign(size, 0); }
void Cronet_Buffer_Destroy(Cronet_Buffer* self) { delete self; }
uint64_t Cronet_Buffer_GetSize(Cronet_Buffer* self) { return self->data.size(); }
void* Cronet_Buffer_GetData(Cronet_Buffer* self) { return self->data.data(); }

Cronet_HttpHeader* Cronet_HttpHeader_Create(void) { return new Cronet_HttpHeader; }
void Cronet_HttpHeader_Destroy(Cronet_HttpHeader* self) { delete self; }
void Cronet_HttpHeader_name_set(Cronet_HttpHeader* self, const char* name) { self->name = text(name); }
void Cronet_HttpHeader_value_set(Cronet_HttpHeader* self, const char* value) { self->value = text(value); }
const char* Cronet_HttpHeader_name_get(const Cronet_HttpHeader* self) { return self->name.c_str(); }
const char* Cronet_HttpHeader_value_get(const Cronet_HttpHeader* self) { return self->value.c_str(); }

Cronet_HeaderList* Cronet_HeaderList_Create(void) { return new Cronet_HeaderList; }
void Cronet_HeaderList_Destroy(Cronet_HeaderList* self) { delete self; }
void Cronet_HeaderList_header_list_add(Cronet_HeaderList* self, Cronet_HttpHeader* header) {
    self->headers.push_back({header->name, header->value});
}

Cronet_Query* Cronet_Query_Create(void) { return new Cronet_Query; }
void Cronet_Query_Destroy(Cronet_Query* self) { delete self; }
void Cronet_Query_name_set(Cronet_Query* self, const char* name) { self->name = text(name); }
void Cronet_Query_value_set(Cronet_Query* self, const char* value) { self->value = text(value); }

Cronet_AuthCredentials* Cronet_AuthCredentials_Create(void) { return new Cronet_AuthCredentials; }
void Cronet_AuthCredentials_Destroy(Cronet_AuthCredentials* self) { delete self; }
void Cronet_AuthCredentials_username_set(Cronet_AuthCredentials* self, const char* username) {
    self->username = text(username);
}
void Cronet_AuthCredentials_password_set(Cronet_AuthCredentials* self, const char* password) {
    self->password = text(password);
}

Cronet_OpaqueData* Cronet_OpaqueData_Create(void) { return new Cronet_OpaqueData; }
void Cronet_OpaqueData_Destroy(Cronet_OpaqueData* self) { delete self; }
void Cronet_OpaqueData_data_add(Cronet_OpaqueData* self, uint8_t byte) { self->data.push_back(byte); }

// Network-stack parameters: every setter is traced with its value.
Cronet_PyloxParams* Cronet_PyloxParams_Create(void) {
    auto* p = new Cronet_PyloxParams;
    trace("Cronet_PyloxParams_Create", {{"params", ferrok::id_of(p)}});
    return p;
}
void Cronet_PyloxParams_Destroy(Cronet_PyloxParams* self) {
    trace("Cronet_PyloxParams_Destroy", {{"params", ferrok::id_of(self)}});
    delete self;
}

#define FERROK_PYLOX_TEXT_SETTER(field)                                                        \
    void Cronet_PyloxParams_##field##_set(Cronet_PyloxParams* self, const char* value) {      \
        self->values[#field] = text(value);                                                    \
        trace("Cronet_PyloxParams_" #field "_set", {{"params", ferrok::id_of(self)}, {"value", text(value)}}); \
    }
FERROK_PYLOX_TEXT_SETTER(get_domain_default_json)
FERROK_PYLOX_TEXT_SETTER(app_id)
FERROK_PYLOX_TEXT_SETTER(app_name)
FERROK_PYLOX_TEXT_SETTER(uuid)
FERROK_PYLOX_TEXT_SETTER(device_id)
FERROK_PYLOX_TEXT_SETTER(device_platform)
FERROK_PYLOX_TEXT_SETTER(is_main_process)
FERROK_PYLOX_TEXT_SETTER(gorv_host_first)
FERROK_PYLOX_TEXT_SETTER(gorv_host_second)
FERROK_PYLOX_TEXT_SETTER(gorv_host_third)
FERROK_PYLOX_TEXT_SETTER(domain_httpdns)
FERROK_PYLOX_TEXT_SETTER(domain_netlog)
FERROK_PYLOX_TEXT_SETTER(domain_ovra)
FERROK_PYLOX_TEXT_SETTER(update_version_code)
FERROK_PYLOX_TEXT_SETTER(version_code)
FERROK_PYLOX_TEXT_SETTER(is_drop_first_gorv)
#undef FERROK_PYLOX_TEXT_SETTER

void Cronet_PyloxParams_gorv_load_flags_set(Cronet_PyloxParams* self, int32_t value) {
    self->values["gorv_load_flags"] = value;
    trace("Cronet_PyloxParams_gorv_load_flags_set", {{"params", ferrok::id_of(self)}, {"value", value}});
}
void Cronet_PyloxParams_httpdns_load_flags_set(Cronet_PyloxParams* self, int32_t value) {
    self->values["httpdns_load_flags"] = value;
    trace("Cronet_PyloxParams_httpdns_load_flags_set", {{"params", ferrok::id_of(self)}, {"value", value}});
}
void Cronet_PyloxParams_use_domestic_store_region_set(Cronet_PyloxParams* self, bool value) {
    self->values["use_domestic_store_region"] = value;
    trace("Cronet_PyloxParams_use_domestic_store_region_set", {{"params", ferrok::id_of(self)}, {"value", value}});
}
void Cronet_PyloxParams_gorv_headers_add(Cronet_PyloxParams* self, Cronet_HttpHeader* header) {
    self->gorv_headers.push_back({header->name, header->value});
    trace("Cronet_PyloxParams_gorv_headers_add",
          {{"params", ferrok::id_of(self)}, {"name", header->name}, {"value", header->value}});
}
void Cronet_PyloxParams_gorv_queries_add(Cronet_PyloxParams* self, Cronet_Query* query) {
    self->gorv_queries.push_back({query->name, query->value});
    trace("Cronet_PyloxParams_gorv_queries_add",
          {{"params", ferrok::id_of(self)}, {"name", query->name}, {"value", query->value}});
}

// Engine parameters.
Cronet_EngineParams* Cronet_EngineParams_Create(void) {
    auto* p = new Cronet_EngineParams;
    trace("Cronet_EngineParams_Create", {{"params", ferrok::id_of(p)}});
    return p;
}
void Cronet_EngineParams_Destroy(Cronet_EngineParams* self) {
    trace("Cronet_EngineParams_Destroy", {{"params", ferrok::id_of(self)}});
    delete self;
}

#define FERROK_ENGINE_FLAG_SETTER(name, field)                                               \
    void Cronet_EngineParams_##name##_set(Cronet_EngineParams* self, bool value) {           \
        self->field = value;                                                                 \
        trace("Cronet_EngineParams_" #name "_set", {{"params", ferrok::id_of(self)}, {"value", value}}); \
    }
FERROK_ENGINE_FLAG_SETTER(enable_http2, enable_http2)
FERROK_ENGINE_FLAG_SETTER(enable_brotli, enable_brotli)
FERROK_ENGINE_FLAG_SETTER(enable_quic, enable_quic)
FERROK_ENGINE_FLAG_SETTER(enable_network_quality_estimator, nqe)
FERROK_ENGINE_FLAG_SETTER(enable_verbose_log, verbose)
FERROK_ENGINE_FLAG_SETTER(bypass_plexsdk, bypass_plexsdk)
FERROK_ENGINE_FLAG_SETTER(enable_opaque_data_store, opaque_store)
#undef FERROK_ENGINE_FLAG_SETTER

#define FERROK_ENGINE_TEXT_SETTER(name)                                                      \
    void Cronet_EngineParams_##name##_set(Cronet_EngineParams* self, const char* value) {    \
        self->name = text(value);                                                            \
        trace("Cronet_EngineParams_" #name "_set", {{"params", ferrok::id_of(self)}, {"value", text(value)}}); \
    }
FERROK_ENGINE_TEXT_SETTER(storage_path)
FERROK_ENGINE_TEXT_SETTER(user_agent)
FERROK_ENGINE_TEXT_SETTER(experimental_options)
FERROK_ENGINE_TEXT_SETTER(store_idc_rule_json)
#undef FERROK_ENGINE_TEXT_SETTER

void Cronet_EngineParams_pylox_params_set(Cronet_EngineParams* self, Cronet_PyloxParams* value) {
    // The caller destroys its object after this call: take what is needed now.
    if (value) self->pylox = value->values;
    trace("Cronet_EngineParams_pylox_params_set", {{"params", ferrok::id_of(self)}, {"pylox", ferrok::id_of(value)}});
}
void Cronet_EngineParams_opaque_data_store_add(Cronet_EngineParams* self, Cronet_OpaqueData* element) {
    if (element && !element->data.empty()) ++self->opaque_entries;
}

Cronet_StoreRegionListener* Cronet_StoreRegionListener_CreateWith(Cronet_StoreRegionListener_OnChangedFunc fn) {
    return new Cronet_StoreRegionListener{fn};
}
void Cronet_StoreRegionListener_Destroy(Cronet_StoreRegionListener* self) { delete self; }
Cronet_LogMonitorListener* Cronet_LogMonitorListener_CreateWith(Cronet_LogMonitorListener_OnEventLogFunc on_event_log,
                                                                Cronet_LogMonitorListener_OnInnerRequestFunc on_inner) {
    return new Cronet_LogMonitorListener{on_event_log, on_inner};
}
void Cronet_LogMonitorListener_Destroy(Cronet_LogMonitorListener* self) { delete self; }

const char* Cronet_EventLog_log_type_get(const Cronet_EventLog* self) { return self->type.c_str(); }
const char* Cronet_EventLog_log_content_get(const Cronet_EventLog* self) { return self->content.c_str(); }
const char* Cronet_InnerRequestFinishedInfo_url_get(const Cronet_InnerRequestFinishedInfo* self) {
    return self->url.c_str();
}
bool Cronet_InnerRequestFinishedInfo_succ_get(const Cronet_InnerRequestFinishedInfo* self) { return self->succ; }
int64_t Cronet_InnerRequestFinishedInfo_duration_get(const Cronet_InnerRequestFinishedInfo* self) {
    return self->duration;
}
const char* Cronet_InnerRequestFinishedInfo_request_log_get(const Cronet_InnerRequestFinishedInfo* self) {
    return self->request_log.c_str();
}

}  // extern "C"
