#pragma once
// The handler of service "core_memory": the user's and the open project's core memories listed,
// one read, one forgotten (with its undo snapshot and monitoring event), and the snapshots a plan
// item's tool call left, each with how it compares with the memory stored now.

#include "domain/memory/snapshot_records.hpp"
#include "handler/service_handler.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::handler {

struct GetCoreMemoryRequest {
    std::string memento_id;
};
CORVO_JSON_RECORD(GetCoreMemoryRequest, (), (memento_id))

// Where the IDE forgot the memory: the manage panel or the hover card.
enum class ForgetFrom { mp, hv };
BOOST_DESCRIBE_ENUM(ForgetFrom, mp, hv)

struct ForgetCoreMemoryRequest {
    std::string memento_id;
    ForgetFrom from = ForgetFrom::mp;
};
CORVO_JSON_RECORD(ForgetCoreMemoryRequest, (), (memento_id, from))

struct GetReferenceRequest {
    std::string plan_item_id;
    std::string memento_id;
};
CORVO_JSON_RECORD(GetReferenceRequest, (), (plan_item_id, memento_id))

// One element of the memory list; `created_at` in Unix seconds.
struct CoreMemorySimpleDTO {
    std::string scope;
    std::string memento_id;
    std::string category;
    std::vector<std::string> keywords;
    std::string title;
    std::string version;
    std::int64_t created_at = 0;
};
CORVO_JSON_RECORD(CoreMemorySimpleDTO, (), (scope, memento_id, category, keywords, title, version, created_at))

inline constexpr json::RecordOptions core_memory_written_with_nulls{.null_for_absent = true};

// The stored memories as the IDE reads them, each in its own key order; times are date-time texts.
struct UserCoreMemoryReply {
    std::string memento_id;
    std::string user_id;
    std::string title;
    std::string category;
    std::string via;
    std::vector<std::string> keywords;
    std::string content;
    std::int32_t hit_count = 0;
    std::optional<std::string> last_used_at;
    std::string version;
    std::string created_at;
    std::string updated_at;
};
CORVO_JSON_RECORD(UserCoreMemoryReply, (),
                  (memento_id, user_id, title, category, via, keywords, content, hit_count, last_used_at, version,
                   created_at, updated_at))
constexpr json::RecordOptions corvo_json_options(const UserCoreMemoryReply*) { return core_memory_written_with_nulls; }

struct ProjectCoreMemoryReply {
    std::string memento_id;
    std::string project_id;
    std::string content;
    std::int32_t hit_count = 0;
    std::optional<std::string> last_used_at;
    std::string created_at;
    std::string updated_at;
    std::string category;
    std::vector<std::string> keywords;
    std::string via;
    std::string title;
    std::string version;
};
CORVO_JSON_RECORD(ProjectCoreMemoryReply, (),
                  (memento_id, project_id, content, hit_count, last_used_at, created_at, updated_at, category,
                   keywords, via, title, version))
constexpr json::RecordOptions corvo_json_options(const ProjectCoreMemoryReply*) {
    return core_memory_written_with_nulls;
}

// Snapshots answer as the memory records give them (`memory::SnapshotDTO`, `memory::SnapshotWithStatus`).
using memory::GetOperationSnapshotsByToolcallRequest;
using memory::SnapshotDTO;
using memory::SnapshotWithStatus;

class CoreMemoryHandlerImpl final : public CoreMemoryHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::GetCoreMemoryRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ForgetCoreMemoryRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetReferenceRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CoreMemorySimpleDTO);
CORVO_JSON_RECORD_EXTERN(corvo::handler::UserCoreMemoryReply);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ProjectCoreMemoryReply);
