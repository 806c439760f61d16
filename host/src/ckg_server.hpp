#pragma once
// What serves the host IPC server "ckg": the slots of the host's client table for its connections.

#include <cstdint>
#include <span>
#include <string_view>

namespace corvo::host {

class CkgServer {
public:
    static constexpr std::string_view server_name = "ckg";
    virtual ~CkgServer() = default;
    // Whether a handle is one of this server's connections (apart from the boot channel's).
    virtual bool owns(int64_t handle) const = 0;
    virtual int64_t connect() = 0;  // -1 when there is no connection to be had
    virtual void write(int64_t handle, std::span<const uint8_t> data) = 0;
    virtual void disconnect(int64_t handle) = 0;
    virtual void stop() = 0;
};

}  // namespace corvo::host
