/*
 * Stores messages appended to a running turn and hands them out merged. append_message is the
 * single way in, whether called directly or from listen, and files each message in one of two
 * lists, pending or inbox. Each list has its own mutex, and no method holds both. Readers swap a
 * whole list out under its lock and merge after releasing it, so writers wait only for the swap.
 * The inbox also has a wake-up channel, which lets a reader sleep in wait_for_inbox and then call
 * flush_inbox_messages.
 */
#include "domain/stores/chat/append_message_repository.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvo::chat {

namespace asio = boost::asio;

std::optional<std::vector<StandardChatMessagePart>> merge_appended_messages(
    const std::vector<AppendedMessage>& messages) {
    // Points at the contents inside `messages` instead of copying them, so `messages` must stay
    // unchanged until the final insert.
    std::vector<std::pair<std::string, const std::vector<StandardChatMessagePart>*>> keyed;
    std::vector<StandardChatMessagePart> texts;
    for (const auto& message : messages) {
        if (const auto* k = std::get_if<KeyedAppendedMessage>(&message)) {
            // A replaced message keeps its first position: a, b, then a again gives the new a
            // followed by b. If a was withdrawn in between, its entry is gone and the new a lands
            // after b.
            auto same = std::find_if(keyed.begin(), keyed.end(), [&](const auto& e) { return e.first == k->id; });
            if (same != keyed.end())
                same->second = &k->content;
            else
                keyed.emplace_back(k->id, &k->content);
        } else if (const auto* w = std::get_if<WithdrawnAppendedMessage>(&message)) {
            std::erase_if(keyed, [&](const auto& e) { return e.first == w->id; });
        } else if (const auto* t = std::get_if<TextAppendedMessage>(&message)) {
            texts.push_back(TextPart{t->text});
        }
    }
    if (keyed.empty()) {
        if (texts.empty()) return std::nullopt;
        return texts;
    }
    auto merged = std::move(texts);
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        // The newline goes only between keyed messages. Texts t1, t2 and keyed a, b give t1, t2,
        // a's parts, newline, b's parts.
        if (i > 0) merged.push_back(TextPart{"\n"});
        merged.insert(merged.end(), keyed[i].second->begin(), keyed[i].second->end());
    }
    return merged;
}

AppendMessageRepository::AppendMessageRepository(asio::any_io_executor executor)
    : inbox_wake_(std::make_shared<Wake>(std::move(executor), 1)) {}

std::string corvo_json_debug(const AppendedMessage& message) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            // The last branch reads `kind`, so a new alternative without that member fails to
            // compile here until it gets its own branch.
            if constexpr (std::is_same_v<M, KeyedAppendedMessage>)
                return "Keyed { id: " + json::debug_form(m.id) + ", content: " + json::to_json_text(m.content) +
                       ", is_inbox: " + (m.is_inbox ? "true" : "false") + " }";
            else if constexpr (std::is_same_v<M, WithdrawnAppendedMessage>)
                return "Withdrawn { id: " + json::debug_form(m.id) + " }";
            else if constexpr (std::is_same_v<M, TextAppendedMessage>)
                return "Text(" + json::debug_form(m.text) + ")";
            else
                return "Other(" + json::debug_form(m.kind) + ")";
        },
        message);
}

void AppendMessageRepository::append_message(AppendedMessage message) {
    const auto* keyed = std::get_if<KeyedAppendedMessage>(&message);
    // Has to be read before `message` is moved into a list, because `keyed` points into it.
    const bool is_inbox = keyed && keyed->is_inbox;
    CORVO_LOG_INFO("[AppendMessageRepository] append_message called, is_inbox={}, payload={}", is_inbox,
                   corvo_json_debug(message));
    if (is_inbox) {
        {
            std::lock_guard lock(inbox_m_);
            inbox_.push_back(std::move(message));
        }
        // Sent after the message is stored, so a woken reader finds it. When the slot is already
        // full the send fails harmlessly: one waiting wake-up stands for any number of messages,
        // since a flush takes them all.
        inbox_wake_->try_send(boost::system::error_code{});
        return;
    }
    std::lock_guard lock(pending_m_);
    pending_.push_back(std::move(message));
}

asio::awaitable<void> AppendMessageRepository::listen(AppendedMessageQueue::Receiver messages) {
    for (;;) {
        auto next = co_await messages.recv();
        if (!next) break;
        append_message(std::move(*next));
    }
}

std::optional<std::vector<StandardChatMessagePart>> AppendMessageRepository::flush_inbox_messages() {
    std::vector<AppendedMessage> taken;
    {
        std::lock_guard lock(inbox_m_);
        CORVO_LOG_INFO("[AppendMessageRepository] flush_inbox_messages called, inbox store size={}", inbox_.size());
        if (inbox_.empty()) return std::nullopt;
        taken.swap(inbox_);
    }
    return merge_appended_messages(taken);
}

// An empty store needs no check of its own, because merging an empty list already gives none.
std::optional<std::vector<StandardChatMessagePart>> AppendMessageRepository::take_pending_messages() {
    std::vector<AppendedMessage> taken;
    {
        std::lock_guard lock(pending_m_);
        taken.swap(pending_);
    }
    return merge_appended_messages(taken);
}

std::vector<AppendedMessage> AppendMessageRepository::take_pending() {
    std::vector<AppendedMessage> taken;
    std::lock_guard lock(pending_m_);
    taken.swap(pending_);
    return taken;
}

void AppendMessageRepository::restore_pending(std::vector<AppendedMessage> taken) {
    if (taken.empty()) return;
    std::lock_guard lock(pending_m_);
    // The older messages go first because merging depends on order: if a was taken and its
    // withdrawal arrived meanwhile, the withdrawal must still come after a to remove it.
    taken.insert(taken.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_ = std::move(taken);
}

// A stored wake-up is used up without suspending. It can outlive its message when a flush ran in
// between, so the caller must accept an empty inbox afterwards. as_tuple turns a channel error
// into a return value, so it ends the wait instead of throwing.
asio::awaitable<void> AppendMessageRepository::wait_for_inbox() {
    if (inbox_wake_->try_receive([](boost::system::error_code) {})) co_return;
    co_await inbox_wake_->async_receive(asio::as_tuple(asio::use_awaitable));
}

// Counts stored entries, withdrawals and unmerged kinds included, so a size above zero doesn't
// promise that a merge yields anything.
std::size_t AppendMessageRepository::pending_size() const {
    std::lock_guard lock(pending_m_);
    return pending_.size();
}

std::size_t AppendMessageRepository::inbox_size() const {
    std::lock_guard lock(inbox_m_);
    return inbox_.size();
}

}  // namespace corvo::chat
