/*
 * Answers which models can be offered for a list of functions. An optional refresh runs first;
 * then the whole answer comes either from the model manager's memory or, when that is not ready
 * for the list, from the rows of the database cache. Cached text is decoded into rows that are
 * remembered for the whole process, so unchanged text is not decoded twice. A missing or
 * unreadable row gives its function an empty list and is reported, while a missing cache fails the
 * request.
 */
#include "domain/model/model_list_by_function.hpp"

#include "domain/model/model_list_entry.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/parallel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvo::model {

namespace {
namespace list_by_function {

namespace asio = boost::asio;

// The caller chooses the start time: the request's entry for "enter", the start of the branch for
// memory and database answers, and the current time for a single row's miss.
void report(const chat::AgentContext& context, std::chrono::steady_clock::time_point start,
            telemetry::DrelmEventName name, std::string from, std::string error) {
    telemetry::ModelListByFunctionDrelmParams params;
    params.from = std::move(from);
    params.error = std::move(error);
    telemetry::end_drelm_event(telemetry::DrelmEvent(start), telemetry::drelm_context_of(context), std::move(name),
                               params);
}

void report_list(const chat::AgentContext& context, std::chrono::steady_clock::time_point start, std::string from,
                 std::string error = {}) {
    report(context, start, telemetry::DrelmName::model_list_by_function, std::move(from), std::move(error));
}

// Entries that do not convert are left out and the order is kept. Five entries of which two do not
// convert give three models.
std::vector<ModelConfig> offered(const std::vector<ModelConfigInfo>& entries) {
    std::vector<ModelConfig> out;
    for (const auto& entry : entries)
        if (auto config = model_config_from_catalogue_entry(entry)) out.push_back(std::move(*config));
    return out;
}

// Read access is held over the whole loop, so every function is answered from the same state. A
// function without entries still gets an item with an empty list, which keeps the answer in step
// with the request.
asio::awaitable<GetModelListByFunctionResponse> from_memory(SharedModelManager& manager, chat::AgentContext context,
                                                           std::vector<RawChatFunction> functions) {
    GetModelListByFunctionResponse out;
    auto state = co_await manager.read();
    for (RawChatFunction function : functions) {
        auto entries = get_scene_models(*state, context, function);
        out.list.push_back({std::string(raw_chat_function_wire_name(function)),
                            entries ? offered(*entries) : std::vector<ModelConfig>{}});
    }
    co_return out;
}

// One cache row read as a model list.
struct CachedRow {
    // False in a default row, which is how a function without a cache row is represented.
    bool found = false;
    std::optional<std::string> error;  // the decoder's, when the text does not read
    std::size_t count = 0;             // the row's model entries
    std::vector<ModelConfig> models;
};

// On a decoding error the count stays 0 and the models stay empty. The count is taken before
// unconvertible entries are dropped, so it can exceed the number of models.
CachedRow decode_row(std::string_view text) {
    CachedRow row;
    row.found = true;
    auto response = read_detail_param_response(text);
    if (!response) {
        row.error = std::move(response.error().message);
        return row;
    }
    row.count = response->data.config_info_list.size();
    row.models = offered(response->data.config_info_list);
    return row;
}

// The last text decoded for each function and what it read as: a row read again with the same
// text (the common case, between two catalogue refreshes) is not decoded again. Decoding depends
// on the text alone, so a row of another user or database that has the same text reads the same.
class DecodedRows {
public:
    // Compares the full text, so a changed row is never answered with an old result. The shared
    // pointer keeps a row alive for its reader even if keep replaces it meanwhile.
    std::shared_ptr<const CachedRow> find(const std::string& function, const std::string& text) const {
        std::lock_guard lock(m_);
        auto at = rows_.find(function);
        if (at == rows_.end() || at->second.text != text) return nullptr;
        return at->second.row;
    }
    // Rows that failed to decode are kept too: the same bad text is not decoded again, but it is
    // still reported as a miss on each request. When two requests race, the last one wins.
    void keep(const std::string& function, std::string text, std::shared_ptr<const CachedRow> row) {
        std::lock_guard lock(m_);
        rows_.insert_or_assign(function, Entry{std::move(text), std::move(row)});
    }

private:
    struct Entry {
        std::string text;
        std::shared_ptr<const CachedRow> row;
    };
    mutable std::mutex m_;
    std::unordered_map<std::string, Entry> rows_;  // at most one entry per function
};

DecodedRows& decoded_rows() {
    static DecodedRows rows;
    return rows;
}

// Takes the text by value so that the coroutine's frame owns what decode_row reads through a view.
asio::awaitable<CachedRow> decode_text(std::string text) { co_return decode_row(text); }

// A row that was read, decoded on the runtime's threads beside the others.
asio::awaitable<CachedRow> decode_on(asio::any_io_executor threads, std::string text) {
    // The second spawn takes the decoding off the group's strand; run on the strand itself, the
    // rows would be decoded one after another.
    co_return co_await asio::co_spawn(threads, decode_text(std::move(text)), asio::use_awaitable);
}

// The rows are read by one SELECT; a row decoded before with the same text is taken from
// `decoded_rows`, the others are decoded at once. The lines, events and entries follow the
// list's order. The message is the last miss's, empty without one.
asio::awaitable<std::pair<GetModelListByFunctionResponse, std::string>> from_cache(
    std::shared_ptr<const ModelConfigDbCache> cache, chat::AgentContext context, std::vector<RawChatFunction> functions) {
    const auto key = model_cache_key(context);
    GetModelListByFunctionResponse out;
    std::string message;
    std::vector<std::string> names;
    names.reserve(functions.size());
    for (RawChatFunction function : functions) names.emplace_back(raw_chat_function_wire_name(function));
    // The results are used by position, texts[i] belonging to names[i]; an empty element means
    // there is no row.
    auto texts = co_await cache->load_model_config_texts(key.user_id, key.env, names);
    std::vector<std::shared_ptr<const CachedRow>> rows(functions.size());
    // Positions still to decode. With three functions, the first remembered, the second without a
    // row and the third changed, this holds just 2.
    std::vector<std::size_t> undecoded;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        if (!texts[i]) rows[i] = std::make_shared<const CachedRow>();
        else if (!(rows[i] = decoded_rows().find(names[i], *texts[i]))) undecoded.push_back(i);
    }
    // A single row has nothing to run beside, so it is decoded in place without a group.
    if (undecoded.size() == 1) {
        const std::size_t i = undecoded.front();
        rows[i] = std::make_shared<const CachedRow>(decode_row(*texts[i]));
        decoded_rows().keep(names[i], std::move(*texts[i]), rows[i]);
    } else if (!undecoded.empty()) {
        const auto here = co_await asio::this_coro::executor;
        const auto strand = base::group_strand(here);
        const auto threads = base::threads_of(here);
        using Op = decltype(asio::co_spawn(strand, decode_on(threads, {}), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(undecoded.size());
        // The text is copied into the operation because the original is still needed as the
        // comparison text when the row is kept.
        for (std::size_t i : undecoded) ops.push_back(asio::co_spawn(strand, decode_on(threads, *texts[i]), asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, thrown, read] = co_await base::await_on(
            strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
        (void)order;
        // Checked before any result is used: a decode that threw leaves a default row, which would
        // pass for a missing one.
        for (const auto& e : thrown)
            if (e) std::rethrow_exception(e);
        // Here k counts decoded rows and i is the position in the function list: with 1 and 3
        // undecoded, read[1] goes to rows[3].
        for (std::size_t k = 0; k < undecoded.size(); ++k) {
            const std::size_t i = undecoded[k];
            rows[i] = std::make_shared<const CachedRow>(std::move(read[k]));
            decoded_rows().keep(names[i], std::move(*texts[i]), rows[i]);
        }
    }
    for (std::size_t i = 0; i < functions.size(); ++i) {
        std::string& name = names[i];
        const CachedRow& row = *rows[i];
        if (!row.found)
            CORVO_LOG_DEBUG("No cached config found for user: {}, env: {}, function: {}", key.user_id, key.env, name);
        else if (row.error)
            CORVO_LOG_ERROR("Failed to deserialize cached config data: {}", *row.error);
        else
            CORVO_LOG_INFO("Retrieved model config cache for user: {}, env: {}, function: {}, configs count: {}",
                           key.user_id, key.env, name, row.count);
        // An unreadable row counts as a miss just like an absent one; only the log line tells them
        // apart.
        if (!row.found || row.error) {
            message = "No database cache available for function: " + name;
            report(context, std::chrono::steady_clock::now(), telemetry::DrelmName::model_db_cache_miss,
                   "db_function_cache_miss", message);
        }
        // The name is moved last, after the log lines and message have used it. The models are
        // copied because the row is shared with decoded_rows.
        out.list.push_back({std::move(name), row.models});
    }
    co_return std::make_pair(std::move(out), std::move(message));
}

}  // namespace list_by_function
}  // namespace

// Unknown names are dropped, while order and duplicates are kept. If none is known the result is
// an empty list and not nullopt, so the caller's default does not apply.
std::optional<std::vector<RawChatFunction>> convert_functions(const std::optional<std::vector<std::string>>& names) {
    if (!names) return std::nullopt;
    std::vector<RawChatFunction> out;
    for (const auto& name : *names)
        if (auto function = parse_raw_chat_function(name)) out.push_back(*function);
    return out;
}

asio::awaitable<std::expected<GetModelListByFunctionResponse, ModelListUnavailable>> model_list_by_function(
    ModelListByFunctionDeps deps, chat::AgentContext context, GetModelListByFunctionRequest request,
    std::chrono::steady_clock::time_point entered) {
    using namespace list_by_function;
    const std::vector<RawChatFunction> functions = convert_functions(request.functions)
                                                       .value_or(std::vector<RawChatFunction>{
                                                           RawChatFunction::builder, RawChatFunction::ui_builder_v2});
    const bool force_refresh = request.force_refresh.value_or(false);
    CORVO_LOG_INFO("model list by function force refresh {}", force_refresh);
    if (force_refresh) {
        auto shared = std::make_shared<const chat::AgentContext>(context);
        // A failed refresh is logged by the sync and not returned, so the request goes on with
        // whatever memory or the cache holds.
        co_await sync_model_info(deps.sync, std::move(shared), functions);
    }
    CORVO_LOG_INFO("model list by function after force refresh");
    report_list(context, entered, "enter");

    // Memory and cache are not mixed: if the check fails, the whole list is read from the cache.
    const bool ready = scene_models_present(*deps.manager, context, functions);
    CORVO_LOG_INFO("model list by function all ready {}, is for force refresh {}", ready, force_refresh);
    if (ready) {
        // Taken afresh, so the event for this branch leaves out the time spent on a forced
        // refresh.
        const auto start = std::chrono::steady_clock::now();
        auto listed = co_await from_memory(*deps.manager, context, functions);
        report_list(context, start, "memory");
        co_return listed;
    }
    const auto start = std::chrono::steady_clock::now();
    // The one place that returns an error to the caller.
    if (!deps.cache) {
        const std::string message = "Model config cache is not available";
        CORVO_LOG_ERROR("{}", message);
        report_list(context, start, "db_failed", message);
        CORVO_LOG_INFO("model list by function db failed {}", message);
        co_return std::unexpected(ModelListUnavailable{message});
    }
    auto [listed, message] = co_await from_cache(deps.cache, context, functions);
    // Misses do not fail the request; the last one's message travels in the event's error field.
    report_list(context, start, "db", std::move(message));
    co_return std::move(listed);
}

}  // namespace corvo::model
