#pragma once
// One source of turn context that a plan turn can ask for by name, and the service that resolves
// the names: "core_memory", "rule" and "chat_memory".

#include "domain/common/service_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The sources that plan turns read; each service is itself its obtainer.
class CoreMemoryService : public ContextObtainer {};
class RuleService : public ContextObtainer {};
class ChatMemoryService : public ContextObtainer {};

// Until the memory and rule services exist: each source fails, nothing claims a context.
class UnavailableCoreMemoryService final : public CoreMemoryService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};
class UnavailableRuleService final : public RuleService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};
class UnavailableChatMemoryService final : public ChatMemoryService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override;
};

using ContextObtainerMap = std::unordered_map<std::string, std::shared_ptr<ContextObtainer>>;

// What the sources gave, by name, in the order asked; sources that failed are left out.
using ObtainedContexts = std::vector<std::pair<std::string, boost::json::value>>;

class ContextObtainerService {
public:
    virtual ~ContextObtainerService() = default;
    // Asks each named source once, all at the same time, with `input`; a repeated or unknown name
    // is logged and skipped, and so is a source that fails.
    virtual boost::asio::awaitable<ObtainedContexts> obtain_context(std::vector<std::string> names,
                                                                    boost::json::value input) = 0;
};

class ContextObtainerServiceImpl final : public ContextObtainerService {
public:
    ContextObtainerServiceImpl(std::shared_ptr<CoreMemoryService> core_memory, std::shared_ptr<RuleService> rule,
                               std::shared_ptr<ChatMemoryService> chat_memory);

    boost::asio::awaitable<ObtainedContexts> obtain_context(std::vector<std::string> names,
                                                            boost::json::value input) override;

    // The name-to-source map, built on first use (once, also when asked from several threads).
    const ContextObtainerMap& obtainers();

private:
    std::shared_ptr<CoreMemoryService> core_memory_;
    std::shared_ptr<RuleService> rule_;
    std::shared_ptr<ChatMemoryService> chat_memory_;
    std::once_flag built_;
    ContextObtainerMap obtainers_;
};

}  // namespace corvo::plan
