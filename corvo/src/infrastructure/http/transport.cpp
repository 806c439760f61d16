#include "infrastructure/http/transport.hpp"

namespace corvo::http {

boost::asio::awaitable<base::Waited<std::expected<std::string, std::string>>> ResponseBody::read_before(
    base::SteadyTime deadline) {
    auto reading = read();
    auto waited = co_await base::before(deadline, std::move(reading));
    co_return waited;
}

}  // namespace corvo::http
