#include "infrastructure/context/user_context.hpp"

#include <mutex>
#include <shared_mutex>

namespace corvo::context {
namespace {

// Held only to copy the fields in or out, never across an await.
std::shared_mutex user_mutex;
UserContext& stored() {
    static auto* u = new UserContext();
    return *u;
}

}  // namespace

boost::asio::awaitable<void> set_user_context(protocol::UserInfo user, std::optional<std::string> device_id) {
    UserContext next{std::move(user.name),    std::move(user.token),    std::move(user.region),
                     std::move(user.user_id), std::move(device_id),     user.is_internal.value_or(false)};
    {
        std::unique_lock lock(user_mutex);
        stored() = std::move(next);
    }
    co_return;
}

UserContext get_user_context() {
    std::shared_lock lock(user_mutex);
    return stored();
}

}  // namespace corvo::context
