/*
 * Tests two holders of request context: a key-value store shared through a pointer, and a single
 * current user context that an asynchronous setter replaces as a whole.
 */
#include "infrastructure/context/context_store.hpp"
#include "infrastructure/context/user_context.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace corvo::context {
namespace {

TEST(ContextStore, InsertReadRemove) {
    auto store = std::make_shared<ContextStore>();
    auto copy = store;  // copies of a context share one store
    const std::string key = std::string(history_run_mode_key) + "call-1";
    EXPECT_EQ(read_context_value(*store, key), std::nullopt);
    insert_context_value(*store, key, "sandbox");
    // A second insert under the same key replaces the value, and removal hands back the value it
    // took out.
    insert_context_value(*copy, key, "direct");
    EXPECT_EQ(read_context_value(*store, key), "direct");
    EXPECT_EQ(remove_context_value(*store, key), "direct");
    EXPECT_EQ(remove_context_value(*store, key), std::nullopt);
    EXPECT_EQ(read_context_value(*copy, key), std::nullopt);
}

TEST(UserContext, EmptyUntilSetThenLatestRequestWins) {
    // Holds only while nothing in this process has set a user context before.
    EXPECT_EQ(get_user_context(), UserContext{});
    protocol::UserInfo user;
    user.name = "ann";
    user.token = "t";
    user.region = "cn";
    user.user_id = "42";
    user.is_internal = true;
    user.scope = "dropped";
    // The setter is a coroutine; get() blocks until it has finished, so the read below sees the
    // new value.
    boost::asio::co_spawn(base::task_runtime().executor(), set_user_context(user, "dev-1"), boost::asio::use_future).get();
    EXPECT_EQ(get_user_context(), (UserContext{"ann", "t", "cn", "42", "dev-1", true}));
    user.is_internal.reset();
    user.name = "bob";
    // Nothing is merged with the earlier request: the missing device replaces dev-1, and the unset
    // flag reads as false.
    boost::asio::co_spawn(base::task_runtime().executor(), set_user_context(user, std::nullopt), boost::asio::use_future).get();
    EXPECT_EQ(get_user_context(), (UserContext{"bob", "t", "cn", "42", std::nullopt, false}));
}

}  // namespace
}  // namespace corvo::context
