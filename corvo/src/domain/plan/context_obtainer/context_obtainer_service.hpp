#pragma once
// The service that resolves context source names for a plan turn: "core_memory", "rule" and
// "chat_memory", each served by its service.

#include "domain/memory/memory_service.hpp"
#include "domain/records/plan/context_obtainer/context_obtainer.hpp"
#include "domain/rules/rule_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::plan {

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
    ContextObtainerServiceImpl(std::shared_ptr<corvo::memory::CoreMemoryService> core_memory, std::shared_ptr<rules::RuleService> rule,
                               std::shared_ptr<corvo::memory::ChatMemoryService> chat_memory);

    boost::asio::awaitable<ObtainedContexts> obtain_context(std::vector<std::string> names,
                                                            boost::json::value input) override;

    // The name-to-source map, built on first use (once, also when asked from several threads).
    const ContextObtainerMap& obtainers();

private:
    std::shared_ptr<corvo::memory::CoreMemoryService> core_memory_;
    std::shared_ptr<rules::RuleService> rule_;
    std::shared_ptr<corvo::memory::ChatMemoryService> chat_memory_;
    std::once_flag built_;
    ContextObtainerMap obtainers_;
};

}  // namespace corvo::plan
