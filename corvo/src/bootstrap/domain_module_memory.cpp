// The memory side of the tool and memory services' wiring: the tools' views of the memory services
// (background commands, core memory, memento), the A/B configurations, the builtin skills, the
// core memory, the chat memory gates and the context sources.
#include "bootstrap/domain_module_parts.hpp"

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/memory/core_memory/core_memory_snapshot.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"

namespace corvo::bootstrap {

namespace {

// The tool layer's view of the memory service's record of background commands.
class SharedCommandMemory final : public toolcall::CommandMemory {
public:
    explicit SharedCommandMemory(std::shared_ptr<memory::MemoryServiceImpl> memory) : memory_(std::move(memory)) {}
    // Records the command first and attaches the preview URL to the same id afterwards. An empty
    // URL is not written; record_preview_url can still add one later.
    void remember(const chat::AgentContext& context, toolcall::BackgroundCommand command) override {
        const std::string command_id = command.command_id;
        memory_->add_background_command(context, command.command_id, std::move(command.command_line),
                                        std::move(command.cwd), std::move(command.toolcall_id));
        if (!command.preview_url.empty())
            memory_->set_command_preview_url(context, command_id, std::move(command.preview_url));
    }
    std::optional<std::string> command_id_of(const chat::AgentContext& context, std::string_view toolcall_id) override {
        return memory_->find_command_id_by_toolcall_id(context, std::string(toolcall_id));
    }
    void record_preview_url(const chat::AgentContext& context, std::string_view command_id, std::string url) override {
        memory_->set_command_preview_url(context, std::string(command_id), std::move(url));
    }

private:
    std::shared_ptr<memory::MemoryServiceImpl> memory_;
};

// The core memory tool's view of the core memory service.
class CoreMemoryTools final : public toolcall::CoreMemoryToolService {
public:
    // Takes the implementation class and not its interface, since the calls below are templates
    // over the entity type and a template member cannot be virtual.
    explicit CoreMemoryTools(std::shared_ptr<memory::CoreMemoryServiceImpl> service) : service_(std::move(service)) {}

    // The scope picks the entity type: user selects the user entity, any other value the project
    // one. The branches stay separate because the entity type is a template argument, fixed at
    // compile time. The service's error is reduced to its text, which is all the tool layer's
    // signature carries. The answer can have fewer entries than the service's list, as results_of
    // drops some.
    boost::asio::awaitable<std::expected<std::vector<std::optional<toolcall::AddedCoreMemory>>, std::string>>
    add_core_memories(chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string plan_item_id,
                      std::vector<toolcall::NewCoreMemory> memories) override {
        std::vector<memory::NewCoreMemory> items;
        for (auto& m : memories) items.push_back(convert(std::move(m)));
        if (scope == toolcall::CoreMemoryScope::user) {
            auto added = co_await service_->add_core_memories<memory::UserCoreMemoryEntity>(
                std::move(context), std::move(plan_item_id), std::move(items));
            if (!added) co_return std::unexpected(added.error().text());
            co_return results_of(*added);
        }
        auto added = co_await service_->add_core_memories<memory::ProjectCoreMemoryEntity>(
            std::move(context), std::move(plan_item_id), std::move(items));
        if (!added) co_return std::unexpected(added.error().text());
        co_return results_of(*added);
    }
    // The new content is converted once before the branch, since both scopes take the same item
    // type. Whatever the service returns on success is not passed on; the caller learns only that
    // the update went through.
    boost::asio::awaitable<std::expected<void, std::string>> update_core_memory(
        chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string plan_item_id, std::string memento_id,
        toolcall::NewCoreMemory m) override {
        auto item = convert(std::move(m));
        if (scope == toolcall::CoreMemoryScope::user) {
            auto r = co_await service_->update_core_memory<memory::UserCoreMemoryEntity>(
                std::move(context), std::move(plan_item_id), std::move(memento_id), std::move(item));
            if (!r) co_return std::unexpected(r.error().text());
            co_return std::expected<void, std::string>();
        }
        auto r = co_await service_->update_core_memory<memory::ProjectCoreMemoryEntity>(
            std::move(context), std::move(plan_item_id), std::move(memento_id), std::move(item));
        if (!r) co_return std::unexpected(r.error().text());
        co_return std::expected<void, std::string>();
    }
    // The caller has to supply the scope; get_core_memory_scope_by_id finds it when only the id is
    // known.
    boost::asio::awaitable<std::expected<void, std::string>> delete_core_memory(
        chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string plan_item_id,
        std::string memento_id) override {
        if (scope == toolcall::CoreMemoryScope::user) {
            auto r = co_await service_->delete_core_memory<memory::UserCoreMemoryEntity>(
                std::move(context), std::move(plan_item_id), std::move(memento_id));
            if (!r) co_return std::unexpected(r.error().text());
            co_return std::expected<void, std::string>();
        }
        auto r = co_await service_->delete_core_memory<memory::ProjectCoreMemoryEntity>(
            std::move(context), std::move(plan_item_id), std::move(memento_id));
        if (!r) co_return std::unexpected(r.error().text());
        co_return std::expected<void, std::string>();
    }
    // The result has two layers: an error text when the read failed, and an empty optional when
    // the read went through but there was no such memory.
    boost::asio::awaitable<std::expected<std::optional<toolcall::StoredCoreMemory>, std::string>> get_core_memory(
        chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string memento_id) override {
        if (scope == toolcall::CoreMemoryScope::user) {
            auto r = co_await service_->get_core_memory<memory::UserCoreMemoryEntity>(std::move(context),
                                                                                       std::move(memento_id));
            if (!r) co_return std::unexpected(r.error().text());
            co_return stored_of(*r);
        }
        auto r = co_await service_->get_core_memory<memory::ProjectCoreMemoryEntity>(std::move(context),
                                                                                      std::move(memento_id));
        if (!r) co_return std::unexpected(r.error().text());
        co_return stored_of(*r);
    }
    boost::asio::awaitable<std::expected<toolcall::CoreMemoryScope, std::string>> get_core_memory_scope_by_id(
        std::string memento_id) override {
        auto r = co_await service_->get_core_memory_scope_by_id(std::move(memento_id));
        if (!r) co_return std::unexpected(r.error().text());
        // Mapped by name and not by cast, so the two scope enums need not share numbers.
        // Everything other than user becomes project, so a third scope would need its own branch
        // here.
        co_return *r == memory::CoreMemoryScope::user ? toolcall::CoreMemoryScope::user : toolcall::CoreMemoryScope::project;
    }

private:
    // The casts carry the numbers over unchanged, so via and category must keep equal values in
    // both layers; an enumerator inserted on one side only would silently change the meaning of
    // those after it. The braces fill by position as well: title, keywords, content, via,
    // category.
    static memory::NewCoreMemory convert(toolcall::NewCoreMemory m) {
        return {std::move(m.title), std::move(m.keywords), std::move(m.content),
                static_cast<memory::CoreMemoryVia>(m.via), static_cast<memory::CoreMemoryCategory>(m.category)};
    }
    // Works for both entity types because it only touches fields they share. Content comes before
    // keywords here, the reverse of convert, so the two initialisers must not be copied from one
    // another.
    template <class E>
    static std::optional<toolcall::StoredCoreMemory> stored_of(const std::optional<E>& e) {
        if (!e) return std::nullopt;
        return toolcall::StoredCoreMemory{e->memento_id, e->title, e->content, e->keywords};
    }
    // Turns the service's entries into one answer per memory handed over. For example, the entries
    // (A, nothing evicted), (B, evicted X) and (no memory, evicted Y) give two answers: A without
    // an eviction and B with X; Y is not reported. The element type allows empty answers, but none
    // are produced here.
    template <class E>
    static std::vector<std::optional<toolcall::AddedCoreMemory>> results_of(
        const std::vector<memory::CoreMemoryAddResult<E>>& added) {
        std::vector<std::optional<toolcall::AddedCoreMemory>> out;
        for (const auto& a : added) {
            if (!a.memory) continue;  // a surplus eviction, not one of the memories handed over
            toolcall::AddedCoreMemory item{a.memory->memento_id, std::nullopt};
            // An evicted memory may have no keywords at all; the tool layer's type then gets an
            // empty list.
            if (a.eviction_snapshot)
                item.evicted = toolcall::StoredCoreMemory{a.eviction_snapshot->memento_id, a.eviction_snapshot->title,
                                                          a.eviction_snapshot->content,
                                                          a.eviction_snapshot->keywords.value_or(std::vector<std::string>())};
            out.push_back(std::move(item));
        }
        return out;
    }

    std::shared_ptr<memory::CoreMemoryServiceImpl> service_;
};

// The condensing tool's view of the project memento kept in its file.
class MementoTools final : public toolcall::ShallowMementoService {
public:
    explicit MementoTools(std::shared_ptr<memory::ShallowMementoService> service) : service_(std::move(service)) {}

    // The context goes unused: the limit is one value of the service, not one per user or project.
    boost::asio::awaitable<std::uint64_t> memento_length_limit(chat::AgentContext) override {
        co_return service_->get_memento_string_limit();
    }
    // The answer is an optional inside an expected, so it takes two checks. A failure passes its
    // error on, then an empty optional means there is no memento; only after both is the double
    // dereference below valid.
    boost::asio::awaitable<std::expected<std::optional<toolcall::ProjectShallowMementoEntity>, std::string>>
    get_project_shallow_memento(chat::AgentContext context) override {
        auto found = co_await service_->get_memento(std::move(context));
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::optional<toolcall::ProjectShallowMementoEntity>();
        co_return std::optional<toolcall::ProjectShallowMementoEntity>(convert(std::move(**found)));
    }
    // The entity returned is the one the service reports after the update, not one rebuilt from
    // the text handed in.
    boost::asio::awaitable<std::expected<toolcall::ProjectShallowMementoEntity, std::string>>
    rewrite_project_shallow_memento(chat::AgentContext context, std::string memento) override {
        auto saved = co_await service_->update_memento(std::move(context), std::move(memento));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        co_return convert(std::move(*saved));
    }

private:
    // The braces fill by position: memento id, user, workspace, text. The target's fields must
    // keep this order.
    static toolcall::ProjectShallowMementoEntity convert(memory::ProjectShallowMementoEntity e) {
        return {std::move(e.shallow_memento_id), std::move(e.user_id), std::move(e.workspace_id), std::move(e.memento)};
    }

    std::shared_ptr<memory::ShallowMementoService> service_;
};

// A user's memory switch as their configuration holds it (`Pick`, a lambda without captures, reads
// it); no answer while the configuration service is gone.

template <class Pick>
auto user_memory_switch(ConfigurationCell cell, Pick) {
    // Only the cell is captured; the picking lambda is passed for its type and default-constructed
    // at each call, which C++20 allows for a lambda without captures. A caller can meet three
    // outcomes: an empty answer when the service is gone, an error text when the read failed, and
    // otherwise the switch itself.
    return [cell](chat::AgentContext context) -> boost::asio::awaitable<std::expected<std::optional<bool>, std::string>> {
        auto configuration = cell->lock();
        if (!configuration) co_return std::optional<bool>();
        // Copied out before the context is moved. Both are arguments of the call below, and C++
        // does not fix the order in which arguments are evaluated, so reading the id there could
        // hit a context already moved from.
        std::string user = context.user_info.user_id;
        auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
        if (!entity) co_return std::unexpected(entity.error().text());
        co_return std::optional<bool>(Pick{}(entity->configuration));
    };
}

}  // namespace

// Wraps the memory service's own record when the component is the expected implementation. If an
// override supplied another class, the cast gives null and the fallback is a RememberedCommands
// made anew at each call, separate from the memory service.
std::shared_ptr<toolcall::CommandMemory> remembered_commands(ComponentContainer& c) {
    auto memory = std::dynamic_pointer_cast<memory::MemoryServiceImpl>(c.resolve<memory::MemoryService>());
    if (!memory) return std::make_shared<toolcall::RememberedCommands>();
    return std::make_shared<SharedCommandMemory>(std::move(memory));
}

std::shared_ptr<toolcall::CoreMemoryToolService> core_memory_tools(ComponentContainer& c) {
    auto service = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>());
    auto tools = std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(c.resolve<toolcall::ToolcallService>());
    if (!service) return std::make_shared<toolcall::UnavailableCoreMemoryToolService>();
    auto made = std::make_shared<CoreMemoryTools>(std::move(service));
    if (tools) tools->set_core_memory_service(made);
    return made;
}

// The memento service is used through its interface, so there is no cast on it and no fallback. If
// the tool service is another class, only the setter is skipped and the caller still gets the
// view. As with core_memory_tools, the tool service's own maker must not call this.
std::shared_ptr<toolcall::ShallowMementoService> memento_tools(ComponentContainer& c) {
    auto made = std::make_shared<MementoTools>(c.resolve<memory::ShallowMementoService>());
    if (auto tools = std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(c.resolve<toolcall::ToolcallService>()))
        tools->set_memento_service(made);
    return made;
}

void wire_skill_and_memory_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                    model::SharedModelManager* manager, ConfigurationCell configuration_cell) {
    c.bind<abtest::AbTestConfigService, abtest::AbTestConfigServiceImpl>();
    // The builtin skills: their six switches are answered by the A/B service, the knowledges gate
    // also by the user's configuration.
    c.provide<abtest::BuiltinSkillAbTests>([](ComponentContainer& c) {
        // The same object seen through its second interface, so the skills and the other users of
        // the A/B service share one instance. The cast gives null when the object lacks that
        // interface, so a replacement of the A/B service must implement both.
        return std::dynamic_pointer_cast<abtest::BuiltinSkillAbTests>(c.resolve<abtest::AbTestConfigService>());
    });
    c.provide<skill::BuiltinSkillSync>([configuration_cell](ComponentContainer& c) {
        // The A/B side is resolved now, but the configuration service is reached through the cell
        // at call time, so the sync does not depend on it being made first.
        return std::make_shared<skill::BuiltinSkillSyncImpl>(c.resolve<abtest::BuiltinSkillAbTests>(),
                                                             user_knowledges_switch(configuration_cell));
    });
    // The repository is not a component: it belongs to this service alone and cannot be resolved
    // or replaced by itself.
    c.provide<memory::PlanItemCoreMemorySnapshotService>([db](ComponentContainer&) {
        return std::make_shared<memory::PlanItemCoreMemorySnapshotServiceImpl>(
            std::make_shared<memory::PlanItemCoreMemorySnapshotRepository>(db));
    });
    c.provide<memory::CoreMemoryService>([db, configuration_cell, manager](ComponentContainer& c) {
        auto abtest = c.resolve<abtest::AbTestConfigService>();
        memory::CoreMemoryServiceDeps deps;
        // The A/B handle is copied into the loader here and into the dependencies below, so both
        // consult the same service. Moving it at this point would leave the second one empty.
        deps.repository = std::make_shared<memory::CoreMemoryRepository>(db, memory::hybrid_config_loader(abtest));
        deps.snapshots = c.resolve<memory::PlanItemCoreMemorySnapshotService>();
        deps.abtest = abtest;
        deps.estimate_tokens = [](std::string_view text) -> std::int64_t { return history_v2::estimate_text_tokens(text); };
        deps.user_core_memory_switch =
            user_memory_switch(configuration_cell, [](const auto& conf) { return conf.core_memory.ce; });
        deps.user_shallow_memento_switch =
            user_memory_switch(configuration_cell, [](const auto& conf) { return conf.shallow_memento.enabled; });
        // Reads the catalogue anew at each call, so a changed model list is seen without remaking
        // the service. The state stays in a local until the lookup has finished, since the lookup
        // works directly on it.
        deps.catalogue = [manager](chat::AgentContext context, model::RawChatFunction function)
            -> boost::asio::awaitable<std::optional<std::vector<model::ModelConfigInfo>>> {
            auto state = co_await manager->read();
            co_return model::get_scene_models(*state, context, function);
        };
        return std::make_shared<memory::CoreMemoryServiceImpl>(std::move(deps));
    });
    // The plan loop's "rule" context: this service clears attachments and loads nothing itself.
    c.provide<rules::RuleService>([](ComponentContainer& c) -> std::shared_ptr<rules::RuleService> {
        // Resolves the attachment repository the rule registry uses as well, so what is cleared
        // through this service concerns the same attachments the registry works on.
        return std::make_shared<rules::RuleServiceImpl>(rules::ide_rule_details(),
                                                        c.resolve<rules::RulesAttachmentRepository>());
    });
    c.bind<memory::ChatMemoryService, memory::ChatMemoryServiceImpl>();
    {
        memory::ChatMemorySources sources;
        // A failed read and a missing service both give no settings, since this result type has no
        // room for an error text, unlike that of user_memory_switch. The user id is copied before
        // the context is moved, for the same reason as there.
        sources.user_settings = [configuration_cell](chat::AgentContext context)
            -> boost::asio::awaitable<std::optional<memory::ChatMemorySettings>> {
            auto configuration = configuration_cell->lock();
            if (!configuration) co_return std::nullopt;
            std::string user = context.user_info.user_id;
            auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
            if (!entity) co_return std::nullopt;
            const auto& section = entity->configuration.chat_memory;
            co_return memory::ChatMemorySettings{section.enabled, section.available, section.with_history_enabled};
        };
        // A user without a model entry gives an empty answer, which stays distinct from an entry
        // whose flag is false.
        sources.server_experiment = [manager](chat::AgentContext context) -> boost::asio::awaitable<std::optional<bool>> {
            auto entry = co_await model::get_user_model_entry(*manager, std::move(context));
            if (!entry) co_return std::nullopt;
            co_return entry->enable_include_related_history_in_memory;
        };
        // Takes effect while the wiring runs, not when a component is resolved. The sources may
        // therefore be asked before the cell holds a configuration service, and then give no
        // settings. The manager is a plain pointer and must stay valid for as long as these gates
        // are in use.
        memory::install_chat_memory_gates(std::make_shared<const memory::ChatMemoryGates>(std::move(sources)));
    }
    // The constructor gets the three handles in this order. Resolving the obtainer first makes the
    // core memory service, and with it the A/B and snapshot services that its maker resolves.
    c.bind<plan::ContextObtainerService, plan::ContextObtainerServiceImpl, memory::CoreMemoryService, rules::RuleService,
           memory::ChatMemoryService>();
}

}  // namespace corvo::bootstrap
