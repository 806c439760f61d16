/*
 * Gives JavaScript two functions that take a pid and return an array of plain objects, one for
 * each socket found. Both run through one implementation, which checks the argument, asks for the
 * sockets of either the process alone or its whole tree, and copies every record into an object.
 * Enum values cross over as text, so scripts do not depend on their numbers.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <napi.h>

#include "proc_ports.hpp"

namespace procports {

namespace {

Napi::Object AddressObject(Napi::Env env, const NetworkAddress& address) {
    auto object = Napi::Object::New(env);
    object.Set("ip", Napi::String::New(env, address.ip));
    object.Set("port", Napi::Number::New(env, address.port));
    return object;
}

// A pid must be a whole number that fits a 32-bit signed integer; anything else would be
// converted to some other process (NaN to 0, 1.5 to 1).
bool IsPid(const Napi::Value& value) {
    if (!value.IsNumber()) return false;
    double v = value.As<Napi::Number>().DoubleValue();
    // The bounds keep the later Int32Value exact: 4294967297 would otherwise wrap to 1. Zero and
    // negative pids pass here and give an empty array, because the lookups return nothing for
    // them.
    return std::isfinite(v) && std::trunc(v) == v && v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

Napi::Value GetProcessPortsImpl(const Napi::CallbackInfo& info, bool group) {
    Napi::Env env = info.Env();
    if (info.Length() < 1 || !IsPid(info[0])) {
        // This leaves a JavaScript exception pending while the C++ code runs on, so the return
        // below is what stops the lookup. The caller sees the TypeError, not the array.
        Napi::TypeError::New(env, "Expected pid").ThrowAsJavaScriptException();
        return Napi::Array::New(env);
    }
    std::int32_t pid = info[0].As<Napi::Number>().Int32Value();
    auto ports = group ? GetProcessGroupPorts(pid) : GetProcessPorts(pid);

    auto result = Napi::Array::New(env, ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& port = ports[i];
        auto object = Napi::Object::New(env);
        object.Set("pid", Napi::Number::New(env, port.pid));
        object.Set("protocol", Napi::String::New(env, NetProtocolToString(port.protocol)));
        object.Set("family", Napi::String::New(env, NetFamilyToString(port.family)));
        object.Set("status", Napi::String::New(env, PortStatusToString(port.status)));
        object.Set("localAddress", AddressObject(env, port.local));
        object.Set("remoteAddress", AddressObject(env, port.remote));
        result.Set(static_cast<std::uint32_t>(i), object);
    }
    return result;
}

Napi::Value GetProcessPortsNode(const Napi::CallbackInfo& info) { return GetProcessPortsImpl(info, false); }

Napi::Value GetProcessGroupPortsNode(const Napi::CallbackInfo& info) { return GetProcessPortsImpl(info, true); }

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    exports.Set("getProcessPorts", Napi::Function::New(env, GetProcessPortsNode));
    exports.Set("getProcessGroupPorts", Napi::Function::New(env, GetProcessGroupPortsNode));
    return exports;
}

}  // namespace

}  // namespace procports

namespace {
// NODE_API_MODULE pastes this name into an identifier, which rules out a qualified name such as
// procports::Init.
Napi::Object Init(Napi::Env env, Napi::Object exports) { return procports::Init(env, exports); }
}  // namespace

NODE_API_MODULE(procports, Init)
