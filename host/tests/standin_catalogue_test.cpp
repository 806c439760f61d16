// The back-end stand-in's catalogue read by the library's own catalogue code: it puts sessions on
// the v3 agent process (or keeps them on v2 when asked) and turns native tool calls on for a
// user-configured model.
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

// The catalogue's switches once synced: the user's model entry and the model manager.
struct Synced {
    chat::AgentContext context;
    model::SharedModelManager manager;
};

void sync(Synced& synced, host::StandinRoad road) {
    auto data = json::from_value<model::DetailParamResponseData>(host::standin_catalogue(road));
    ASSERT_TRUE(data) << data.error().message;
    synced.context.user_info.user_id = "10001";
    model::SharedModelManager& manager = synced.manager;
    const chat::AgentContext& context = synced.context;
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
}

TEST(StandinCatalogue, PutsSessionsOnV3UnlessKeptOnV2) {
    // Unset, the session's default puts it on v3.
    const std::pair<host::StandinRoad, std::optional<bool>> roads[] = {{host::StandinRoad::v3, std::nullopt},
                                                                       {host::StandinRoad::v2, false}};
    for (const auto& [road, v3] : roads) {
        Synced synced;
        sync(synced, road);
        auto entry = run(model::get_user_model_entry(synced.manager, synced.context));
        ASSERT_TRUE(entry) << entry.error().display();
        EXPECT_EQ(entry->enable_agent_process_v3, v3);
        EXPECT_EQ(entry->enable_upgrade_all_sessions_to_v3, false);
    }
}

TEST(StandinCatalogue, TurnsNativeCallsOnForTheUsersModel) {
    Synced synced;
    sync(synced, host::StandinRoad::v3);
    model::SharedModelManager& manager = synced.manager;
    const chat::AgentContext& context = synced.context;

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
