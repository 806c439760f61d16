#pragma once
// One core memory of a user or of a project, its identity (memento id, content version), the
// access checks every operation applies, and its row in the `core_memory` table.

#include "domain/common/repository_error.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::memory {

using common::RepositoryError;
template <class R>
using DomainResult = std::expected<R, RepositoryError>;

// UTC, without a zone; stored as whole Unix seconds.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;
DateTime utc_now();
std::int64_t unix_seconds(DateTime t);  // the fraction dropped
// Out of the range of DateTime: none.
std::optional<DateTime> from_unix_seconds(std::int64_t seconds);

enum class CoreMemoryScope { user, project };
enum class CoreMemoryCategory { knowledge, rule, experience, reflection, plan };
enum class CoreMemoryVia { request, discovery };

std::string_view scope_text(CoreMemoryScope scope);
std::string_view category_text(CoreMemoryCategory category);
std::string_view via_text(CoreMemoryVia via);
// Exact texts only.
std::optional<CoreMemoryCategory> parse_category(std::string_view text);
std::optional<CoreMemoryVia> parse_via(std::string_view text);

struct UserCoreMemoryEntity {
    static constexpr CoreMemoryScope scope = CoreMemoryScope::user;
    std::string memento_id;
    std::string user_id;
    std::string title;
    CoreMemoryCategory category = CoreMemoryCategory::knowledge;
    CoreMemoryVia via = CoreMemoryVia::request;
    std::vector<std::string> keywords;
    std::string content;
    std::int32_t hit_count = 0;
    std::optional<DateTime> last_used_at;
    std::string version;
    DateTime created_at{};
    DateTime updated_at{};

    const std::string& owner_id() const { return user_id; }
    std::string& owner_id() { return user_id; }
    bool operator==(const UserCoreMemoryEntity&) const = default;
};

struct ProjectCoreMemoryEntity {
    static constexpr CoreMemoryScope scope = CoreMemoryScope::project;
    std::string memento_id;
    std::string project_id;
    std::string content;
    std::int32_t hit_count = 0;
    std::optional<DateTime> last_used_at;
    DateTime created_at{};
    DateTime updated_at{};
    CoreMemoryCategory category = CoreMemoryCategory::knowledge;
    std::vector<std::string> keywords;
    CoreMemoryVia via = CoreMemoryVia::request;
    std::string title;
    std::string version;

    const std::string& owner_id() const { return project_id; }
    std::string& owner_id() { return project_id; }
    bool operator==(const ProjectCoreMemoryEntity&) const = default;
};

// A memory of either scope, where both are handled alike (snapshots).
using CoreMemoryItem = std::variant<UserCoreMemoryEntity, ProjectCoreMemoryEntity>;

// What an eviction strategy sees of one stored memory.
struct EvictionCandidate {
    std::string memento_id;
    std::string owner_id;
    DateTime created_at{};
    DateTime updated_at{};
    std::int32_t hit_count = 0;
    std::optional<DateTime> last_used_at;
    CoreMemoryVia via = CoreMemoryVia::request;
    CoreMemoryCategory category = CoreMemoryCategory::knowledge;
};
template <class E>
EvictionCandidate candidate_of(const E& e) {
    return {e.memento_id, e.owner_id(), e.created_at, e.updated_at, e.hit_count, e.last_used_at, e.via, e.category};
}

// One memory to add.
struct NewCoreMemory {
    std::string title;
    std::vector<std::string> keywords;
    std::string content;
    CoreMemoryVia via = CoreMemoryVia::request;
    CoreMemoryCategory category = CoreMemoryCategory::knowledge;
};

// Half ULIDs (26 characters, upper case), half SCRU128 ids (25 characters, lower case).
std::string new_memento_id();
std::string new_ulid();
std::string new_scru128();

UserCoreMemoryEntity new_user_core_memory(std::string user_id, std::string memento_id, NewCoreMemory memory);
DomainResult<ProjectCoreMemoryEntity> new_project_core_memory(const chat::AgentContext& context,
                                                              std::string memento_id, NewCoreMemory memory);

// The text hashed for a version, and its SHA-256 as 64 lower-case hex digits. Keywords are sorted
// byte-wise first; nothing is escaped.
std::string core_memory_identity_text(const std::optional<std::string>& previous_version,
                                      std::string_view plan_item_id, std::string_view memento_id,
                                      CoreMemoryScope scope, CoreMemoryCategory category, CoreMemoryVia via,
                                      std::string_view title, const std::vector<std::string>& keywords,
                                      std::string_view content);
std::string compute_core_memory_version(const std::optional<std::string>& previous_version,
                                        std::string_view plan_item_id, std::string_view memento_id,
                                        CoreMemoryScope scope, CoreMemoryCategory category, CoreMemoryVia via,
                                        std::string_view title, const std::vector<std::string>& keywords,
                                        std::string_view content);

DomainResult<std::string> require_open_project(const chat::AgentContext& context);
DomainResult<void> check_project_memory_access(const chat::AgentContext& context, std::string_view project_id);
DomainResult<void> check_user_memory_access(std::string_view context_user_id, std::string_view user_id);

// Keyword lists in their column form: joined with "|"; an empty text is the empty list.
std::string keywords_to_column(const std::vector<std::string>& keywords);
std::vector<std::string> keywords_from_column(std::string_view text);
// Split at "|", each piece trimmed of white space, empty pieces dropped.
std::vector<std::string> parse_keyword_list(std::string_view text);
// The first n code points of UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t n);
std::size_t char_count(std::string_view text);
// Unicode's White_Space.
bool is_unicode_space(char32_t c);

// Rows of `core_memory`.
dal::model::CoreMemory to_row(const UserCoreMemoryEntity& e);
dal::model::CoreMemory to_row(const ProjectCoreMemoryEntity& e);
template <class E>
E from_row(const dal::model::CoreMemory& row);
template <>
UserCoreMemoryEntity from_row<UserCoreMemoryEntity>(const dal::model::CoreMemory& row);
template <>
ProjectCoreMemoryEntity from_row<ProjectCoreMemoryEntity>(const dal::model::CoreMemory& row);

}  // namespace corvo::memory
