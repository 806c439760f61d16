/*
 * Lets a synchronous test drive coroutine code: run() starts the work on the shared task runtime
 * and blocks the calling thread for the result, while the fake answers from maps that the test
 * fills first. The fake's methods are const, so its log and counters are mutable and share one
 * mutex. The answer maps are read without that mutex and must not change while a call is running.
 */
#pragma once
// Shared pieces of the context resolver tests: running a coroutine to its end, a scripted fake of
// the IDE tooling, and a base context.

#include "domain/context_resolver/resolvers.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace resolver_test {

using namespace corvo;
using namespace corvo::context_resolver;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// The limit ends only the wait: the coroutine is not cancelled and may go on running, so what it
// refers to must outlive it. Call this from outside the runtime's threads, since the blocked
// thread can do no other work.
template <class T>
T run(asio::awaitable<T> work, std::chrono::milliseconds limit = 20000ms) {
    auto fut = asio::co_spawn(base::task_runtime().io(), std::move(work), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not end");
    return fut.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The IDE: documents by path, texts by range, diagnostics by uri ("" for the workspace); every
// call is counted, and a text-range reply may be held back for a while.
class FakeTooling final : public IdeTooling {
public:
    std::map<std::string, std::string> documents;
    std::map<std::string, std::string> texts;  // by "path:startLine"
    std::map<std::string, std::vector<context::Diagnostic>> diagnostics;
    std::set<std::string> failing_uris;
    // Called outside the mutex, so one that keeps state needs its own guard; left empty, replies
    // are not held back.
    std::function<std::chrono::milliseconds(const DocumentTextRangeParams&)> delay;
    mutable std::mutex m;
    mutable std::vector<std::string> calls;
    mutable std::vector<DocumentTextRangeParams> ranges;
    mutable int in_flight = 0;
    mutable int max_in_flight = 0;

    asio::awaitable<std::expected<std::optional<ide_command::GetDocumentByUriResponse>, std::string>>
    get_document_by_uri(chat::AgentContext, std::string file_path) const override {
        note("document " + file_path);
        auto it = documents.find(file_path);
        // An unknown document is a success without a value, whereas an unknown text below is an
        // error.
        if (it == documents.end()) co_return std::optional<ide_command::GetDocumentByUriResponse>{};
        co_return ide_command::GetDocumentByUriResponse{it->second, "plaintext"};
    }
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_text_by_range(
        chat::AgentContext, DocumentTextRangeParams params) const override {
        {
            // The lock ends before the co_await: held across it, it would block other calls and
            // might be released on another thread.
            std::lock_guard lock(m);
            calls.push_back("range " + params.file_path);
            ranges.push_back(params);
            // The call counts itself first: two overlapping calls give 1, then 2, and the peak
            // stays 2 after both have left.
            max_in_flight = std::max(max_in_flight, ++in_flight);
        }
        if (delay) co_await sleep_for(delay(params));
        {
            std::lock_guard lock(m);
            --in_flight;
        }
        auto it = texts.find(params.file_path + ":" + std::to_string(params.range.start_line_number));
        if (it == texts.end()) co_return std::unexpected(std::string("no text"));
        co_return std::optional<std::string>(it->second);
    }
    asio::awaitable<std::expected<std::optional<std::vector<context::Diagnostic>>, std::string>> get_diagnostics(
        chat::AgentContext, GetDiagnosticsParams params) const override {
        std::string uri = params.uri.value_or("");
        note("diagnostics " + uri);
        // Checked before the map, so a uri listed here fails even if it has diagnostics; "" fails
        // the workspace request.
        if (failing_uris.count(uri)) co_return std::unexpected(std::string("IDE failed"));
        auto it = diagnostics.find(uri);
        if (it == diagnostics.end()) co_return std::optional<std::vector<context::Diagnostic>>{};
        co_return std::optional<std::vector<context::Diagnostic>>(it->second);
    }

    std::vector<std::string> call_log() const {
        std::lock_guard lock(m);
        return calls;
    }

private:
    void note(std::string c) const {
        std::lock_guard lock(m);
        calls.push_back(std::move(c));
    }
};

inline context::ContextResolverContext base_context() {
    context::ContextResolverContext c;
    // The session id stands in two places; a test that changes it must set both to keep them
    // equal.
    c.request_context.chat_session_id = "session-1";
    c.chat_session_id = "session-1";
    c.user_id = "user-1";
    c.user_message = "explain";
    c.user_message_id = "message-1";
    context::WorkspaceContext w;
    w.workspace_folder = "/work/space";
    w.workspace_folders = {"/work/space"};
    c.workspace_context = w;
    return c;
}

inline context::Diagnostic diagnostic(std::uint64_t severity, std::string message,
                                      std::optional<std::string> source = std::nullopt) {
    context::Diagnostic d;
    d.severity = severity;
    d.message = std::move(message);
    d.source = std::move(source);
    d.uri = "/work/space/a.ts";
    d.range = {1, 1, 1, 5};
    return d;
}

}  // namespace resolver_test
