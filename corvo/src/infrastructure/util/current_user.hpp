#pragma once
// The process-wide current user: who the library works for at the moment.

#include "infrastructure/protocol/request_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace corvo::util {

struct CurrentUser {
    std::string name;
    std::string token;
    std::string region;
    std::string user_id;
    std::optional<std::string> device_id;
    std::optional<bool> is_internal;
};

boost::asio::awaitable<void> set_current_user(protocol::UserInfo user, std::optional<std::string> device_id);
CurrentUser current_user();

}  // namespace corvo::util
