/*
 * Replaces the services around the enricher with in-memory objects, so a test sets the answers
 * first, drives the real coroutines to their end, and then reads what was asked. Public fields are
 * either inputs the test fills or records the fakes append to. Fakes creates one object per
 * service, and services() passes on shared pointers to those same objects, so a later change to a
 * field still reaches the code under test. The two runners block the calling thread until the work
 * is done. The fields have no lock, so touch them only before a run or after it has returned.
 */
#pragma once
// Fakes of the enricher's neighbours and a runner for its coroutines.

#include "domain/agent/agent_provider.hpp"
#include "../support/chat_context_fake.hpp"
#include "domain/context_enricher/context_enricher.hpp"
#include "../rules/rule_service_stub.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context_enricher::test {

// Hands back the coroutine's value, so the caller waits here for the work to end. Work without a
// result goes through run_void.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return corvo::test_support::run_on_own_strand(std::move(work));
}

// The work is spawned on a strand of the task runtime while this thread blocks on the future. Call
// it from outside the runtime: a runtime thread waiting here could be the one the work needs.
inline void run_void(boost::asio::awaitable<void> work) {
    auto done = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Returning after a timeout would unwind the test while the coroutine may still use its
        // locals by reference, so the failure is reported first and the process then ends.
        ADD_FAILURE() << "the coroutine did not finish";
        std::abort();
    }
    // Rethrows an exception that escaped the coroutine; without this call it would stay unnoticed
    // in the future.
    done.get();
}

// The record carries its own agent type. A test that changes FakeEntity::type does not change this
// one, which stays builder_v3.
inline std::shared_ptr<agent::AgentProvider> fake_provider() {
    agent::Agent record;
    record.type = agent_v3::AgentType::builder_v3;
    record.name = "agent";
    record.agent_id = "id";
    return agent::provider_of_record(std::move(record), nullptr);
}

// A chat context entity with the values the enricher reads; everything else answers neutrally.
class FakeEntity final : public testing::ChatContextEntityFake {
public:
    agent_v3::AgentType type = agent_v3::AgentType::builder_v3;
    std::shared_ptr<agent::AgentProvider> provider = fake_provider();
    chat::SharedCustomModel model_info = std::make_shared<model::CustomModel>();
    // A separate object from model_info, so replacing one of the two leaves the other at its empty
    // default.
    chat::SharedCustomModel current_model = std::make_shared<model::CustomModel>();
    std::optional<agent::AgentDefinition> definition;
    std::string message_id = "msg-1";
    chat::AgentContext context;
    bool decoupled = false;
    bool workspace_mentioned = false;

    // Returns a reference into the entity, so it is valid only while the entity lives. This
    // context is also separate from the one a test puts in its plan.
    const chat::AgentContext& agent_context() const override { return context; }
    std::string reply_to_message_id() const override { return message_id; }
    chat::SharedCustomModel get_model_info() const override { return model_info; }
    chat::SharedCustomModel current_model_info() const override { return current_model; }
    std::optional<agent::AgentDefinition> agent_definition() const override { return definition; }
    agent_v3::AgentType agent_type() const override { return type; }
    std::shared_ptr<agent::AgentProvider> agent_provider() const override { return provider; }
    bool is_decoupled_mode() const override { return decoupled; }
    bool is_workspace_mentioned() const override { return workspace_mentioned; }
};

class FakeIde final : public EnricherIde {
public:
    std::map<std::string, std::vector<RuleDetail>> rules;  // by target file
    // When set, every rules request fails with this text, whatever the rules map holds.
    std::optional<std::string> rules_error;
    std::map<std::string, std::vector<ide_command::ListItem>> folders;
    std::vector<std::string> rule_requests;
    std::vector<std::string> listed;

    boost::asio::awaitable<std::expected<std::vector<RuleDetail>, std::string>> get_rules_details(
        chat::AgentContext, std::string target_file_path) override {
        // Recorded before the error check, so failed requests appear in the list too.
        rule_requests.push_back(target_file_path);
        if (rules_error) co_return std::unexpected(*rules_error);
        // The subscript adds an empty list for an unknown file, so a file without an entry gives
        // success with no rules, not an error.
        co_return rules[target_file_path];
    }
    boost::asio::awaitable<std::expected<std::vector<ide_command::ListItem>, std::string>> list_folder_entries(
        chat::AgentContext, std::string path) override {
        listed.push_back(path);
        auto it = folders.find(path);
        // Unlike rules, a folder that was not set up is an error. To get an empty listing, the
        // test must add the path with an empty vector.
        if (it == folders.end()) co_return std::unexpected(std::string("Path not found."));
        co_return it->second;
    }
};

// A rule the fake service has loaded.
struct CachedRule {
    std::string content;
    std::optional<std::string> description;
};

// Claims are only logged here, not tracked: asking twice for the same path gives the same answer
// both times, and releasing a path does not change later answers.
class FakeRuleService final : public rules::testing::RuleServiceStub {
public:
    std::set<std::string> refused;
    std::map<std::string, CachedRule> cached;
    std::map<rules::RuleApplyMode, std::vector<std::string>> by_mode;
    // One inner list per call, whereas released joins the paths of all its calls and loses the
    // call borders.
    std::vector<std::vector<std::string>> recorded;
    std::vector<std::string> asked;
    std::vector<std::string> released;

    boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(
        std::string, std::optional<std::string>, bool, std::string rule_path, std::optional<std::string>) override {
        asked.push_back(rule_path);
        co_return !refused.contains(rule_path);
    }
    boost::asio::awaitable<rules::Tracked> record_attached_rules(std::string, std::optional<std::string>, bool,
                                                                 std::string, std::vector<std::string> rule_paths) override {
        recorded.push_back(std::move(rule_paths));
        co_return rules::Tracked{};
    }
    void release_claims(const std::string&, const std::vector<std::string>& rule_paths) override {
        released.insert(released.end(), rule_paths.begin(), rule_paths.end());
    }
    // An unknown path gives null. A known one gives a new entity on each call, so compare contents
    // and not pointers. The apply mode is left at its default, since cached has none.
    rules::SharedRule get_rule_by_path(const std::string& path) const override {
        auto it = cached.find(path);
        if (it == cached.end()) return nullptr;
        rules::RuleEntity rule;
        rule.path = path;
        rule.content = it->second.content;
        rule.description = it->second.description;
        return std::make_shared<const rules::RuleEntity>(std::move(rule));
    }
    // Built from by_mode alone: these entities have a path and a mode but no content, even if
    // cached has an entry for the same path.
    rules::WorkspaceRules get_workspace_rules() const override {
        rules::WorkspaceRules out;
        for (const auto& [mode, paths] : by_mode)
            for (const auto& path : paths) {
                rules::RuleEntity rule;
                rule.path = path;
                rule.mode = mode;
                out[mode].push_back(std::make_shared<const rules::RuleEntity>(std::move(rule)));
            }
        return out;
    }
};

// Every project's rule service is the one fake.
struct FakeRuleServices {
    std::shared_ptr<FakeRuleService> service = std::make_shared<FakeRuleService>();
    // The factory keeps a copy of the pointer made at construction, so change the service in
    // place; assigning a new one to the field would leave the registry on the old. The service
    // must also stay declared first, as this initialiser reads it.
    std::shared_ptr<rules::RuleServiceRegistry> registry =
        std::make_shared<rules::RuleServiceRegistry>([s = service] { return s; });
};

class FakeMbSource final : public branding::MbConfigSource {
public:
    branding::MbConfig config;
    boost::asio::awaitable<std::expected<branding::MbConfig, std::string>> fetch_mb_config() override {
        co_return config;
    }
};

class FakeContentSecurity final : public ContentSecurityService {
public:
    // On by default, so a test goes through the content check unless it turns this off.
    bool applies = true;
    content_security::Outcome outcome = content_security::Pass{};
    std::vector<std::string> checked;
    bool should_apply(const chat::AgentContext&) override { return applies; }
    boost::asio::awaitable<content_security::Outcome> check_content_security(
        std::string text, content_security::Scene, content_security::ExecutionPoint,
        chat::AgentContext) override {
        checked.push_back(std::move(text));
        co_return outcome;
    }
};

class FakeEnvironment final : public rules::EnvironmentContextService {
public:
    // Counts the rendering calls, which lets a test show that a stopped turn never got this far.
    int rules_rendered = 0;
    boost::asio::awaitable<void> get_environment_info(const chat::TurnFacts&, VariablesMap& v) override {
        v["init_env_enabled"] = "true";
        co_return;
    }
    boost::asio::awaitable<void> render_rules_context(chat::AgentContext, const model::CustomModel*,
                                                      VariablesMap& v) override {
        ++rules_rendered;
        v["environment_context"] = "rules";
        co_return;
    }
};

class FakeCoreMemory final : public CoreMemoryService {
public:
    // Has three cases to set: a text, success without a text (the default), and an error.
    std::expected<std::optional<std::string>, std::string> answer = std::optional<std::string>{};
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_core_memories_rendered_variable(
        chat::AgentContext, const chat::TurnFacts&, const model::CustomModel*, bool) override {
        co_return answer;
    }
};

class FakeWiki final : public WikiService {
public:
    std::expected<std::optional<WikiRepoInfo>, std::string> info = std::optional<WikiRepoInfo>{};
    std::expected<boost::json::value, std::string> meta = boost::json::value(boost::json::object{{"root", "r"}});
    boost::asio::awaitable<std::expected<std::optional<WikiRepoInfo>, std::string>> fetch_wiki_repo_info(
        chat::AgentContext, std::string) override {
        co_return info;
    }
    std::expected<boost::json::value, std::string> collect_repo_meta(const std::string&) override { return meta; }
};

class FakeMemoryProjects final : public MemoryProjects {
public:
    std::optional<std::string> id;
    std::optional<std::string> get_project_id_by_workspace_folder(const chat::AgentContext&) override { return id; }
};

// Every neighbour as a fake.
struct Fakes {
    std::shared_ptr<FakeIde> ide = std::make_shared<FakeIde>();
    std::shared_ptr<FakeRuleServices> rules = std::make_shared<FakeRuleServices>();
    std::shared_ptr<FakeMbSource> mb = std::make_shared<FakeMbSource>();
    std::shared_ptr<FakeContentSecurity> security = std::make_shared<FakeContentSecurity>();
    std::shared_ptr<FakeEnvironment> environment = std::make_shared<FakeEnvironment>();
    std::shared_ptr<FakeCoreMemory> core_memory = std::make_shared<FakeCoreMemory>();
    std::shared_ptr<FakeWiki> wiki = std::make_shared<FakeWiki>();
    std::shared_ptr<FakeMemoryProjects> projects = std::make_shared<FakeMemoryProjects>();

    EnricherServices services() const {
        EnricherServices s;
        s.ide = ide;
        // The enricher gets the registry, not the service, so it reaches the fake rule service
        // through the factory.
        s.rules = rules->registry;
        s.mask_config = mb;
        s.content_security = security;
        s.environment = environment;
        s.core_memory = core_memory;
        s.wiki = wiki;
        s.memory_projects = projects;
        return s;
    }
};

}  // namespace corvo::context_enricher::test
