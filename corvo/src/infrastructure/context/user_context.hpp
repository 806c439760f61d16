#pragma once
// The user context: who the library works for, taken from the latest request. Code without a
// request at hand (the HTTP client's common headers) reads it. Empty until the first request.

#include "infrastructure/protocol/request_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace corvo::context {

struct UserContext {
    std::string name;
    std::string token;
    std::string region;
    std::string user_id;
    std::optional<std::string> device_id;
    bool is_internal = false;

    friend bool operator==(const UserContext&, const UserContext&) = default;
};

// Replaces every field at once; the other members of `user` are not kept.
boost::asio::awaitable<void> set_user_context(protocol::UserInfo user, std::optional<std::string> device_id);

// One copy, taken under the read lock; a newer request may replace it right after.
UserContext get_user_context();

}  // namespace corvo::context
