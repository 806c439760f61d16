/*
 * Turns a list of source names into the contexts those sources give, asking them concurrently.
 * obtain_context looks each name up in the map from obtainers, prepares one operation per accepted
 * name, waits for the whole group and gathers the successes. The names in asked and the operations
 * in ops grow together, so one index links a name to its outcome. A failing source costs only its
 * own entry, not the whole request.
 */
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/parallel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

namespace corvo::plan {

namespace asio = boost::asio;
using Obtained = std::expected<boost::json::value, common::HandlerError>;

ContextObtainerServiceImpl::ContextObtainerServiceImpl(std::shared_ptr<corvo::memory::CoreMemoryService> core_memory,
                                                       std::shared_ptr<rules::RuleService> rule,
                                                       std::shared_ptr<corvo::memory::ChatMemoryService> chat_memory)
    : core_memory_(std::move(core_memory)), rule_(std::move(rule)), chat_memory_(std::move(chat_memory)) {}

// The map is filled locally and moved in at the end, so if building throws, obtainers_ stays empty
// and call_once lets the next caller try again. Later calls read it without a lock, which holds as
// long as nothing changes it after this.
const ContextObtainerMap& ContextObtainerServiceImpl::obtainers() {
    std::call_once(built_, [this] {
        ContextObtainerMap map;
        map.emplace("core_memory", into_context_obtainer(core_memory_));
        map.emplace("rule", into_context_obtainer(rule_));
        map.emplace("chat_memory", into_context_obtainer(chat_memory_));
        obtainers_ = std::move(map);
    });
    return obtainers_;
}

namespace {

// Taking both arguments by value keeps the source and its input alive in the coroutine frame until
// obtain has finished.
asio::awaitable<Obtained> obtain_one(std::shared_ptr<ContextObtainer> obtainer, boost::json::value input) {
    co_return co_await obtainer->obtain(std::move(input));
}

}  // namespace

asio::awaitable<ObtainedContexts> ContextObtainerServiceImpl::obtain_context(std::vector<std::string> names,
                                                                             boost::json::value input) {
    const ContextObtainerMap& map = obtainers();
    std::vector<std::string> asked;
    std::set<std::string> seen;
    using Op = decltype(asio::co_spawn(std::declval<asio::any_io_executor>(),
                                       obtain_one(nullptr, boost::json::value()), asio::deferred));
    std::vector<Op> ops;
    auto strand = base::group_strand(co_await asio::this_coro::executor);
    for (auto& name : names) {
        // The name is recorded before the lookup, so an unknown name given twice is logged first
        // as unknown and then as a duplicate.
        if (!seen.insert(name).second) {
            CORVO_LOG_WARN("[ContextObtainerServiceImpl::obtain_context] Duplicate context obtainer name: {}", name);
            continue;
        }
        auto found = map.find(name);
        if (found == map.end()) {
            CORVO_LOG_WARN("[ContextObtainerServiceImpl::obtain_context] No context obtainer found for name: {}", name);
            continue;
        }
        // With deferred nothing runs yet; the operation starts when the group is launched. Each
        // source receives its own copy of input.
        ops.push_back(asio::co_spawn(strand, obtain_one(found->second, input), asio::deferred));
        // The name is moved last because the lookup and the log lines above still need it. For
        // "rule", "rule", "x", "chat_memory", asked ends up as "rule", "chat_memory".
        asked.push_back(std::move(name));
    }
    ObtainedContexts out;
    // Without an accepted name there is nothing to launch, so this returns before a group is
    // built.
    if (ops.empty()) co_return out;

    auto group = asio::experimental::make_parallel_group(std::move(ops));
    // wait_for_all lets the remaining sources finish when one fails. The errors and results are
    // indexed by launch order, not by completion order, which is why they line up with asked.
    auto [order, errors, results] =
        co_await base::await_on(strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // A thrown exception must be checked first: its result slot holds a default value, which
        // would otherwise pass as a successful null context.
        if (errors[i]) {
            CORVO_LOG_ERROR("[ContextObtainerServiceImpl::obtain_context] Error obtaining context for name: {}",
                            asked[i]);
            continue;
        }
        if (!results[i]) {
            CORVO_LOG_ERROR("[ContextObtainerServiceImpl::obtain_context] Error obtaining context for name: {}, {}",
                            asked[i], results[i].error().message);
            continue;
        }
        CORVO_LOG_DEBUG("[ContextObtainerServiceImpl::obtain_context] Obtained context for name: {}", asked[i]);
        out.emplace_back(asked[i], std::move(*results[i]));
    }
    co_return out;
}

}  // namespace corvo::plan
