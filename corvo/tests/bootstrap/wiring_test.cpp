// The component container, the once-built module cell and the module of the domain services.

#include "bootstrap/component_container.hpp"
#include "bootstrap/domain_module.hpp"
#include "bootstrap/once_cell.hpp"

#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/apply/apply_service.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/commercial/commercial_service.hpp"
#include "domain/docset/docset_service.hpp"
#include "domain/interaction_flow/interaction_flow_service.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/git/git_service_impl.hpp"
#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"
#include "domain/plan/prompt_render/plan_prompt.hpp"
#include "domain/plan/prompt_render/plan_prompt_formatter.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "domain/privacy_mode/privacy_mode_service.hpp"
#include "domain/project/project_service.hpp"
#include "domain/summary/summary_service.hpp"
#include "domain/system_diagnosis/system_diagnosis_service.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "handler/router.hpp"
#include "handler/service_handler.hpp"
#include "infrastructure/common/rate_limiter.hpp"
#include "infrastructure/telemetry/quenby.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Named, so that the texts below can spell the fakes' type names out.
namespace corvo::wiring_test {

using Made = std::shared_ptr<std::vector<std::string>>;

// The interfaces hold nothing but a virtual destructor. That makes them polymorphic, which the
// tests need to cast a shared pointer from the interface to the implementation behind it.
struct Model {
    virtual ~Model() = default;
};
struct Store {
    virtual ~Store() = default;
};
struct Chat {
    virtual ~Chat() = default;
};
struct Git {
    virtual ~Git() = default;
};
struct Project {
    virtual ~Project() = default;
};

// Each fake adds its name to the shared list when it is constructed, so the list shows both the
// order of construction and how often each one was made.
struct ModelImpl final : Model {
    explicit ModelImpl(Made made) { made->push_back("Model"); }
};
struct StoreImpl final : Store {
    // The arguments given to bind come first in the constructor, and the resolved components
    // follow them. This one uses no component and so takes just the list and a path.
    StoreImpl(Made made, std::string path) : path(std::move(path)) { made->push_back("Store"); }
    std::string path;
};
struct ChatImpl final : Chat {
    // The body runs when model and store already exist, so "Chat" is recorded after both of them.
    // The pointers are kept so that a test can compare them with what the module holds.
    ChatImpl(Made made, std::shared_ptr<Model> model, std::shared_ptr<Store> store)
        : model(std::move(model)), store(std::move(store)) {
        made->push_back("Chat");
    }
    std::shared_ptr<Model> model;
    std::shared_ptr<Store> store;
};
struct GitImpl final : Git {
    GitImpl(Made made, std::shared_ptr<Model> model) : model(std::move(model)) { made->push_back("Git"); }
    std::shared_ptr<Model> model;
};
// Uses Chat, which has a Store of its own to hold. Keeping both pointers lets the test prove that
// the two components share one Store and not a copy each.
struct ProjectImpl final : Project {
    ProjectImpl(Made made, std::shared_ptr<Store> store, std::shared_ptr<Chat> chat)
        : store(std::move(store)), chat(std::move(chat)) {
        made->push_back("Project");
    }
    std::shared_ptr<Store> store;
    std::shared_ptr<Chat> chat;
};

// Nodes of a wiring with faults: node N uses the nodes of `Uses`.
template <int N>
struct Node {
    // Each number makes a separate type, so each is a separate key in the container and has its
    // own name in the error texts.
    virtual ~Node() = default;
};
template <int N, int... Uses>
struct NodeImpl final : Node<N> {
    // Takes one pointer per used node and drops it, since the fault tests care about resolution
    // and not about the objects. With no uses this is a constructor without parameters.
    explicit NodeImpl(std::shared_ptr<Node<Uses>>...) {}
};
template <int N, int... Uses>
void node(bootstrap::ComponentContainer& c) {
    // The first number is the node provided and the rest are what it uses: node<1, 4, 2> provides
    // node 1 from nodes 4 and 2, resolved in that order.
    c.bind<Node<N>, NodeImpl<N, Uses...>, Node<Uses>...>();
}

namespace {

using bootstrap::ComponentContainer;
using framework::TypeRegistry;

// Entries are stored under the shared pointer to the interface, so T must be the interface and not
// the implementation. A missing entry gives null instead of failing, which lets a test report it
// by name.
template <class T>
std::shared_ptr<T> held(const TypeRegistry& module) {
    const auto* handle = module.try_get_global<std::shared_ptr<T>>();
    return handle ? *handle : nullptr;
}

TEST(ComponentContainer, MakesEachImplementationOnceInFieldOrderAndSharesItEverywhere) {
    auto made = std::make_shared<std::vector<std::string>>();
    ComponentContainer c;
    // Chat is bound before the Model and Store it uses. The order of the table need not follow the
    // dependencies, because nothing is made until build.
    c.bind<Chat, ChatImpl, Model, Store>(made);
    c.bind<Git, GitImpl, Model>(made);
    c.bind<Project, ProjectImpl, Store, Chat>(made);
    c.bind<Model, ModelImpl>(made);
    c.bind<Store, StoreImpl>(made, std::string("agent.db"));
    auto parent = std::make_shared<TypeRegistry>();
    // An entry of the parent registry, read back through the module further down to show that the
    // module falls back on its parent.
    parent->set_global<int>(7);
    auto module = c.build(parent);

    // Chat, first in the table, builds what it uses left to right before itself; Model is made
    // once although Chat, Git and the module all hold it.
    EXPECT_EQ(*made, (std::vector<std::string>{"Model", "Store", "Chat", "Git", "Project"}));

    auto model = held<Model>(*module);
    auto store = held<Store>(*module);
    auto chat = std::dynamic_pointer_cast<ChatImpl>(held<Chat>(*module));
    auto git = std::dynamic_pointer_cast<GitImpl>(held<Git>(*module));
    auto project = std::dynamic_pointer_cast<ProjectImpl>(held<Project>(*module));
    // Stops here if a component is missing or has the wrong type, since the checks below follow
    // these pointers.
    ASSERT_TRUE(model && store && chat && git && project);
    // Shared pointers compare by address, so equality here means the very same object and not an
    // equal one.
    EXPECT_EQ(chat->model, model);
    EXPECT_EQ(git->model, model);
    EXPECT_EQ(chat->store, store);
    EXPECT_EQ(project->store, store);
    EXPECT_EQ(project->chat, chat);
    EXPECT_EQ(std::dynamic_pointer_cast<StoreImpl>(store)->path, "agent.db");
    // Resolving after the build returns the instance already made. The list still has five names
    // at the end, so this call constructed nothing.
    EXPECT_EQ(c.resolve<Model>(), model);
    EXPECT_EQ(module->get_global<int>(), 7);
    EXPECT_EQ(made->size(), 5u);
}

// Has the same constructor shape as ModelImpl but records another name, so the list tells which of
// the two was made.
struct OtherModelImpl final : Model {
    explicit OtherModelImpl(Made made) { made->push_back("OtherModel"); }
};

TEST(ComponentContainer, ARebindMakesTheOtherImplementationInThePlaceOfTheFirst) {
    auto made = std::make_shared<std::vector<std::string>>();
    ComponentContainer c;
    c.bind<Git, GitImpl, Model>(made);
    c.bind<Model, ModelImpl>(made);
    // Takes over the binding before anything is built, so the first implementation is not
    // constructed: the list holds "OtherModel" and no "Model".
    c.rebind<Model, OtherModelImpl>(made);
    auto module = c.build(nullptr);
    EXPECT_EQ(*made, (std::vector<std::string>{"OtherModel", "Git"}));
    auto git = std::dynamic_pointer_cast<GitImpl>(held<Git>(*module));
    ASSERT_TRUE(git);
    EXPECT_TRUE(std::dynamic_pointer_cast<OtherModelImpl>(git->model));

    ComponentContainer unknown;
    try {
        // A rebind needs an earlier bind for the same interface. Without one it throws at the call
        // itself, before any build.
        unknown.rebind<Model, OtherModelImpl>(made);
        // Reached when nothing was thrown; without it the test would pass silently in that case.
        ADD_FAILURE() << "rebound";
    } catch (const bootstrap::WiringError& e) {
        EXPECT_STREQ(e.what(), "No component provides corvo::wiring_test::Model");
    }
}

TEST(ComponentContainer, AWiringFaultStopsTheBuildWithItsText) {
    // Each case wires a container and names the exact error text. The text has to match wherever
    // the fault is raised, in the wiring call or in the build.
    struct Case {
        std::string name;
        std::function<void(ComponentContainer&)> wire;
        std::string text;
    } cases[] = {
        {"a component that uses itself", [](ComponentContainer& c) { node<1, 1>(c); },
         "Circular dependency detected while resolving corvo::wiring_test::Node<1>. Resolution chain: "
         "corvo::wiring_test::Node<1>"},
        {"a cycle of three",
         [](ComponentContainer& c) {
             // Resolving node 1 asks for 2, which asks for 3, which asks for 1 again. The message
             // names the component met a second time, and the chain lists those still being
             // resolved, without repeating it at the end.
             node<1, 2>(c);
             node<2, 3>(c);
             node<3, 1>(c);
         },
         "Circular dependency detected while resolving corvo::wiring_test::Node<1>. Resolution chain: "
         "corvo::wiring_test::Node<1> -> corvo::wiring_test::Node<2> -> corvo::wiring_test::Node<3>"},
        {"a cycle reached through a component outside it",
         [](ComponentContainer& c) {
             node<4>(c);
             // Node 4 is complete by the time node 1 goes on to node 2, so it is missing from the
             // chain. Node 1 is still waiting and does appear, although the cycle is just 2 and 3
             // and the message names node 2.
             node<1, 4, 2>(c);
             node<2, 3>(c);
             node<3, 2>(c);
         },
         "Circular dependency detected while resolving corvo::wiring_test::Node<2>. Resolution chain: "
         "corvo::wiring_test::Node<1> -> corvo::wiring_test::Node<2> -> corvo::wiring_test::Node<3>"},
        {"an interface nobody provides", [](ComponentContainer& c) { node<1, 9>(c); },
         "No component provides corvo::wiring_test::Node<9>"},
        {"an interface provided twice",
         [](ComponentContainer& c) {
             node<1>(c);
             node<1>(c);
         },
         "Component provided twice: corvo::wiring_test::Node<1>"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ComponentContainer c;
        // The outer handler takes a fault raised by the wiring itself, in which case there is
        // nothing to build. The inner one takes faults of the build, so that the second attempt
        // still runs.
        try {
            k.wire(c);
            // Twice: a failed resolution leaves nothing behind on the chain.
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    (void)c.build(nullptr);
                    ADD_FAILURE() << "built";
                } catch (const bootstrap::WiringError& e) {
                    // The expected text is a std::string, so this compares characters. The earlier
                    // check against a literal needs EXPECT_STREQ, because two char pointers would
                    // compare by address.
                    EXPECT_EQ(e.what(), k.text);
                }
            }
        } catch (const bootstrap::WiringError& e) {
            EXPECT_EQ(e.what(), k.text);
        }
    }
}

TEST(OnceCell, ConcurrentFirstCallersWaitForOneBuildAndShareIt) {
    constexpr int callers = 8;
    bootstrap::OnceCell<std::shared_ptr<int>> cell;
    std::atomic<int> builds{0};
    // Holds each thread until all eight have arrived, so that the first calls overlap as far as
    // possible. The count must equal the number of threads, or they would wait for good.
    std::latch start(callers);
    // Sized in advance so that each thread writes its own element; no lock is needed and the
    // vector does not grow under them.
    std::vector<const int*> got(callers);
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            got[i] = cell.get_or_build([&] {
                        // Atomic because a cell that let two builders run would have them count at
                        // the same time, and the count must be reliable in that very case.
                        ++builds;
                        return std::make_shared<int>(42);
                    }).get();
        });
    // Destroying a std::jthread joins it. After this line all the writes to got are finished and
    // visible here, so the checks must not move above it.
    threads.clear();
    EXPECT_EQ(builds.load(), 1);
    // The addresses are collected in a set, and a size of one means that the callers received the
    // same object. The cell still owns it, so the raw pointers are valid.
    EXPECT_EQ(std::set<const int*>(got.begin(), got.end()).size(), 1u);
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(*got[0], 42);
}

TEST(OnceCell, ABuildThatThrowsLeavesTheCellToTheNextCaller) {
    bootstrap::OnceCell<int> cell;
    // The return type is spelled out because a lambda that does nothing but throw would be deduced
    // to return void, which does not fit a cell of int.
    EXPECT_THROW(cell.get_or_build([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(cell.get_or_build([] { return 3; }), 3);
    // The cell is filled by now, so the stored 3 comes back and the builder that would give 4 has
    // no effect.
    EXPECT_EQ(cell.get_or_build([] { return 4; }), 3);
}

// Every interface the handlers and start-up resolve, with what stands behind it today; the
// handlers' own entries stay reachable below the domain services.
TEST(DomainModule, HoldsEveryDomainServiceOnceOnTopOfTheHandlersOwnEntries) {
    // A default-constructed connection is enough here, as the test looks at which objects the
    // module holds and runs no query through them.
    auto module = bootstrap::build_domain_module(dal::AgentDbConnection{});
    // Each entry pairs a name with the answer to one lookup. Casting a null pointer gives null, so
    // a missing service and one with another implementation both read as false. The double
    // negation is needed because a shared pointer converts to bool only explicitly.
    std::vector<std::pair<std::string, bool>> checks{
        {"ChatTurnRepository", !!std::dynamic_pointer_cast<chat_turn::ChatTurnRepositoryImpl>(
                                   held<chat_turn::ChatTurnRepository>(*module))},
        {"ProjectService",
         !!std::dynamic_pointer_cast<project::ProjectServiceImpl>(held<project::ProjectService>(*module))},
        {"ProjectRepository",
         !!std::dynamic_pointer_cast<project::ProjectRepositoryImpl>(held<project::ProjectRepository>(*module))},
        {"ApplyService", !!held<apply::ApplyService>(*module)},
        {"ConfigurationRepository", !!std::dynamic_pointer_cast<user_configuration::ConfigurationRepositoryImpl>(
                                        held<user_configuration::ConfigurationRepository>(*module))},
        {"ConfigurationService", !!std::dynamic_pointer_cast<user_configuration::ConfigurationServiceImpl>(
                                     held<user_configuration::ConfigurationService>(*module))},
        {"ToolcallService",
         !!std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(held<toolcall::ToolcallService>(*module))},
        {"PlanServiceV2",
         !!std::dynamic_pointer_cast<plan::PlanServiceV2Impl>(held<plan::PlanServiceV2>(*module))},
        {"GitService", !!std::dynamic_pointer_cast<git::GitServiceImpl>(held<git::GitService>(*module))},
        {"CommercialService", !!held<commercial::CommercialService>(*module)},
        {"PrivacyModeService", !!held<privacy_mode::PrivacyModeService>(*module)},
        {"MultimodalService", !!std::dynamic_pointer_cast<multimodal::MultimodalServiceImpl>(
                                  held<multimodal::MultimodalService>(*module))},
        {"SummaryRepository",
         !!std::dynamic_pointer_cast<summary::SummaryRepositoryImpl>(held<summary::SummaryRepository>(*module))},
        {"SummaryService",
         !!std::dynamic_pointer_cast<summary::SummaryServiceImpl>(held<summary::SummaryService>(*module))},
        {"MultiRootPathRepository", !!std::dynamic_pointer_cast<multi_root_path::MultiRootPathRepositoryImpl>(
                                        held<multi_root_path::MultiRootPathRepository>(*module))},
        {"MultiRootPathService", !!std::dynamic_pointer_cast<multi_root_path::MultiRootPathServiceImpl>(
                                     held<multi_root_path::MultiRootPathService>(*module))},
        {"SystemDiagnosisService", !!held<system_diagnosis::SystemDiagnosisService>(*module)},
        {"DocsetService", !!held<docset::DocsetService>(*module)},
        {"InteractionFlowService", !!held<interaction_flow::InteractionFlowService>(*module)},
        {"QuenbyCollector", !!held<telemetry::QuenbyCollector>(*module)},
        {"RateLimiter", !!held<common::RateLimiter>(*module)},
        {"ChatHandler", !!held<handler::ChatHandler>(*module)},
        {"PlanPromptRenderService", !!std::dynamic_pointer_cast<plan::prompt_render::PlanPromptRenderServiceImpl>(
                                        held<plan::prompt_render::PlanPromptRenderService>(*module))},
        {"SimplePlanService's enricher", [&] {
             // A null plan or a plan without enricher services reads as false instead of being
             // dereferenced. Each neighbour has to be set, and the content security one must be
             // the concrete implementation.
             auto plan = held<plan::SimplePlanService>(*module);
             const auto* enricher = plan ? plan->enricher_services() : nullptr;
             return enricher && enricher->ide && enricher->rules && enricher->ls_renderer && enricher->memory_projects &&
                    !!std::dynamic_pointer_cast<content_security::ContentSecurityServiceImpl>(enricher->content_security);
         }()},
        {"PlanPrompt, the v3 agents' plan prompt formatter", [&] {
             auto tools = held<agent_process_v3::V3ToolServices>(*module);
             // The formatter's slot is kept in the registry of the v3 tools and not in the module
             // itself, so the check goes through the tool services first.
             const auto* slot =
                 tools ? tools->registry->try_get_global<agent_v3::prompt_provider::PlanPromptFormatterSlot>() : nullptr;
             return held<plan::prompt_render::PlanPrompt>(*module) && slot &&
                    std::dynamic_pointer_cast<plan::prompt_render::PlanPromptFormatter>(slot->formatter);
         }()},
    };
    // EXPECT lets the loop go on after a failure, so one run names every service that is missing.
    for (const auto& [name, present] : checks) EXPECT_TRUE(present) << name;
    EXPECT_EQ(held<git::GitService>(*module), held<git::GitService>(*module));
}

TEST(DomainModule, ConcurrentFirstCallersGetTheOneProcessWideModule) {
    constexpr int callers = 6;
    std::latch start(callers);
    // Shared pointers are kept so that the comparison below is between live modules; the address
    // of a destroyed one could be used again.
    std::vector<std::shared_ptr<const handler::ServiceModule>> got(callers);
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each caller passes a connection of its own, but one module results, so a call that
            // finds the module already built gets it whatever connection it brings.
            got[i] = bootstrap::global_module(dal::AgentDbConnection{});
        });
    // Joins the threads before the results are read.
    threads.clear();
    ASSERT_TRUE(got[0]);
    for (const auto& m : got) EXPECT_EQ(m, got[0]);
    // A call made after the race gets the same module as well.
    EXPECT_EQ(bootstrap::global_module(dal::AgentDbConnection{}), got[0]);
    EXPECT_TRUE(held<project::ProjectService>(*got[0]));
}

// The model sync of the module listens on the control start-up gave the boot configuration
// watcher, and the module's custom-model relay is the watcher's; the sync ends with the module.
TEST(DomainModule, TheModelSyncAndTheRelayAreTheHandlesStartUpMade) {
    auto handles = bootstrap::make_process_handles(base::task_runtime().executor());
    // The container lives just inside this lambda. It keeps the instances it made, so a container
    // that outlived the module would hold on to the sync and the last check could not succeed.
    auto module = [&] {
        bootstrap::ComponentContainer container;
        // The rebind has to come after this wiring, because it replaces an existing binding, and
        // before build, because build constructs the adapter.
        bootstrap::wire_domain_services(container, dal::AgentDbConnection{}, {handles, std::nullopt});
        // Every catalogue fetch fails at once: nothing leaves the machine.
        container.rebind<adapter::LLMAdapter, adapter::UnavailableLLMAdapter>();
        return container.build(handler::default_service_module());
    }();
    // Both compare addresses: the module has to hold the objects made at start-up, as equal copies
    // would leave the watcher talking to a control that no component listens to.
    EXPECT_EQ(held<model::CustomModelProxy>(*module), handles->custom_model_proxy);
    // The handlers forward contexts through the module's control.
    EXPECT_EQ(held<model::ModelSyncControl>(*module), handles->model_sync_control);
    auto sync = held<model::ModelInfoSync>(*module);
    ASSERT_TRUE(sync);
    EXPECT_FALSE(handles->model_sync_control->listening());
    chat::AgentContext context;
    context.user_info.user_id = "wired-user";
    // The first call starts listening and returns true; the same call repeated below returns false
    // because the sync is already running.
    EXPECT_TRUE(sync->keep_syncing(context));
    EXPECT_TRUE(handles->model_sync_control->listening());
    EXPECT_FALSE(sync->keep_syncing(context));
    // The test's own reference has to go before the module is released. With it still held, the
    // sync would outlive the module and the control would go on listening.
    sync.reset();
    module.reset();
    EXPECT_FALSE(handles->model_sync_control->listening());
}

// The model catalogue is the one start-up made: what is merged there, the module's components
// read, and the module of other handles reads a catalogue of its own.
TEST(DomainModule, TheModelCatalogueIsTheOneStartUpMade) {
    // Builds one module from the given handles, again with the adapter whose fetches fail, so that
    // whatever the catalogue holds was put there by the test.
    auto wired = [](std::shared_ptr<bootstrap::ProcessHandles> handles) {
        bootstrap::ComponentContainer container;
        bootstrap::wire_domain_services(container, dal::AgentDbConnection{}, {std::move(handles), std::nullopt});
        container.rebind<adapter::LLMAdapter, adapter::UnavailableLLMAdapter>();
        return container.build(handler::default_service_module());
    };
    auto handles = bootstrap::make_process_handles(base::task_runtime().executor());
    chat::AgentContext context;
    context.user_info.user_id = "catalogue-user";
    {
        // The write access is confined to this block and given up before the modules are wired and
        // read the catalogue.
        auto state = *handles->model_manager->try_write();
        // The selected name and the entry stored under it are both set. The key is made from the
        // same context, function and name that the lookup below works with, so the user id has to
        // be filled in first.
        state->current_config_name = "picked-config";
        state->maps.config_entries[model::model_config_key(context, model::RawChatFunction::chat, "picked-config",
                                                            true)] = {};
    }
    auto module = wired(handles);
    // A second module from handles of its own, in the same process. It must not see the entry
    // above, which shows that the catalogue belongs to the handles and is not a global.
    auto other = wired(bootstrap::make_process_handles(base::task_runtime().executor()));
    EXPECT_EQ(held<model::SharedModelManager>(*module), handles->model_manager);
    // Blocks until the coroutine has finished. That keeps the local catalogue pointer and the
    // captured context alive for as long as the coroutine can use them.
    auto current = [&](const TypeRegistry& m) {
        auto catalogue = held<model::AutoModeCatalogue>(m);
        return boost::asio::co_spawn(base::task_runtime().executor(),
                                     catalogue->current_config_info(context, model::RawChatFunction::chat),
                                     boost::asio::use_future)
            .get();
    };
    auto picked = current(*module);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->config_name, "picked-config");
    EXPECT_FALSE(current(*other));
}

// One record of background commands: what a tool remembers, the model's memory service renders;
// the memory services are the real ones.
TEST(DomainModule, ToolsAndModelCallsShareOneRecordOfBackgroundCommands) {
    auto module = bootstrap::build_domain_module(dal::AgentDbConnection{});
    // The two lookups give the two sides of one record: the tools write through this interface and
    // the memory service reads through the other. Separate records would leave the reading side
    // empty.
    auto tools = held<toolcall::CommandMemory>(*module);
    auto memory = held<memory::MemoryService>(*module);
    ASSERT_TRUE(tools && memory);
    chat::AgentContext context;
    context.project_id = "wired-project";
    // The tool call's id comes first and the command's own id second. The preview address is added
    // later under the command's id, and the id lookup goes from the call to the command.
    tools->remember(context, toolcall::BackgroundCommand{"call-1", "cmd-1", "npm run dev", "/w", ""});
    tools->record_preview_url(context, "cmd-1", "http://localhost:5173");
    EXPECT_EQ(tools->command_id_of(context, "call-1"), "cmd-1");
    auto commands = boost::asio::co_spawn(base::task_runtime().executor(), memory->background_commands(context),
                                          boost::asio::use_future)
                        .get();
    ASSERT_TRUE(commands);
    // Asserted because at() throws for a missing key, which would end the test with an exception
    // and not with a clear failure.
    ASSERT_EQ(commands->count("cmd-1"), 1u);
    EXPECT_EQ(commands->at("cmd-1").script, "npm run dev");
    EXPECT_EQ(commands->at("cmd-1").preview_url, "http://localhost:5173");
    // Checks the concrete types, since a substitute behind either interface would pass a plain
    // test for null.
    EXPECT_TRUE(std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(held<memory::CoreMemoryService>(*module)));
    EXPECT_TRUE(std::dynamic_pointer_cast<memory::ChatMemoryServiceImpl>(held<memory::ChatMemoryService>(*module)));
    auto toolcalls = std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(held<toolcall::ToolcallService>(*module));
    ASSERT_TRUE(toolcalls);
    // These two look for the types that must not be there: the cast gives null when the tool call
    // service was wired with something else.
    EXPECT_FALSE(std::dynamic_pointer_cast<toolcall::UnavailableCoreMemoryToolService>(toolcalls->core_memory_service()))
        << "the core memory tool works on the core memory service";
    EXPECT_FALSE(std::dynamic_pointer_cast<toolcall::FixedShallowMementoLimit>(toolcalls->memento_service()))
        << "the condensing tool works on the memento file";
}

}  // namespace
}  // namespace corvo::wiring_test
