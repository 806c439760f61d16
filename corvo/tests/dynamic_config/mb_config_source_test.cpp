// The brand-masking section taken from the dynamic configuration of a request.

#include "domain/dynamic_config/mb_config_source.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace corvo::dynamic_config {
namespace {

namespace asio = boost::asio;

template <class T>
T run_source(asio::awaitable<T> work) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return f.get();
}

TEST(DynamicMbConfigSource, MaskingFollowsTheDocumentAndFallsBackWhenItCannotBeRead) {
    DynamicConfigData document;
    document.kesto_app.mb_config.enable = true;
    document.kesto_app.mb_config.config_name_list = {"chat"};
    document.kesto_app.mb_config.mb_rules = {MbRule{"Pellix", "The product"}};
    chat::AgentContext seen;
    chat::AgentContext asking;
    asking.connect_session_id = "c-1";
    DynamicMbConfigSource source(asking,
                                 [&](const chat::AgentContext& context) -> asio::awaitable<FetchResult> {
                                     seen = context;
                                     co_return document;
                                 });
    auto loaded = run_source(branding::load_mask_brand_config(source, "chat"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mb_rules, document.kesto_app.mb_config.mb_rules);
    EXPECT_EQ(seen.connect_session_id, "c-1");
    EXPECT_FALSE(run_source(branding::load_mask_brand_config(source, "other")));

    DynamicMbConfigSource failing(chat::AgentContext{}, [](const chat::AgentContext&) -> asio::awaitable<FetchResult> {
        co_return std::unexpected(FetchError::rpc("no connection"));
    });
    auto error = run_source(failing.fetch_mb_config());
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), "rpc failed: no connection");
    EXPECT_FALSE(run_source(branding::get_mask_brand_config(failing)).enable);
}

}  // namespace
}  // namespace corvo::dynamic_config
