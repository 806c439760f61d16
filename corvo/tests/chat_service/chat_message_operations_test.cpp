// The chat service's message operations over a real agent database: pages paired with their
// turns, message deletion and revert.
#include "chat_operations_fixture.hpp"

#include "domain/chat/chat_message_data.hpp"
#include "domain/chat/chat_message_page_read.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>

namespace chat_message_test {
namespace {

// ---- messages ----

TEST_F(ChatOperations, MessagesArePairedWithTheirTurns) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 3, &ids);
    auto page = run(chat_service->get_messages(context(), session, std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->messages.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(page->messages[i].message.message_id, ids[i]);
        ASSERT_TRUE(page->messages[i].turn);
        EXPECT_EQ(page->messages[i].turn->response_message_id, ids[i | 1]);
    }
    auto some = run(chat_service->get_messages_by_messages_ids(context(), {ids[1], ids[0]}));
    ASSERT_TRUE(some);
    ASSERT_EQ(some->size(), 2u);
    for (const auto& e : *some)
        EXPECT_EQ(e.turn.has_value(), e.message.role == chat::ChatMessageRole::assistant) << e.message.message_id;
}

TEST_F(ChatOperations, AUserMessageKeepsItsTurnWithoutTheContextsItsAnswerCarries) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 2, &ids);
    auto turn = run(turn_service->get_by_response_message_id(ids[1]));
    ASSERT_TRUE(turn && *turn);
    corvo::chat_turn::ChatTurnContext context_of_turn;
    context_of_turn.persist_user_message_context.ruvo_env_name = "env";
    context_of_turn.trace_id = "trace";
    ASSERT_TRUE(run(turn_service->update_turn_context((*turn)->turn_id, context_of_turn)));
    ASSERT_TRUE(run(turn_service->update_turn_status((*turn)->turn_id, ChatTurnStatus::failed,
                                                     corvo::protocol::new_status(7, "model down"))));

    auto page = run(chat_service->get_messages(context(), session, std::nullopt, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    ASSERT_EQ(page->messages.size(), 4u);
    const auto& asked = page->messages[0].turn;
    const auto& answered = page->messages[1].turn;
    ASSERT_TRUE(asked && answered);
    EXPECT_EQ(asked->turn_id, (*turn)->turn_id);
    EXPECT_EQ(asked->response_message_id, ids[1]);
    EXPECT_EQ(asked->status, ChatTurnStatus::failed);
    ASSERT_TRUE(asked->error);
    EXPECT_EQ(asked->error->message, "model down");
    EXPECT_EQ(asked->context.persist_user_message_context.ruvo_env_name, std::nullopt);
    EXPECT_EQ(asked->context.trace_id, std::nullopt);
    EXPECT_EQ(answered->context.persist_user_message_context.ruvo_env_name, "env");
    EXPECT_EQ(answered->context.trace_id, "trace");
    // The second pair's turn is the same to both of its messages apart from the contexts.
    EXPECT_EQ(page->messages[2].turn->turn_id, page->messages[3].turn->turn_id);
}

// A short page is read with its turns in one read, a page of any length apart: both give the same
// entries, and a failed turn listing fails either.
TEST_F(ChatOperations, APageReadWithItsTurnsIsThePageReadApart) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 3, &ids);
    auto entries_of = [&](std::uint32_t size) {
        std::vector<std::string> out;
        auto page = run(chat_service->get_messages(context(), session, size, std::nullopt));
        EXPECT_TRUE(page) << page.error().display();
        if (!page) return out;
        for (const auto& e : page->messages)
            out.push_back(e.message.message_id + "/" + (e.turn ? e.turn->turn_id + "/" + e.turn->response_message_id : "-"));
        return out;
    };
    const auto apart = entries_of(0);  // no limit
    ASSERT_EQ(apart.size(), 6u);
    EXPECT_EQ(entries_of(6), apart);
    EXPECT_EQ(entries_of(401), apart);
    EXPECT_EQ(entries_of(3), std::vector<std::string>(apart.begin() + 3, apart.end()));
    auto answer_only = run(chat_service->get_messages(context(), session, 1, std::nullopt));
    ASSERT_TRUE(answer_only);
    ASSERT_EQ(answer_only->messages.size(), 1u);
    ASSERT_TRUE(answer_only->messages[0].turn);
    EXPECT_EQ(answer_only->messages[0].turn->response_message_id, ids[5]);

    exec("ALTER TABLE chat_turn RENAME TO chat_turn_away");
    std::vector<std::string> failures;
    for (std::uint32_t size : {6u, 0u}) {
        auto page = run(chat_service->get_messages(context(), session, size, std::nullopt));
        ASSERT_FALSE(page) << size;
        EXPECT_EQ(page.error().kind, ChatServiceError::Kind::ChatTurn) << page.error().display();
        failures.push_back(page.error().display());
    }
    exec("ALTER TABLE chat_turn_away RENAME TO chat_turn");
    EXPECT_EQ(failures[0], failures[1]);
    EXPECT_EQ(entries_of(6), apart);
}

// The page awaited with its count takes the task strategy decided beside its reads: a slow answer
// is waited for, and a cloud answer builds the server history of a page that was read. A page that
// was not read is its failure, whatever the strategy answered or threw.
TEST_F(ChatOperations, APageWithItsCountWaitsForTheStrategyDecidedBesideItsReads) {
    const std::string session = conversation("p", 2);
    std::atomic<int> asked{0};
    std::atomic<bool> throws{false};
    strategy = [&](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        ++asked;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (throws) throw std::runtime_error("no strategy");
        co_return chat::AgentTaskServiceStrategy::cloud_agent;
    };
    auto read = [&] {
        return run(chat_service->get_message_page_with_count(context(), session, std::nullopt, std::nullopt, service,
                                                             sessions));
    };

    auto first = read();
    ASSERT_TRUE(first.page) << first.page.error().display();
    EXPECT_EQ(first.page->messages.size(), 4u);
    ASSERT_TRUE(first.user_message_count);
    EXPECT_EQ(*first.user_message_count, 2u);
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(built_sessions(), std::vector<std::string>{session});

    exec("ALTER TABLE chat_turn RENAME TO chat_turn_away");
    for (bool throwing : {false, true}) {
        throws = throwing;
        auto failed = read();
        ASSERT_FALSE(failed.page) << throwing;
        EXPECT_EQ(failed.page.error().kind, ChatServiceError::Kind::ChatTurn) << failed.page.error().display();
    }
    exec("ALTER TABLE chat_turn_away RENAME TO chat_turn");
    EXPECT_EQ(asked.load(), 3);
    EXPECT_THROW(read(), std::runtime_error);
    EXPECT_EQ(built_sessions(), std::vector<std::string>{session});
}

// The page's text written from its parts is the text of its entries, page after page: turns of
// several states, a turn with a context, a user's own context, an answer without a turn, task
// content, a system message (never on a page); a page that fails fails alike.
TEST_F(ChatOperations, APageWrittenFromItsPartsIsThePageOfItsEntries) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 4, &ids);
    set_status(ids[1], ChatTurnStatus::failed);
    set_status(ids[3], ChatTurnStatus::paused);
    auto turn = run(turn_service->get_by_response_message_id(ids[5]));
    ASSERT_TRUE(turn && *turn);
    corvo::chat_turn::ChatTurnContext rich;
    rich.persist_user_message_context.ruvo_env_name = "env";
    rich.trace_id = "trace";
    rich.fee_usage = chat::FeeUsageEvent{};
    rich.token_usage = corvo::chat_turn::TokenUsageEvent{"u", 10, 20, 30, {}, {}, {}, 12345, 5};
    ASSERT_TRUE(run(turn_service->update_turn_context((*turn)->turn_id, rich)));
    auto system = corvo::chat_message::ChatMessage::make(session, corvo::chat_message::ChatContent{"sys", std::nullopt},
                                                         chat::ChatMessageRole::system, chat::ChatMessageType::chat,
                                                         std::nullopt);
    system.message_index = 11;
    store({answer(session, 9, ids[6], "lone"), task_message(session, 10), std::move(system)});
    exec("UPDATE chat_message SET user_message_context = ? WHERE message_id = ?", {std::string(R"({"own":[1,"x"]})"), ids[2]});

    for (std::uint32_t size : {0u, 1u, 3u, 4u, 20u}) {
        std::optional<std::string> token;
        for (int pages = 0;; ++pages) {
            ASSERT_LT(pages, 20);
            auto entries = run(chat_service->get_messages(context(), session, size, token));
            auto parts = run(chat_service->get_message_page(context(), session, size, token));
            ASSERT_TRUE(entries) << entries.error().display();
            ASSERT_TRUE(parts) << parts.error().display();
            EXPECT_EQ(parts->next_page_token, entries->next_page_token);
            const bool last = entries->messages.empty();
            std::string old, written;
            chat::append_messages_text(old, std::move(entries->messages), chat::AgentProcessSupport::v3);
            chat::append_page_messages_text(written, std::move(*parts), chat::AgentProcessSupport::v3);
            EXPECT_EQ(written, old) << size << " / " << pages;
            if (last) break;
            token = entries->next_page_token;
        }
    }
    exec("ALTER TABLE chat_turn RENAME TO chat_turn_away");
    auto entries = run(chat_service->get_messages(context(), session, 6, std::nullopt));
    auto parts = run(chat_service->get_message_page(context(), session, 6, std::nullopt));
    exec("ALTER TABLE chat_turn_away RENAME TO chat_turn");
    ASSERT_FALSE(entries);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().kind, entries.error().kind);
    EXPECT_EQ(parts.error().display(), entries.error().display());
}

// The rebuilt cache is the one of the deleted message's session, whatever session the request names.
TEST_F(ChatOperations, DeletingAUserMessageRebuildsTheCacheOfItsSessionAndDropsAnEmptySession) {
    std::vector<std::string> ids;
    const std::string session = conversation("p", 2, &ids);
    const auto other_session = context("p", std::string("another-session"));

    auto refused = run(chat_service->delete_user_message_with_all_related_assistant_messages(other_session, ids[1]));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "[chat] entity not found: " + ids[1]);

    ASSERT_TRUE(run(chat_service->delete_user_message_with_all_related_assistant_messages(other_session, ids[0])));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?", {session}), 2);
    EXPECT_EQ(built_sessions(), std::vector<std::string>{session});
    EXPECT_TRUE(run(sessions->get_by_session_id(session)));

    ASSERT_TRUE(run(chat_service->delete_user_message_with_all_related_assistant_messages(other_session, ids[2])));
    EXPECT_FALSE(run(sessions->get_by_session_id(session)));
}

TEST_F(ChatOperations, RevertArchivesDropsRuleAttachmentsRevertsFilesAndReportsOnce) {
    std::mutex sent_mutex;
    std::vector<boost::json::object> sent;
    corvo::telemetry::set_privacy_mode_source(
        std::make_shared<telemetry_test::FixedPrivacyMode>(corvo::telemetry::PrivacyMode::off));
    corvo::telemetry::set_drelm_event_sink([&](corvo::telemetry::DrelmRoute, boost::json::object record) {
        std::lock_guard lock(sent_mutex);
        sent.push_back(std::move(record));
    });
    std::vector<std::string> ids;
    const std::string session = conversation("p", 3, &ids);
    for (int i : {0, 2, 4}) {
        corvo::rules::RulesAttachment row;
        row.message_id = ids[i];
        row.session_id = session;
        row.attached_rules = {"r.md"};
        ASSERT_TRUE(run(rule_rows->upsert_overwrite(row)));
    }
    auto missing_project = run(chat_service->archive_message_after_or_including_specific_message(context(std::nullopt), ids[2]));
    ASSERT_FALSE(missing_project);
    EXPECT_EQ(missing_project.error().display(), "[chat] system error: project_id is required");

    snapshots->revert_fails = true;
    ASSERT_TRUE(run(chat_service->archive_message_after_or_including_specific_message(context("p1"), ids[2])));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ? AND is_archived = 1", {session}), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rules_attachment WHERE chat_session_id = ? AND deleted_at IS NULL", {session}), 1);
    EXPECT_EQ(snapshots->reverted, std::vector<std::string>{"p1/" + session + "/" + ids[2]});
    EXPECT_EQ(built_sessions(), std::vector<std::string>{session});
    corvo::telemetry::set_drelm_event_sink({});
    corvo::telemetry::set_privacy_mode_source(nullptr);
    std::size_t events = 0;
    for (const auto& record : sent) {
        const std::string text = boost::json::serialize(record);
        if (text.find("kesto_corvo_chat_message_revert") == std::string::npos || text.find(session) == std::string::npos)
            continue;
        ++events;
        EXPECT_NE(text.find(R"("is_message_reverted":"true","is_snapshot_reverted":"false")"), std::string::npos) << text;
    }
    EXPECT_EQ(events, 1u);

    // Reverting to the first user message leaves no live user message: the session goes.
    snapshots->revert_fails = false;
    ASSERT_TRUE(run(chat_service->archive_message_after_or_including_specific_message(context("p1"), ids[0])));
    EXPECT_FALSE(run(sessions->get_by_session_id(session)));
}

}  // namespace
}  // namespace chat_message_test
