#pragma once
// One source of turn context that a plan turn can ask for by name.

#include "domain/common/service_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <expected>
#include <memory>

namespace corvo::plan {

class ContextObtainer {
public:
    virtual ~ContextObtainer() = default;
    // This source's context for the turn described by `input`.
    virtual boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(
        boost::json::value input) = 0;
};

// The same object seen as a context obtainer; nothing is copied.
template <std::derived_from<ContextObtainer> T>
std::shared_ptr<ContextObtainer> into_context_obtainer(std::shared_ptr<T> service) {
    return service;
}

}  // namespace corvo::plan
