#include "domain/model/model_config_cache.hpp"

#include "domain/common/transaction.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>


namespace corvo::model {

namespace asio = boost::asio;

namespace {

constexpr const char* exists_sql = "SELECT 1 FROM model_config_cache WHERE user_id = ? AND env = ? AND function = ?";
constexpr const char* upsert_sql =
    "INSERT INTO model_config_cache (user_id, env, function, config_data, updated_at)\n"
    "             VALUES (?, ?, ?, ?, strftime('%s', 'now'))\n"
    "             ON CONFLICT(user_id, env, function)\n"
    "             DO UPDATE SET config_data = ?, updated_at = strftime('%s', 'now')";
constexpr const char* load_sql =
    "SELECT config_data FROM model_config_cache\n"
    "             WHERE user_id = ? AND env = ? AND function = ?";

// Followed by the marks of the functions and ")".
constexpr const char* load_all_sql =
    "SELECT function, config_data FROM model_config_cache\n"
    "             WHERE user_id = ? AND env = ? AND function IN (";

dal::Statement statement(const char* sql, std::initializer_list<std::string> values) {
    dal::Statement s{sql, {}};
    s.params.reserve(values.size());
    for (const auto& v : values) s.params.emplace_back(v);
    return s;
}

void report_save(const chat::AgentContext& context, telemetry::DrelmEvent event, RawChatFunction function,
                 std::optional<std::string> error) {
    telemetry::ModelDbCacheSaveParams params;
    params.function = static_cast<telemetry::RawChatFunction>(function);
    params.status = error ? telemetry::ModelDbCacheSaveStatus::failed : telemetry::ModelDbCacheSaveStatus::success;
    params.error = std::move(error);
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context),
                               telemetry::DrelmName::model_db_cache_save, params);
}

}  // namespace

ModelConfigDbCache::ModelConfigDbCache(dal::AgentDbConnection db) : db_(std::move(db)) {}

asio::awaitable<std::expected<void, dal::SqlError>> ModelConfigDbCache::save_model_config_cache(
    std::string user_id, std::string env, std::string function, DetailParamResponse response) const {
    std::string text = write_detail_param_response(response);
    auto turn = co_await save_turn_.write();
    dal::Statement exists = statement(exists_sql, {user_id, env, function});
    auto found = co_await db_.query_first_row(std::move(exists));
    const bool existed = found && found->has_value();
    dal::Statement upsert = statement(upsert_sql, {user_id, env, function, text, text});
    auto written = co_await db_.execute_statement(std::move(upsert));
    if (!written) co_return std::unexpected(std::move(written.error()));
    CORVO_LOG_INFO("{} model config cache for user: {}, env: {}, function: {}, configs count: {}",
                   existed ? "Updated" : "Inserted", user_id, env, function, response.data.config_info_list.size());
    co_return std::expected<void, dal::SqlError>{};
}

asio::awaitable<std::optional<DetailParamResponse>> ModelConfigDbCache::load_model_config_cache(
    std::string user_id, std::string env, std::string function) const {
    auto text = co_await load_model_config_text(user_id, env, function);
    if (!text) {
        CORVO_LOG_DEBUG("No cached config found for user: {}, env: {}, function: {}", user_id, env, function);
        co_return std::nullopt;
    }
    auto response = read_detail_param_response(*text);
    if (!response) {
        CORVO_LOG_ERROR("Failed to deserialize cached config data: {}", response.error().message);
        co_return std::nullopt;
    }
    CORVO_LOG_INFO("Retrieved model config cache for user: {}, env: {}, function: {}, configs count: {}", user_id, env,
                   function, response->data.config_info_list.size());
    co_return std::move(*response);
}

asio::awaitable<std::optional<std::string>> ModelConfigDbCache::load_model_config_text(std::string user_id,
                                                                                        std::string env,
                                                                                        std::string function) const {
    dal::Statement load = statement(load_sql, {std::move(user_id), std::move(env), std::move(function)});
    auto row = co_await db_.query_first_row(std::move(load));
    if (row && *row) co_return (*row)->get_text("config_data");
    co_return std::nullopt;
}

asio::awaitable<std::vector<std::optional<std::string>>> ModelConfigDbCache::load_model_config_texts(
    std::string user_id, std::string env, std::vector<std::string> functions) const {
    std::vector<std::optional<std::string>> out(functions.size());
    if (functions.empty()) co_return out;
    std::vector<std::string> names = functions;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    dal::Statement load{std::string(load_all_sql) + common::marks(names.size()) + ")", {}};
    load.params.reserve(2 + names.size());
    load.params.emplace_back(std::move(user_id));
    load.params.emplace_back(std::move(env));
    for (auto& name : names) load.params.emplace_back(std::move(name));
    auto rows = co_await db_.query_rows(std::move(load));
    if (!rows) co_return out;
    for (auto& row : *rows) {
        auto function = row.get_text("function");
        if (!function) continue;
        for (std::size_t i = 0; i < functions.size(); ++i)
            if (functions[i] == *function) out[i] = row.get_text("config_data");
    }
    co_return out;
}

ModelCacheKey model_cache_key(const chat::AgentContext& context) {
    return {context.user_info.user_id, context.ruvo_env_name.value_or("prod")};
}

std::expected<void, std::string> ModelConfigDbCacheCell::init(dal::AgentDbConnection db) {
    std::lock_guard lock(m_);
    if (cache_) return std::unexpected("ModelConfigDbCache already initialized");
    cache_ = std::make_shared<const ModelConfigDbCache>(std::move(db));
    CORVO_LOG_INFO("ModelConfigDbCache initialized successfully");
    return {};
}

std::shared_ptr<const ModelConfigDbCache> ModelConfigDbCacheCell::get() const {
    std::lock_guard lock(m_);
    return cache_;
}

asio::awaitable<void> cache_model_config_response(const ModelConfigDbCache* cache, chat::AgentContext context,
                                                  RawChatFunction function, DetailParamResponse response) {
    telemetry::DrelmEvent event;
    std::string name = raw_chat_function_to_string(function);
    if (!cache) {
        CORVO_LOG_ERROR("Model config cache is not initialized! Cannot save cache for function: {}", name);
        report_save(context, std::move(event), function, "Model config cache is not initialized!");
        co_return;
    }
    auto key = model_cache_key(context);
    auto saved = co_await cache->save_model_config_cache(key.user_id, key.env, name, response);
    if (saved) {
        CORVO_LOG_INFO("Successfully saved model config cache for function: {}", name);
        report_save(context, std::move(event), function, std::nullopt);
    } else {
        std::string error = saved.error().display();
        CORVO_LOG_ERROR("Failed to save model config cache for function: {}, error: {}", name, error);
        report_save(context, std::move(event), function, std::move(error));
    }
}

}  // namespace corvo::model
