#pragma once
// The telemetry client of the tracing bridge: runs its integrations on every finished record and
// queues it on the "drelm-transport" thread.

#include "infrastructure/telemetry/drelm_transport.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace corvo::tracing {

class DrelmIntegration {
public:
    virtual ~DrelmIntegration() = default;
    virtual void process(DrelmSpanRecord& record) = 0;
};

// Sets "os" when absent.
class OsIntegration final : public DrelmIntegration {
public:
    void process(DrelmSpanRecord& record) override;
};
// Always sets "tracing" to the current span's trace and span id (empty texts outside any span).
class TracingIntegration final : public DrelmIntegration {
public:
    void process(DrelmSpanRecord& record) override;
};
// Sets "env" when absent.
class EnvIntegration final : public DrelmIntegration {
public:
    explicit EnvIntegration(EnvEntry env) : env_(std::move(env)) {}
    void process(DrelmSpanRecord& record) override;

private:
    EnvEntry env_;
};
// Always sets the config pair (endpoint base, bid) from the callback.
class ConfigIntegration final : public DrelmIntegration {
public:
    using Source = std::function<std::pair<std::string, std::string>(const protocol::UserInfo&)>;
    explicit ConfigIntegration(Source source) : source_(std::move(source)) {}
    void process(DrelmSpanRecord& record) override;

private:
    Source source_;
};

// The environment entry of this installation.
EnvEntry current_env_entry();

struct DrelmClientOptions {
    std::vector<std::shared_ptr<DrelmIntegration>> integrations;
    telemetry::DrelmClientOptions transport;  // flush interval, queue capacity, batch size, shutdown limit
    std::function<std::shared_ptr<telemetry::DrelmTransport>(const telemetry::DrelmClientOptions&)> transport_factory;
};

// The transport of the options, or none when it cannot be made.
std::shared_ptr<telemetry::DrelmTransport> make_transport(const telemetry::DrelmClientOptions& options);

class DrelmClient final : public DrelmCapture {
public:
    explicit DrelmClient(DrelmClientOptions options);
    // Records without a name or a config pair are dropped.
    void capture(DrelmSpanRecord record) override;
    // Sends what waits on the transport and ends it; true when it answered within the time.
    bool close(std::chrono::nanoseconds timeout);
    const std::shared_ptr<telemetry::DrelmTransport>& transport() const { return transport_; }

private:
    DrelmClientOptions options_;
    std::shared_ptr<telemetry::DrelmTransport> transport_;
};

}  // namespace corvo::tracing
