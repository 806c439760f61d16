#pragma once
// One migrated agent database shared by the tests of a suite, closed and removed after it.

#include "helpers.hpp"

#include "infrastructure/dal/db.hpp"

#include <gtest/gtest.h>

namespace dal_test {

// `Suite` (the fixture deriving from this) gives each suite a database of its own.
template <class Suite>
class AgentDbSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        auto opened = run(corvo::dal::init_database(dir_->file("database.db"), "suite-test-passphrase"));
        ASSERT_TRUE(opened) << opened.error().display();
        db_ = new corvo::dal::AgentDbConnection(std::move(*opened));
    }
    static void TearDownTestSuite() {
        if (db_) run(db_->close_and_wait());
        delete db_;
        delete dir_;
        db_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(db_); }

    static inline TempDir* dir_ = nullptr;
    static inline corvo::dal::AgentDbConnection* db_ = nullptr;
};

}  // namespace dal_test
