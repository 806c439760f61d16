#include "handler/core_memory/core_memory_handler.hpp"

#include "corvo/base/log.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace corvo::handler {

namespace {
namespace core_memory_methods {

namespace asio = boost::asio;
using memory::CoreMemoryScope;
using memory::CoreMemoryServiceImpl;
using memory::DateTime;
using memory::PlanItemCoreMemorySnapshot;
using memory::PlanItemCoreMemorySnapshotService;
using memory::ProjectCoreMemoryEntity;
using memory::UserCoreMemoryEntity;

// The two memory services, taken from the module once per request.
struct MemoryServices {
    std::shared_ptr<CoreMemoryServiceImpl> memories;
    std::shared_ptr<PlanItemCoreMemorySnapshotService> snapshots;
};

// The stored time without zone: seconds, then a fraction of 3, 6 or 9 digits only when it is not zero.
std::string date_time_text(DateTime t) { return util::to_date_time_text({t}); }

std::optional<std::string> date_time_text(const std::optional<DateTime>& t) {
    if (!t) return std::nullopt;
    return date_time_text(*t);
}

std::int64_t unix_millis(DateTime t) {
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

template <class E>
CoreMemorySimpleDTO simple_of(const E& e) {
    return {std::string(memory::scope_text(E::scope)), e.memento_id, std::string(memory::category_text(e.category)),
            e.keywords, e.title, e.version, memory::unix_seconds(e.created_at)};
}

UserCoreMemoryReply reply_of(const UserCoreMemoryEntity& e) {
    return {e.memento_id,
            e.user_id,
            e.title,
            std::string(memory::category_text(e.category)),
            std::string(memory::via_text(e.via)),
            e.keywords,
            e.content,
            e.hit_count,
            date_time_text(e.last_used_at),
            e.version,
            date_time_text(e.created_at),
            date_time_text(e.updated_at)};
}

ProjectCoreMemoryReply reply_of(const ProjectCoreMemoryEntity& e) {
    return {e.memento_id,
            e.project_id,
            e.content,
            e.hit_count,
            date_time_text(e.last_used_at),
            date_time_text(e.created_at),
            date_time_text(e.updated_at),
            std::string(memory::category_text(e.category)),
            e.keywords,
            std::string(memory::via_text(e.via)),
            e.title,
            e.version};
}

SnapshotDTO dto_of(const PlanItemCoreMemorySnapshot& s) {
    SnapshotDTO d;
    d.picms_id = s.picms_id;
    d.plan_item_id = s.plan_item_id;
    d.toolcall_id = s.toolcall_id;
    d.memento_id = s.memento_id;
    d.snapshot_type = std::string(memory::snapshot_type_text(s.snapshot_type));
    if (s.category) d.category = std::string(memory::category_text(*s.category));
    d.keywords = s.keywords;
    if (s.via) d.via = std::string(memory::via_text(*s.via));
    d.scope = std::string(memory::scope_text(s.scope));
    d.hit_count = s.hit_count;
    if (s.last_used_at) d.last_used_at = memory::unix_seconds(*s.last_used_at);
    d.created_at = memory::unix_seconds(s.created_at);
    d.updated_at = memory::unix_seconds(s.updated_at);
    d.version = s.version;
    d.title = s.title;
    d.content = s.content;
    return d;
}

// A failed status lookup reads as "deleted".
asio::awaitable<SnapshotWithStatus> with_status(MemoryServices services, chat::AgentContext context,
                                                PlanItemCoreMemorySnapshot snapshot) {
    auto status = co_await services.memories->get_snapshot_status(context, snapshot);
    SnapshotWithStatus out{dto_of(snapshot), {}};
    out.status = status ? *status : memory::SnapshotStatus::deleted;
    co_return out;
}

asio::awaitable<void> send_service_error(BaseHandler& base, common::ServiceError error) {
    (void)co_await base.send_error(service_error_to_status(std::move(error)));
}

asio::awaitable<void> get_operation_snapshots(Request request, BaseHandler& base,
                                              chat::AgentContext context, MemoryServices services) {
    auto args = validate_dto<GetOperationSnapshotsByToolcallRequest>(request.data);
    if (!args) co_return (void)co_await base.send_error(std::move(args.error()));
    auto snapshots = co_await services.snapshots->get_operation_snapshots_by_toolcall_id(std::move(args->toolcall_id));
    if (!snapshots) co_return co_await send_service_error(base, std::move(snapshots.error()));
    std::vector<SnapshotWithStatus> out;
    out.reserve(snapshots->size());
    for (const auto& s : *snapshots) {
        auto item = co_await with_status(services, context, s);
        out.push_back(std::move(item));
    }
    (void)co_await base.send_success(std::move(out));
}

asio::awaitable<void> get_reference(Request request, BaseHandler& base, chat::AgentContext context,
                                    MemoryServices services) {
    auto args = validate_dto<GetReferenceRequest>(request.data);
    if (!args) co_return (void)co_await base.send_error(std::move(args.error()));
    auto snapshot =
        co_await services.snapshots->get_reference_snapshot(std::move(args->plan_item_id), std::move(args->memento_id));
    if (!snapshot) co_return co_await send_service_error(base, std::move(snapshot.error()));
    if (!*snapshot) co_return (void)co_await base.send_error(new_status(1010003, "reference snapshot not found"));
    auto item = co_await with_status(services, context, **snapshot);
    (void)co_await base.send_success(std::move(item));
}

// Newest first; memories of one second keep their order, user memories before project ones.
asio::awaitable<void> get_core_memories(Request, BaseHandler& base, chat::AgentContext context,
                                        MemoryServices services) {
    std::vector<CoreMemorySimpleDTO> out;
    auto users = co_await services.memories->list_scope<UserCoreMemoryEntity>(context, std::nullopt);
    if (!users) co_return co_await send_service_error(base, std::move(users.error()));
    for (const auto& m : *users) out.push_back(simple_of(m));
    if (context.project_id) {
        auto projects = co_await services.memories->list_scope<ProjectCoreMemoryEntity>(context, std::nullopt);
        if (!projects) co_return co_await send_service_error(base, std::move(projects.error()));
        for (const auto& m : *projects) out.push_back(simple_of(m));
    }
    std::ranges::stable_sort(out, std::ranges::greater{}, &CoreMemorySimpleDTO::created_at);
    (void)co_await base.send_success(std::move(out));
}

template <class E>
asio::awaitable<void> send_memory(BaseHandler& base, memory::DomainResult<std::optional<E>> found) {
    if (!found) co_return co_await send_service_error(base, std::move(found.error()));
    if (!*found) co_return (void)co_await base.send_error(new_status(1010003, "core memory not found"));
    (void)co_await base.send_success(reply_of(**found));
}

asio::awaitable<void> get_core_memory(Request request, BaseHandler& base, chat::AgentContext context,
                                      MemoryServices services) {
    auto args = validate_dto<GetCoreMemoryRequest>(request.data);
    if (!args) co_return (void)co_await base.send_error(std::move(args.error()));
    auto scope = co_await services.memories->get_core_memory_scope_by_id(args->memento_id);
    if (!scope) co_return co_await send_service_error(base, std::move(scope.error()));
    if (*scope == CoreMemoryScope::project) {
        auto found = co_await services.memories->get_core_memory<ProjectCoreMemoryEntity>(context, args->memento_id);
        co_return co_await send_memory(base, std::move(found));
    }
    auto found = co_await services.memories->get_core_memory<UserCoreMemoryEntity>(context, args->memento_id);
    co_await send_memory(base, std::move(found));
}

// The event "kesto_ai_cm_forget" of the memory about to be forgotten; a failed read is logged and
// reports nothing.
template <class E>
asio::awaitable<void> report_forget(chat::AgentContext context, MemoryServices services,
                                    ForgetCoreMemoryRequest args) {
    auto found = co_await services.memories->get_core_memory<E>(context, args.memento_id);
    if (!found) {
        CORVO_LOG_WARN("[CoreMemoryHandler] read {} core memory failed: {}", memory::scope_text(E::scope),
                       found.error().text());
        co_return;
    }
    if (!*found) co_return;
    telemetry::DrelmEvent event;
    const E& m = **found;
    boost::json::object payload;
    payload["memento_id"] = args.memento_id;
    payload["scope"] = memory::scope_text(E::scope);
    payload["via"] = memory::via_text(m.via);
    payload["category"] = memory::category_text(m.category);
    payload["path"] = args.from == ForgetFrom::mp ? "mp" : "hv";
    boost::json::object metrics;
    metrics["hit_count_before"] = static_cast<std::int64_t>(m.hit_count);
    metrics["exist_duration_ms"] = unix_millis(memory::utc_now()) - unix_millis(m.created_at);
    telemetry::end_drelm_event_with_metrics(std::move(event), telemetry::drelm_context_of(context),
                                            telemetry::DrelmName::ai_cm_forget, payload, metrics);
}

template <class E>
asio::awaitable<memory::DomainResult<void>> forget(chat::AgentContext context, MemoryServices services,
                                                   ForgetCoreMemoryRequest args) {
    co_await report_forget<E>(context, services, args);
    const auto type = args.from == ForgetFrom::mp ? memory::CoreMemorySnapshotType::Umpd : memory::CoreMemorySnapshotType::Uhd;
    co_return co_await services.memories->delete_core_memory_with_snapshot<E>(context, args.memento_id, type);
}

asio::awaitable<void> forget_core_memory(Request request, BaseHandler& base, chat::AgentContext context,
                                         MemoryServices services) {
    auto args = validate_dto<ForgetCoreMemoryRequest>(request.data);
    if (!args) co_return (void)co_await base.send_error(std::move(args.error()));
    auto scope = co_await services.memories->get_core_memory_scope_by_id(args->memento_id);
    if (!scope) co_return co_await send_service_error(base, std::move(scope.error()));
    memory::DomainResult<void> deleted;
    if (*scope == CoreMemoryScope::project)
        deleted = co_await forget<ProjectCoreMemoryEntity>(context, services, *args);
    else
        deleted = co_await forget<UserCoreMemoryEntity>(context, services, *args);
    if (!deleted) co_return co_await send_service_error(base, std::move(deleted.error()));
    (void)co_await base.send_empty_success();
}

using Method = asio::awaitable<void> (*)(Request, BaseHandler&, chat::AgentContext, MemoryServices);

constexpr std::array<std::pair<std::string_view, Method>, 5> methods{{
    {"get_operation_snapshot_by_toolcall_id", &get_operation_snapshots},
    {"get_reference", &get_reference},
    {"get_core_memories", &get_core_memories},
    {"get_core_memory", &get_core_memory},
    {"forget_core_memory", &forget_core_memory},
}};

std::optional<MemoryServices> memory_services(const BaseHandler& base) {
    const auto* memories = base.services().try_get_global<std::shared_ptr<memory::CoreMemoryService>>();
    const auto* snapshots = base.services().try_get_global<std::shared_ptr<PlanItemCoreMemorySnapshotService>>();
    if (!memories || !snapshots || !*snapshots) return std::nullopt;
    auto impl = std::dynamic_pointer_cast<CoreMemoryServiceImpl>(*memories);
    if (!impl) return std::nullopt;
    return MemoryServices{std::move(impl), *snapshots};
}

}  // namespace core_memory_methods
}  // namespace

boost::asio::awaitable<void> CoreMemoryHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                    std::shared_ptr<const chat::AgentContext> context,
                                                    base::CancellationToken) {
    const auto* found = std::ranges::find(core_memory_methods::methods, std::string_view(request.method),
                                          &std::pair<std::string_view, core_memory_methods::Method>::first);
    if (found == core_memory_methods::methods.end()) {
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    auto services = core_memory_methods::memory_services(*base);
    if (!services) {
        co_await core_memory_methods::send_service_error(*base, common::system_error("core memory services are not available"));
        co_return;
    }
    co_await found->second(request, *base, *context, *services);
}

}  // namespace corvo::handler
