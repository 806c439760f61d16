#include "infrastructure/telemetry/quenby.hpp"

#include "infrastructure/telemetry/background.hpp"

namespace corvo::telemetry {

void spawn_quenby_report(boost::asio::awaitable<void> report) { spawn_background(std::move(report)); }

}  // namespace corvo::telemetry
