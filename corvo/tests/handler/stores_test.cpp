// The summary and user configuration repositories over a real agent database.
#include "fixture.hpp"

#include "../dal/suite_database.hpp"

#include "domain/summary/summary_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/dal/db.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::run;

// One migrated database for the suite, closed and removed after it.
class Stores : public dal_test::AgentDbSuite<Stores> {
protected:
    static void exec(std::string sql, std::vector<dal::SqlValue> params) {
        auto done = run(db_->execute_statement({std::move(sql), std::move(params)}));
        ASSERT_TRUE(done) << done.error().display();
    }
    static void session(std::string id, std::string project, std::string type = "side_chat", std::int64_t deleted = 0) {
        exec("INSERT INTO chat_session (session_id, project_id, session_type, deleted_at) VALUES (?, ?, ?, ?)",
             {std::move(id), std::move(project), std::move(type), deleted});
    }
    static void history(std::string session, std::string message, std::optional<std::string> summary,
                        std::int64_t updated_at, std::int64_t deleted = 0) {
        dal::SqlValue s = summary ? dal::SqlValue(*summary) : dal::SqlValue(std::monostate{});
        exec("INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage, summary, updated_at, "
             "deleted_at) VALUES (?, ?, ?, '[]', 0, ?, ?, ?)",
             {"h-" + message, std::move(session), std::move(message), s, updated_at, deleted});
    }

};

TEST_F(Stores, RecentSummariesOfAProjectsSideChatsNewestFirst) {
    session("s1", "p1");
    session("s2", "p1");
    session("inline", "p1", "inline_chat");
    session("gone", "p1", "side_chat", 5);
    session("elsewhere", "p2");
    history("s1", "m1", "one", 100);
    history("s1", "m2", std::nullopt, 500);
    history("s2", "m3", "three", 300);
    history("s2", "m4", "four", 400, 9);
    history("s1", "m5", "", 200);
    history("inline", "m6", "six", 600);
    history("gone", "m7", "seven", 700);
    history("elsewhere", "m8", "eight", 800);

    summary::SummaryServiceImpl service(std::make_shared<summary::SummaryRepositoryImpl>(*db_));
    auto all = run(service.get_recent_summary("p1", 10));
    ASSERT_TRUE(all);
    EXPECT_EQ(json::to_text(json::encode(*all)),
              R"([{"session_id":"s2","message_id":"m3","summary":"three","updated_at":300},)"
              R"({"session_id":"s1","message_id":"m5","summary":"","updated_at":200},)"
              R"({"session_id":"s1","message_id":"m1","summary":"one","updated_at":100}])");
    auto two = run(service.get_recent_summary("p1", 2));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(run(service.get_recent_summary("p1", 0))->size(), 0u);
    EXPECT_EQ(run(service.get_recent_summary("P1", 10))->size(), 0u);
}

std::shared_ptr<user_configuration::ConfigurationRepositoryImpl> configuration_repository(dal::AgentDbConnection& db) {
    return std::make_shared<user_configuration::ConfigurationRepositoryImpl>(
        db, std::make_shared<memory::ShallowMementoServiceImpl>(), std::make_shared<memory::UnavailableCoreMemoryService>());
}

TEST_F(Stores, ConfigurationIsCreatedOnFirstReadAndUpdatedInPlace) {
    namespace uc = user_configuration;
    uc::ConfigurationServiceImpl service(configuration_repository(*db_));
    chat::AgentContext context;
    auto first = run(service.get_conf_by_user_id_with_incidental_system_configuration(context, "u1"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->isc);
    EXPECT_EQ(first->configuration, uc::default_configuration());
    auto second = run(service.get_conf_by_user_id_with_incidental_system_configuration(context, "u1"));
    ASSERT_TRUE(second && second->isc);
    EXPECT_EQ(second->uc_id, first->uc_id);
    EXPECT_EQ(second->isc->shallow_memento_string_limit, 2000u);

    // an update for a user without a row first stores the default, then replaces it
    auto changed = uc::default_configuration();
    changed.vond_team.enabled = true;
    auto fresh = uc::UserConfigurationEntity::make("ignored-id", "u2", changed);
    auto stored = run(service.update(context, fresh));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_NE(stored->uc_id, "ignored-id");
    EXPECT_TRUE(stored->configuration.vond_team.enabled);
    auto again = run(service.update(context, uc::UserConfigurationEntity::make(std::nullopt, "u2", {})));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uc_id, stored->uc_id);
    EXPECT_FALSE(again->configuration.vond_team.enabled);

    // a stored document that no longer reads: the read fails on the unique user id and nothing changes
    exec("UPDATE user_configuration SET configuration = ? WHERE user_id = ?", {std::string("{}"), std::string("u1")});
    auto owned = configuration_repository(*db_);
    auto& repository = *owned;
    auto broken = run(repository.get_by_user_id(context, "u1"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(),
              "[configuration] infrastructure error: System error: Failed to deserialize configuration: missing field "
              "`shallow_memento`");
    auto read = run(service.get_conf_by_user_id(context, "u1"));
    ASSERT_FALSE(read);
    EXPECT_EQ(configuration_error_to_status(read.error()).code, 12000000);
    auto missing = run(repository.get_by_user_id(context, "nobody"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "[configuration] infrastructure error: User UserConfigurationEntity Not Found with id nobody not found");
}

}  // namespace
}  // namespace corvo::handler
