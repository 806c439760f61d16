// The tools' definitions from the model catalogue: the scene of the call's agent type, the model's
// entry (the placeholder's for a user-configured model), nothing for an unknown name, a call
// without a run configuration, or a missing entry.
#include "domain/agent_v3/tools/model_tool_definitions.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/toolcall/tool_name.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using Declarations = std::optional<std::vector<framework::tool::ToolDeclaration>>;

// Runs a coroutine on a private context in the calling thread. The run ends once the work is done,
// so the future is ready by then and does not block; an exception from the coroutine is rethrown
// from it.
template <class T>
T run_on_own_io(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    // Spawning only queues the work. Waiting on the future before the context has run would block
    // forever, as no other thread serves this context.
    auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return future.get();
}

// Holds the catalogue and the run configuration a question is answered from. Tests edit config
// between questions, and each question reads it as it is at that moment.
struct World {
    std::shared_ptr<model::SharedModelManager> manager = std::make_shared<model::SharedModelManager>();
    V2RunTaskConfig config;

    // Sets the parts of the configuration that select an entry: builder scene, config "cfg", model
    // "m", a preset. An entry put under the same values is the one found.
    World() {
        config.agent_type = AgentType::builder_v3;
        config.gen_task_context.agent_context.user_info.user_id = "u";
        config.gen_task_context.model_info.config_name = "cfg";
        config.gen_task_context.model_info.model_name = "m";
        config.gen_task_context.model_info.is_preset = true;
    }
    // Files an entry under the key for scene, config, model and exactness, then under the tool's
    // number. Putting the same tool twice under one key replaces the first entry.
    void put(model::RawChatFunction scene, std::string config_name, std::string model_name, bool exact,
             toolcall::ToolName tool, model::ToolPromptEntry entry) {
        // The write guard lives until the end of the function, so the lock is released before a
        // test goes on to ask.
        auto guard = manager->try_write();
        (**guard).maps.tool_descriptions[model::model_prompt_config_key(config.gen_task_context.agent_context, scene,
                                                                        config_name, model_name, exact)]
            [static_cast<std::uint8_t>(tool)] = std::move(entry);
    }
    Declarations ask(std::string name, bool with_config = true) {
        framework::tool::ToolContext context;
        // Leaving this out gives the call no run configuration, and with it no scene or model to
        // look up.
        if (with_config) context.extensions->set_global<V2RunTaskConfig>(config);
        return run_on_own_io(remote_definitions(model_tool_definitions(manager), std::move(context), std::move(name)));
    }
};

// All three entries belong to the same model, so what separates Grep from Read and LS is the scene
// alone.
TEST(ModelToolDefinitions, TheModelsEntryForTheAgentsSceneIsTheDefinition) {
    World w;
    const bj::value params = bj::object{{"type", "object"}};
    w.put(model::RawChatFunction::builder_v3, "cfg", "m", true, toolcall::ToolName::Read, {"read it", "files", params});
    w.put(model::RawChatFunction::builder_v3, "cfg", "m", true, toolcall::ToolName::LS, {"list", std::nullopt, std::nullopt});
    // Stored under the chat scene. It must stay invisible while the agent is a builder and appear
    // once the agent type changes at the end.
    w.put(model::RawChatFunction::chat_v3, "cfg", "m", true, toolcall::ToolName::Grep, {"grep", std::nullopt, std::nullopt});

    auto read = w.ask("Read");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].name, "Read");
    EXPECT_EQ((*read)[0].description, "read it");
    EXPECT_EQ((*read)[0].note, "files");
    // Description, note and parameters come from the entry, while the name is the one asked for;
    // the entry itself has no name.
    EXPECT_EQ((*read)[0].parameters, params);
    EXPECT_TRUE(std::holds_alternative<framework::tool::tag::Plain>((*read)[0].tag));
    // No parameters in the entry: an empty object.
    EXPECT_EQ((*w.ask("LS"))[0].parameters, bj::value(bj::object()));

    struct Case {
        std::string name;
        bool with_config;
    };
    // Another scene's entry, a name without an entry, an unknown name, no run configuration.
    for (const Case& c : {Case{"Grep", true}, Case{"Glob", true}, Case{"NoSuchTool", true}, Case{"Read", false}})
        EXPECT_FALSE(w.ask(c.name, c.with_config)) << c.name << " " << c.with_config;

    // The chat role's scene reads the chat entries.
    w.config.agent_type = AgentType::chat_v3;
    // The same catalogue and tool name that gave nothing before now answer, so the scene follows
    // the agent type at the time of asking.
    EXPECT_EQ((*w.ask("Grep"))[0].description, "grep");
}

TEST(ModelToolDefinitions, AUserConfiguredModelFallsBackToThePlaceholderPreset) {
    World w;
    // The configuration still names "cfg" and "m", for which no entry exists. Being
    // user-configured is what opens the way to the placeholder.
    w.config.gen_task_context.model_info.is_preset = false;
    // Filed as not exact, unlike the preset entries of the other test. The flag is part of the
    // key, so it has to agree with the one used in the lookup.
    w.put(model::RawChatFunction::builder_v3, std::string(model::placeholder_config_name),
          std::string(model::placeholder_model_name), false, toolcall::ToolName::Read, {"placeholder read", {}, {}});
    auto read = w.ask("Read");
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)[0].description, "placeholder read");
    // A preset model never takes the placeholder's.
    w.config.gen_task_context.model_info.is_preset = true;
    // Nothing but the preset flag has changed since the successful question, so a preset model
    // without an entry ends with no definition.
    EXPECT_FALSE(w.ask("Read"));
}

}  // namespace
}  // namespace corvo::agent_v3::tools
