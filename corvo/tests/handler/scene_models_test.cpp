/*
 * Checks how stored model lists are found again by user, environment and scene. A context is
 * turned into a key, lists are put straight into the config_lists map under that key, and
 * get_scene_models must give back the same list or nothing. The first tests work on a bare
 * ModelManager. The later ones go through SharedModelManager, where a write guard has to be
 * released before a read or a presence check can see what was stored.
 */
#include "domain/model/model_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvo::model {
namespace {

chat::AgentContext context_of(std::string user, std::optional<std::string> env) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user);
    c.ruvo_env_name = std::move(env);
    return c;
}

// The model name is derived from the config name, so entry("second") carries "m-second". A test
// can therefore tell from the nested detail alone which entry it came from.
ModelConfigInfo entry(std::string name) {
    ModelConfigInfo e;
    e.config_name = std::move(name);
    e.usage = ModelUsage::chat_completion;
    ModelDetailInfo detail;
    detail.model_name = "m-" + e.config_name;
    e.model_detail_list = std::vector<ModelDetailInfo>{detail};
    return e;
}

// A missing list becomes the single name "<absent>", while a list that is present but empty
// becomes no names at all. Without that marker the two outcomes would compare equal.
std::vector<std::string> names_of(const std::optional<std::vector<ModelConfigInfo>>& list) {
    std::vector<std::string> out;
    if (!list) {
        out.push_back("<absent>");
        return out;
    }
    for (const auto& e : *list) out.push_back(e.config_name);
    return out;
}

// Only a missing environment turns into "*". An empty string is a value of its own and stays empty
// in the key, as does an empty user id.
TEST(SceneModels, KeysTakeTheUserTheEnvironmentOrStarAndTheScene) {
    EXPECT_EQ(model_user_key(context_of("u1", std::nullopt)), (ModelUserKey{"u1", "*"}));
    EXPECT_EQ(model_user_key(context_of("u1", "")), (ModelUserKey{"u1", ""}));
    EXPECT_EQ(model_user_key(context_of("", "boe")), (ModelUserKey{"", "boe"}));
    EXPECT_EQ(model_function_key(context_of("u1", std::nullopt), AgentScene::chat),
              (ModelFunctionKey{"u1", "*", AgentScene::chat}));
}

TEST(SceneModels, LookupMatchesUserEnvironmentAndSceneExactly) {
    ModelManager state;
    EXPECT_FALSE(get_scene_models(state, context_of("u1", std::nullopt), AgentScene::chat));

    state.maps.config_lists[model_function_key(context_of("u1", std::nullopt), AgentScene::chat)] = {entry("a"), entry("b")};
    state.maps.config_lists[model_function_key(context_of("u1", "boe"), AgentScene::chat)] = {entry("boe")};
    state.maps.config_lists[model_function_key(context_of("u2", std::nullopt), AgentScene::chat)] = {entry("other user")};
    // Stores an empty list on purpose: the lookup has to report it as present, unlike a scene that
    // has no key.
    state.maps.config_lists[model_function_key(context_of("u1", std::nullopt), AgentScene::builder)] = {};

    // Passing "*" as the environment builds the same key as passing none, so both find a and b.
    // "BOE" and "U1" find nothing because matching is case sensitive, and a user without an
    // environment entry does not fall back to the "*" list.
    struct Case {
        std::string user;
        std::optional<std::string> env;
        AgentScene scene;
        std::vector<std::string> want;
    } cases[] = {
        {"u1", std::nullopt, AgentScene::chat, {"a", "b"}},
        {"u1", "*", AgentScene::chat, {"a", "b"}},
        {"u1", "boe", AgentScene::chat, {"boe"}},
        {"u1", "", AgentScene::chat, {"<absent>"}},
        {"u1", "BOE", AgentScene::chat, {"<absent>"}},
        {"u2", std::nullopt, AgentScene::chat, {"other user"}},
        {"U1", std::nullopt, AgentScene::chat, {"<absent>"}},
        {"u3", std::nullopt, AgentScene::chat, {"<absent>"}},
        {"u1", std::nullopt, AgentScene::builder, {}},
        {"u1", std::nullopt, AgentScene::builder_v3, {"<absent>"}},
        {"u2", std::nullopt, AgentScene::builder, {"<absent>"}},
    };
    for (const auto& c : cases) {
        auto got = get_scene_models(state, context_of(c.user, c.env), c.scene);
        EXPECT_EQ(names_of(got), c.want) << c.user << " " << c.env.value_or("<none>") << " "
                                         << raw_chat_function_wire_name(c.scene);
    }
}

TEST(SceneModels, AnsweredListIsADeepCopyTheStoreCanReplace) {
    ModelManager state;
    auto ctx = context_of("u1", std::nullopt);
    auto key = model_function_key(ctx, AgentScene::system_diagnosis);
    state.maps.config_lists[key] = {entry("first"), entry("second")};

    // The caller's changes reach both the entry and its nested detail vector, so a copy that
    // shared the inner list would show up in the two checks on the store.
    auto copy = get_scene_models(state, ctx, AgentScene::system_diagnosis);
    ASSERT_TRUE(copy);
    (*copy)[0].config_name = "changed by caller";
    (*copy)[0].model_detail_list->clear();
    EXPECT_EQ(state.maps.config_lists[key][0].config_name, "first");
    EXPECT_EQ(state.maps.config_lists[key][0].model_detail_list->size(), 1u);

    // Taken before the assignment below destroys the old entries. A view into the store would be
    // left dangling or show "replaced", whereas an owned copy still holds both names and their
    // details.
    auto kept = get_scene_models(state, ctx, AgentScene::system_diagnosis);
    state.maps.config_lists[key] = {entry("replaced")};
    EXPECT_EQ(names_of(kept), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ((*kept)[1].model_detail_list->at(0).model_name, "m-second");
    EXPECT_EQ(names_of(get_scene_models(state, ctx, AgentScene::system_diagnosis)),
              std::vector<std::string>{"replaced"});
}

TEST(SceneModels, PresenceOfEveryScenesListNeverWaitsForAWriter) {
    SharedModelManager manager;
    auto ctx = context_of("u1", "boe");
    {
        // The guard lives until the closing brace. The table of cases further down depends on it
        // being gone, since each of those checks would otherwise answer false.
        auto w = manager.try_write();
        ASSERT_TRUE(w);
        (*w)->maps.config_lists[model_function_key(ctx, AgentScene::chat)] = {entry("a")};
        (*w)->maps.config_lists[model_function_key(ctx, AgentScene::builder)] = {};
        // A writer holds the lock: nothing is looked up and the answer is false.
        const AgentScene none[] = {AgentScene::chat};
        // The chat list was stored just above, so false can come only from the held lock and not
        // from a missing key.
        EXPECT_FALSE(scene_models_present(manager, ctx, none));
    }
    // No scenes at all counts as present, and so does builder with its empty list. The missing
    // builder_v3 is tried in first and last place, so looking at only one end of the list would
    // fail a case.
    struct Case {
        std::vector<AgentScene> scenes;
        bool want;
    } cases[] = {
        {{}, true},
        {{AgentScene::chat}, true},
        {{AgentScene::chat, AgentScene::builder}, true},
        {{AgentScene::builder_v3, AgentScene::chat}, false},
        {{AgentScene::chat, AgentScene::builder_v3}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(scene_models_present(manager, ctx, c.scenes), c.want) << c.scenes.size();
    // Readers do not keep it from answering.
    auto reader = manager.try_read();
    EXPECT_TRUE(scene_models_present(manager, ctx, cases[2].scenes));
}

TEST(SceneModels, AWrittenListIsReadUnderTheLock) {
    SharedModelManager manager;
    auto ctx = context_of("scene-models-test-user", std::nullopt);
    boost::asio::io_context io;
    std::vector<std::string> got;
    // The lambda captures locals by reference, which holds because io.run() finishes before they
    // go out of scope. With detached an exception is dropped, so a failure inside would show only
    // as an empty got.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            {
                // The inner braces release the write guard before the read is awaited. Kept alive,
                // it would make this coroutine wait for a lock that it holds itself.
                auto w = co_await manager.write();
                w->maps.config_lists[model_function_key(ctx, AgentScene::system_diagnosis)] = {entry("diag")};
            }
            auto r = co_await manager.read();
            got = names_of(get_scene_models(*r, ctx, AgentScene::system_diagnosis));
        },
        boost::asio::detached);
    // The coroutine makes no progress until run() is called, and run() returns once no work is
    // left, so got may be compared directly afterwards.
    io.run();
    EXPECT_EQ(got, std::vector<std::string>{"diag"});
}

}  // namespace
}  // namespace corvo::model
