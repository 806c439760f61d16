/*
 * Declares the resolved form of a history request and the helpers for errors, ids and model
 * configurations that the store's source files call.
 */
#pragma once
// What the units of the history store share among themselves.

#include "domain/agent_v3/history_provider/store.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

// The compaction calls move message_ids and scope out of this into the service call, so whatever
// is needed later has to be copied first.
struct HistoryStore::Resolved {
    std::shared_ptr<HistoryLlmProvider> provider;
    std::vector<std::string> message_ids;
    std::optional<history_v2::HistoryReadScope> scope;
};

namespace store_detail {

HistoryError storage_error(std::string text);
HistoryError storage_error(const task::TaskExecError& error);

std::string session_id_of(const std::shared_ptr<framework::agent::RunContext>& run_reference);
std::string scope_text_of(const std::shared_ptr<framework::agent::RunContext>& run_reference);
std::vector<std::string> ids_of(const std::vector<chat_message::ChatMessageRow>& rows);
std::optional<std::uint32_t> history_token_limit(const model::CustomModel* config);
std::shared_ptr<const model::CustomModel> or_empty(std::shared_ptr<const model::CustomModel> model);

}  // namespace store_detail

}  // namespace corvo::agent_v3
