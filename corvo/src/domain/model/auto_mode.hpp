#pragma once
// Auto mode: the back end picks the model configuration of a chat turn. The pick costs a back-end
// call, so the IDE announces a coming message and the call starts in the background (a prefetch);
// the turn then takes the prefetched answer, waiting for it when it is still running, or calls the
// back end itself when there is none, it failed or it is older than its lifetime.
//
// The back-end call is the gateway adapter's `get_auto_model_info`; the model manager's part goes
// through `AutoModeCatalogue`.

#include "corvo/base/cancellation.hpp"
#include "corvo/base/json_codec.hpp"
#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/common/service_error.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::model {

using agent_v3::AgentType;

// The data of the IDE's "prefetch_for_auto" request. An absent `require_multimodal` is a key of
// its own, apart from false.
struct PrefetchForAutoModelRequest {
    std::string session_id;
    AgentType agent_type = AgentType::chat;
    std::optional<bool> require_multimodal;
};
CORVO_JSON_RECORD(PrefetchForAutoModelRequest, (), (session_id, agent_type, require_multimodal))

// The model-call function an agent type's turns use.
RawChatFunction raw_chat_function_of_agent_type(AgentType type);
// How log lines name an agent type: its variant name ("Chat", "InlineChat", "BuilderV3").
std::string agent_type_log_name(AgentType type);

// What auto and smart mode need of the model catalogue.
class AutoModeCatalogue {
public:
    // A pick parsed into a fresh set of the model maps, ready to merge.
    class ParsedPick {
    public:
        virtual ~ParsedPick() = default;
    };

    virtual ~AutoModeCatalogue() = default;

    // The current configuration of the catalogue request for the context and function, read under
    // the model manager's read lock; nothing when there is no such request.
    virtual boost::asio::awaitable<std::optional<CurrentConfigInfo>> current_config_info(
        chat::AgentContext context, RawChatFunction function) = 0;

    // The turn's model from the pick's first configuration and the per-user entry its metadata
    // gives.
    virtual CustomModel build_model_info(const chat::AgentContext& context, const ModelConfigInfo& first,
                                         const std::optional<ModelConfigMeta>& metadata) = 0;

    // The pick in its catalogue form parsed into fresh maps for the function, without touching
    // the function's configuration list; the error's text on failure. Takes no lock.
    virtual std::expected<std::unique_ptr<ParsedPick>, std::string> parse_pick(const chat::AgentContext& context,
                                                                               RawChatFunction function,
                                                                               AutoModelSelectionResponse pick) = 0;

    // Merges the parsed maps into the model manager under its write lock; the error's text on
    // failure.
    virtual boost::asio::awaitable<std::expected<void, std::string>> merge_pick(std::unique_ptr<ParsedPick> pick) = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// One prefetch, shared by the table, its background task and every waiting turn. Pending until a
// response is stored (ready) or the call fails (marked expired at once); any entry is expired once
// the clock passes `valid_before`, and an expired entry is never used.
class AutoModelInfo {
public:
    AutoModelInfo(std::chrono::system_clock::time_point valid_before, WallClock clock);

    // Stores the response and wakes every waiter.
    void set_data(AutoModelSelectionResponse response);
    // Marks the entry expired (valid before the epoch) and wakes every waiter.
    void fail();

    // A copy of the response once there is one; nothing when the entry is expired. Waits, with no
    // time limit of its own, while the entry is pending.
    boost::asio::awaitable<std::optional<AutoModelSelectionResponse>> get_data();

private:
    struct Waiters;
    WallClock clock_;
    mutable std::mutex m_;
    std::chrono::system_clock::time_point valid_before_;
    std::optional<AutoModelSelectionResponse> data_;
    std::shared_ptr<Waiters> waiters_;
};

struct AutoPrefetchKey {
    std::string chat_session_id;
    AgentType agent_type = AgentType::chat;
    std::optional<bool> require_multimodal = false;
    friend bool operator==(const AutoPrefetchKey&, const AutoPrefetchKey&) = default;
};
struct AutoPrefetchKeyHash {
    std::size_t operator()(const AutoPrefetchKey& key) const;
};
using AutoPrefetchTable = std::unordered_map<AutoPrefetchKey, std::shared_ptr<AutoModelInfo>, AutoPrefetchKeyHash>;

std::shared_ptr<AutoModelInfo> find_prefetch_entry(const AutoPrefetchTable& table, const AutoPrefetchKey& key);
std::shared_ptr<AutoModelInfo> remove_prefetch_entry(AutoPrefetchTable& table, const AutoPrefetchKey& key);

// The prefetch table and its background tasks. The tasks are owned: destroying the service
// cancels those still running.
class AutoModePrefetch {
public:
    static constexpr std::chrono::seconds default_lifetime{600};

    AutoModePrefetch(std::shared_ptr<adapter::LLMAdapter> gateway, std::shared_ptr<AutoModeCatalogue> catalogue,
                     WallClock clock = &std::chrono::system_clock::now,
                     std::chrono::seconds lifetime = default_lifetime);
    ~AutoModePrefetch();
    AutoModePrefetch(const AutoModePrefetch&) = delete;
    AutoModePrefetch& operator=(const AutoModePrefetch&) = delete;

    // Starts a background call for the key unless the table already holds an entry for it
    // (running, finished or expired); returns at once. The call of an absent `require_multimodal`
    // asks without multimodality.
    void prefetch_custom_model_for_auto_mode(const chat::AgentContext& context, std::string chat_session_id,
                                             AgentType agent_type, std::optional<bool> require_multimodal);

    // The prefetched pick (waiting for it when it is still running; the entry is then removed),
    // else a call of its own.
    boost::asio::awaitable<std::expected<AutoModelSelectionResponse, common::HandlerError>> resolve_auto_model_info(
        chat::AgentContext context, std::string session_id, std::string chat_session_id, AgentType agent_type,
        bool require_multimodal);

    // One back-end call for the pick.
    boost::asio::awaitable<std::expected<AutoModelSelectionResponse, common::HandlerError>> fetch_auto_model_info(
        chat::AgentContext context, std::string session_id, std::string chat_session_id, AgentType agent_type,
        bool require_multimodal);

    // Background calls started and not yet ended.
    std::size_t prefetches_in_flight() const;
    // Whether the table holds an entry for the key.
    bool has_prefetch_entry(const AutoPrefetchKey& key) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvo::model

CORVO_JSON_RECORD_EXTERN(corvo::model::PrefetchForAutoModelRequest);
