/*
 * Wires the chat repositories and services to a suite's database and offers helpers to fill and
 * inspect it. Message builders return values that reach the database only through `store`, while
 * `exec`, `count` and `text` run raw SQL beside the repositories, so a test can check what was
 * really written. The database handle is static and outlives a single test, but the stores are
 * rebuilt in `SetUp` for each one. Ids from `fresh_id` keep tests that share the database apart.
 */
#pragma once
// The chat stores over one migrated agent database per suite, and small message builders.

#include "../dal/suite_database.hpp"

#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "infrastructure/util/object_id.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace chat_message_test {

using namespace corvo;
using namespace corvo::chat_message;
using dal_test::run;

inline std::string fresh_id(const std::string& prefix) { return prefix + "-" + util::new_object_id(); }

// `make` takes no index, so it is set afterwards. The caller chooses it and must keep it sensible
// within a session.
inline ChatMessage user_message(const std::string& session, std::uint32_t index, const std::string& text = "hi") {
    ChatMessage m = ChatMessage::make(session, GeneralContent{{chat::TextPart{text}}}, ChatMessageRole::user,
                                      ChatMessageType::general, std::nullopt);
    m.message_index = index;
    return m;
}

// `reply_to` goes in the last argument of `make`, where the other builders pass `nullopt`.
inline ChatMessage answer(const std::string& session, std::uint32_t index, const std::string& reply_to,
                          const std::string& text = "answer") {
    ChatMessage m = ChatMessage::make(session, ChatContent{text, std::nullopt}, ChatMessageRole::assistant,
                                      ChatMessageType::chat, reply_to);
    m.message_index = index;
    return m;
}

inline ChatMessage task_message(const std::string& session, std::uint32_t index) {
    ChatMessage m = ChatMessage::make(session, TaskContent{"task-1", boost::json::object{{"k", 1}}, "sum"},
                                      ChatMessageRole::assistant, ChatMessageType::task, std::nullopt);
    m.message_index = index;
    return m;
}

template <class Suite>
class ChatStoreSuite : public dal_test::AgentDbSuite<Suite> {
protected:
    using Base = dal_test::AgentDbSuite<Suite>;
    // The base must run first because `db_` is dereferenced right after it. The rest is built in
    // dependency order, and the services share the same repository objects the tests use. A suite
    // that overrides this must call it before touching a store.
    void SetUp() override {
        Base::SetUp();
        auto& db = *Base::db_;
        messages = std::make_shared<ChatMessageRepositoryImpl>(db);
        session_repo = std::make_shared<chat_session::ChatSessionRepositoryImpl>(db);
        sessions = std::make_shared<chat_session::ChatSessionServiceImpl>(session_repo);
        history = std::make_shared<history_v2::HistoryV2RepositoryImpl>(db);
        turns = std::make_shared<chat_turn::ChatTurnRepositoryImpl>(db);
        service = std::make_shared<ChatMessageServiceImpl>(db, messages, sessions, session_repo, history, turns);
    }

    // A failed `ASSERT_` returns only from this helper, so the calling test carries on after the
    // failure is recorded.
    static void exec(std::string sql, std::vector<dal::SqlValue> params = {}) {
        auto done = run(Base::db_->execute_statement({std::move(sql), std::move(params)}));
        ASSERT_TRUE(done) << done.error().display();
    }
    // Reads the first column of the first row as an integer. A failed query or missing row records
    // a test failure and gives -1; a column of another type makes `std::get` throw. `ASSERT_`
    // cannot be used here because the function returns a value.
    static std::int64_t count(std::string sql, std::vector<dal::SqlValue> params = {}) {
        auto row = run(Base::db_->query_first_row({std::move(sql), std::move(params)}));
        EXPECT_TRUE(row && *row);
        if (!row || !*row) return -1;
        return (*row)->values.empty() ? -1 : std::get<std::int64_t>((*row)->values[0]);
    }
    // Unlike `count`, this records no failure: a failed query, a missing row and a value that is
    // not text all give `nullopt`.
    static std::optional<std::string> text(std::string sql, std::vector<dal::SqlValue> params = {}) {
        auto row = run(Base::db_->query_first_row({std::move(sql), std::move(params)}));
        if (!row || !*row || (*row)->values.empty()) return std::nullopt;
        if (auto* s = std::get_if<std::string>(&(*row)->values[0])) return *s;
        return std::nullopt;
    }
    // A session row with a known `updated_at`.
    static std::string make_session(std::int64_t updated_at = 1000) {
        std::string id = fresh_id("s");
        // Writes no `session_project` row, so the session has a `project_id` but no link.
        exec("INSERT INTO chat_session (session_id, project_id, updated_at) VALUES (?, 'p', ?)", {id, updated_at});
        return id;
    }
    static std::int64_t session_updated_at(const std::string& id) {
        return count("SELECT updated_at FROM chat_session WHERE session_id = ?", {id});
    }
    void store(std::vector<ChatMessage> list) {
        auto done = run(messages->batch_create(std::move(list)));
        ASSERT_TRUE(done) << done.error().text();
    }

    std::shared_ptr<ChatMessageRepositoryImpl> messages;
    std::shared_ptr<chat_session::ChatSessionRepositoryImpl> session_repo;
    std::shared_ptr<chat_session::ChatSessionServiceImpl> sessions;
    std::shared_ptr<history_v2::HistoryV2RepositoryImpl> history;
    std::shared_ptr<chat_turn::ChatTurnRepositoryImpl> turns;
    std::shared_ptr<ChatMessageServiceImpl> service;
};

}  // namespace chat_message_test
