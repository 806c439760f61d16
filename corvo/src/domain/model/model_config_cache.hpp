#pragma once
// The model configuration cache: the last catalogue response a refresh received, one row of
// `model_config_cache` per user, environment and function, so that a model list can be served
// from the database. Start-up makes the cache once, after the agent database is open, in the cell
// it owns; until then refreshes save nothing.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

class ModelConfigDbCache {
public:
    explicit ModelConfigDbCache(dal::AgentDbConnection db);

    // Inserts or replaces the row with the response's JSON text and logs which it did.
    boost::asio::awaitable<std::expected<void, dal::SqlError>> save_model_config_cache(
        std::string user_id, std::string env, std::string function, DetailParamResponse response) const;
    // The stored response; nothing when there is no row, the read fails or the text does not read.
    boost::asio::awaitable<std::optional<DetailParamResponse>> load_model_config_cache(std::string user_id,
                                                                                       std::string env,
                                                                                       std::string function) const;
    // The stored text alone, unlogged: nothing when there is no row or the read fails.
    boost::asio::awaitable<std::optional<std::string>> load_model_config_text(std::string user_id, std::string env,
                                                                              std::string function) const;
    // The stored texts of several functions by one SELECT, in list order (repeats kept), unlogged:
    // nothing for a function without a row, and for every one when the read fails.
    boost::asio::awaitable<std::vector<std::optional<std::string>>> load_model_config_texts(
        std::string user_id, std::string env, std::vector<std::string> functions) const;

private:
    dal::AgentDbConnection db_;
    // Saves take turns: the refreshes of one sync save at once, and writers that meet in SQLite
    // wait in its busy handler.
    mutable base::RwLockCore save_turn_;
};

// The cache key of a request: its user id and its environment, "prod" when it has none.
struct ModelCacheKey {
    std::string user_id;
    std::string env;
};
ModelCacheKey model_cache_key(const chat::AgentContext& context);

// Holds the one cache of the process once it is made.
class ModelConfigDbCacheCell {
public:
    // Makes the cache over `db`; a second creation is refused and changes nothing.
    std::expected<void, std::string> init(dal::AgentDbConnection db);
    // The cache, or null before it was made.
    std::shared_ptr<const ModelConfigDbCache> get() const;

private:
    mutable std::mutex m_;
    std::shared_ptr<const ModelConfigDbCache> cache_;
};

// Saves a refresh's first response, logs the outcome and ends the monitoring event
// "kesto_corvo_model_db_cache_save"; it never fails the refresh.
boost::asio::awaitable<void> cache_model_config_response(const ModelConfigDbCache* cache,
                                                         chat::AgentContext context, RawChatFunction function,
                                                         DetailParamResponse response);

}  // namespace corvo::model
