#pragma once
// The model lists of several functions at once, for the IDE's model pickers: from the in-memory
// catalogue when it holds every function, else from the cache rows of the agent database, after
// a forced refresh when the caller asks for one. Each step reports where the answer came from.

#include "domain/model/model_config_cache.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/model_list_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

// Functions travel by wire name here; a name that is none is skipped.
struct GetModelListByFunctionRequest {
    std::optional<std::vector<std::string>> functions;
    std::optional<bool> force_refresh;
};
CORVO_JSON_RECORD(GetModelListByFunctionRequest, (), (functions, force_refresh))

// Written only: a catalogue entry is never read back from the IDE.
struct FunctionModelList {
    std::string function;  // the wire name
    std::vector<ModelConfig> models;
};
CORVO_JSON_RECORD(FunctionModelList, (), (function, models))

struct GetModelListByFunctionResponse {
    std::vector<FunctionModelList> list;
};
CORVO_JSON_RECORD(GetModelListByFunctionResponse, (), (list))

// The names that are wire names, in order, repeats kept; nothing when no list was given.
std::optional<std::vector<RawChatFunction>> convert_functions(const std::optional<std::vector<std::string>>& names);

struct ModelListByFunctionDeps {
    SharedModelManager* manager = nullptr;
    std::shared_ptr<const ModelConfigDbCache> cache;  // null: not made yet
    // The refresh of a forced request; none: refreshes are not asked for.
    ModelSyncDeps sync;
};

// Neither the catalogue holds every function nor is the database cache there to answer.
struct ModelListUnavailable {
    std::string message;
};

// `entered` is when the request was recognised: the "enter" event counts from there.
boost::asio::awaitable<std::expected<GetModelListByFunctionResponse, ModelListUnavailable>> model_list_by_function(
    ModelListByFunctionDeps deps, chat::AgentContext context, GetModelListByFunctionRequest request,
    std::chrono::steady_clock::time_point entered);

}  // namespace corvo::model

CORVO_JSON_RECORD_EXTERN(corvo::model::GetModelListByFunctionRequest);
