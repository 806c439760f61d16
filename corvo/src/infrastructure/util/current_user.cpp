#include "infrastructure/util/current_user.hpp"

#include <shared_mutex>

namespace corvo::util {
namespace {

std::shared_mutex user_mutex;
CurrentUser& stored() {
    static auto* u = new CurrentUser();
    return *u;
}

}  // namespace

boost::asio::awaitable<void> set_current_user(protocol::UserInfo user, std::optional<std::string> device_id) {
    std::unique_lock lock(user_mutex);
    auto& u = stored();
    u.name = std::move(user.name);
    u.token = std::move(user.token);
    u.region = std::move(user.region);
    u.user_id = std::move(user.user_id);
    u.device_id = std::move(device_id);
    u.is_internal = user.is_internal;
    co_return;
}

CurrentUser current_user() {
    std::shared_lock lock(user_mutex);
    return stored();
}

}  // namespace corvo::util
