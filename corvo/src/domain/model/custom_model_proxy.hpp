#pragma once
// The per-user custom-model proxy manager. It is created the first time a chat request needs the
// proxy; before that there is nothing to close.

#include "corvo/base/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace corvo::model {

// Closes the manager's current proxy client; success when there is no manager or no client.
boost::asio::awaitable<std::expected<void, base::Status>> close_custom_model_proxy_client();

}  // namespace corvo::model
