// The engine object: start and shut-down, proxy configuration, listeners and the engine's own
// records (a domain refresh produces one inner request record and one event log).
#include "http_loop.hpp"
#include "internal.hpp"

#include <boost/json/serialize.hpp>

using ferrok::id_of;
using ferrok::text;
using ferrok::trace;

extern "C" {

Cronet_Engine* Cronet_Engine_Create(void) {
    auto* e = new Cronet_Engine;
    trace("Cronet_Engine_Create", {{"engine", id_of(e)}});
    return e;
}

void Cronet_Engine_Destroy(Cronet_Engine* self) {
    trace("Cronet_Engine_Destroy", {{"engine", id_of(self)}});
    Cronet_Engine_Shutdown(self);
    delete self;
}

void Cronet_Engine_SetInitModeWithInject(Cronet_Engine* self, int32_t mode) {
    trace("Cronet_Engine_SetInitModeWithInject", {{"engine", id_of(self)}, {"mode", mode}});
}

Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_Engine* self, Cronet_EngineParams* params) {
    auto& st = self->state;
    Cronet_RESULT rc = FERROK_RESULT_SUCCESS;
    {
        static std::mutex fault_mutex;
        std::lock_guard lock(fault_mutex);
        auto& f = ferrok::faults();
        if (f.start_refusals != 0) {
            rc = FERROK_RESULT_START_REFUSED;
            if (f.start_refusals > 0) --f.start_refusals;
        }
    }
    if (rc == 0 && !params) rc = FERROK_RESULT_ILLEGAL_STATE;
    {
        std::lock_guard lock(st.m);
        if (rc == 0 && st.started) rc = FERROK_RESULT_ILLEGAL_STATE;
        if (rc == 0) {
            st.params = *params;
            st.started = true;
        }
    }
    trace("Cronet_Engine_StartWithParams",
          {{"engine", id_of(self)},
           {"params", id_of(params)},
           {"opaque_data_entries", params ? params->opaque_entries : 0},
           {"pylox", params && params->pylox ? boost::json::value(*params->pylox) : nullptr},
           {"result", rc}});
    if (rc == 0) {
        ferrok::LoopDriver driver;
        {
            std::lock_guard lock(st.m);
            driver = st.driver;
        }
        auto* loop = new ferrok::HttpLoop(*self, driver);
        std::lock_guard lock(st.m);
        st.http = loop;
    }
    return rc;
}

void Ferrok_Engine_SetLoopDriver(Cronet_Engine* self, Ferrok_WatchFunc watch, Ferrok_TimerFunc timer, void* context) {
    {
        std::lock_guard lock(self->state.m);
        self->state.driver = ferrok::LoopDriver{watch, timer, context};
    }
    trace("Ferrok_Engine_SetLoopDriver", {{"engine", id_of(self)}, {"driver", watch && timer}});
}

Cronet_RESULT Cronet_Engine_Shutdown(Cronet_Engine* self) {
    ferrok::HttpLoop* loop = nullptr;
    {
        std::lock_guard lock(self->state.m);
        loop = self->state.http;
        self->state.http = nullptr;
        self->state.started = false;
    }
    trace("Cronet_Engine_Shutdown", {{"engine", id_of(self)}});
    delete loop;
    return FERROK_RESULT_SUCCESS;
}

void Cronet_Engine_SetProxyConfig(Cronet_Engine* self, const char* proxy) {
    {
        std::lock_guard lock(self->state.m);
        self->state.proxy = text(proxy);
    }
    trace("Cronet_Engine_SetProxyConfig", {{"engine", id_of(self)}, {"proxy", text(proxy)}});
}

void Cronet_Engine_TriggerGetDomain(Cronet_Engine* self, Cronet_PyloxParams* params) {
    auto& st = self->state;
    std::string domain = params && params->values.contains("domain_httpdns")
                             ? std::string(params->values.at("domain_httpdns").as_string())
                             : std::string();
    trace("Cronet_Engine_TriggerGetDomain",
          {{"engine", id_of(self)}, {"pylox", params ? boost::json::value(params->values) : nullptr}});
    std::lock_guard lock(st.m);
    // This engine has no domain service: the refresh is reported as an inner request that failed.
    auto info = std::make_shared<Cronet_InnerRequestFinishedInfo>();
    info->url = "https://" + domain + "/get_domains";
    info->succ = false;
    info->duration = 0;
    info->request_log = boost::json::serialize(boost::json::object{{"url", info->url}, {"outcome", "no service"}});
    auto event = std::make_shared<Cronet_EventLog>(Cronet_EventLog{"get_domains", "refresh requested"});
    for (auto [listener, executor] : st.log_monitors) {
        ferrok::post(executor, [listener, info] { listener->on_inner(listener, info.get()); });
        ferrok::post(executor, [listener, event] { listener->on_event_log(listener, event.get()); });
    }
    for (const auto& l : st.event_listeners) {
        if (!l.fn) continue;  // registered without a callback: nobody to tell
        auto fn = l.fn;
        auto name = l.name;
        ferrok::post(l.executor, [fn, name] { fn(name.c_str(), "get_domains"); });
    }
}

const char* Cronet_Engine_AddEventListener(Cronet_Engine* self, const char* name, Cronet_EventListenerFunc callback,
                                           Cronet_Executor* executor) {
    auto& st = self->state;
    std::lock_guard lock(st.m);
    st.event_listeners.push_back({text(name), callback, executor});
    st.registrations.push_back(std::make_unique<std::string>("listener:" + text(name)));
    trace("Cronet_Engine_AddEventListener", {{"engine", id_of(self)}, {"name", text(name)}});
    return st.registrations.back()->c_str();
}

void Cronet_Engine_AddStoreRegionListener(Cronet_Engine* self, Cronet_StoreRegionListener* listener,
                                          Cronet_Executor* executor) {
    std::lock_guard lock(self->state.m);
    self->state.store_region_listeners.emplace_back(listener, executor);
    trace("Cronet_Engine_AddStoreRegionListener",
          {{"engine", id_of(self)}, {"count", self->state.store_region_listeners.size()}});
}

void Cronet_Engine_AddLogMonitorListener(Cronet_Engine* self, Cronet_LogMonitorListener* listener,
                                         Cronet_Executor* executor) {
    std::lock_guard lock(self->state.m);
    self->state.log_monitors.emplace_back(listener, executor);
    trace("Cronet_Engine_AddLogMonitorListener", {{"engine", id_of(self)}});
}

// The store region is taken from the response header "x-store-region"; listeners receive it and
// the response content.
void Cronet_Engine_UpdateStoreRegionConfigFromResponse(Cronet_Engine* self, Cronet_HeaderList* headers,
                                                       const char* content) {
    boost::json::array hs;
    std::string region;
    if (headers)
        for (const auto& h : headers->headers) {
            hs.push_back(boost::json::array{h.name, h.value});
            if (h.name == "x-store-region") region = h.value;
        }
    trace("Cronet_Engine_UpdateStoreRegionConfigFromResponse",
          {{"engine", id_of(self)}, {"headers", std::move(hs)}, {"content", text(content)}});
    std::lock_guard lock(self->state.m);
    auto first = std::make_shared<std::string>(region);
    auto second = std::make_shared<std::string>(text(content));
    for (auto [listener, executor] : self->state.store_region_listeners)
        ferrok::post(executor, [listener, first, second] { listener->fn(listener, first->c_str(), second->c_str()); });
}

}  // extern "C"
