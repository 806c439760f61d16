/*
 * Gives the history tests a suite base with raw SQL helpers, along with builders for messages and
 * records. A test builds a record, stores it through a repository over the suite's database and
 * reads it back through a service or with integer(). As the database is shared by a suite's tests,
 * fresh() supplies ids that keep their rows apart. The builders fill in fixed counts and times,
 * which a test overrides before storing.
 */
#pragma once
// History records over one migrated agent database per suite, and small record builders.

#include "../dal/suite_database.hpp"

#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/history_v2/server_history_repository.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "infrastructure/util/object_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace history_test {

// A model's extra configuration from the JSON members a case sets.
inline corvo::model::ModelExtraConfig extra_config_of(boost::json::object members) {
    // An unreadable configuration fails the test but still yields a default one, so the caller can
    // continue.
    auto config = corvo::json::from_value<corvo::model::ModelExtraConfig>(boost::json::value(std::move(members)));
    EXPECT_TRUE(config) << "unreadable extra configuration";
    return config ? std::move(*config) : corvo::model::ModelExtraConfig{};
}

using namespace corvo;
using namespace corvo::history_v2;
using agent_v3::AgentType;
using dal_test::run;

inline std::string fresh(const std::string& prefix) { return prefix + "-" + util::new_object_id(); }

inline LLMRawMultiContent text_part(std::string text) {
    return LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt};
}

inline LLMRawChatMessage message(std::string role, std::string text) {
    LLMRawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(text_part(std::move(text)));
    return m;
}

inline HistoryV2Entity record(std::string session, std::string message_id, std::string text = "step") {
    HistoryV2Entity r;
    r.history_v2_id = fresh("h");
    r.session_id = std::move(session);
    r.message_id = std::move(message_id);
    r.messages.raw_messages.push_back(message("assistant", std::move(text)));
    // The count and both time stamps are fixed, so records from one test tie on time.
    r.token_usage = 10;
    r.created_at = 1000;
    r.updated_at = 1000;
    return r;
}

template <class Suite>
class HistoryDbSuite : public dal_test::AgentDbSuite<Suite> {
protected:
    using Base = dal_test::AgentDbSuite<Suite>;
    static void exec(std::string sql, std::vector<dal::SqlValue> params = {}) {
        auto done = run(Base::db_->execute_statement({std::move(sql), std::move(params)}));
        // A fatal assertion here leaves only exec; the calling test carries on after a failed
        // statement.
        ASSERT_TRUE(done) << done.error().display();
    }
    // Returns -1 for a failed query, no row or a non-integer value, so a stored -1 can't be told
    // from these.
    static std::int64_t integer(std::string sql, std::vector<dal::SqlValue> params = {}) {
        auto row = run(Base::db_->query_first_row({std::move(sql), std::move(params)}));
        if (!row || !*row || (*row)->values.empty()) return -1;
        auto* v = std::get_if<std::int64_t>(&(*row)->values[0]);
        return v ? *v : -1;
    }
    static void agent_run(const std::string& id, std::optional<std::string> parent, std::int64_t deleted_at = 0) {
        exec("INSERT INTO agent_run (agent_run_id, parent_run_id, agent_id, deleted_at) VALUES (?, ?, 'a', ?)",
             {id, parent ? dal::SqlValue(*parent) : dal::SqlValue{}, deleted_at});
    }
};

}  // namespace history_test
