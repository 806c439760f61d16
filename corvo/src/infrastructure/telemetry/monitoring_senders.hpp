#pragma once
// The two senders of the buffered monitoring collectors: the web sender posts its records to the
// monitoring collector's batch path; the APM ("Metrova") sender converts its records and posts them
// to the APM collector with the installation's identifiers in the query. Neither retries: each
// logs the outcome and drops the batch.

#include "infrastructure/telemetry/drelm_collector.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::telemetry {

// Where and with which token a sender posts; read anew for every batch.
struct MonitoringTarget {
    std::string domain;  // scheme and host
    std::string bid;
    std::string token;
};
using MonitoringTargetSource = std::function<MonitoringTarget()>;
// From the boot configuration.
MonitoringTarget monitoring_target();

// An optional plus followed by decimal digits that fit 64 bits; 0 for anything else.
std::uint64_t parse_aid(std::string_view bid);

// {"ev_type","payload","common":{"aid",...}} from a monitoring record: the common part's "bid" is
// read as the number "aid" in its place; every other field is kept as it is.
boost::json::object to_metrova_event(boost::json::object record);

// The APM session id: a random version-4 UUID made once per process.
const std::string& metrova_session_id();

// domain + "/monitor_web/collect?did=..&sid=..&release=&env=prod&sname=METROVA_WEB&sversion=2.10.0
// &soffset=0&biz_id=..&x_auth_token=.."; nothing is percent-encoded.
std::string metrova_url(const MonitoringTarget& target, std::string_view machine_id, std::string_view session_id);
// The address with its "&x_auth_token=" part removed, for logs.
std::string without_auth_token(std::string_view url);

// "500 Internal Server Error", or the bare number for a code without a known phrase.
std::string status_text(int status);

std::shared_ptr<DrelmBatchSender> make_web_batch_sender(MonitoringTargetSource target = monitoring_target,
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
std::shared_ptr<DrelmBatchSender> make_metrova_batch_sender(
    MonitoringTargetSource target = monitoring_target, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace corvo::telemetry
