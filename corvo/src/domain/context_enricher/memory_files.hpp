#pragma once
// The chat memory of a plan step, read from the files the plan-side memory keeps: the user
// profile, the project memory and the newest topics file of the last seven days. Only reads.

#include "domain/records/chat/agent_context.hpp"
#include "domain/context_enricher/enricher_services.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvo::context_enricher {

struct ChatMemoryItem {
    std::string memory_content;
    std::string memory_file_path;  // brand-masked when there are rules
    std::int64_t updated_at = 0;   // milliseconds since the epoch; 0 when unknown
    bool operator==(const ChatMemoryItem&) const = default;
};
CORVO_JSON_RECORD(ChatMemoryItem, (), (memory_content, memory_file_path, updated_at))

// Absent members are left out of the JSON.
struct ChatMemoryContext {
    std::optional<ChatMemoryItem> user_profile;
    std::optional<ChatMemoryItem> project_memory;
    std::optional<std::vector<ChatMemoryItem>> recent_topics;  // at most one item
    bool operator==(const ChatMemoryContext&) const = default;
};
CORVO_JSON_RECORD(ChatMemoryContext, (), (user_profile, project_memory, recent_topics))

// KESTO_USER_DATA_DIR when set and not empty, else the home folder; then "memory".
std::expected<std::filesystem::path, std::string> chat_memory_base_dir();
// The base folder, "projects", the project id.
std::expected<std::filesystem::path, std::string> project_chat_memory_dir(const std::string& project_id);

// "%Y%m%d" of the local calendar day `days_back` days before `today`.
std::string topics_day_name(std::chrono::year_month_day today, int days_back);
std::chrono::year_month_day local_today();

// One memory file; nothing when it is missing, unreadable or not UTF-8. Topics files are read
// under the shared hold of the topics lock.
boost::asio::awaitable<std::optional<ChatMemoryItem>> read_memory_file(
    std::filesystem::path path, std::vector<branding::MbRule> rules, bool topics_mode);

// Nothing when no file was found or a memory folder cannot be named.
boost::asio::awaitable<std::optional<ChatMemoryContext>> load_memory_files(
    chat::AgentContext context, std::vector<branding::MbRule> rules, MemoryProjects* projects,
    std::chrono::year_month_day today);

}  // namespace corvo::context_enricher

CORVO_JSON_RECORD_EXTERN(corvo::context_enricher::ChatMemoryItem);
CORVO_JSON_RECORD_EXTERN(corvo::context_enricher::ChatMemoryContext);
