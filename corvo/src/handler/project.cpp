/*
 * Creates a project for a logged-in user and reports it. The router refuses a caller without a
 * user id, then any other method, then invalid data, and only after that calls the project
 * service. The result is either mapped to an error status or written out as a JSON object, and a
 * project that the service marks as new is also pushed to the telemetry collector once the reply
 * has been sent.
 */
#include "handler/inline_handlers.hpp"

#include "corvo/base/log.hpp"
#include "domain/project/project_service.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/telemetry/quenby.hpp"

#include <fmt/format.h>

#include <ctime>

namespace corvo::handler::detail_project {

struct ValidateCreateArgs {
    std::string biz_project_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> source;
    std::optional<std::string> prev_biz_project_id;
    std::optional<std::string> absolute_path;
    std::optional<std::string> workspace_status;  // any text; the service reads unknown ones as single_root
    std::optional<std::string> previous_project_id;
    std::optional<std::string> previous_real_project_id;
};
CORVO_JSON_RECORD(ValidateCreateArgs, (),
                  (biz_project_id, name, description, source, prev_biz_project_id, absolute_path, workspace_status,
                   previous_project_id, previous_real_project_id))

inline void corvo_validate_fields(const ValidateCreateArgs& args, FieldErrors& errors) {
    // An empty biz_project_id is refused here; the other fields are optional and pass on without a
    // check.
    check_length_min(errors, "biz_project_id", args.biz_project_id, 1);
}

// Written out as JSON text for the event's params; a project without an absolute path keeps the
// key, with null as its value.
struct ProjectQuenbyParams {
    std::string project_id;
    std::string biz_project_id;
    std::optional<std::string> absolute_path;
};
CORVO_JSON_RECORD(ProjectQuenbyParams, (), (project_id, biz_project_id, absolute_path))
constexpr json::RecordOptions corvo_json_options(const ProjectQuenbyParams*) { return {.null_for_absent = true}; }

}  // namespace corvo::handler::detail_project

namespace corvo::handler {

namespace {

using detail_project::ProjectQuenbyParams;
using detail_project::ValidateCreateArgs;

// RFC 3339 with the local offset, seconds precision.
bj::value local_time(const std::optional<std::int64_t>& seconds) {
    // An absent time, such as deleted_at of a live project, becomes null instead of the epoch.
    if (!seconds) return nullptr;
    std::time_t t = static_cast<std::time_t>(*seconds);
    std::tm tm{};
    // The result goes into the caller's own `tm`, so requests on different threads don't share the
    // static buffer that std::localtime uses.
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // tm_gmtoff is the offset in seconds east of UTC. The sign is taken off before the division,
    // so hours and minutes come from a positive number: -12600 gives '-', then 12600 / 3600 = 3
    // and 1800 / 60 = 30, which reads "-03:30".
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::string zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    return bj::value(std::string(buf) + zone);
}

bj::value opt_text(const std::optional<std::string>& v) { return v ? bj::value(*v) : bj::value(nullptr); }

// Writes the same keys for each project, with null for absent texts and times, so a client can
// rely on their presence. real_project_id is taken from the result itself, not from the project
// entity.
bj::object reply_data(const project::CreateProjectResult& r) {
    const auto& p = r.project;
    bj::object o;
    o["project_id"] = p.project_id;
    o["source"] = p.source;
    o["user_id"] = p.user_id;
    o["name"] = opt_text(p.name);
    o["description"] = opt_text(p.description);
    o["absolute_path"] = opt_text(p.absolute_path);
    o["biz_project_id"] = p.biz_project_id;
    o["created_at"] = local_time(p.created_at);
    o["updated_at"] = local_time(p.updated_at);
    o["deleted_at"] = local_time(p.deleted_at);
    o["workspace_status"] = opt_text(p.workspace_status);
    o["transient_fallback_project_id"] = opt_text(p.transient_fallback_project_id);
    o["real_project_id"] = r.real_project_id;
    return o;
}

// Absent params, an absent key and a value that isn't a string all give nullopt, so a number under
// "machine_id" leads to the caller's fallback just as a missing one does.
std::optional<std::string> text_param(const std::optional<bj::object>& params, std::string_view key) {
    if (!params) return std::nullopt;
    auto it = params->find(key);
    if (it == params->end() || !it->value().is_string()) return std::nullopt;
    return std::string(it->value().get_string());
}

telemetry::QuenbyEvent new_project_event(const Request& request, const chat::AgentContext& context,
                                         const project::ProjectEntity& p) {
    telemetry::QuenbyEvent e;
    const auto& params = request.common_params;
    auto& c = e.common;
    // The order matters here: machine_id is settled first, from the params or else from
    // custom_machine_id(), because user_unique_id falls back to it on the next line.
    c.machine_id = text_param(params, "machine_id").value_or(telemetry::custom_machine_id());
    c.user_unique_id = text_param(params, "user_unique_id").value_or(c.machine_id);
    c.device_id = text_param(params, "device_id");
    if (params) {
        auto it = params->find("user_is_login");
        // Only a JSON true counts as logged in; a missing key or the text "true" gives false.
        // Without any params the field keeps its default.
        c.user_is_login = it != params->end() && it->value().is_bool() && it->value().get_bool();
    }
    c.app_version = text_param(params, "app_version");
    c.os_name = text_param(params, "os_name");
    c.os_version = text_param(params, "os_version");
    c.device_model = text_param(params, "device_model");
    c.platform = text_param(params, "platform");
    const auto& u = context.user_info;
    auto& h = e.header;
    h.kesto_uid = u.user_id;
    h.scope = u.scope;
    h.system = "macos";
    h.arch = "x86_64";
    h.machine_id = c.machine_id;
    h.user_id = u.user_id;
    h.user_name = u.name;
    h.region = u.region;
    h.user_region = u.region;
    e.params.push_back(json::to_json_text(ProjectQuenbyParams{p.project_id, p.biz_project_id, p.absolute_path}));
    return e;
}

}  // namespace

boost::asio::awaitable<void> project_router(Request request, std::shared_ptr<BaseHandler> base,
                                            AgentContextRef context) {
    // This check precedes the look at the method, so a caller without a user id gets 1010002 even
    // for a method that doesn't exist.
    if (context->user_info.user_id.empty()) {
        (void)co_await base->send_error(new_status(1010002, "Unauthorized"));
        co_return;
    }
    if (request.method != "create_project") {
        CORVO_LOG_ERROR("[ProjectHandler] unknown method: {}", request.method);
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    auto args = validate_dto<ValidateCreateArgs>(request.data);
    if (!args) {
        (void)co_await base->send_error(std::move(args.error()));
        co_return;
    }
    std::optional<project::WorkspaceStatus> status;
    // An absent status stays empty; only a text that was sent is parsed.
    if (args->workspace_status) status = project::parse_workspace_status(*args->workspace_status);
    // These values are matched to the members by position. Several neighbours share the type
    // optional string, so swapping two of them would still compile and store the wrong text; keep
    // the order in step with CreateProjectArgs.
    project::CreateProjectArgs call{args->biz_project_id,      args->name,          args->description,
                                    args->source,              args->prev_biz_project_id,
                                    args->absolute_path,       status,
                                    args->previous_project_id, args->previous_real_project_id,
                                    context->user_info.user_id};
    auto service = base->service<project::ProjectService>();
    auto result = co_await service->create_project(std::move(call));
    if (!result) {
        // A missing project has its own code and a fixed text; other kinds of failure share
        // 5000000 and carry the service's message to the client.
        auto status = result.error().kind == project::ProjectError::Kind::not_found
                          ? new_status(5000001, "Project not found")
                          : new_status(5000000, result.error().message);
        (void)co_await base->send_error(std::move(status));
    } else {
        auto reply = success_status(reply_data(*result));
        (void)co_await base->send_value(serialize_response(reply));
        // The event follows the reply, so the client doesn't wait for it to be built. `request`
        // hasn't been moved from, since `call` was filled from the decoded arguments, and its
        // common params are still readable here.
        if (result->is_new) {
            auto collector = base->service<telemetry::QuenbyCollector>();
            collector->push(new_project_event(request, *context, result->project));
        }
    }
    // Logged only for calls that reached the service, whether it succeeded or failed; the refusals
    // above return earlier.
    CORVO_LOG_DEBUG("[ProjectHandler] end method {}", request.method);
}

}  // namespace corvo::handler
