#pragma once
// Running coroutines to their end on the task runtime in the tool-call tests.

#include "corvo/base/runtime.hpp"
#include "domain/ckg/ckg_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace corvo::toolcall::test {

template <class T>
T run(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), boost::asio::use_future);
    // Running out of time ends the wait, not the work: the coroutine may go on, so whatever it
    // refers to would have to outlive this call.
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not end");
    return fut.get();
}

inline void run(boost::asio::awaitable<void> work, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not end");
    // There is no value to return, but get is still needed: it rethrows an exception that left the
    // coroutine, which would otherwise go unnoticed.
    fut.get();
}

}  // namespace corvo::toolcall::test

#include "domain/toolcall/toolcall_service.hpp"

namespace corvo::toolcall::test {

// A service over the stand-ins whose dynamic configuration cannot be read (no brand masking).
inline std::shared_ptr<ToolcallServiceImpl> make_service(
    std::shared_ptr<ApplyOperations> apply = std::make_shared<UnavailableApplyOperations>(),
    std::shared_ptr<snapshot::AgentSnapshotService> snapshots = std::make_shared<snapshot::UnavailableAgentSnapshotService>(),
    std::shared_ptr<CommandMemory> memory = std::make_shared<RememberedCommands>(),
    std::shared_ptr<DiagnosticService> diagnostics = std::make_shared<UnavailableDiagnosticService>()) {
    auto s = std::make_shared<ToolcallServiceImpl>(
        std::make_shared<ToolcallRepositoryImpl>(), std::move(apply), std::move(snapshots), std::move(memory),
        std::make_shared<ckg::CKGService>(), std::make_shared<UnavailableTodoListService>(),
        std::move(diagnostics), nullptr, std::make_shared<web_search::UnavailableSearchService>());
    s->set_dynamic_config_fetch([](const chat::AgentContext&)
                                    -> boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData,
                                                                            ide_command::IdeCommandInvokeError>> {
        co_return std::unexpected(ide_command::IdeCommandInvokeError{});
    });
    return s;
}

}  // namespace corvo::toolcall::test
