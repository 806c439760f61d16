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
#include <utility>

namespace corvo::model {

namespace {
namespace list_by_function {

namespace asio = boost::asio;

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

std::vector<ModelConfig> offered(const std::vector<ModelConfigInfo>& entries) {
    std::vector<ModelConfig> out;
    for (const auto& entry : entries)
        if (auto config = model_config_from_catalogue_entry(entry)) out.push_back(std::move(*config));
    return out;
}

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
    bool found = false;
    std::optional<std::string> error;  // the decoder's, when the text does not read
    std::size_t count = 0;             // the row's model entries
    std::vector<ModelConfig> models;
};

CachedRow decode_row(const std::optional<std::string>& text) {
    CachedRow row;
    if (!text) return row;
    row.found = true;
    auto response = read_detail_param_response(*text);
    if (!response) {
        row.error = std::move(response.error().message);
        return row;
    }
    row.count = response->data.config_info_list.size();
    row.models = offered(response->data.config_info_list);
    return row;
}

asio::awaitable<CachedRow> read_row(std::shared_ptr<const ModelConfigDbCache> cache, ModelCacheKey key,
                                    std::string function) {
    co_return decode_row(
        co_await cache->load_model_config_text(std::move(key.user_id), std::move(key.env), std::move(function)));
}

// One row read and decoded on the runtime's threads, off the group's strand: each row's decode
// starts on the worker that its read's completion wakes, beside the others.
asio::awaitable<CachedRow> read_row_on(asio::any_io_executor threads, std::shared_ptr<const ModelConfigDbCache> cache,
                                       ModelCacheKey key, std::string function) {
    co_return co_await asio::co_spawn(threads, read_row(std::move(cache), std::move(key), std::move(function)),
                                      asio::use_awaitable);
}

// The rows are read and decoded at once, each read on a connection of its own; the lines, events
// and entries follow the list's order. The message is the last miss's, empty without one.
asio::awaitable<std::pair<GetModelListByFunctionResponse, std::string>> from_cache(
    std::shared_ptr<const ModelConfigDbCache> cache, chat::AgentContext context, std::vector<RawChatFunction> functions) {
    const auto key = model_cache_key(context);
    GetModelListByFunctionResponse out;
    std::string message;
    std::vector<CachedRow> rows;
    if (!functions.empty()) {
        const auto here = co_await asio::this_coro::executor;
        const auto strand = base::group_strand(here);
        const auto threads = base::threads_of(here);
        using Op = decltype(asio::co_spawn(strand, read_row_on(threads, cache, key, {}), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(functions.size());
        for (RawChatFunction function : functions)
            ops.push_back(asio::co_spawn(
                strand, read_row_on(threads, cache, key, std::string(raw_chat_function_wire_name(function))),
                asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(ops));
        auto [order, thrown, read] = co_await base::await_on(
            strand, group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
        (void)order;
        for (const auto& e : thrown)
            if (e) std::rethrow_exception(e);
        rows = std::move(read);
    }
    for (std::size_t i = 0; i < functions.size(); ++i) {
        std::string name(raw_chat_function_wire_name(functions[i]));
        CachedRow& row = rows[i];
        if (!row.found)
            CORVO_LOG_DEBUG("No cached config found for user: {}, env: {}, function: {}", key.user_id, key.env, name);
        else if (row.error)
            CORVO_LOG_ERROR("Failed to deserialize cached config data: {}", *row.error);
        else
            CORVO_LOG_INFO("Retrieved model config cache for user: {}, env: {}, function: {}, configs count: {}",
                           key.user_id, key.env, name, row.count);
        if (!row.found || row.error) {
            message = "No database cache available for function: " + name;
            report(context, std::chrono::steady_clock::now(), telemetry::DrelmName::model_db_cache_miss,
                   "db_function_cache_miss", message);
        }
        out.list.push_back({std::move(name), std::move(row.models)});
    }
    co_return std::make_pair(std::move(out), std::move(message));
}

}  // namespace list_by_function
}  // namespace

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
        co_await sync_model_info(deps.sync, std::move(shared), functions);
    }
    CORVO_LOG_INFO("model list by function after force refresh");
    report_list(context, entered, "enter");

    const bool ready = scene_models_present(*deps.manager, context, functions);
    CORVO_LOG_INFO("model list by function all ready {}, is for force refresh {}", ready, force_refresh);
    if (ready) {
        const auto start = std::chrono::steady_clock::now();
        auto listed = co_await from_memory(*deps.manager, context, functions);
        report_list(context, start, "memory");
        co_return listed;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!deps.cache) {
        const std::string message = "Model config cache is not available";
        CORVO_LOG_ERROR("{}", message);
        report_list(context, start, "db_failed", message);
        CORVO_LOG_INFO("model list by function db failed {}", message);
        co_return std::unexpected(ModelListUnavailable{message});
    }
    auto [listed, message] = co_await from_cache(deps.cache, context, functions);
    report_list(context, start, "db", std::move(message));
    co_return std::move(listed);
}

}  // namespace corvo::model
