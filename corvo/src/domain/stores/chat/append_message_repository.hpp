#pragma once
// Messages the user appends to a running turn, kept until the running agent takes them: the
// pending store, read by the plan loop at its next step, and the inbox store, read by the poller of
// an agent run whose loop runs on the agent server. One listener task feeds both from the channel
// the chat service publishes appended messages on.

#include "domain/records/chat/chat_message_part.hpp"

#include "corvo/base/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::chat {

// A message with an id; a later one with the same id replaces it.
struct KeyedAppendedMessage {
    std::string id;
    std::vector<StandardChatMessagePart> content;
    bool is_inbox = false;
};
// Takes back an earlier keyed message.
struct WithdrawnAppendedMessage {
    std::string id;
};
struct TextAppendedMessage {
    std::string text;
};
// Stored, but left out of every merge.
struct OtherAppendedMessage {
    std::string kind;
};
using AppendedMessage =
    std::variant<KeyedAppendedMessage, WithdrawnAppendedMessage, TextAppendedMessage, OtherAppendedMessage>;

using AppendedMessageQueue = base::AsyncQueue<AppendedMessage>;

// The messages merged into one list of parts, in order: the plain texts alone when no keyed message
// is left, else the plain texts followed by each keyed message's parts with a newline text part
// between two messages. None when nothing is left to merge.
std::optional<std::vector<StandardChatMessagePart>> merge_appended_messages(const std::vector<AppendedMessage>& messages);

class AppendMessageRepository {
public:
    explicit AppendMessageRepository(boost::asio::any_io_executor executor);

    // The listener: stores every message of `messages` until the channel closes.
    boost::asio::awaitable<void> listen(AppendedMessageQueue::Receiver messages);
    // Stores one message as the listener does.
    void append_message(AppendedMessage message);

    // Takes every inbox message out and merges them; none when the inbox was empty.
    std::optional<std::vector<StandardChatMessagePart>> flush_inbox_messages();
    // Takes every pending message out and merges them.
    std::optional<std::vector<StandardChatMessagePart>> take_pending_messages();
    // Takes every pending message out as stored, and puts taken ones back ahead of any that came
    // meanwhile (a step that could not use them).
    std::vector<AppendedMessage> take_pending();
    void restore_pending(std::vector<AppendedMessage> taken);
    // Completes once an inbox message has arrived since the last wake-up was taken.
    boost::asio::awaitable<void> wait_for_inbox();

    std::size_t pending_size() const;
    std::size_t inbox_size() const;

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    mutable std::mutex pending_m_;
    std::vector<AppendedMessage> pending_;
    mutable std::mutex inbox_m_;
    std::vector<AppendedMessage> inbox_;
    std::shared_ptr<Wake> inbox_wake_;  // one slot: a wake-up with nobody waiting is kept
};

std::string corvo_json_debug(const AppendedMessage& message);

}  // namespace corvo::chat
