// The enricher's production neighbours: the LS listing within the model's limit, the projects'
// rule services and the turn's runtime environments.

#include "bootstrap/enricher_wiring.hpp"

#include "support/chat_context_fake.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace corvo::bootstrap {
namespace {

using namespace std::chrono_literals;
namespace ce = context_enricher;

ide_command::ListItem item(std::string path, bool is_file) {
    ide_command::ListItem entry;
    entry.path = std::move(path);
    entry.is_file = is_file;
    return entry;
}

TEST(EnricherWiring, TheListingIsTheLsToolsTreeCutAtTheModelsLimit) {
    auto listing = ls_tool_listing();
    const std::vector<ide_command::ListItem> entries{item("/w/src/b.ts", true), item("/w/src", false),
                                                     item("/w/a.md", true), item("/w/src/a.ts", true)};
    // With no model configuration the four entries come through uncut, so the notice must be
    // missing. The entries are given out of order on purpose, because the cut below depends on
    // sorting.
    auto whole = listing->render(entries, nullptr, "/w");
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->starts_with("There are more than")) << *whole;
    for (const char* name : {"a.md", "src", "a.ts", "b.ts"}) EXPECT_NE(whole->find(name), std::string::npos) << *whole;

    // A limit of 20 characters keeps "/w/a.md" and "/w/src" (sorted), and says the listing was cut.
    model::ModelExtraConfig small;
    // "/w/a.md" and "/w/src" have 7 and 6 characters, 13 together. The next path in order,
    // "/w/src/a.ts", has 11 and would bring the sum to 24, above 20.
    small.v3_ls_max_result_chars = 20;
    auto cut = listing->render(entries, &small, "/w");
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->starts_with("There are more than")) << *cut;
    EXPECT_NE(cut->find("a.md"), std::string::npos) << *cut;
    EXPECT_EQ(cut->find("b.ts"), std::string::npos) << *cut;
}

TEST(EnricherWiring, RuleServicesReadTheProjectsRules) {
    // Counts the loader's calls. The loader runs on the task runtime's threads, and the test reads
    // the counter once the future has delivered its result.
    int loads = 0;
    auto services = std::make_shared<rules::RuleServiceRegistry>(
        [&loads](chat::AgentContext, std::string scope, std::optional<std::vector<std::string>>)
            -> boost::asio::awaitable<std::expected<ide_command::GetRulesDetailsResponse, std::string>> {
            ++loads;
            ide_command::GetRulesDetailsResponse reply;
            // Other scopes get an empty reply, which is a success without rules, so the rules
            // checked below come from the project scope alone.
            if (scope == "project")
                reply.rules = {ide_command::RuleDetail{.file_path = "/p/ts.md",
                                                       .content = "typed",
                                                       .metadata = boost::json::object{{"description", "for ts"}},
                                                       .mode = "applyToSpecificFiles"},
                               ide_command::RuleDetail{.file_path = "/p/all.md", .content = "always"}};
            co_return reply;
        },
        nullptr);
    chat::AgentContext context;
    context.project_id = "p";
    // The coroutine runs on the runtime's threads and the test waits through a future. The bounded
    // wait makes a hang visible as a failed assertion before get() could block for good.
    auto done = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), services->get_project_rule_service(context),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto scanned = done.get();
    ASSERT_TRUE(scanned);
    // One scan asks the loader twice, and one of those calls is for the "project" scope.
    EXPECT_EQ(loads, 2);
    auto workspace = scanned->get_workspace_rules();
    ASSERT_EQ(workspace[rules::RuleApplyMode::apply_to_specific_files].size(), 1u);
    EXPECT_EQ(workspace[rules::RuleApplyMode::apply_to_specific_files][0]->path, "/p/ts.md");
    // The second rule was sent without a mode and is filed under always_apply.
    ASSERT_EQ(workspace[rules::RuleApplyMode::always_apply].size(), 1u);
    EXPECT_EQ(workspace[rules::RuleApplyMode::always_apply][0]->path, "/p/all.md");
    // The service of the same project without a load sees the same rules.
    auto cached = services->rule_service("p")->get_rule_by_path("/p/ts.md");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->content, "typed");
    EXPECT_EQ(cached->description, "for ts");
    // Rules are kept per project id, so a path known to "p" is unknown to "other". The lookups
    // start no load, which the unchanged counter confirms.
    EXPECT_FALSE(services->rule_service("other")->get_rule_by_path("/p/ts.md"));
    EXPECT_EQ(loads, 2);
}

// Lets a test set the environment list that the entity reports; unset, it reports that there is
// none.
class EntityWithEnvironments final : public testing::ChatContextEntityFake {
public:
    std::optional<protocol::RuntimeEnvironmentListResponse> environments;
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list() const override {
        return environments;
    }
};

TEST(EnricherWiring, TheTurnsRuntimeEnvironmentsBecomeThreeVariables) {
    auto environment = rules_environment_context(nullptr);
    // Runs one fill into a fresh map, so no variable carries over between calls. The coroutine
    // writes to this local map through a reference, so the lambda must not return before get() has
    // seen it end.
    auto fill = [&](const chat::ChatContextEntity& entity) {
        ce::VariablesMap variables;
        auto done = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                          environment->get_environment_info(entity, variables), boost::asio::use_future);
        // EXPECT is used because the lambda returns a value, and the ASSERT macros need a function
        // returning void.
        EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
        done.get();
        return variables;
    };
    EntityWithEnvironments entity;
    // Without a list no variable is set at all, not even a disabled flag.
    EXPECT_TRUE(fill(entity).empty());

    protocol::RuntimeEnvironmentListResponse list;
    list.supported_environments = {{"node"}, {"python"}};
    protocol::RuntimeEnvironment node;
    node.name = "node";
    node.version = "20.1";
    // A binary the IDE names goes by that name, one it does not by its file name.
    node.binaries = std::vector<protocol::RuntimeEnvironmentBinary>{
        {.path = "/opt/node/bin/node"}, {.name = "npm", .version = "10.2", .path = "/opt/node/lib/npm-cli.js"}};
    list.actived_environments = {node};
    entity.environments = list;
    auto variables = fill(entity);
    // The first binary has no name and appears as "node", the last part of its path. The second
    // appears as "npm" and not as "npm-cli.js", and its version 10.2 is left out. The activated
    // environments end with a line feed, while the supported ones are joined without a final one.
    EXPECT_EQ(variables["init_env_enabled"], "true");
    EXPECT_EQ(variables["actived_environments"], "- node@20.1 has installed, available commands: node, npm\n");
    EXPECT_EQ(variables["supported_environments"], "- node: tls\n- python: tls");
}

}  // namespace
}  // namespace corvo::bootstrap
