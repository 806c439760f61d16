/*
 * Adds a deadline to a single body read, and keeps one process-wide stream transport that is
 * installed and fetched under a mutex.
 */
#include "infrastructure/http/transport.hpp"

#include <mutex>

namespace corvo::http {

boost::asio::awaitable<base::Waited<std::expected<std::string, std::string>>> ResponseBody::read_before(
    base::SteadyTime deadline) {
    auto reading = read();
    auto waited = co_await base::before(deadline, std::move(reading));
    co_return waited;
}

namespace {
std::mutex installed_mutex;
// Returns a reference to the shared slot, so callers hold installed_mutex while they use it.
std::shared_ptr<StreamTransport>& installed() {
    static std::shared_ptr<StreamTransport> t;
    return t;
}
}  // namespace

void install_stream_transport(std::shared_ptr<StreamTransport> transport) {
    std::lock_guard lock(installed_mutex);
    installed() = std::move(transport);
}

std::shared_ptr<StreamTransport> installed_stream_transport() {
    std::lock_guard lock(installed_mutex);
    // Copied under the lock, so the caller's transport outlives a later install.
    return installed();
}

}  // namespace corvo::http
