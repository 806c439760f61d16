/*
 * Serves the repository wiki's requests. The entry point looks the method up in a table and runs
 * the matching coroutine inside a trace span. Each coroutine decodes its own arguments, calls the
 * wiki code with a newly made gateway client and sends one reply: an error with a local code when
 * the data or the call fails, the remote's own code and message when it answers with a nonzero
 * code, or the result. Preparing the diff cache goes further, running git and building the cache
 * through base::run_blocking.
 */
#include "handler/revavedu/revavedu_handler.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/wiki/wiki_diff.hpp"
#include "domain/wiki/wiki_document_meta.hpp"
#include "domain/wiki/wiki_process.hpp"
#include "domain/wiki/wiki_repo_info.hpp"
#include "domain/wiki/wiki_request_args.hpp"
#include "domain/wiki/wiki_sync.hpp"
#include "domain/wiki/workspace_lock.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <chrono>
#include <utility>

namespace corvo::handler {

namespace revavedu {
namespace {

using Context = std::shared_ptr<const chat::AgentContext>;
using Base = std::shared_ptr<BaseHandler>;

constexpr std::int32_t invalid_data_code = 1010001;
// Also sent for an unknown method and for get_wiki_status data that can't be decoded, so this code
// alone doesn't tell a client that a wiki call was made.
constexpr std::int32_t failure_code = 1010003;

// Keeps an absent text apart from an empty one in the log: None against Some with a pair of
// quotes.
std::string debug_text(const std::optional<std::string>& v) {
    return v ? "Some(" + json::debug_quoted(*v) + ")" : std::string("None");
}

// Accepts seven or more hex digits of either case, with no upper limit: "abc1234" passes, while
// "abc123" is too short and "unknown" has letters outside the hex range. The cast is needed
// because std::isxdigit is undefined for negative char values.
bool shown_commit_id(const std::string& commit) {
    if (commit.size() < 7) return false;
    for (char c : commit)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

boost::asio::awaitable<void> handle_get_wiki_status(Request request, Base base, Context context) {
    auto args = json::from_value<wiki::GetWikiStatusArgs>(request.data);
    if (!args) {
        CORVO_LOG_WARN("[wiki] (handler) invalid request data: {}", args.error().message);
        (void)co_await base->send_error(new_status(failure_code, "invalid request data"));
        co_return;
    }
    // A missing path goes on as an empty string; only the diff cache handler refuses that.
    const std::string workspace = args->workspace_path.value_or("");
    auto client = adapter::new_gateway_client(*context);
    auto reply = co_await wiki::fetch_wiki_status(client, context->user_info.user_id, workspace);
    if (!reply) {
        CORVO_LOG_WARN("[wiki] (handler) get_wiki_status failed: {}", reply.error());
        (void)co_await base->send_error(new_status(failure_code, reply.error()));
        co_return;
    }
    // Failure comes in two layers: the call may yield no reply at all, handled above, or a reply
    // with a nonzero code. In the second case the remote's code reaches the client unchanged.
    if (reply->code != 0) {
        CORVO_LOG_WARN("[wiki] (handler) remote error: code={}, message={}", reply->code, reply->message);
        (void)co_await base->send_error(new_status(reply->code, reply->message));
        co_return;
    }
    wiki::GetWikiStatusResponse out = std::move(*reply);
    // The counts sent to the client are worked out here from the lists and replace what the reply
    // held in these fields. An absent list counts as 0.
    out.catalog_total = out.catalogs ? out.catalogs->size() : 0;
    out.content_ready = 0;
    if (out.catalogs) {
        // The sample and the chapter count serve the two log lines only. `sample` points into
        // out.catalogs, so the list must not be changed while it is in use.
        const wiki::WikiCatalog* sample = nullptr;
        std::uint64_t with_chapter = 0;
        for (const auto& entry : *out.catalogs) {
            const boost::json::value* extra = entry.extra_info ? &*entry.extra_info : nullptr;
            if (!wiki::wiki_chapter_number(extra)) continue;
            ++with_chapter;
            if (!sample) sample = &entry;
        }
        CORVO_LOG_INFO("[wiki] (handler) catalogs: total={}, with_chapter_number={}", out.catalog_total, with_chapter);
        if (sample) {
            const boost::json::value* extra = sample->extra_info ? &*sample->extra_info : nullptr;
            CORVO_LOG_INFO("[wiki] (handler) sample chapter_number: name={}, chapter_number={}",
                           debug_text(sample->name), debug_text(wiki::wiki_chapter_number(extra)));
        }
        // Without catalog entries there is nothing to sync and content_ready stays 0. A status
        // that is absent or has no version id is synced as version 0.
        if (!out.catalogs->empty()) {
            const std::int32_t version = out.status && out.status->version_id ? *out.status->version_id : 0;
            out.content_ready = co_await wiki::sync_wiki_catalog(*context, client, workspace, *out.catalogs,
                                                                 out.status, version);
        }
    }
    // Drops a commit id that doesn't look like a hash from the reply. This comes after the sync on
    // purpose or not, but either way the sync above was given the status with the id as it
    // arrived.
    if (out.status && out.status->commit_id && !shown_commit_id(*out.status->commit_id))
        out.status->commit_id.reset();
    out.update_total = out.operations ? out.operations->size() : 0;
    out.update_ready = 0;
    // The comparison adds 1 or 0, so three operations of which two are "completed" give an
    // update_total of 3 and an update_ready of 2.
    if (out.operations)
        for (const auto& op : *out.operations) out.update_ready += op.progress_status == "completed";
    CORVO_LOG_INFO(
        "[wiki] (handler) sending success response, catalog_total={}, content_ready={}, update_total={}, "
        "update_ready={}",
        out.catalog_total, out.content_ready, out.update_total, out.update_ready);
    (void)co_await base->send_success(std::move(out));
}

boost::asio::awaitable<void> handle_clear_wiki(Request request, Base base, Context context) {
    auto args = json::from_value<wiki::ClearWikiArgs>(request.data);
    if (!args) {
        CORVO_LOG_WARN("[wiki] (handler) clear_wiki invalid request data: {}", args.error().message);
        (void)co_await base->send_error(new_status(invalid_data_code, "invalid request data"));
        co_return;
    }
    auto reply = co_await wiki::clear_wiki(*context, adapter::new_gateway_client(*context),
                                           args->workspace_path.value_or(""));
    if (!reply) {
        CORVO_LOG_WARN("[wiki] (handler) clear_wiki failed: {}", reply.error());
        (void)co_await base->send_error(new_status(failure_code, reply.error()));
        co_return;
    }
    if (reply->code != 0) {
        CORVO_LOG_WARN("[wiki] (handler) clear_wiki remote error: code={}, message={}", reply->code, reply->message);
        (void)co_await base->send_error(new_status(reply->code, reply->message));
        co_return;
    }
    (void)co_await base->send_success(std::move(*reply));
}

// Serves cancel_wiki, pause_wiki and update_wiki_progress_status alike. It doesn't look at which
// of them was asked for: the new state is the progress_status in the data, and an absent one is
// passed on as empty text, an absent version as 0.
boost::asio::awaitable<void> handle_update_progress_status(Request request, Base base, Context context) {
    auto args = json::from_value<wiki::UpdateProgressStatusArgs>(request.data);
    if (!args) {
        CORVO_LOG_WARN("[wiki] (handler) update_progress_status invalid request data: {}", args.error().message);
        (void)co_await base->send_error(new_status(invalid_data_code, "invalid request data"));
        co_return;
    }
    auto reply = co_await wiki::update_wiki_progress_status(
        adapter::new_gateway_client(*context), context->user_info.user_id, args->workspace_path.value_or(""),
        args->version_id.value_or(0), args->progress_status.value_or(""));
    if (!reply) {
        CORVO_LOG_WARN("[wiki] (handler) update_progress_status failed: {}", reply.error());
        (void)co_await base->send_error(new_status(failure_code, reply.error()));
        co_return;
    }
    if (reply->code != 0) {
        CORVO_LOG_WARN("[wiki] (handler) update_progress_status remote error: code={}, message={}", reply->code,
                       reply->message);
        (void)co_await base->send_error(new_status(reply->code, reply->message));
        co_return;
    }
    (void)co_await base->send_success(std::move(*reply));
}

// Logs one text and sends another. `log` is joined directly to the name, so callers start it with
// a space or a colon. It only replies; the caller still has to return afterwards.
boost::asio::awaitable<void> refuse_diff_cache(Base base, std::int32_t code, std::string log, std::string message) {
    CORVO_LOG_WARN("[wiki] (handler) prepare_diff_cache{}", log);
    (void)co_await base->send_error(new_status(code, std::move(message)));
}

// Builds the cache for the changes between the commit recorded for the wiki and the folder's
// current HEAD. Both ends and the cache folder must be known before the build starts, so each step
// that fails to supply one replies with an error and returns.
boost::asio::awaitable<void> handle_prepare_diff_cache(Request request, Base base, Context context) {
    auto args = json::from_value<wiki::PrepareDiffCacheArgs>(request.data);
    if (!args) {
        co_await refuse_diff_cache(base, invalid_data_code, " invalid request data: " + args.error().message,
                                   "invalid request data");
        co_return;
    }
    // Without a folder git would run in the process's own one and the cache would key on nothing.
    const std::string workspace = args->workspace_path.value_or("");
    if (workspace.empty()) {
        co_await refuse_diff_cache(base, invalid_data_code, " invalid request data: empty workspace_path",
                                   "invalid request data");
        co_return;
    }
    auto info = co_await wiki::fetch_wiki_repo_info(adapter::new_gateway_client(*context), context->user_info.user_id,
                                                    workspace);
    if (!info) {
        co_await refuse_diff_cache(base, failure_code, ": get_wiki_repo_info failed: " + info.error(),
                                   "failed to get wiki repo info: " + info.error());
        co_return;
    }
    // A failed lookup was handled above; here the lookup worked but found no wiki for the folder,
    // which is reported with the invalid-data code instead of the failure code.
    if (!*info) {
        co_await refuse_diff_cache(base, invalid_data_code, ": no wiki repo info found",
                                   "no wiki repo info found for this workspace");
        co_return;
    }
    if (!(*info)->last_commit_id) {
        co_await refuse_diff_cache(base, invalid_data_code, ": no last_commit_id in wiki repo info",
                                   "wiki has no recorded commit id");
        co_return;
    }
    const std::string from = *(*info)->last_commit_id;

    // The callable captures its own copy of the path, so the work handed to run_blocking doesn't
    // depend on a reference to this frame.
    auto rev_parse = [workspace] { return wiki::run_git_in_folder(workspace, {"rev-parse", "HEAD"}); };
    auto head = std::move(*co_await base::run_blocking(std::move(rev_parse)));
    // Two different failures: here git could not be run at all, and below it ran but reported an
    // error, for example because the folder isn't a repository.
    if (!head.started) {
        co_await refuse_diff_cache(base, invalid_data_code, ": failed to execute git: " + head.start_error,
                                   "failed to execute git: " + head.start_error);
        co_return;
    }
    if (!head.succeeded) {
        co_await refuse_diff_cache(base, invalid_data_code, ": git rev-parse HEAD failed: " + head.err,
                                   "git rev-parse HEAD failed: " + head.err);
        co_return;
    }
    // git ends the hash with a newline, which would otherwise become part of the commit id. For
    // "abc\n" the first kept position is 0 and the last is 2, so 2 - 0 + 1 = 3 characters remain.
    // Blank output gives an empty `to`.
    const auto b = head.out.find_first_not_of(" \t\r\n");
    const std::string to = b == std::string::npos ? "" : head.out.substr(b, head.out.find_last_not_of(" \t\r\n") - b + 1);

    auto data_dir = base::kesto_user_data_dir();
    if (!data_dir) {
        co_await refuse_diff_cache(base, invalid_data_code, ": get_product_data_dir failed: " + data_dir.error(),
                                   "failed to get product data dir: " + data_dir.error());
        co_return;
    }
    const auto cache_dir = context_enricher::revavedu_diff_cache_dir(*data_dir, workspace);
    // The result must have a name even though nothing reads it: it then lives until the coroutine
    // ends, across the build and the reply, whereas an unnamed one would be destroyed before the
    // build began. HEAD was read earlier, so `to` is the commit as it stood before the hold.
    auto hold = co_await wiki::hold_wiki_workspace(workspace);
    auto build = [workspace, from, to, cache_dir] {
        return wiki::build_diff_cache(workspace, from, to, cache_dir, std::chrono::system_clock::now());
    };
    auto built = std::move(*co_await base::run_blocking(std::move(build)));
    if (!built) {
        co_await refuse_diff_cache(base, failure_code, " failed: " + built.error().text(),
                                   "prepare diff cache failed: " + built.error().text());
        co_return;
    }
    // A path may contain bytes that aren't UTF-8, which JSON text can't carry. Such a path appears
    // altered in the reply and the log, while the build used the real one.
    const std::string cache_text = json::utf8_lossy(cache_dir.string());
    CORVO_LOG_INFO("[wiki] (handler) prepare_diff_cache: success, cache_dir={}", cache_text);
    boost::json::object data;
    data["cache_dir"] = cache_text;
    data["summary"] = std::move(*built);
    (void)co_await base->send_success(boost::json::value(std::move(data)));
}

using MethodHandler = boost::asio::awaitable<void> (*)(Request, Base, Context);

// One row of the method table: the method as the request names it, the name of its trace span, and
// the coroutine to run.
struct Method {
    std::string_view name;
    std::string_view span;
    MethodHandler run;
};

// A new method needs a row here, or it is answered as unknown. The first match wins, so a repeated
// name would hide the later row.
constexpr Method methods[] = {
    {"get_wiki_status", "handle_get_wiki_status", &handle_get_wiki_status},
    {"clear_wiki", "handle_clear_wiki", &handle_clear_wiki},
    {"cancel_wiki", "handle_update_progress_status", &handle_update_progress_status},
    {"pause_wiki", "handle_update_progress_status", &handle_update_progress_status},
    {"update_wiki_progress_status", "handle_update_progress_status", &handle_update_progress_status},
    {"prepare_diff_cache", "handle_prepare_diff_cache", &handle_prepare_diff_cache},
};

}  // namespace
}  // namespace revavedu

// The cancellation token is left unnamed and isn't handed on, so the method coroutines can't learn
// of a disconnect through it.
boost::asio::awaitable<void> RevaveduHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                         std::shared_ptr<const chat::AgentContext> context,
                                                         base::CancellationToken) {
    for (const auto& method : revavedu::methods) {
        if (method.name != request.method) continue;
        base::Span span(method.span);
        // `request` and `base` are moved away here, so the return must follow at once: another
        // turn of the loop would compare a moved-from method, and the error below would use an
        // empty `base`.
        co_await method.run(std::move(request), std::move(base), std::move(context));
        co_return;
    }
    (void)co_await base->send_error(new_status(revavedu::failure_code, "unknown method: " + request.method));
}

}  // namespace corvo::handler
