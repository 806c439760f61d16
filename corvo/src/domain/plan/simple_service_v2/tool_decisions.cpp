// The user's decisions on the tool calls of one response: one decision per call, or one per file
// of a patch, each raced against a new query, the stop signal and the task's end.
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using framework::core::FrameworkTask;
using framework::core::UserAction;
using framework::core::UserActionDecision;
using task::TaskExecError;

namespace {

// Wraps the token's wait in a plain awaitable that can join a race. The token is taken by value,
// so the coroutine keeps its own copy alive while it waits.
asio::awaitable<void> stop_signal(base::CancellationToken token) { co_await token.cancelled(); }

// The next new user query of the task; the error text when its channel closes.
asio::awaitable<std::expected<void, std::string>> next_new_query(
    framework::core::Broadcast<framework::core::InputEvent>::Receiver& events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event) {
            // Falling behind loses some events but leaves the subscription usable, so listening
            // goes on. Any other error ends the wait with a text.
            if (event.error().kind == framework::core::BroadcastRecvError::Kind::lagged) continue;
            co_return std::unexpected(std::string("Message channel closed"));
        }
        if (std::holds_alternative<framework::core::task_message::NewQuery>(static_cast<const framework::core::task_message::Variant&>(event->payload)))
            co_return std::expected<void, std::string>{};
    }
}

}  // namespace

// Races the user's answer against a new query, the stop signal and the end of the task. A new
// query comes back as an interrupt action and not as an error, unlike in wait_for_sub_decisions,
// so the caller handles it like an answer.
asio::awaitable<std::expected<UserAction, TaskExecError>> wait_for_decision(DecisionWait wait,
                                                                             FrameworkTask::DecisionTicket ticket) {
    auto events = wait.control.subscribe();
    auto decided = ticket.wait();
    auto query = next_new_query(events);
    auto stopped = stop_signal(wait.stop);
    auto ended = stop_signal(wait.task_ended);
    // The first operation to succeed cancels the others, and the index of the result follows the
    // order written here: 0 the answer, 1 the query, 2 the stop, 3 the task's end.
    auto raced = co_await (std::move(decided) || std::move(query) || std::move(stopped) || std::move(ended));
    // The registration is given up whichever side won, so no later answer is delivered to a wait
    // that is over.
    ticket.release();
    switch (raced.index()) {
        case 0: {
            auto& got = std::get<0>(raced);
            if (!got) co_return std::unexpected(TaskExecError::agent(got.error().text()));
            co_return std::move(*got);
        }
        case 1: {
            auto& got = std::get<1>(raced);
            if (!got) co_return std::unexpected(TaskExecError::agent(got.error()));
            co_return UserAction::new_query_interrupt();
        }
        default:
            co_return std::unexpected(TaskExecError::canceled());
    }
}

// Collects one decision per entry in whatever order the user answers. Every key is registered and
// watched before "show" sends the items, and the loop then runs until no entry is pending. A new
// query, a stop or a failed ticket ends the whole wait with an error, and decisions already made
// are dropped.
asio::awaitable<std::expected<std::map<std::size_t, UserActionDecision>, TaskExecError>> wait_for_sub_decisions(
    DecisionWait wait, std::vector<SubDecision> entries, SubDecisionsShown show, SubDecisionSeen decided,
    SubDecisionRecheck recheck) {
    using Map = std::map<std::size_t, UserActionDecision>;
    using Arrival = std::pair<std::size_t, std::expected<UserAction, std::string>>;
    using Arrivals = asio::experimental::concurrent_channel<void(boost::system::error_code, Arrival)>;
    auto ex = co_await asio::this_coro::executor;
    auto events = wait.control.subscribe();  // before anything can be decided
    // A file has at most one waiter at a time, so no more than entries.size() arrivals can be
    // queued. Sending without waiting therefore always finds room.
    auto arrivals = std::make_shared<Arrivals>(ex, entries.size() + 1);
    std::vector<std::shared_ptr<FrameworkTask::DecisionTicket>> tickets;
    for (const auto& e : entries)
        tickets.push_back(std::make_shared<FrameworkTask::DecisionTicket>(wait.control.register_user_decision(e.key, ex)));
    // Whatever ends this wait, every registration goes and every file's waiter ends.
    struct Leave {
        // Held by reference, because a file judged again gets a new ticket in the same slot and
        // that one has to be released too.
        std::vector<std::shared_ptr<FrameworkTask::DecisionTicket>>& tickets;
        std::shared_ptr<Arrivals> arrivals;
        ~Leave() {
            for (auto& t : tickets) t->release();
            arrivals->close();
        }
    } leave{tickets, arrivals};
    // The lambda captures nothing and receives all it needs as parameters, which are copied into
    // the coroutine's frame and so outlive the lambda object.
    auto watch = [](std::shared_ptr<FrameworkTask::DecisionTicket> ticket, std::size_t slot,
                    std::shared_ptr<Arrivals> out) -> asio::awaitable<void> {
        auto got = co_await ticket->wait();
        Arrival arrival{slot, got ? std::expected<UserAction, std::string>(std::move(*got))
                                  : std::expected<UserAction, std::string>(std::unexpected(got.error().text()))};
        (void)out->try_send(boost::system::error_code{}, std::move(arrival));
    };
    // One strand for every file's waiter keeps the decisions in their order of arrival; the waiters
    // belong to this wait and end with it.
    auto strand = base::own_strand(ex);
    base::TaskSet watchers("[FileOp][confirm]");
    for (std::size_t i = 0; i < entries.size(); ++i) watchers.spawn(watch(tickets[i], i, arrivals), strand);
    // A failed send returns here, and the guard above releases every ticket.
    if (show) {
        auto shown = show();
        if (!shown) co_return std::unexpected(std::move(shown.error()));
    }

    Map decisions;
    // Holds positions in "entries" and not file indices: with files 0 and 2 asked about, the slots
    // are 0 and 1. The result map uses the file indices.
    std::set<std::size_t> pending;
    for (std::size_t i = 0; i < entries.size(); ++i) pending.insert(i);
    while (!pending.empty()) {
        // Receiving as a tuple turns a closed channel into an error code, which is checked below,
        // and not into an exception.
        auto next = arrivals->async_receive(asio::as_tuple(asio::use_awaitable));
        // Each round starts a new listener on the same subscription, so a query that arrives
        // between two rounds is still found.
        auto query = next_new_query(events);
        auto stopped = stop_signal(wait.stop);
        auto ended = stop_signal(wait.task_ended);
        auto raced = co_await (std::move(next) || std::move(query) || std::move(stopped) || std::move(ended));
        if (raced.index() == 1) {
            auto& got = std::get<1>(raced);
            co_return std::unexpected(TaskExecError::agent(got ? std::string(framework::core::interrupted_by_new_query)
                                                               : got.error()));
        }
        if (raced.index() > 1) co_return std::unexpected(TaskExecError::canceled());
        auto [ec, arrival] = std::move(std::get<0>(raced));
        if (ec) co_return std::unexpected(TaskExecError::canceled());
        const auto& entry = entries[arrival.first];
        if (!arrival.second)
            co_return std::unexpected(TaskExecError::agent("channel closed for " + entry.key + ": " + arrival.second.error()));
        const auto& action = *arrival.second;
        // The task ends every pending decision of a new query with its interrupt.
        if (action == UserAction::new_query_interrupt())
            co_return std::unexpected(TaskExecError::agent(std::string(framework::core::interrupted_by_new_query)));
        CORVO_LOG_INFO("[FileOp][confirm] sub-toolcall {} (index={}) decision: {}, by_config_change: {}", entry.key,
                       entry.index, action.decision == UserActionDecision::Approve ? "Approve" : "Reject",
                       action.by_config_change.value_or(false));
        if (action.by_config_change.value_or(false)) {
            // The user's auto-run configuration changed: the file is judged again.
            SubDecisionRechecked again;
            // An entry without a recheck function keeps the default answer.
            if (recheck) again = co_await recheck(entry);
            if (again.needs_confirm) {
                auto ticket = std::make_shared<FrameworkTask::DecisionTicket>(
                    wait.control.register_user_decision(entry.key, ex));
                // The new ticket replaces the used one before its waiter starts, and the slot
                // stays pending, so the loop goes on until this file gets a real decision.
                tickets[arrival.first] = ticket;
                watchers.spawn(watch(ticket, arrival.first, arrivals), strand);
                if (decided) decided(entry, "unconfirmed", again.run_mode);
                continue;
            }
            CORVO_LOG_INFO("[FileOp][confirm] config changed, sub-toolcall {} no longer needs confirm, auto approve",
                           entry.index);
            decisions[entry.index] = UserActionDecision::Approve;
        } else {
            decisions[entry.index] = action.decision;
        }
        // Reached only with a final decision, whether given by the user or made by the changed
        // settings.
        pending.erase(arrival.first);
        if (decided)
            decided(entry, decisions[entry.index] == UserActionDecision::Approve ? "confirmed" : "skipped", std::nullopt);
    }
    co_return decisions;
}

// One approved file is enough to confirm the call; the declined ones are passed on as indices in
// its parameters. Decisions {0: approve, 2: reject} give Confirmed with "_skip_indices" set to
// [2].
ToolStatus combine_sub_decisions(const std::map<std::size_t, UserActionDecision>& decisions, bj::value& params,
                                 std::set<std::size_t>& skipped) {
    skipped.clear();
    bool approved = false;
    for (const auto& [index, decision] : decisions) {
        if (decision == UserActionDecision::Approve) approved = true;
        else skipped.insert(index);
    }
    // With every file declined, or no decisions at all, the call is skipped as a whole and its
    // parameters stay unchanged, though "skipped" still lists the declined files.
    if (!approved) return ToolStatus::Skipped;
    if (!skipped.empty() && params.is_object()) {
        bj::array list;
        for (auto i : skipped) list.emplace_back(static_cast<std::uint64_t>(i));
        // Replaces a list that is already there. The indices come from an ordered set, so they are
        // written in ascending order.
        params.as_object()["_skip_indices"] = list;
        CORVO_LOG_INFO("[FileOp][confirm] injected skip_indices into tool_params: {}", bj::serialize(list));
    }
    return ToolStatus::Confirmed;
}

}  // namespace corvo::plan
