// The factory's wiring of the v3 pieces: custom tool lists created from the tool catalogue with the
// factory's services, one history store per agent over the factory's configuration registry, and
// the agent's model as the store's model side (what compaction starts from).

#include "factory_fakes.hpp"

#include "../history_fakes.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/llm_provider/history_model_provider.hpp"
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/workflow/agent_history.hpp"
#include "domain/agent_v3/workflow/catalogue_tools.hpp"

#include "domain/web_search/search_service.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvo::agent_v3::workflow {
namespace {

using test::names_of;
using test::run;
using toolcall::ToolName;

struct Fixture {
    // The environment is declared before the task because the task's initializer uses it, and
    // members are initialized in the order of their declaration.
    std::shared_ptr<test::FakeAgentEnvironment> env = std::make_shared<test::FakeAgentEnvironment>();
    std::shared_ptr<test::FakeTaskEnvironment> task = std::make_shared<test::FakeTaskEnvironment>(env);
    test::RecordingGraphs graphs;
    FactoryServices services;
    std::unique_ptr<DefaultAgentFactory> factory;

    // Only the setup shared by the tests is done here. The factory is not made yet, so a test or a
    // derived fixture can still add services.
    Fixture() {
        services.model_manager = std::make_shared<model::SharedModelManager>();
        env->tools_by_agent["ui_builder"] = {"Read", "run_agent", "agent_finish"};
        env->tools_by_agent["vond_coding"] = {"Read", "write_to_file", "finish"};
    }
    // Builds the factory from the services as they are at this moment, so they should be complete
    // before the call. Calling it again replaces the previous factory.
    DefaultAgentFactory& make() {
        factory = std::make_unique<DefaultAgentFactory>(services, FactorySettings{}, graphs.builder());
        return *factory;
    }
    // Without a list, extra_config is left as it was. With one, extra_config is created first,
    // since it is optional and must hold a value before its field can be set.
    V2RunTaskConfig base(std::optional<std::vector<std::string>> custom = std::nullopt) const {
        V2RunTaskConfig c;
        c.task_id = "t";
        c.gen_task_context.model_info.config_name = "cfg";
        c.gen_task_context.model_info.model_name = "parent-model";
        if (custom) {
            c.gen_task_context.model_info.extra_config.emplace();
            c.gen_task_context.model_info.extra_config->v3_custom_tool_list = std::move(custom);
        }
        return c;
    }
    // Needs an earlier make(), because the factory pointer is null until then. The agent kind and
    // the configuration are moved into the creation.
    Created<std::unique_ptr<CreatedAgent>> create(AgentKind kind, V2RunTaskConfig config) {
        return run(factory->create_agent(std::move(kind), std::move(config), task, nullptr));
    }
};

// The codes mix spellings, and the tool found has the catalogue's name: search_codebase gives
// "SearchCodebase" while write_to_product_document keeps its own.
TEST(CatalogueCustomTools, EachCodeOfTheCustomOrderFindsTheCatalogueToolThatStandsForIt) {
    // The maker gets a null argument and still finds each listed tool, so finding a tool needs no
    // services. Those matter later, when the factory creates it.
    const auto maker = catalogue_tool_maker(nullptr);
    const V2RunTaskConfig config;
    struct Case {
        ToolName code;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {ToolName::search_codebase, "SearchCodebase"}, {ToolName::apply_patch, "ApplyPatch"},
        {ToolName::run_command, "RunCommand"},         {ToolName::CheckCommandStatus, "CheckCommandStatus"},
        {ToolName::stop_command, "StopCommand"},       {ToolName::WebFetch, "WebFetch"},
        {ToolName::todo_write, "TodoWrite"},           {ToolName::GetDiagnostics, "GetDiagnostics"},
        {ToolName::open_preview, "OpenPreview"},       {ToolName::CompactFake, "CompactFake"},
        {ToolName::Complete, "Complete"},              {ToolName::ExitPlanMode, "ExitPlanMode"},
        {ToolName::Write, "Write"},                    {ToolName::Glob, "Glob"},
        {ToolName::write_to_product_document, "write_to_product_document"},
        {ToolName::WebSearch, "WebSearch"},
        // Not in the catalogue of this build.
        {ToolName::delete_file, std::nullopt},
    };
    for (const auto& c : cases) {
        auto tool = maker(c.code, config);
        // Checks presence in both directions: a code expected to be absent must give nothing, so
        // adding delete_file to the catalogue would fail this test.
        ASSERT_EQ(tool.has_value(), c.name.has_value()) << toolcall::tool_name_text(c.code);
        if (tool) {
            EXPECT_EQ(tool->name, *c.name);
        }
    }
}

// One listed tool that lacks its service fails the whole agent: "CompactFake" can be created
// alone, but together with "WebSearch" the result is an error naming the tool and the type of the
// missing service.
TEST(CatalogueCustomTools, TheFactoryCreatesListedToolsFromItsServicesAndFailsOnAMissingOne) {
    struct Case {
        std::vector<std::string> list;
        bool with_diagnostics = false;
        std::vector<std::string> tools;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        // Tools not listed are never created, so what they would need is not asked for.
        {{"CompactFake"}, false, {"CompactFake"}, std::nullopt},
        {{"CompactFake", "WebSearch"}, false, {},
         "Agent creation failed: WebSearch: " +
             framework::global_type_name<std::shared_ptr<const web_search::SearchService>>() + " not available"},
        {{"CompactFake", "GetDiagnostics"}, true, {"GetDiagnostics", "CompactFake"}, std::nullopt},
        {{"CompactFake", "GetDiagnostics"}, false, {},
         "Agent creation failed: GetDiagnostics: " +
             framework::global_type_name<tools::DiagnosticsSourceFactory>() + " not available"},
        // Then the snake_case tools of the process-wide registry, by wire name, then "run_mcp".
        {{"view_folder", "CompactFake", "nowhere"}, false, {"CompactFake", "view_folder"}, std::nullopt},
        {{"RunCommand"}, false, {},
         "Agent creation failed: RunCommand: " +
             framework::global_type_name<std::shared_ptr<const toolcall::ToolRegistry>>() + " not available"},
    };
    for (const auto& c : cases) {
        // A new fixture for each case keeps a diagnostics source registered in one case from
        // satisfying the next, which expects it to be missing.
        Fixture f;
        // The registered factory returns a null source. That is enough here because the creation
        // needs the factory to be present and no diagnostics are fetched.
        if (c.with_diagnostics)
            f.services.extensions->set_global<tools::DiagnosticsSourceFactory>(
                [](const framework::tool::ToolContext&) { return std::shared_ptr<tools::DiagnosticsSource>(); });
        f.make();
        auto agent = f.create(AgentType::ui_builder_coding, f.base(c.list));
        if (c.error) {
            ASSERT_FALSE(agent) << c.list.front();
            EXPECT_EQ(agent.error().text(), *c.error);
            continue;
        }
        ASSERT_TRUE(agent) << agent.error().text();
        // The order is not that of the custom list: "CompactFake" is listed before
        // "GetDiagnostics" and comes after it in the box. The unknown name "nowhere" is left out
        // without an error.
        EXPECT_EQ(names_of(*(*agent)->parts.toolbox), c.tools);
        // Only the case listing "view_folder" gets past this condition. The cast shows that this
        // tool comes through the adapter over the process-wide registry.
        if (auto folder = (*agent)->parts.toolbox->get("view_folder")) {
            EXPECT_TRUE(dynamic_cast<const adapter::V3ToolAdapter*>(folder->get()));
        }
    }
}

// A history service whose compactions record the model they were given (the rest unused here).
class CompactionModels final : public agent_v3_test::RecordedHistory {
public:
    CompactionModels() : RecordedHistory(nullptr) {}
    // Guards the list below, since a compaction runs apart from the test that started it.
    std::mutex models_mutex;
    std::vector<std::string> models;
    history_v2::HistoryTask<void> compact_history(chat::AgentContext context,
                                                  chat::SharedTurnFacts chat_context,
                                                  std::shared_ptr<const model::CustomModel> model,
                                                  std::shared_ptr<const model::CustomModel> compaction_model,
                                                  std::vector<std::string> ids, std::string user_message_id,
                                                  std::optional<history_v2::HistoryReadScope> scope,
                                                  std::optional<std::uint32_t> limit,
                                                  std::optional<std::string> reminders) override {
        {
            std::lock_guard lock(models_mutex);
            // An absent compaction model is recorded as an empty string, so each call leaves an
            // entry and a missing model shows up in the comparison.
            models.push_back(compaction_model ? compaction_model->config_name : "");
        }
        // This is a plain function, not a coroutine, so the model is recorded when the call is
        // made and not when the returned task is awaited. The base class still records the rest,
        // such as the reminders.
        return RecordedHistory::compact_history(std::move(context), std::move(chat_context), std::move(model),
                                                std::move(compaction_model), std::move(ids),
                                                std::move(user_message_id), std::move(scope), limit,
                                                std::move(reminders));
    }
};

// The base constructor runs first and leaves the factory unmade, so this one can fill in the
// history services before calling make(). The lambdas capture this, so the fixture must outlive
// every compaction it starts.
struct HistoryFixture : Fixture {
    std::shared_ptr<agent_v3_test::ListedMessages> messages = std::make_shared<agent_v3_test::ListedMessages>();
    std::shared_ptr<CompactionModels> history = std::make_shared<CompactionModels>();
    std::mutex seen_mutex;
    std::vector<std::string> summary_inputs;  // the model each summary lookup started from
    std::vector<std::string> template_inputs;  // the model each prompt template lookup was for

    HistoryFixture() {
        services.history.history_service = history;
        services.history.chat_message_service = messages;
        services.history.summary_model = [this](chat::AgentContext, model::CustomModel current, model::AgentScene)
            -> boost::asio::awaitable<std::optional<model::CustomModel>> {
            {
                // The lock sits in its own block so that it is released before the coroutine
                // returns its result.
                std::lock_guard lock(seen_mutex);
                summary_inputs.push_back(current.config_name);
            }
            model::CustomModel summary;
            // The name keeps a trace of its source: "cfg" would give "summary-of-cfg". A test can
            // then tell a summary model from the agent's model and see which one it was derived
            // from.
            summary.config_name = "summary-of-" + current.config_name;
            co_return summary;
        };
        services.history.prompt_template = [this](chat::AgentContext, model::CustomModel config, std::string)
            -> boost::asio::awaitable<std::optional<std::string>> {
            {
                std::lock_guard lock(seen_mutex);
                template_inputs.push_back(config.config_name);
            }
            co_return std::string("session reminders");
        };
        make();
    }
};

// Lists the root first and then its direct sub-agents. It does not go further down, so a
// sub-agent's own sub-agents would not be included.
std::vector<const CreatedAgent*> tree_of(const CreatedAgent& root) {
    std::vector<const CreatedAgent*> out{&root};
    for (const auto& sub : root.parts.sub_agents) out.push_back(sub.get());
    return out;
}

TEST(AgentHistoryStores, EveryAgentGetsItsOwnStoreThatFindsTheAgentsByTheFactorysRegistry) {
    HistoryFixture f;
    auto agent = f.create(AgentType::ui_builder, f.base());
    ASSERT_TRUE(agent) << agent.error().text();
    const auto agents = tree_of(**agent);
    // The root and three sub-agents. The number fixes the size of the tree, so the comparisons
    // below can't pass on an empty or shortened list.
    ASSERT_EQ(agents.size(), 4u);
    std::set<const HistoryStore*> stores;
    for (const auto* a : agents) {
        ASSERT_TRUE(a->parts.history_provider) << a->parts.name;
        stores.insert(a->parts.history_provider.get());
    }
    // The set merges equal pointers, so two agents sharing one store would make it smaller than
    // the list of agents.
    EXPECT_EQ(stores.size(), agents.size());

    // A known agent gets past the lookup to the session's messages (whose listing fails here); an
    // unknown one stops at the lookup.
    f.messages->failing_session = "s1";
    HistoryRunContext context;
    context.agent_context.chat_session_id = "s1";
    for (const auto* a : agents) {
        framework::agent::SaveRequest save;
        save.agent_name = a->parts.name;
        auto saved = run(a->parts.history_provider->save_messages(save, context));
        ASSERT_FALSE(saved);
        EXPECT_TRUE(std::holds_alternative<framework::core::history_error::StorageError>(saved.error()))
            << a->parts.name << ": " << saved.error().text();
    }
    // One listing was recorded for each agent, which confirms that every save reached the messages
    // of the session.
    EXPECT_EQ(f.messages->limits.size(), agents.size());
    framework::agent::SaveRequest stranger;
    stranger.agent_name = "nobody";
    auto refused = run(agents[0]->parts.history_provider->save_messages(stranger, context));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<framework::core::history_error::AgentNotFound>(refused.error()));
    // The count has not moved, so the unknown name was refused before any message was listed.
    EXPECT_EQ(f.messages->limits.size(), agents.size());
}

// Follows the model through the chain: the agent's own model goes to the summary lookup and to the
// template lookup, and the model that comes back from the first is what the history service
// receives.
TEST(AgentHistoryStores, ACompactionStartsFromTheAgentsModelAndReachesTheHistoryServiceWithItsSummaryModel) {
    HistoryFixture f;
    auto agent = f.create(AgentType::ui_builder_coding, f.base());
    ASSERT_TRUE(agent) << agent.error().text();
    const auto& parts = (*agent)->parts;
    const std::string model = (*agent)->run_config.gen_task_context.model_info.config_name;
    // Guards the checks below: with an empty name they would compare blank text and say little
    // about which model was used.
    ASSERT_FALSE(model.empty());

    framework::agent::HistoryRequest request;
    request.agent_name = parts.name;
    HistoryRunContext context;
    auto started = run(parts.history_provider->start_async_compaction(request, false, context));
    ASSERT_TRUE(started) << started.error().text();
    // Starting a compaction does not wait for its end. The test must wait here, for up to 20
    // seconds, before it reads the recorded lists without a lock and before the fixture the
    // lambdas point to is destroyed.
    ASSERT_TRUE(wait_history_compactions_idle(std::chrono::seconds(20)));

    // A list of exactly one entry also shows that the lookup ran once and not once for each
    // attempt or agent.
    EXPECT_EQ(f.summary_inputs, (std::vector<std::string>{model}));
    EXPECT_EQ(f.template_inputs, (std::vector<std::string>{model}));
    EXPECT_EQ(f.history->models, (std::vector<std::string>{"summary-of-" + model}));
    // This text comes from the fixture's prompt template lookup, so its arrival proves that the
    // template's result is handed on as the reminders.
    EXPECT_EQ(f.history->compaction_reminders, std::optional<std::string>("session reminders"));
}

// The type named in the agent's record wins, and a record without one falls back to the provider's
// type: vond_coder stays vond_coder, while an empty type gives ui_builder.
TEST(AgentHistoryModel, ASpecialisedProviderKeepsTheModelAndClientAndTakesTheAgentsType) {
    auto described = std::make_shared<const model::CustomModel>();
    llm_provider::AgentHistoryModel provider(described, AgentType::ui_builder, nullptr);
    struct Case {
        std::optional<AgentType> named;
        AgentType expected;
    };
    for (const Case& c :
         {Case{AgentType::vond_coder, AgentType::vond_coder}, Case{std::nullopt, AgentType::ui_builder}}) {
        auto special = provider.for_agent(HistoryAgentRecord{"a", c.named});
        EXPECT_EQ(special->agent_type(), c.expected);
        // Both checks compare pointers, so the specialised provider must share the original
        // description; an equal copy would not pass.
        EXPECT_EQ(special->model_description(), described);
        EXPECT_EQ(special->run_config(), described);
    }
    llm_provider::AgentHistoryModel bare(nullptr, AgentType::ui_builder, nullptr);
    // A provider made with a null description still hands out a non-null one, so callers of this
    // provider can read the model without a null check.
    ASSERT_TRUE(bare.model_description());
}

}  // namespace
}  // namespace corvo::agent_v3::workflow
