#pragma once
// The buffered monitoring collectors: their configuration, the rule that decides when a buffer is
// sent, the region code of their records and the browser-like header set of every request to the
// monitoring collector.

#include "infrastructure/http/header_map.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::telemetry {

struct CollectorConfig {
    std::size_t max_events = 20;
    std::chrono::nanoseconds max_wait_duration = std::chrono::seconds(5);
};
// "CollectorConfig { max_events: 20, max_wait_duration: 5s }"
std::string collector_config_debug(const CollectorConfig& config);

struct CollectorState {
    // Taken from the front: each record may hold its own memory, so records are never shifted.
    std::deque<boost::json::object> events;
    std::optional<std::chrono::steady_clock::time_point> last_event_time;  // absent while empty
};

// At least max_events buffered, or max_wait_duration passed since the last append.
bool should_flush(const CollectorState& state, const CollectorConfig& config,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// "sg" for the edition "tamsin", "cn" for any other.
std::string_view drelm_region_code(std::string_view edition);
// The same for the running application's edition.
std::string drelm_region_code();

// The origin of the host application's web view, sent as "origin".
inline constexpr std::string_view default_drelm_origin = "vscode-file://vscode-app";

// The 11 headers of a request to the monitoring collector, in their order; fails when the domain
// is not a valid header value.
std::expected<http::HeaderMap, std::string> build_drelm_headers(std::string_view domain,
                                                                 std::string_view origin = default_drelm_origin);

// Where a collector's batches go.
class DrelmBatchSender {
public:
    virtual ~DrelmBatchSender() = default;
    virtual boost::asio::awaitable<void> send(std::vector<boost::json::object> events) = 0;
    // Why a batch sent now would fail before any network work (its address was refused before);
    // nothing when it has to be tried.
    virtual std::optional<std::string> refusal() const { return std::nullopt; }
};

// The lines a batch of `count` records leaves when it fails before any network work.
void log_refused_batch(std::size_t count, std::string_view failure);

// Posts the batch to the monitoring collector named by the boot configuration.
std::shared_ptr<DrelmBatchSender> web_batch_sender();

// A buffer of monitoring records with one owned task that sends it when should_flush says so. The
// task wakes on the append that fills the buffer or that starts an idle one, and when the wait since
// the last append has run out; an idle collector wakes nothing.
class DrelmCollector : public std::enable_shared_from_this<DrelmCollector> {
public:
    static std::shared_ptr<DrelmCollector> start(CollectorConfig config, std::shared_ptr<DrelmBatchSender> sender,
                                                 boost::asio::any_io_executor ex);
    ~DrelmCollector();

    // Buffers one record; a record whose "name" may not leave in the current privacy mode is dropped.
    // The record that fills the buffer, when the sender refuses a batch at once (refusal), ends
    // a batch here, on the appending thread, with the lines its send would leave: the task does
    // not wake for a batch that can only fail.
    void append(boost::json::object event);
    std::size_t buffered() const;
    const CollectorConfig& config() const { return config_; }
    // Ends the task; records still buffered are dropped.
    void stop();

    struct Impl;

private:
    DrelmCollector(CollectorConfig config, std::shared_ptr<Impl> impl) : config_(config), impl_(std::move(impl)) {}
    CollectorConfig config_;
    std::shared_ptr<Impl> impl_;
};

// The two process-wide collectors, started on first use on the task runtime: the web one posts
// monitoring batches to the monitoring collector, the APM ("Metrova") one to the APM collector.
std::shared_ptr<DrelmCollector> init_global_drelm_collector(std::shared_ptr<DrelmBatchSender> sender);
std::shared_ptr<DrelmCollector> global_web_drelm_collector();
std::shared_ptr<DrelmCollector> global_metrova_drelm_collector();

}  // namespace corvo::telemetry
