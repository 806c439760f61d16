// Messages appended to a running turn: which store they land in and how a batch merges.
#include "../dal/helpers.hpp"

#include "domain/stores/chat/append_message_repository.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace corvo;
using namespace corvo::chat;
using namespace std::chrono_literals;
using dal_test::run;

std::vector<StandardChatMessagePart> text(std::string t) { return {TextPart{std::move(t)}}; }
// Flattens a merge result into one string so a whole case compares at once: a text part becomes
// [content], an image part <id>, in order. An absent result gives "none" while an empty list would
// give "", so the two stay distinguishable. Text parts must carry content, because it is
// dereferenced without a check.
std::string render(const std::optional<std::vector<StandardChatMessagePart>>& parts) {
    if (!parts) return "none";
    std::string out;
    for (const auto& p : *parts)
        out += std::holds_alternative<TextPart>(p) ? "[" + *std::get<TextPart>(p).text_content + "]"
                                                   : "<" + std::get<ImagePart>(p).image_id + ">";
    return out;
}

TEST(AppendMessages, MergeKeepsOneEntryPerIdInFirstPlaceAndSeparatesMessages) {
    // The repeated key "1" takes its new text "uno" but keeps its first place, ahead of "two". The
    // newline part stands only between two keyed messages: plain texts join directly, and so does
    // "t" with the keyed message after it. Withdrawing the sole message leaves "none"; withdrawing
    // the unknown id "9" changes nothing.
    const std::vector<std::pair<std::vector<AppendedMessage>, std::string>> cases = {
        {{}, "none"},
        {{OtherAppendedMessage{"x"}}, "none"},
        {{TextAppendedMessage{"a"}, TextAppendedMessage{"b"}}, "[a][b]"},
        {{KeyedAppendedMessage{"1", text("one")}, KeyedAppendedMessage{"2", text("two")},
          KeyedAppendedMessage{"1", text("uno")}},
         "[uno][\n][two]"},
        {{KeyedAppendedMessage{"1", text("one")}, WithdrawnAppendedMessage{"1"}}, "none"},
        {{KeyedAppendedMessage{"1", text("one")}, WithdrawnAppendedMessage{"9"}}, "[one]"},
        {{TextAppendedMessage{"t"}, KeyedAppendedMessage{"1", {TextPart{"a"}, ImagePart{"img"}}},
          KeyedAppendedMessage{"2", text("b")}},
         "[t][a]<img>[\n][b]"},
    };
    for (const auto& [messages, expected] : cases) EXPECT_EQ(render(merge_appended_messages(messages)), expected);
}

TEST(AppendMessages, InboxMessagesWakeTheirPollerAndPendingOnesWaitForThePlanLoop) {
    AppendMessageRepository repo(base::task_runtime().executor());
    auto [tx, rx] = AppendedMessageQueue::make(base::task_runtime().executor());
    // The coroutine takes over the receiving end and runs until the sender is gone, so its future
    // doubles as the signal that every sent message was handled.
    auto listening = boost::asio::co_spawn(base::task_runtime().executor(), repo.listen(std::move(rx)),
                                           boost::asio::use_future);

    EXPECT_EQ(render(repo.flush_inbox_messages()), "none");
    auto waiting = boost::asio::co_spawn(base::task_runtime().executor(), repo.wait_for_inbox(), boost::asio::use_future);
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);

    // The last field picks the store: false goes to pending, true to the inbox. Pending is sent
    // first, so once the second message wakes the poller, both stores can be checked without
    // another wait.
    run(tx.send(KeyedAppendedMessage{"1", text("pending"), false}));
    run(tx.send(KeyedAppendedMessage{"2", text("inbox"), true}));
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(render(repo.flush_inbox_messages()), "[inbox]");
    EXPECT_EQ(render(repo.take_pending_messages()), "[pending]");
    EXPECT_EQ(repo.pending_size(), 0u);

    // A wake-up that arrives while nobody waits is kept for the next wait.
    run(tx.send(KeyedAppendedMessage{"3", text("later"), true}));
    // Dropping the sender ends the listener. Waiting for that first makes sure message 3 was
    // stored, and its wake-up given, before wait_for_inbox starts below.
    tx.reset();
    EXPECT_EQ(listening.wait_for(10s), std::future_status::ready);
    run(repo.wait_for_inbox());
    // Waiting only reports that something is there; the message stays in the inbox until it is
    // flushed.
    EXPECT_EQ(repo.inbox_size(), 1u);
}

}  // namespace
