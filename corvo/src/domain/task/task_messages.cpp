/*
 * Keeps a running task's messages in memory and sends plan items that are new or changed to the
 * turn's chat entity as ready JSON text. A write compares the incoming message with the stored
 * one, stores it and builds the event under the list's mutex; the send then awaits the entity with
 * no lock held. Separate mutexes guard the list pointer, the list's contents and the handler, and
 * no two of them are held at once. Finishing hands over the whole list and happens once per turn,
 * until a turn switch installs a fresh list and handler. The registry maps task ids to live
 * stores, with RegisteredStore tying an entry to a scope.
 */
#include "domain/task/task_messages.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_compare.hpp"
#include "corvo/base/json_escape.hpp"
#include "corvo/base/json_record_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <memory>
#include <new>

namespace corvo::task {

namespace bj = boost::json;
using namespace std::string_view_literals;

namespace {

// {"task_id": .., "messages": [..]} of a list indexed by position: a vector, or the store's blocks.
template <class List>
bj::value payload_of(const std::string& task_id, const List& messages) {
    // The store's blocks offer size and indexing but no iterators, hence the loop by position.
    // When the list is the store's, the caller must hold its mutex for the whole call.
    bj::array list;
    list.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) list.push_back(chat::message_info_to_json(messages[i]));
    bj::object out;
    out["task_id"] = task_id;
    out["messages"] = std::move(list);
    return out;
}

}  // namespace

bj::value message_payload(const std::string& task_id, const std::vector<chat::MessageInfo>& messages) {
    return payload_of(task_id, messages);
}

// A value of another shape gives nothing rather than an error: not an object, no string "task_id",
// no "messages", or a list that does not parse. The id is only checked to be a string; comparing
// it with a task is left to the caller.
std::optional<std::vector<chat::MessageInfo>> read_message_payload(const bj::value& value) {
    const auto* obj = value.if_object();
    if (!obj) return std::nullopt;
    const auto* id = obj->if_contains("task_id");
    const auto* list = obj->if_contains("messages");
    if (!id || !id->is_string() || !list) return std::nullopt;
    auto parsed = chat::parse_message_infos(*list);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Takes the item by value so that its texts can be moved out. plan_item_event_text writes the same
// record by hand, so a member added here has to be added there too.
chat::ChatPlanItemEventPayload plan_item_event(chat::MessagePlanItem item, const std::string& task_id) {
    chat::ChatPlanItemEventPayload p;
    p.id = std::move(item.id);
    p.task_id = task_id;
    p.thought = std::move(item.thought);
    p.reasoning_content = std::move(item.reasoning_content);
    p.tool_call_info = std::move(item.tool_call_info);
    p.confirm_info = std::move(item.confirm_info);
    p.agent_id = std::move(item.agent_id);
    p.agent_display_name = std::move(item.agent_display_name);
    p.agent_run_id = std::move(item.agent_run_id);
    p.sub_agent_call_description = std::move(item.sub_agent_call_description);
    p.plan_type = std::move(item.plan_type);
    p.hide = item.hide;
    p.render_mode = std::move(item.render_mode);
    p.agent_status = std::move(item.agent_status);
    return p;
}

// With raw "ab" and a thought "abc", only "c" is escaped and appended to both strings. This relies
// on a text's escaped form being the escaped forms of its pieces joined. An empty raw is a prefix
// of everything, so the first text takes this path too, and an unchanged one appends nothing.
void EscapedThought::take(std::string_view thought) {
    if (thought.starts_with(raw)) {
        const std::string_view tail = thought.substr(raw.size());
        raw.append(tail);
        json::append_escaped(escaped, tail);
        return;
    }
    // The text was rewritten or belongs to another item, so nothing escaped so far can be kept.
    // The escaped form is cleared first because the escaping appends.
    raw.assign(thought);
    escaped.clear();
    json::append_escaped(escaped, thought);
}

namespace {

// The value as `append_text` writes it, with a string equal to the thought (the value itself or a
// member of it) written from the thought's escaped form: a tool that shows the thought holds it in
// its parameters too.
void append_holding_thought(std::string& out, const bj::value& value, const EscapedThought& thought) {
    // Compares with the raw thought, so the thought must have been taken before the tool call is
    // written. The escaped form has no quotes of its own; they are added here.
    auto write = [&](const bj::value& v) {
        const auto* text = v.if_string();
        if (!text || std::string_view(text->data(), text->size()) != thought.raw) {
            json::append_text(out, v);
            return;
        }
        out += '"';
        out += thought.escaped;
        out += '"';
    };
    const auto* object = value.if_object();
    // An object that stands for a wide integer is written as its digits.
    if (!object || json::wide_integer_digits(value)) {
        write(value);
        return;
    }
    // Only direct members are matched against the thought. The same text nested deeper is escaped
    // again by the general writer.
    out += '{';
    bool first = true;
    for (const auto& member : *object) {
        if (!first) out += ',';
        first = false;
        json::append_quoted(out, member.key());
        out += ':';
        write(member.value());
    }
    out += '}';
}

// The tool call as its codec writes it.
void append_tool_call(std::string& out, const chat::MessageToolcall& call, const EscapedThought& thought) {
    out += R"({"id":)"sv;
    json::append_quoted(out, call.id);
    out += R"(,"name":)"sv;
    json::append_quoted(out, call.name);
    out += R"(,"params":)"sv;
    append_holding_thought(out, call.params, thought);
    out += R"(,"result":)"sv;
    json::append_text(out, call.result);
    out += R"(,"meta":)"sv;
    if (call.meta) json::append_text(out, *call.meta);
    else out += "null"sv;
    out += R"(,"already_emitted_generating_event":)"sv;
    out += call.already_emitted_generating_event ? "true"sv : "false"sv;
    out += R"(,"already_emitted_run_event":)"sv;
    out += call.already_emitted_run_event ? "true"sv : "false"sv;
    out += '}';
}

}  // namespace

// Both streamed texts are brought up to date first, since the tool call's parameters are compared
// with the thought and may be written from its escaped form. What `last`, `last_reasoning` and
// `call` hold is changed by the call, so callers that share them must serialise their calls.
std::string plan_item_event_text(const chat::MessagePlanItem& item, const std::string& task_id,
                                 EscapedThought* last, EscapedThought* last_reasoning, WrittenCall* call,
                                 bool call_as_before) {
    // Local holders stand in for the ones not given; they start empty, so the whole text is
    // escaped.
    EscapedThought own, own_reasoning;
    EscapedThought& thought = last ? *last : own;
    EscapedThought& reasoning = last_reasoning ? *last_reasoning : own_reasoning;
    thought.take(item.thought);
    reasoning.take(item.reasoning_content);
    // The members in the record's order: absent ones written as null, but for the three it
    // leaves out.
    std::string out;
    // The thought counts twice because the parameters may repeat it. An escaped thought of 1000
    // bytes and a reasoning of 200 reserve 2712 bytes; a longer record still fits by growing.
    out.reserve(2 * thought.escaped.size() + reasoning.escaped.size() + 512);
    auto text_or_null = [&out](const std::optional<std::string>& v) {
        if (v) json::append_quoted(out, *v);
        else out += "null"sv;
    };
    out += R"({"id":)"sv;
    json::append_quoted(out, item.id);
    out += R"(,"task_id":)"sv;
    json::append_quoted(out, task_id);
    out += R"(,"thought":")"sv;
    out += thought.escaped;
    out += R"(","reasoning_content":")"sv;
    out += reasoning.escaped;
    out += R"(","tool_call_info":)"sv;
    // The kept text is used when the caller vouches for the call and the id matches as well. An
    // empty kept id means nothing was kept, so an item whose own id is empty is written anew each
    // time.
    if (call && call_as_before && !call->item_id.empty() && call->item_id == item.id) {
        out += call->text;
    } else {
        // Marks where the call's text begins in the output, so that it can be cut out and kept
        // without being written twice.
        const std::size_t call_at = out.size();
        append_tool_call(out, item.tool_call_info, thought);
        if (call) {
            // Parameters that may show the thought change with it: their text is not kept.
            const bool kept = item.tool_call_info.params.is_null();
            call->item_id = kept ? item.id : std::string();
            call->text.assign(kept ? std::string_view(out).substr(call_at) : std::string_view());
        }
    }
    if (item.confirm_info) {
        out += R"(,"confirm_info":)"sv;
        json::append_encoded(out, *item.confirm_info);
    }
    out += R"(,"agent_id":)"sv;
    text_or_null(item.agent_id);
    out += R"(,"agent_display_name":)"sv;
    text_or_null(item.agent_display_name);
    out += R"(,"agent_run_id":)"sv;
    text_or_null(item.agent_run_id);
    out += R"(,"sub_agent_call_description":)"sv;
    text_or_null(item.sub_agent_call_description);
    out += R"(,"plan_type":)"sv;
    text_or_null(item.plan_type);
    out += R"(,"hide":)"sv;
    out += item.hide ? (*item.hide ? "true"sv : "false"sv) : "null"sv;
    if (item.render_mode) {
        out += R"(,"render_mode":)"sv;
        json::append_quoted(out, *item.render_mode);
    }
    if (item.agent_status) {
        out += R"(,"agent_status":)"sv;
        json::append_quoted(out, *item.agent_status);
    }
    out += '}';
    return out;
}

namespace {

// Two absent infos are equal; one absent and one present are not.
bool same_confirm_info(const std::optional<chat::MessageConfirmInfo>& a, const std::optional<chat::MessageConfirmInfo>& b) {
    if (!a || !b) return !a && !b;
    return a->confirm_status == b->confirm_status && a->auto_confirm == b->auto_confirm &&
           a->run_mode_info == b->run_mode_info;
}

// Absent equals only absent: against a present value, even a JSON null, it counts as a change.
bool same_json(const std::optional<bj::value>& a, const std::optional<bj::value>& b) {
    if (!a || !b) return !a && !b;
    return json::equal_values(*a, *b);
}

// Member by member, as equal as their JSON forms would be, without writing them (nor copying the
// parameters and the result into optionals to compare them).
bool same_tool_call(const chat::MessageToolcall& ca, const chat::MessageToolcall& cb) {
    return ca.id == cb.id && ca.name == cb.name && json::equal_values(ca.params, cb.params) &&
           json::equal_values(ca.result, cb.result) && same_json(ca.meta, cb.meta) && ca.already_emitted_generating_event == cb.already_emitted_generating_event &&
           ca.already_emitted_run_event == cb.already_emitted_run_event;
}

// The stored entry's plan item is the same item with the same tool call.
bool same_call_of(const chat::MessageInfo& before, const chat::MessageInfo& after) {
    return before.plan_item && after.plan_item && before.plan_item->id == after.plan_item->id &&
           same_tool_call(before.plan_item->tool_call_info, after.plan_item->tool_call_info);
}

// With `same_call` as same_call_of tells it.
bool plan_item_changed(const chat::MessageInfo& before, const chat::MessageInfo& after, bool same_call) {
    // A different call settles it without comparing the rest. It also covers messages without a
    // plan item, which therefore always count as changed; the callers check for a plan item
    // themselves before sending.
    if (!same_call) return true;
    const auto& a = *before.plan_item;
    const auto& b = *after.plan_item;
    // A member missing from this comparison would not reach the IDE when it alone changes, so a
    // new member of the event belongs here as well.
    return !(a.agent_id == b.agent_id && a.agent_display_name == b.agent_display_name &&
             a.agent_run_id == b.agent_run_id && a.sub_agent_call_description == b.sub_agent_call_description &&
             a.render_mode == b.render_mode && a.agent_status == b.agent_status && a.thought == b.thought &&
             a.plan_type == b.plan_type && a.reasoning_content == b.reasoning_content && a.hide == b.hide &&
             same_confirm_info(a.confirm_info, b.confirm_info));
}

}  // namespace

TaskMessages::TaskMessages(std::string task_id, chat::SharedChatContextEntity handler,
                           std::vector<chat::MessageInfo> initial)
    : task_id_(std::move(task_id)), entries_(std::make_shared<Entries>()), handler_(std::move(handler)) {
    // Entries are appended as they come, even with repeated ids; the index built afterwards points
    // a repeated id at its first entry.
    for (auto& m : initial) entries_->messages.emplace_back() = std::move(m);
    entries_->index();
}

// The blocks are raw bytes and destroy no entries themselves. Only the first size_ slots hold
// constructed messages, and the blocks are still alive while this body runs.
TaskMessages::Blocks::~Blocks() {
    for (std::size_t i = 0; i < size_; ++i) std::destroy_at(at(i));
}

// With 16 entries to a block, entry 37 is slot 5 of block 2. There is no range check: the index
// must be below the size.
chat::MessageInfo* TaskMessages::Blocks::at(std::size_t i) const {
    return std::launder(reinterpret_cast<chat::MessageInfo*>(blocks_[i / block_size]->bytes) + i % block_size);
}

chat::MessageInfo& TaskMessages::Blocks::emplace_back() {
    // True for the empty list too (0 == 0). With 16 entries in one block a second block is added
    // and the entry takes its slot 0. The block's bytes are left uninitialised, as each slot is
    // constructed when it is appended.
    if (size_ == blocks_.size() * block_size) blocks_.push_back(std::make_unique_for_overwrite<Block>());
    auto* entry = std::construct_at(reinterpret_cast<chat::MessageInfo*>(blocks_.back()->bytes) + size_ % block_size);
    // Counted only once constructed, so that a constructor that throws leaves no slot the
    // destructor would wrongly destroy.
    ++size_;
    return *entry;
}

void TaskMessages::Entries::index() {
    positions.clear();
    // try_emplace leaves an id already present alone: ids a, b, a give a at 0 and b at 1.
    for (std::size_t i = 0; i < messages.size(); ++i) positions.try_emplace(messages[i].id, i);
}

std::optional<std::string> TaskMessages::Entries::stored(std::size_t position, const std::string& task_id, bool send,
                                                         bool changed, bool call_as_before) {
    if (!send) {
        // The entry may now hold another call under the same item id, so the kept text could be
        // out of date. The kept thought needs no such reset, because take compares it with the new
        // text itself.
        if (changed) last_call = {};
        return std::nullopt;
    }
    // `send` implies that the stored message has a plan item, so the dereference holds.
    std::string text = plan_item_event_text(*messages[position].plan_item, task_id, &last_thought, &last_reasoning,
                                            &last_call, call_as_before);
    last_call_position = position;
    return text;
}

// Gives out shared ownership, so a list in use outlives a turn switch that replaces it.
std::shared_ptr<TaskMessages::Entries> TaskMessages::entries() const {
    std::lock_guard lock(entries_mutex_);
    return entries_;
}

boost::asio::awaitable<SharedTaskMessages> TaskMessages::make(std::string task_id,
                                                             chat::SharedChatContextEntity handler) {
    // Stays empty, and the store starts with no messages, when there is no handler, no stored
    // content, content of another kind, or an unreadable payload.
    std::vector<chat::MessageInfo> initial;
    if (handler) {
        if (auto stored = co_await handler->get_turn_content_message()) {
            if (const auto* task = std::get_if<chat::TaskContent>(&stored->content)) {
                if (auto list = read_message_payload(task->content)) initial = std::move(*list);
            }
        }
    }
    co_return std::make_shared<TaskMessages>(std::move(task_id), std::move(handler), std::move(initial));
}

chat::SharedChatContextEntity TaskMessages::handler() const {
    std::lock_guard lock(handler_mutex_);
    return handler_;
}

// A copy made under the list's lock, so later changes do not show in it.
std::vector<chat::MessageInfo> TaskMessages::messages() const {
    auto list = entries();
    std::lock_guard lock(list->mutex);
    std::vector<chat::MessageInfo> out;
    out.reserve(list->messages.size());
    for (std::size_t i = 0; i < list->messages.size(); ++i) out.push_back(list->messages[i]);
    return out;
}

TaskMessages::Stored TaskMessages::store(chat::MessageInfo&& message) {
    Stored out;
    bool changed = true;
    // Without a chat to show it to, a changed plan item is only stored.
    const bool shown = handler() != nullptr;
    auto list = entries();
    std::lock_guard lock(list->mutex);
    bool call_as_before = false;
    // The comparisons need the old entry, so they come before the new message is moved over it.
    // The kept call text counts only if it was written from this very position.
    if (auto it = list->positions.find(message.id); it != list->positions.end()) {
        out.position = it->second;
        const bool same_call = same_call_of(list->messages[out.position], message);
        changed = plan_item_changed(list->messages[out.position], message, same_call);
        call_as_before = same_call && list->last_call_position == out.position;
    } else {
        // A new id takes the position after the last entry: with 3 stored, position 3. The id is
        // indexed before the message is moved away, and `changed` stays true.
        out.position = list->messages.size();
        list->positions.emplace(message.id, out.position);
        list->messages.emplace_back();
    }
    // Read from the message before the move. The event itself is written after it, from the stored
    // entry.
    const bool send = shown && changed && message.plan_item && message.message_type == chat::MessageInfoType::plan_item;
    list->messages[out.position] = std::move(message);
    out.event = list->stored(out.position, task_id_, send, changed, call_as_before);
    return out;
}

std::expected<std::optional<std::string>, std::string> TaskMessages::store_at(std::size_t position,
                                                                              chat::MessageInfo&& message) {
    // Without a chat to show it to, a changed plan item is only stored.
    const bool shown = handler() != nullptr;
    auto list = entries();
    std::lock_guard lock(list->mutex);
    // Checked under the same lock as the replacement, so the list cannot change between the two.
    // Replacing never appends: a position equal to the length fails too.
    if (position >= list->messages.size())
        return std::unexpected("message index " + std::to_string(position) + " out of range, messages length " +
                               std::to_string(list->messages.size()));
    const bool same_call = same_call_of(list->messages[position], message);
    const bool changed = plan_item_changed(list->messages[position], message, same_call);
    const bool send = shown && message.plan_item && message.message_type == chat::MessageInfoType::plan_item && changed;
    const bool call_as_before = same_call && list->last_call_position == position;
    // Both ids are needed, so this is decided before the old entry is overwritten.
    const bool same_id = list->messages[position].id == message.id;
    list->messages[position] = std::move(message);
    auto event = list->stored(position, task_id_, send, changed, call_as_before);
    // An entry that takes another id moves ids' first entries: the index is made again.
    if (!same_id) list->index();
    return event;
}

// Not a coroutine itself: the message is stored during the call, so the list follows the order of
// the calls, whatever order the awaitables run in. An awaitable that is never awaited loses the
// event but not the message.
boost::asio::awaitable<std::size_t> TaskMessages::upsert_message(chat::MessageInfo message) {
    return send_stored(store(std::move(message)));
}

boost::asio::awaitable<std::size_t> TaskMessages::send_stored(Stored stored) {
    if (stored.event) co_await send_plan_item(std::move(*stored.event));
    co_return stored.position;
}

boost::asio::awaitable<std::expected<void, std::string>> TaskMessages::replace_message_at(std::size_t position,
                                                                                         chat::MessageInfo message) {
    return send_replaced(store_at(position, std::move(message)));
}

// A replacement without an event, being unchanged or not shown, succeeds without sending anything.
boost::asio::awaitable<std::expected<void, std::string>> TaskMessages::send_replaced(
    std::expected<std::optional<std::string>, std::string> replaced) {
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    if (*replaced) co_await send_plan_item(std::move(**replaced));
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> TaskMessages::send_plan_item(std::string event) {
    // The local copy keeps the entity alive while the send is suspended, even if the handler is
    // replaced meanwhile.
    auto entity = handler();
    if (!entity) co_return;
    // The turn's payload is made only if the entity writes it, from the list as it is then.
    chat::ContentSource update = [list = entries(), task_id = task_id_]() -> chat::TypedMessageContent {
        std::lock_guard lock(list->mutex);
        return chat::TaskContent{task_id, {}, payload_of(task_id, list->messages)};
    };
    co_await entity->send_plan_item_from(std::move(event), std::move(update));
}

boost::asio::awaitable<void> TaskMessages::emit_queuing(chat::RequestWaitInQueueEvent event) {
    if (auto entity = handler()) co_await entity->queuing(std::move(event));
}

boost::asio::awaitable<void> TaskMessages::emit_fee_usage(chat::FeeUsageEvent event) {
    if (auto entity = handler()) co_await entity->fee_usage(std::move(event));
}

boost::asio::awaitable<void> TaskMessages::emit_notify_usage(chat::NotifyUsageEvent event) {
    if (auto entity = handler()) co_await entity->notify_usage(std::move(event));
}

boost::asio::awaitable<void> TaskMessages::finish_messages() {
    auto entity = handler();
    if (!entity) co_return;
    // The exchange lets one caller through even when two finish at once. The handler is checked
    // before it, so a store without an entity is not marked finished.
    if (finished_.exchange(true)) {
        CORVO_LOG_DEBUG("[TaskMessages] task {} already finished", task_id_);
        co_return;
    }
    bj::value payload;
    {
        // The inner scope releases the lock before the co_await below: a suspended coroutine may
        // resume on another thread, and a std::mutex must be unlocked by the thread that locked
        // it.
        auto list = entries();
        std::lock_guard lock(list->mutex);
        payload = payload_of(task_id_, list->messages);
    }
    chat::TurnOutcome outcome(std::move(payload));
    co_await entity->finish(std::move(outcome));
}

boost::asio::awaitable<void> TaskMessages::finish_with_error(protocol::ErrorResponse status) {
    auto entity = handler();
    if (!entity) co_return;
    // Shares the flag with finish_messages, so whichever comes first decides the turn's outcome;
    // an error arriving after success is logged and dropped.
    if (finished_.exchange(true)) {
        CORVO_LOG_WARN("[TaskMessages] task {} already finished, dropping its error: {}", task_id_, status.message);
        co_return;
    }
    chat::TurnOutcome outcome = std::unexpected(std::move(status));
    co_await entity->finish(std::move(outcome));
}

// Leaves the finished flag alone, so a paused task can still finish or fail later.
boost::asio::awaitable<void> TaskMessages::pause_task() {
    if (auto entity = handler()) co_await entity->pause();
}

void TaskMessages::switch_turn(chat::SharedChatContextEntity next) {
    {
        // A new list: updates of the turn before still make their payload from its own.
        std::lock_guard lock(entries_mutex_);
        // The new list also starts without a kept thought or tool call, so the new turn's first
        // event is written in full.
        entries_ = std::make_shared<Entries>();
    }
    {
        std::lock_guard lock(handler_mutex_);
        handler_ = std::move(next);
    }
    // Reset last: if it came before the handler's replacement, a finish in between would reach the
    // previous turn's entity a second time.
    finished_.store(false);
}

TaskMessageRegistry& TaskMessageRegistry::instance() {
    // Constructed on first use, which the language makes once even when several threads arrive
    // together.
    static TaskMessageRegistry registry;
    return registry;
}

void TaskMessageRegistry::insert(const std::string& task_id, SharedTaskMessages store) {
    // Declared before the lock so that it is destroyed after the unlock: if this was the last
    // owner, the old store's destruction runs outside the registry's mutex.
    SharedTaskMessages replaced;
    std::lock_guard lock(mutex_);
    auto& slot = stores_[task_id];
    replaced = std::move(slot);
    slot = std::move(store);
}

// The returned pointer shares ownership, so the store stays usable after its entry is removed;
// null when the id is not registered.
SharedTaskMessages TaskMessageRegistry::find(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(task_id);
    return it == stores_.end() ? nullptr : it->second;
}

// Drops whatever store is registered under the id, unlike remove_if_same; an unknown id is
// ignored.
void TaskMessageRegistry::remove(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    stores_.erase(task_id);
}

void TaskMessageRegistry::remove_if_same(const std::string& task_id, const SharedTaskMessages& store) {
    std::lock_guard lock(mutex_);
    auto it = stores_.find(task_id);
    // Compares the pointers, not the contents.
    if (it != stores_.end() && it->second == store) stores_.erase(it);
}

std::size_t TaskMessageRegistry::size() const {
    std::lock_guard lock(mutex_);
    return stores_.size();
}

RegisteredStore::RegisteredStore(std::string task_id, SharedTaskMessages store)
    : task_id_(std::move(task_id)), store_(std::move(store)) {
    // Uses the members, since the parameters have been moved from by now.
    TaskMessageRegistry::instance().insert(task_id_, store_);
}

// If run B registers under the id of run A, A's end finds B's store and leaves it; B's own end
// removes it.
RegisteredStore::~RegisteredStore() { TaskMessageRegistry::instance().remove_if_same(task_id_, store_); }

}  // namespace corvo::task
