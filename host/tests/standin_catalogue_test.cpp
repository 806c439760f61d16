// The back-end stand-in's catalogue read by the library's own catalogue code: it keeps sessions on
// the v2 agent process and turns native tool calls on for a user-configured model.
#include "backend_standin.hpp"

#include "domain/model/model_catalogue_sync.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/model_switches.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

using namespace corvo;

template <typename T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

TEST(StandinCatalogue, KeepsSessionsOnV2AndTurnsNativeCallsOnForTheUsersModel) {
    auto data = json::from_value<model::DetailParamResponseData>(host::standin_catalogue());
    ASSERT_TRUE(data) << data.error().message;
    chat::AgentContext context;
    context.user_info.user_id = "10001";

    model::SharedModelManager manager;
    {
        model::ModelMaps maps;
        for (auto function : model::default_sync_functions) {
            model::DetailParamResponse response;
            response.data = *data;
            auto built = model::build_model_maps(maps, context, function, std::move(response), false);
            ASSERT_TRUE(built) << built.error().display();
        }
        auto state = manager.try_write();
        ASSERT_TRUE(state);
        (*state)->merge(std::move(maps));
    }

    auto entry = run(model::get_user_model_entry(manager, context));
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ(entry->enable_agent_process_v3, false);
    EXPECT_EQ(entry->enable_upgrade_all_sessions_to_v3, false);

    model::CustomModel mine;
    mine.provider = "openai";
    mine.config_name = "m-1";
    mine.model_name = "m-1";
    mine.base_url = "https://models.example.com/v1";
    EXPECT_TRUE(run(plan::is_native_function_call_enabled(manager, context, mine, false)));
    // A preset configuration the catalogue does not list gets nothing from the placeholder.
    mine.is_preset = true;
    EXPECT_FALSE(run(plan::is_native_function_call_enabled(manager, context, mine, false)));
}

}  // namespace
