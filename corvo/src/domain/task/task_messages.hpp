#pragma once
// The messages of one running task, in order and keyed by id, passed on to the turn's chat context
// entity as they change; and the process-wide registry of the running tasks' stores.

#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "infrastructure/protocol/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::task {

// {"task_id": .., "messages": [..]}: the form a task's list is handed over and stored in.
boost::json::value message_payload(const std::string& task_id, const std::vector<chat::MessageInfo>& messages);
// The list of a stored payload, or nothing when the value is not one.
std::optional<std::vector<chat::MessageInfo>> read_message_payload(const boost::json::value& value);

// The plan item record the IDE is sent for a task message's plan item.
chat::ChatPlanItemEventPayload plan_item_event(chat::MessagePlanItem item, const std::string& task_id);
// The escaped form of a streamed text of the plan item event written last (its thought, or its
// reasoning), and that text.
struct EscapedThought {
    std::string raw;
    std::string escaped;
    // Becomes the form of `thought`: by the escaped tail alone when `thought` goes on from `raw`.
    void take(std::string_view thought);
};
// The "tool_call_info" text of the plan item event written last, and the item's id; empty when it
// was not kept (a call whose parameters may hold the thought).
struct WrittenCall {
    std::string item_id;
    std::string text;
};
// The same record as its compact JSON text, written straight from the stored item: no record or
// JSON value is built between. With `last`, the thought is escaped by what it added to the one
// `last` holds, and `last` then holds this one; `last_reasoning` does the same for the reasoning.
// With `call`, the tool call's text is the one `call` holds when `call_as_before` says the item's
// call is the one that text was written from, and `call` then holds this one.
std::string plan_item_event_text(const chat::MessagePlanItem& item, const std::string& task_id,
                                 EscapedThought* last = nullptr, EscapedThought* last_reasoning = nullptr,
                                 WrittenCall* call = nullptr, bool call_as_before = false);

// None of the operations fails; without a handler they only keep the list (or do nothing). No lock
// is held while the handler is called.
class TaskMessages {
public:
    TaskMessages(std::string task_id, chat::SharedChatContextEntity handler,
                 std::vector<chat::MessageInfo> initial = {});
    // A store for the task's run: its list restored from the turn's stored content when that
    // holds a payload.
    static boost::asio::awaitable<std::shared_ptr<TaskMessages>> make(std::string task_id,
                                                                      chat::SharedChatContextEntity handler);

    const std::string& task_id() const { return task_id_; }
    // Stores (replacing the entry of the same id in place); sends a plan item that is new or
    // changed. Gives the message's position. Both store when called and send when awaited: the
    // message stays out of the awaited frame, which is then small enough for the runtime to reuse
    // (a frame holding a message is a fresh heap block of 2 KB on every call).
    boost::asio::awaitable<std::size_t> upsert_message(chat::MessageInfo message);
    // Replaces the entry at the position; sends its plan item when it changed. Fails with "message
    // index <p> out of range, messages length <n>".
    boost::asio::awaitable<std::expected<void, std::string>> replace_message_at(std::size_t position,
                                                                               chat::MessageInfo message);
    boost::asio::awaitable<void> emit_queuing(chat::RequestWaitInQueueEvent event);
    boost::asio::awaitable<void> emit_fee_usage(chat::FeeUsageEvent event);
    boost::asio::awaitable<void> emit_notify_usage(chat::NotifyUsageEvent event);
    // The whole list as the turn's finished content. A turn finishes once: a later finish (or
    // failure) of the same store is dropped.
    boost::asio::awaitable<void> finish_messages();
    boost::asio::awaitable<void> finish_with_error(protocol::ErrorResponse status);
    boost::asio::awaitable<void> pause_task();
    // The task went on in a new turn of the stream: from here on the list starts empty and goes to
    // `next`, which finishes on its own.
    void switch_turn(chat::SharedChatContextEntity next);

    std::vector<chat::MessageInfo> messages() const;
    // The turn's chat context entity; null without one.
    chat::SharedChatContextEntity chat_context() const { return handler(); }

private:
    chat::SharedChatContextEntity handler() const;
    // `event` is the plan item event's JSON text.
    boost::asio::awaitable<void> send_plan_item(std::string event);
    // store and store_at do an upsert's and a replacement's work under the list's lock and give
    // what send_stored and send_replaced then send: the position and the plan item event, if any.
    struct Stored {
        std::size_t position = 0;
        std::optional<std::string> event;
    };
    Stored store(chat::MessageInfo&& message);
    std::expected<std::optional<std::string>, std::string> store_at(std::size_t position, chat::MessageInfo&& message);
    boost::asio::awaitable<std::size_t> send_stored(Stored stored);
    boost::asio::awaitable<std::expected<void, std::string>> send_replaced(
        std::expected<std::optional<std::string>, std::string> replaced);

    // Entries in blocks that stay where they are: an append moves no entry stored before it, where
    // a vector's growth moved every one (2 KB each), a copy of the whole list out of the cache.
    class Blocks {
    public:
        Blocks() = default;
        Blocks(const Blocks&) = delete;
        Blocks& operator=(const Blocks&) = delete;
        ~Blocks();
        std::size_t size() const { return size_; }
        chat::MessageInfo& operator[](std::size_t i) { return *at(i); }
        const chat::MessageInfo& operator[](std::size_t i) const { return *at(i); }
        // The new last entry, empty.
        chat::MessageInfo& emplace_back();

    private:
        static constexpr std::size_t block_size = 16;
        // Room for entries, made as they are appended.
        struct Block {
            alignas(chat::MessageInfo) std::byte bytes[block_size * sizeof(chat::MessageInfo)];
        };
        chat::MessageInfo* at(std::size_t i) const;
        std::vector<std::unique_ptr<Block>> blocks_;
        std::size_t size_ = 0;
    };
    // The list of one turn: the entries and the position of each id's first entry. The content
    // updates handed to the turn's entity share it and encode the list only when it is written:
    // a streamed change encodes nothing.
    struct Entries {
        std::mutex mutex;
        Blocks messages;
        boost::unordered_flat_map<std::string, std::size_t> positions;
        // The thought of the plan item event sent last: a streamed item's next event escapes only
        // what its thought added.
        EscapedThought last_thought;
        EscapedThought last_reasoning;
        // The tool call of that event and the entry it was written from: cleared by every change
        // not sent, so that it is the call stored there whenever it is kept.
        WrittenCall last_call;
        std::size_t last_call_position = 0;
        // Under the mutex: positions made again from the entries.
        void index();
        // Under the mutex, once the entry at `position` is stored: the event text to send when
        // `send`, written from what the list keeps of the event sent last.
        std::optional<std::string> stored(std::size_t position, const std::string& task_id, bool send, bool changed,
                                          bool call_as_before);
    };
    std::shared_ptr<Entries> entries() const;

    std::string task_id_;
    mutable std::mutex entries_mutex_;
    std::shared_ptr<Entries> entries_;
    mutable std::mutex handler_mutex_;
    chat::SharedChatContextEntity handler_;
    std::atomic<bool> finished_{false};
};

using SharedTaskMessages = std::shared_ptr<TaskMessages>;

// Task id to the running task's store; an entry lives from registration to removal.
class TaskMessageRegistry {
public:
    static TaskMessageRegistry& instance();
    // Replaces a store already registered under the id.
    void insert(const std::string& task_id, SharedTaskMessages store);
    SharedTaskMessages find(const std::string& task_id) const;
    void remove(const std::string& task_id);
    // Removes the entry only while it still holds `store`, so a later registration survives.
    void remove_if_same(const std::string& task_id, const SharedTaskMessages& store);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SharedTaskMessages, std::less<>> stores_;
};

// Registers a task's store for as long as it lives; its entry goes on every way out, unless a later
// registration replaced it.
class RegisteredStore {
public:
    RegisteredStore(std::string task_id, SharedTaskMessages store);
    ~RegisteredStore();
    RegisteredStore(const RegisteredStore&) = delete;
    RegisteredStore& operator=(const RegisteredStore&) = delete;

private:
    std::string task_id_;
    SharedTaskMessages store_;
};

}  // namespace corvo::task
