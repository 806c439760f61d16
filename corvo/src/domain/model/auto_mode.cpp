/*
 * Runs model picks ahead of a chat turn and hands them over by key.
 * prefetch_custom_model_for_auto_mode puts a pending AutoModelInfo into the table and spawns
 * prefetch_task, which calls fetch and settles the entry with set_data or fail.
 * resolve_auto_model_info looks the entry up, waits in get_data, removes it and falls back to a
 * fetch of its own when nothing usable came. State::m guards the table and the in-flight count,
 * AutoModelInfo::m_ guards a single entry, and neither is held across a co_await.
 */
#include "domain/model/auto_mode.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "domain/records/model/auto_model_selection_error.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <exception>

namespace corvo::model {
namespace {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using FetchResult = std::expected<AutoModelSelectionResponse, common::HandlerError>;

// The tick length of system_clock depends on the standard library; the cast settles on nanoseconds
// before formatting.
std::string time_text(std::chrono::system_clock::time_point t) {
    return util::to_rfc3339({std::chrono::time_point_cast<std::chrono::nanoseconds>(t)});
}

}  // namespace

RawChatFunction raw_chat_function_of_agent_type(AgentType type) {
    using A = AgentType;
    using F = RawChatFunction;
    // There is no default label, so a compiler that checks switches over enums can point out an
    // enumerator added later.
    switch (type) {
    case A::chat: return F::chat;
    case A::inline_chat: return F::inline_chat;
    case A::ui_builder:
    case A::ui_builder_requirement:
    case A::ui_builder_project_preparation:
    case A::ui_builder_coding:
    case A::ui_builder_dev: return F::ui_builder_v2;
    case A::vond_coder:
    case A::search: return F::vond_coder;
    case A::builder_v3:
    case A::builder_with_mcp_v3:
    case A::custom_v3: return F::builder_v3;
    case A::chat_v3: return F::chat_v3;
    case A::vond_builder:
    case A::vond_builder_search:
    case A::vond_builder_document:
    case A::vond_builder_dev:
    case A::vond_builder_web_development: return F::vond_builder;
    case A::refactor_scoper:
    case A::refactor_finder:
    case A::refactor_planner:
    case A::refactor_incrementer: return F::refactor;
    case A::code_reviewer: return F::code_reviewer;
    case A::code_review_summary: return F::code_review_summary;
    case A::custom:
    case A::builder:
    case A::builder_with_mcp:
    case A::reader:
    case A::vond_builder_project_preparation:
    case A::dsl_agent:
    case A::revavedu_update: return F::builder;
    }
    // Reached only by a value that matches no case above, such as a number cast to AgentType.
    return F::builder;
}

std::string agent_type_log_name(AgentType type) {
    std::string out;
    // Starts true and is set again by each underscore, which is itself dropped: "inline_chat"
    // becomes "InlineChat", and in "builder_v3" the v is raised while the 3 stays as it is.
    bool upper = true;
    for (char c : agent_type_as_str(type)) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // toupper is undefined for negative values other than EOF, which a plain char can hold,
        // hence the cast to unsigned char.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

// ---- one prefetch ----

struct AutoModelInfo::Waiters {
    // One channel for each get_data call that is waiting; guarded by AutoModelInfo::m_.
    std::vector<std::shared_ptr<Channel>> channels;
};

// The header only declares Waiters. Calling make_shared here, where the type is complete, gives
// the shared_ptr a working deleter.
AutoModelInfo::AutoModelInfo(std::chrono::system_clock::time_point valid_before, WallClock clock)
    : clock_(std::move(clock)), valid_before_(valid_before), waiters_(std::make_shared<Waiters>()) {}

void AutoModelInfo::set_data(AutoModelSelectionResponse response) {
    CORVO_LOG_DEBUG("[AutoPrefetch] set_data: {}", json::debug_form(response));
    // The channels are taken out under the lock and signalled after its release, so a woken
    // get_data does not run into a mutex still held here.
    std::vector<std::shared_ptr<Channel>> woken;
    {
        std::lock_guard lock(m_);
        // The deadline is left alone: a response that arrives after valid_before_ is stored, yet
        // get_data still treats the entry as expired.
        data_ = std::move(response);
        woken.swap(waiters_->channels);
    }
    for (auto& ch : woken) ch->try_send(boost::system::error_code{});
}

void AutoModelInfo::fail() {
    std::vector<std::shared_ptr<Channel>> woken;
    {
        std::lock_guard lock(m_);
        // The epoch lies before any present-day clock reading, so the expiry test in get_data
        // holds from now on and failure needs no state of its own.
        valid_before_ = std::chrono::system_clock::time_point{};
        woken.swap(waiters_->channels);
    }
    for (auto& ch : woken) ch->try_send(boost::system::error_code{});
}

// A waiter registers its channel under the same lock under which it looked at the entry, so a
// response stored after the look still wakes it.
asio::awaitable<std::optional<AutoModelSelectionResponse>> AutoModelInfo::get_data() {
    auto executor = co_await asio::this_coro::executor;
    // A wake-up carries no result, so each pass looks at the entry again under the lock and, if it
    // is still pending, waits on a fresh channel.
    for (;;) {
        // Room for one message keeps a signal sent after the waiter registered but before it
        // reached async_receive; the receive then completes at once.
        auto ch = std::make_shared<Channel>(executor, 1);
        std::optional<AutoModelSelectionResponse> data;
        std::optional<std::chrono::system_clock::time_point> expired;
        {
            std::lock_guard lock(m_);
            // Expiry is tested before data_, so an old response is not handed out. The comparison
            // is strict: with a deadline of 1600 s, a clock at 1600 s still passes and one at 1601
            // s does not.
            if (valid_before_ < clock_()) {
                expired = valid_before_;
            } else if (data_) {
                data = data_;
            } else {
                waiters_->channels.push_back(ch);
            }
        }
        if (expired) {
            CORVO_LOG_DEBUG("[AutoPrefetch] data expired, valid_before: {}", time_text(*expired));
            co_return std::nullopt;
        }
        if (data) {
            CORVO_LOG_DEBUG("[AutoPrefetch] get_data: {}", json::debug_form(*data));
            co_return data;
        }
        // Takes the channel off the list on every way out of this pass, including a coroutine
        // destroyed while suspended. After set_data or fail the list was already swapped out, and
        // the erase finds nothing. The destructor locks m_, so this object must stay outside the
        // locked block above.
        struct Leave {
            AutoModelInfo* info;
            Channel* ch;
            ~Leave() {
                std::lock_guard lock(info->m_);
                std::erase_if(info->waiters_->channels, [&](const auto& c) { return c.get() == ch; });
            }
        } leave{this, ch.get()};
        CORVO_LOG_DEBUG("[AutoPrefetch] wait notify");
        // as_tuple delivers an error as a value instead of an exception. It is not examined, since
        // the next pass decides from the entry alone.
        auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        (void)ec;
    }
}

std::size_t AutoPrefetchKeyHash::operator()(const AutoPrefetchKey& key) const {
    std::size_t h = std::hash<std::string>{}(key.chat_session_id);
    h ^= (static_cast<std::size_t>(key.agent_type) << 1) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    // Absent, false and true mix in 0, 1 and 2, in line with the key's equality, which tells the
    // three apart.
    return h ^ (key.require_multimodal ? static_cast<std::size_t>(*key.require_multimodal) + 1 : 0);
}

std::shared_ptr<AutoModelInfo> find_prefetch_entry(const AutoPrefetchTable& table, const AutoPrefetchKey& key) {
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
}

std::shared_ptr<AutoModelInfo> remove_prefetch_entry(AutoPrefetchTable& table, const AutoPrefetchKey& key) {
    // extract finds and unlinks in one lookup and yields an empty node for a missing key, which
    // becomes a null pointer.
    auto node = table.extract(key);
    return node ? std::move(node.mapped()) : nullptr;
}

// ---- the prefetch table and its tasks ----

struct AutoModePrefetch::State {
    // These members are set in the AutoModePrefetch constructor and only read afterwards, so fetch
    // uses the gateway and the catalogue without taking m.
    std::shared_ptr<adapter::LLMAdapter> gateway;
    std::shared_ptr<AutoModeCatalogue> catalogue;
    WallClock clock;
    std::chrono::seconds lifetime;

    // Guards table and in_flight.
    mutable std::mutex m;
    AutoPrefetchTable table;
    std::size_t in_flight = 0;
    // Cancelled by the service's destructor; each background task runs against a copy.
    base::CancellationToken tasks;
};

namespace {

using State = AutoModePrefetch::State;

// Shared by the prefetch, the fallback and the direct call. Holding state by value keeps the
// gateway and the catalogue alive across the suspensions, even when the service is destroyed
// meanwhile.
asio::awaitable<FetchResult> fetch(std::shared_ptr<State> state, chat::AgentContext context, std::string session_id,
                                   std::string chat_session_id, AgentType agent_type, bool require_multimodal) {
    const RawChatFunction function = raw_chat_function_of_agent_type(agent_type);
    auto current_call = state->catalogue->current_config_info(context, function);
    std::optional<CurrentConfigInfo> current = co_await std::move(current_call);

    AutoModelSelectionRequest request;
    request.function = raw_chat_function_to_string(function);
    request.mode_type = ModelSmartSelectionMode::Auto;
    request.session_id = std::move(session_id);
    request.chat_session_id = std::move(chat_session_id);
    request.need_prompt = true;
    request.poly_prompt = true;
    request.current_config_info = std::move(current);
    request.require_multimodal = require_multimodal;
    request.agent_type = std::string(agent_type_as_str(agent_type));
    request.access_type = access_type_of(context);

    auto call = state->gateway->get_auto_model_info(context, std::move(request));
    auto result = co_await std::move(call);
    if (!result) co_return std::unexpected(common::HandlerError{result.error().code, std::move(result.error().message)});
    co_return std::move(*result);
}

asio::awaitable<void> prefetch_task(std::shared_ptr<State> state, chat::AgentContext context,
                                    std::string chat_session_id, std::shared_ptr<AutoModelInfo> info,
                                    bool require_multimodal, AgentType agent_type) {
    // A task ended before its call settled (the service going away) still wakes its waiters.
    struct Settle {
        std::shared_ptr<AutoModelInfo> info;
        bool done = false;
        ~Settle() {
            if (!done) info->fail();
        }
    } settle{info};
    telemetry::DrelmEvent event;
    auto call = fetch(state, context, std::string(), std::move(chat_session_id), agent_type, require_multimodal);
    FetchResult result = co_await std::move(call);
    // Set before the entry is settled explicitly below; otherwise the guard's destructor would
    // call fail and expire the response just stored.
    settle.done = true;
    const auto drelm_context = telemetry::drelm_context_of(context);
    if (result) {
        CORVO_LOG_DEBUG("[AutoPrefetch] remote returned success {}", json::debug_form(*result));
        // Read now because the next line moves the response away.
        const auto size = static_cast<std::uint64_t>(result->data.config_info_list.size());
        info->set_data(std::move(*result));
        telemetry::end_drelm_event(std::move(event), drelm_context,
                                   telemetry::DrelmName::auto_model_selection_fetch_remote,
                                   telemetry::PrefetchRemoteEventPayload{true, size});
        co_return;
    }
    // The failed entry stays in the table and keeps blocking prefetches of its key until
    // resolve_auto_model_info removes it.
    info->fail();
    CORVO_LOG_ERROR("[AutoPrefetch] prefetch_custom_model_for_auto_mode: error {}", result.error().message);
    telemetry::end_drelm_event(std::move(event), drelm_context, telemetry::DrelmName::auto_model_selection_fetch_remote,
                               telemetry::PrefetchRemoteEventPayload{false, 0});
}

asio::awaitable<void> until_cancelled(base::CancellationToken token) { co_await token.cancelled(); }

// The || operator cancels the side that loses: work that returns ends the wait on the token, and a
// cancelled token ends the work, which unwinds through Settle in prefetch_task and so wakes its
// waiters.
asio::awaitable<void> run_owned(asio::awaitable<void> work, base::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(work) || until_cancelled(std::move(token)));
}

}  // namespace

AutoModePrefetch::AutoModePrefetch(std::shared_ptr<adapter::LLMAdapter> gateway,
                                   std::shared_ptr<AutoModeCatalogue> catalogue, WallClock clock,
                                   std::chrono::seconds lifetime)
    : state_(std::make_shared<State>()) {
    state_->gateway = std::move(gateway);
    state_->catalogue = std::move(catalogue);
    state_->clock = std::move(clock);
    state_->lifetime = lifetime;
}

// Cancels without waiting for the tasks to end; those still unwinding hold their own reference to
// State.
AutoModePrefetch::~AutoModePrefetch() { state_->tasks.cancel(); }

void AutoModePrefetch::prefetch_custom_model_for_auto_mode(const chat::AgentContext& context,
                                                           std::string chat_session_id, AgentType agent_type,
                                                           std::optional<bool> require_multimodal) {
    std::shared_ptr<AutoModelInfo> info;
    base::CancellationToken token;
    {
        // Lookup and insertion happen under one lock, so two announcements of the same key cannot
        // both start a call.
        std::lock_guard lock(state_->m);
        AutoPrefetchKey key{chat_session_id, agent_type, require_multimodal};
        if (state_->table.contains(key)) {
            CORVO_LOG_WARN("[AutoPrefetch] session_id {} is running, skip", chat_session_id);
            return;
        }
        CORVO_LOG_DEBUG("[AutoPrefetch] new AutoModelInfo");
        // The lifetime counts from the announcement, not from the answer: with 600 s and a call
        // that takes 5 s, the response is usable for about 595 s.
        info = std::make_shared<AutoModelInfo>(state_->clock() + state_->lifetime, state_->clock);
        state_->table.emplace(std::move(key), info);
        // Counted before co_spawn, so the decrement in the completion handler cannot come first.
        ++state_->in_flight;
        token = state_->tasks;
    }
    CORVO_LOG_DEBUG("[Prefetch] calling remote for session_id {} agent_type {}", chat_session_id,
                    agent_type_log_name(agent_type));
    auto work = prefetch_task(state_, context, std::move(chat_session_id), std::move(info),
                              require_multimodal.value_or(false), agent_type);
    // The handler's copy of state_ keeps the counter and its mutex valid when the task ends after
    // the service is gone.
    asio::co_spawn(base::own_strand(base::task_runtime().executor()), run_owned(std::move(work), std::move(token)),
                   [state = state_](std::exception_ptr ep) {
                       // An exception arrives as a pointer, and rethrowing it is the way to read
                       // its text; one not derived from std::exception is dropped silently. The
                       // count goes down in each case.
                       if (ep) {
                           try {
                               std::rethrow_exception(ep);
                           } catch (const std::exception& e) {
                               CORVO_LOG_ERROR("[AutoPrefetch] prefetch task failed: {}", e.what());
                           } catch (...) {
                           }
                       }
                       std::lock_guard lock(state->m);
                       --state->in_flight;
                   });
}

asio::awaitable<FetchResult> AutoModePrefetch::resolve_auto_model_info(chat::AgentContext context,
                                                                       std::string session_id,
                                                                       std::string chat_session_id,
                                                                       AgentType agent_type, bool require_multimodal) {
    telemetry::DrelmEvent event;
    const auto drelm_context = telemetry::drelm_context_of(context);
    const AutoPrefetchKey key{chat_session_id, agent_type, require_multimodal};
    std::shared_ptr<AutoModelInfo> entry;
    {
        std::lock_guard lock(state_->m);
        // The copied shared_ptr keeps the entry alive should another turn remove it from the table
        // during the wait below.
        entry = find_prefetch_entry(state_->table, key);
    }
    if (entry) {
        CORVO_LOG_DEBUG("[AutoPrefetch] found task");
        auto wait = entry->get_data();
        std::optional<AutoModelSelectionResponse> data = co_await std::move(wait);
        {
            // The entry goes whether or not it gave data, which frees the key for a new prefetch.
            // Turns waiting on the same entry each get their own copy, and removing a missing key
            // does nothing.
            std::lock_guard lock(state_->m);
            remove_prefetch_entry(state_->table, key);
        }
        if (data) {
            CORVO_LOG_DEBUG("[AutoPrefetch] found data {}", json::debug_form(*data));
            telemetry::end_drelm_event(std::move(event), drelm_context,
                                       telemetry::DrelmName::auto_model_selection_await,
                                       telemetry::PrefetchAwaitEventPayload{false});
            co_return std::move(*data);
        }
    } else {
        CORVO_LOG_DEBUG("[AutoPrefetch] task not found");
    }
    const auto agent_name = agent_type_log_name(agent_type);
    CORVO_LOG_INFO("[AutoPrefetch] prefetch result not found session_id {} agent_type {}", chat_session_id, agent_name);
    CORVO_LOG_DEBUG("[AutoPrefetch] fallback calling remote for session_id {} agent_type {}", chat_session_id,
                    agent_name);
    auto call = fetch(state_, context, std::move(session_id), std::move(chat_session_id), agent_type,
                      require_multimodal);
    FetchResult result = co_await std::move(call);
    // The payload is true when the turn made its own call, even if that call failed; the
    // prefetched path above reports false.
    telemetry::end_drelm_event(std::move(event), drelm_context, telemetry::DrelmName::auto_model_selection_await,
                               telemetry::PrefetchAwaitEventPayload{true});
    co_return result;
}

// Bypasses the table: an entry for the same key is neither used nor removed.
asio::awaitable<FetchResult> AutoModePrefetch::fetch_auto_model_info(chat::AgentContext context,
                                                                     std::string session_id,
                                                                     std::string chat_session_id, AgentType agent_type,
                                                                     bool require_multimodal) {
    auto call = fetch(state_, context, std::move(session_id), std::move(chat_session_id), agent_type,
                      require_multimodal);
    FetchResult result = co_await std::move(call);
    co_return result;
}

// Can be lower than the number of table entries, since a settled entry stays until it is resolved
// while its task is no longer counted.
std::size_t AutoModePrefetch::prefetches_in_flight() const {
    std::lock_guard lock(state_->m);
    return state_->in_flight;
}

// Only the key is tested, so a failed or expired entry counts too.
bool AutoModePrefetch::has_prefetch_entry(const AutoPrefetchKey& key) const {
    std::lock_guard lock(state_->m);
    return state_->table.contains(key);
}

}  // namespace corvo::model
