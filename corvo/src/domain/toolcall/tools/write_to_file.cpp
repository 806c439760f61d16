#include "domain/toolcall/tools/write_to_file.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/context/context_store.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

std::atomic<std::int64_t> writer_pause_ms{200};

// ---- the chat's shared values ----

std::optional<std::string> read_value(const chat::AgentContext& context, const std::string& key) {
    if (!context.kv_store) return std::nullopt;
    std::lock_guard lock(context.kv_store->m);
    auto it = context.kv_store->values.find(key);
    if (it == context.kv_store->values.end()) return std::nullopt;
    if (const auto* s = it->second.if_string()) return std::string(*s);
    return bj::serialize(it->second);
}

void put_value(const chat::AgentContext& context, std::string key, std::string value) {
    if (!context.kv_store) return;
    std::lock_guard lock(context.kv_store->m);
    context.kv_store->values.insert_or_assign(std::move(key), bj::value(std::move(value)));
}

void pretty(std::string& out, const bj::value& v, int indent) {
    auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 2, ' '); };
    if (const auto* o = v.if_object()) {
        if (o->empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& kv : *o) {
            if (!first) out += ",\n";
            first = false;
            pad(indent + 1);
            out += bj::serialize(bj::string(kv.key()));
            out += ": ";
            pretty(out, kv.value(), indent + 1);
        }
        out += '\n';
        pad(indent);
        out += '}';
    } else if (const auto* a = v.if_array()) {
        if (a->empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i) out += ",\n";
            pad(indent + 1);
            pretty(out, (*a)[i], indent + 1);
        }
        out += '\n';
        pad(indent);
        out += ']';
    } else {
        out += bj::serialize(v);
    }
}

std::string_view action_name(framework::tool::FileAction action) {
    return action == framework::tool::FileAction::modified ? "Modified" : "Added";
}

// What a writer needs for its IDE commands, read when it starts.
struct WriterSetup {
    std::string path;
    std::shared_ptr<const chat::AgentContext> context;
    ide_command::CallContext call_context;
    bool allow_outside_workspace = false;
};

boost::asio::awaitable<void> stream_file_writer(WriterSetup setup) {
    auto& mailbox = stream_write_mailbox();
    for (;;) {
        auto taken = mailbox.take_for_writer(setup.path);
        if (!taken) co_return;
        // the outcome is not examined: the next newest content follows after the pause
        (void)co_await ide_command::invoke_write_sse_file_command(*setup.context, setup.call_context, setup.path,
                                                                  std::move(*taken->content), taken->stage,
                                                                  setup.allow_outside_workspace);
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(writer_pause_ms.load()));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

framework::tool::FileToolcallDataChange snapshot_change(const std::string& resolved,
                                                        const std::optional<std::string>& as_given, bool exists,
                                                        std::string old_content, const std::string& content) {
    framework::tool::FileToolcallDataChange change;
    change.file_path = resolved;
    change.display_path = as_given;
    change.old_content = exists ? std::move(old_content) : std::string();
    change.new_content = content;
    change.file_action = exists ? framework::tool::FileAction::modified : framework::tool::FileAction::added;
    return change;
}

}  // namespace

// ---- throttle and mailbox ----

FrameThrottle::FrameThrottle(Clock now, std::uint64_t window_ms)
    : now_(now ? std::move(now) : Clock([] { return util::current_timestamp(); })), window_ms_(window_ms) {}

bool FrameThrottle::try_admit(const std::string& path) {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = now_();
    std::erase_if(admitted_, [&](const auto& e) { return (now > e.second ? now - e.second : 0) >= window_ms_; });
    return admitted_.try_emplace(path, now).second;
}

void FrameThrottle::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    admitted_.erase(path);
}

bool StreamWriteMailbox::set(const std::string& path, PendingStreamWrite entry) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.insert_or_assign(path, std::move(entry));
    return !inserted;
}

std::optional<PendingStreamWrite> StreamWriteMailbox::get(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool StreamWriteMailbox::contains(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(path);
}

void StreamWriteMailbox::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    entries_.erase(path);
}

std::optional<PendingStreamWrite> StreamWriteMailbox::take_for_writer(const std::string& path) {
    for (int empty_checks = 0;;) {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(path);
        if (it == entries_.end()) return std::nullopt;
        if (it->second.content) {
            PendingStreamWrite taken{std::move(it->second.content), it->second.stage};
            it->second.content.reset();
            return taken;
        }
        if (++empty_checks > 4) {
            entries_.erase(it);
            return std::nullopt;
        }
    }
}

StreamWriteMailbox& stream_write_mailbox() {
    static StreamWriteMailbox mailbox;
    return mailbox;
}

base::TaskSet& stream_writer_tasks() {
    static auto* tasks = new base::TaskSet("[WriteToFile]");
    return *tasks;
}

void set_stream_writer_pause(std::chrono::milliseconds pause) { writer_pause_ms = pause.count(); }

// ---- argument helpers ----

bool file_path_precedes_content(const bj::value& value) {
    const auto* o = value.if_object();
    if (!o) return true;
    std::optional<std::size_t> path_at;
    std::optional<std::size_t> content_at;
    std::size_t i = 0;
    for (const auto& kv : *o) {
        if (!path_at && kv.key() == "file_path") path_at = i;
        if (!content_at && (kv.key() == "content" || kv.key() == "text")) content_at = i;
        ++i;
    }
    return path_at && content_at && *path_at < *content_at;
}

void stringify_object_field(bj::value& value, std::string_view key) {
    auto* o = value.if_object();
    if (!o) return;
    auto* field = o->if_contains(key);
    if (!field || !field->is_object()) return;
    std::string text;
    pretty(text, *field, 0);
    *field = bj::string(text);
}

// ---- the streamed write ----

namespace {

struct FrameArgs {
    std::string file_path;
    std::string content;
    const bj::value* rewrite = nullptr;
};

FrameArgs read_frame_args(bj::value& args) {
    stringify_object_field(args, "content");
    stringify_object_field(args, "text");
    FrameArgs out;
    const auto* o = args.if_object();
    if (!o) return out;
    if (const auto* p = o->if_contains("file_path"); p && p->is_string()) out.file_path = std::string(p->get_string());
    if (const auto* c = o->if_contains("content"); c && c->is_string()) out.content = std::string(c->get_string());
    else if (const auto* t = o->if_contains("text"); t && t->is_string()) out.content = std::string(t->get_string());
    out.rewrite = o->if_contains("rewrite");
    return out;
}

}  // namespace

boost::asio::awaitable<StreamedWrite> stream_write(WriteToFileStreamTool& tool, SharedToolcallContext context,
                                                   bj::value args, std::string stage) {
    if (!context->request_context().is_vond_mode.value_or(false)) co_return std::nullopt;
    if (!file_path_precedes_content(args)) co_return std::nullopt;
    FrameArgs frame = read_frame_args(args);
    const bool rewrite_false = frame.rewrite && frame.rewrite->is_bool() && !frame.rewrite->get_bool();
    if (frame.file_path.empty() || !rewrite_false || frame.content.empty()) co_return std::nullopt;
    co_return co_await stream_write_frame(tool, std::move(context), std::move(frame.file_path), std::move(stage),
                                          std::move(frame.content));
}

boost::asio::awaitable<StreamedWrite> stream_write_ungated(WriteToFileStreamTool& tool, SharedToolcallContext context,
                                                           bj::value args, std::string stage) {
    if (!file_path_precedes_content(args)) co_return std::nullopt;
    FrameArgs frame = read_frame_args(args);
    if (frame.file_path.empty() || frame.content.empty()) co_return std::nullopt;
    co_return co_await stream_write_frame(tool, std::move(context), std::move(frame.file_path), std::move(stage),
                                          std::move(frame.content));
}

void clear_stream_write_state(WriteToFileStreamTool& tool, const std::string& path) {
    stream_write_mailbox().remove(path);
    tool.throttle().remove(path);
}

boost::asio::awaitable<StreamedWrite> stream_write_frame(WriteToFileStreamTool& tool, SharedToolcallContext context,
                                                         std::string path, std::string stage, std::string content) {
    const chat::AgentContext& request = context->request_context();
    auto env = file_edit_environment();
    auto resolved = co_await env->resolve_cfs_path(request, path);
    if (!resolved) co_return std::nullopt;
    const std::optional<std::string> as_given = *resolved != path ? std::optional<std::string>(path) : std::nullopt;

    const std::string id = context->toolcall_id();
    const std::string suffix = id + ":" + path;
    const std::string first_flag_key = std::string(context::write_file_first_flag_key) + suffix;
    const std::string exists_key = std::string(context::write_file_exists_key) + suffix;
    const std::string old_content_key = std::string(context::write_file_old_content_key) + suffix;
    const std::string finished_key = std::string(context::write_file_finished_snapshot_key) + suffix;

    const bool finished = stage == stage_finished;
    if (finished) clear_stream_write_state(tool, path);
    else if (!tool.throttle().try_admit(path)) co_return std::nullopt;

    if (!read_value(request, first_flag_key)) {
        auto current = co_await env->read_file_text(request, *resolved);
        const bool exists = current.has_value();
        CORVO_LOG_INFO("[WriteToFile::snapshot_trace] first_frame_detected, call_id: {}, file_path: {}, file_exists: {}, "
                       "stage: {}",
                       id, path, exists, stage);
        put_value(request, exists_key, exists ? "1" : "0");
        if (exists) put_value(request, old_content_key, current->content);
        auto change = snapshot_change(*resolved, as_given, exists,
                                      exists ? read_value(request, old_content_key).value_or(std::string()) : std::string(), content);
        CORVO_LOG_INFO("[WriteToFile::snapshot_trace] first_frame_snapshot_start, call_id: {}, file_path: {}, "
                       "file_exists: {}, file_action: {}",
                       id, path, exists, action_name(change.file_action));
        std::vector<framework::tool::FileToolcallDataChange> changes{std::move(change)};
        auto updated = co_await context->update_snapshot(id, std::move(changes));
        if (updated)
            CORVO_LOG_INFO("[WriteToFile::snapshot_trace] first_frame_snapshot_updated, call_id: {}, file_path: {}", id,
                           path);
        else
            CORVO_LOG_WARN("[WriteToFile::snapshot_trace] first_frame_snapshot_failed, call_id: {}, file_path: {}, err: {}",
                           id, path, updated.error().display());
        put_value(request, first_flag_key, "");
    }
    put_value(request, std::string(context::write_file_latest_content_key) + suffix, content);

    if (finished && !read_value(request, finished_key)) {
        const bool exists = read_value(request, exists_key) == "1";
        auto change = snapshot_change(*resolved, as_given, exists,
                                      exists ? read_value(request, old_content_key).value_or(std::string()) : std::string(), content);
        CORVO_LOG_INFO("[WriteToFile::snapshot_trace] finished_snapshot_start, call_id: {}, file_path: {}, file_exists: {}, "
                       "file_action: {}",
                       id, path, exists, action_name(change.file_action));
        std::vector<framework::tool::FileToolcallDataChange> changes{std::move(change)};
        auto updated = co_await context->update_snapshot(id, std::move(changes));
        if (updated) {
            put_value(request, finished_key, "1");
            CORVO_LOG_INFO("[WriteToFile::snapshot_trace] finished_snapshot_updated, call_id: {}, file_path: {}", id, path);
        } else {
            CORVO_LOG_WARN("[WriteToFile::snapshot_trace] finished_snapshot_failed, call_id: {}, file_path: {}, err: {}",
                           id, path, updated.error().display());
        }
    }

    if (stream_write_mailbox().set(path, PendingStreamWrite{content, stage})) co_return std::nullopt;

    WriterSetup setup;
    setup.path = path;
    setup.context = std::make_shared<const chat::AgentContext>(request);
    auto sse = co_await sse_write_context(*context);
    setup.call_context = std::move(sse.call_context);
    setup.allow_outside_workspace = sse.allow_outside_workspace;
    stream_writer_tasks().spawn(stream_file_writer(std::move(setup)));
    co_return std::make_pair(std::move(path), std::move(content));
}

boost::asio::awaitable<SseWriteContext> sse_write_context(ToolcallContext context) {
    const chat::AgentContext& request = context.request_context();
    SseWriteContext out;
    auto model = context.model_handle();
    auto parts = context.folder_mention_info();
    ide_command::CallContext& cc = out.call_context;
    cc.chat_model = model ? model->model_name : std::string();
    cc.session_id = request.chat_session_id.value_or("");
    cc.message_id = context.message_id();
    cc.call_id = parts.toolcall_id;
    if (parts.value && *parts.value >= 0) cc.current_round = static_cast<std::uint64_t>(*parts.value);
    cc.has_folder = parts.hash_folder;
    if (const auto& configuration = context.configuration_service())
        out.allow_outside_workspace =
            co_await user_configuration::is_file_op_outside_workspace_enabled(*configuration, request);
    co_return out;
}

// ---- the hooks ----

boost::asio::awaitable<std::expected<void, ToolcallError>> WriteToFileStreamTool::lifecycle_on_generating(
    SharedToolcallContext context, bj::value params, bj::value) {
    if (log_hooks_) {
        if (!context->request_context().is_vond_mode.value_or(false)) co_return std::expected<void, ToolcallError>{};
        CORVO_LOG_INFO("[WriteToFile::snapshot_trace] lifecycle_on_generating, call_id: {}", context->toolcall_id());
    }
    (void)co_await stream_write(*this, context, std::move(params), std::string(stage_in_progress));
    co_return std::expected<void, ToolcallError>{};
}

boost::asio::awaitable<std::expected<void, ToolcallError>> WriteToFileStreamTool::lifecycle_on_abort(
    SharedToolcallContext context, bj::value params, bj::value) {
    if (log_hooks_) {
        if (!context->request_context().is_vond_mode.value_or(false)) co_return std::expected<void, ToolcallError>{};
        CORVO_LOG_INFO("[WriteToFile::snapshot_trace] lifecycle_on_abort, call_id: {}, stage: finished",
                       context->toolcall_id());
    }
    (void)co_await stream_write(*this, context, std::move(params), std::string(stage_finished));
    co_return std::expected<void, ToolcallError>{};
}

std::expected<std::vector<std::shared_ptr<WriteToFileStreamTool>>, ToolcallError> make_stream_write_tools() {
    std::vector<std::shared_ptr<WriteToFileStreamTool>> out;
    for (auto [name, logs] : {std::pair{ToolName::write_to_file, true}, std::pair{ToolName::write_to_product_document, false}}) {
        auto d = build_tool_definition(name);
        if (!d) return std::unexpected(std::move(d.error()));
        out.push_back(std::make_shared<WriteToFileStreamTool>(std::move(*d), logs));
    }
    return out;
}

}  // namespace corvo::toolcall
