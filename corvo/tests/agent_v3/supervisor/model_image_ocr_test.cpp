// The model side of the supervisor's image step: the OCR switch from the model manager's switch
// record of the run's model, the OCR model of the chat's function, the request it is sent, and
// the errors of its client.
#include "supervisor_fakes.hpp"
#include "agent_v3/planning/scripted_model.hpp"

#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"
#include "domain/agent_v3/agents/supervisor/image/model_image_ocr.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace corvo::agent_v3::supervisor::testing {
namespace {

namespace pt = agents::subagent::planning::test;
namespace fl = framework::llm;
using framework::core::AgentError;

// Both the catalogue keys and the run's configuration use this value; they must agree, or the
// lookups would miss the records.
constexpr auto function = model::RawChatFunction::builder_v3;

// Builds a manager with a switch record for "chat-model" and, on request, everything needed to
// resolve an OCR model. The context is part of each key, so a test must pass the same one here and
// to run_with_model.
std::shared_ptr<model::SharedModelManager> catalogue(const chat::AgentContext& context, bool switch_on, bool with_ocr) {
    auto manager = std::make_shared<model::SharedModelManager>();
    boost::asio::io_context io;
    // The write lock is taken with co_await, so the filling runs as a coroutine on a private
    // io_context. run_on finishes it before returning, which keeps the captured references valid
    // and hands out a filled manager.
    run_on(io, [&]() -> boost::asio::awaitable<bool> {
        auto locked = co_await manager->write();
        auto& maps = locked->maps;
        model::ConfigExtraConfig flags;
        flags.enable_image_ocr = switch_on;
        maps.model_flags[model::model_config_key(context, function, "chat-model", true)] = flags;
        if (with_ocr) {
            // The OCR model is resolved in steps: the image_ocr usage names the configuration
            // "ocr", that configuration names the model "ocr-vision", and the last key, made of
            // both names, leads to the model's details.
            maps.usage_configs[model::model_usage_key(context, function, model::ModelUsage::image_ocr, true)] = {"ocr"};
            maps.config_models[model::model_config_key(context, function, "ocr", true)] = {"ocr-vision"};
            maps.config_entries[model::model_config_key(context, function, "ocr", true)] = model::ModelDisplayConfig{};
            model::ModelDetailInfo detail;
            detail.model_name = "ocr-vision";
            maps.prompt_configs[model::model_prompt_config_key(context, function, "ocr", "ocr-vision", true)] = detail;
        }
        co_return true;
    }());
    return manager;
}

// Changes a manager that is already built, under the same write lock. The reference given to the
// callback is covered by the lock only during the call, so it must not be kept.
void run_on_manager(model::SharedModelManager& manager, const std::function<void(model::ModelManager&)>& change) {
    boost::asio::io_context io;
    run_on(io, [&]() -> boost::asio::awaitable<bool> {
        auto locked = co_await manager.write();
        change(*locked);
        co_return true;
    }());
}

// Makes a run whose registry holds the task configuration naming its model. This is where the
// image step learns which user context, function and model to look up.
std::shared_ptr<fa::RunContext> run_with_model(const chat::AgentContext& context, std::string config_name) {
    auto registry = test_registry();
    V2RunTaskConfig config;
    config.gen_task_context.agent_context = context;
    config.gen_task_context.model_info.config_name = std::move(config_name);
    config.gen_task_context.model_info.is_preset = true;
    config.gen_task_context.model_info.raw_chat_function = model::CustomModelFunction(function);
    registry->set_global(config);
    return test_context(registry);
}

// Runs the work on the process-wide task runtime and blocks the calling thread until it ends, so
// it belongs on the test's thread and not inside runtime work. An exception from the coroutine is
// rethrown by get().
template <class T>
T run_here(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().io().get_executor()), std::move(work),
                                 boost::asio::use_future).get();
}

TEST(ModelImageOcr, TheSwitchIsTheRunModelsRecordAndOffWithoutOne) {
    chat::AgentContext context;
    context.user_info.user_id = "u1";
    struct Case {
        bool record_on;
        std::string model;
        bool expected;
    };
    // In the third case the record is on but belongs to "chat-model", while the run uses
    // "another-model": the lookup finds nothing and the answer is off. The client is null
    // throughout because the switch needs only the manager.
    for (const Case& c : {Case{true, "chat-model", true}, Case{false, "chat-model", false},
                          Case{true, "another-model", false}}) {
        ModelImageOcr ocr(catalogue(context, c.record_on, false), nullptr);
        EXPECT_EQ(run_here(ocr.enable_image_ocr(run_with_model(context, c.model))), c.expected) << c.model;
    }
    // No model manager, no run configuration: off.
    EXPECT_FALSE(run_here(ModelImageOcr(nullptr, nullptr).enable_image_ocr(run_with_model(context, "chat-model"))));
    // This run has no task configuration, so there is no model to look up even though the
    // catalogue's switch is on.
    EXPECT_FALSE(run_here(ModelImageOcr(catalogue(context, true, false), nullptr).enable_image_ocr(test_context())));
}

TEST(ModelImageOcr, TheOcrModelReadsThePromptAndTheImagesInOrder) {
    chat::AgentContext context;
    context.user_info.user_id = "u1";
    auto model = std::make_shared<pt::ScriptedModel>();
    model->answers.push_back({pt::text_item("INVOICE 42")});
    ModelImageOcr ocr(catalogue(context, true, true), model);
    auto read = run_here(ocr.read_images(run_with_model(context, "chat-model"),
                                         {chat::ImagePart{"img-1"}, chat::ImagePart{"img-2"}}));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::optional<std::string>("INVOICE 42"));
    ASSERT_EQ(model->requests.size(), 1u);
    // The run itself uses "chat-model"; these names show that the request went to the model found
    // through the image_ocr usage.
    EXPECT_EQ(model->requests[0].model.config_name, "ocr");
    EXPECT_EQ(model->requests[0].model.model_name, "ocr-vision");
    // The tool list must be present and empty; an unset optional would not compare equal.
    EXPECT_EQ(model->requests[0].tools, std::optional<std::vector<framework::tool::ToolDefinition>>(std::vector<framework::tool::ToolDefinition>{}));
    ASSERT_EQ(model->inputs.size(), 1u);
    ASSERT_EQ(model->inputs[0].size(), 1u);
    const auto& message = std::get<framework::HumanMessage>(model->inputs[0][0]);
    // Two images make one request with one message of three parts: the prompt first, then img-1
    // and img-2 in the order given.
    ASSERT_EQ(message.content.size(), 3u);
    const std::string prompt = util::get_string(image_ocr_template_key);
    // Keeps the next comparison from passing merely because both texts are empty.
    EXPECT_FALSE(prompt.empty());
    EXPECT_EQ(std::get<framework::content_part::Text>(message.content[0]).value, prompt);
    EXPECT_EQ(std::get<framework::content_part::Image>(message.content[1]).url, "img-1");
    EXPECT_EQ(std::get<framework::content_part::Image>(message.content[2]).url, "img-2");
}

// The OCR request takes native function calls from the OCR configuration's own switches, so that
// an OCR model's plain-text answer is not read as a text-mode reply.
TEST(ModelImageOcr, TheOcrRequestIsNativeAsTheOcrConfigurationSays) {
    chat::AgentContext context;
    context.user_info.user_id = "u1";
    // Both values are tried so that a constant in the request could not pass.
    for (const bool native : {true, false}) {
        auto manager = catalogue(context, true, true);
        run_on_manager(*manager, [&](model::ModelManager& m) {
            model::ConfigExtraConfig flags;
            flags.native_function_call = native;
            // The record is stored under "ocr", while the one for "chat-model" stays the same in
            // both rounds. Reading the run model's switches by mistake would give the same value
            // twice and fail one round.
            m.maps.model_flags[model::model_config_key(context, function, "ocr", true)] = flags;
        });
        auto model = std::make_shared<pt::ScriptedModel>();
        model->answers.push_back({pt::text_item("EXIT")});
        ModelImageOcr ocr(manager, model);
        auto read = run_here(ocr.read_images(run_with_model(context, "chat-model"), {chat::ImagePart{"img-1"}}));
        ASSERT_TRUE(read);
        ASSERT_EQ(model->requests.size(), 1u);
        EXPECT_EQ(model->requests[0].enable_native_function_call, native);
    }
}

// The result has two layers: an error when the reading failed, and an empty optional when there
// was no OCR model to ask. The three parts cover no model, no client and a failing client.
TEST(ModelImageOcr, NoOcrModelReadsNothingAndClientFailuresAreTheNodesErrors) {
    chat::AgentContext context;
    auto run = run_with_model(context, "chat-model");
    const std::vector<chat::ImagePart> images{chat::ImagePart{"img-1"}};

    auto model = std::make_shared<pt::ScriptedModel>();
    auto none = run_here(ModelImageOcr(catalogue(context, true, false), model).read_images(run, images));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    // Without an OCR model the client must not be called at all, although one is available.
    EXPECT_TRUE(model->requests.empty());

    auto no_client = run_here(ModelImageOcr(catalogue(context, true, true), nullptr).read_images(run, images));
    ASSERT_FALSE(no_client);
    EXPECT_TRUE(std::holds_alternative<framework::core::agent_error::LLMProviderError>(no_client.error())) << no_client.error().text();

    // The client is present this time but its call fails, which must surface as LLMError and stay
    // distinct from the LLMProviderError of a missing client.
    model->call_error = framework::core::LLMError(framework::core::llm_error::OtherError{"gateway down"});
    auto failed = run_here(ModelImageOcr(catalogue(context, true, true), model).read_images(run, images));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<framework::core::agent_error::LLMError>(failed.error())) << failed.error().text();
}

// Through the graph's own step: the model side the registry holds answers, none answers off.
TEST(ModelImageOcr, TheGraphsStepUsesTheOneTheRegistryHolds) {
    chat::AgentContext context;
    auto nodes = default_supervisor_nodes();
    auto run = run_with_model(context, "chat-model");
    // The same nodes and the same run are asked before and after registration, so the step has to
    // consult the registry on each call instead of fixing its choice when the nodes are made.
    EXPECT_FALSE(run_here(nodes.image_ocr->enable_image_ocr(run)));
    // The variable is declared with the interface type because the registry files values by type;
    // with auto it would be stored as a ModelImageOcr pointer, under another type than the
    // interface.
    std::shared_ptr<const ImageOcr> registered = std::make_shared<ModelImageOcr>(catalogue(context, true, false), nullptr);
    run->registry()->set_global(registered);
    EXPECT_TRUE(run_here(nodes.image_ocr->enable_image_ocr(run)));
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
