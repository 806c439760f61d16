#pragma once
// The host IPC server "ckg" of `--ckg HOST:PORT`: every connection the library opens to it is a TCP
// connection to a JSON-RPC code graph service, the library's frames written one JSON text per line
// and every line read back handed to the library as one frame.

#include "ckg_server.hpp"
#include "serial_executor.hpp"

#include <zuka/ipc/plugin_abi.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace corvo::host {

struct CkgTarget {
    std::string host;
    std::string port;
};

// "HOST:PORT" (an IPv6 host in brackets); the error says what is wrong.
std::expected<CkgTarget, std::string> parse_ckg_target(std::string_view text);

// The target of a `--ckg` option, if given; the library is then told to prefer the JSON-RPC road
// (CKG_USE_ZUKA_IPC=1, unless the environment already says). Called before the library loads.
std::expected<std::optional<CkgTarget>, std::string> use_ckg_option(const std::optional<std::string>& option);

class CkgRelay final : public CkgServer {
public:
    // Frames go to the library through its client table, always from `executor`.
    CkgRelay(CkgTarget target, const BP_IpcClientTable* library, SerialExecutor& executor);
    ~CkgRelay() override;
    CkgRelay(const CkgRelay&) = delete;
    CkgRelay& operator=(const CkgRelay&) = delete;

    // The slots of the host's client table for this server; its handles are its own.
    bool owns(int64_t handle) const override;
    int64_t connect() override;  // -1 when the service cannot be reached
    void write(int64_t handle, std::span<const uint8_t> data) override;
    void disconnect(int64_t handle) override;
    // Closes every connection; later connects fail.
    void stop() override;

private:
    struct Connection;
    void read_lines(int64_t handle, std::shared_ptr<Connection> connection);

    const CkgTarget target_;
    const BP_IpcClientTable* const library_;
    SerialExecutor& executor_;
    mutable std::mutex mutex_;
    std::map<int64_t, std::shared_ptr<Connection>> open_;
    int64_t next_handle_;
    bool stopped_ = false;
};

}  // namespace corvo::host
