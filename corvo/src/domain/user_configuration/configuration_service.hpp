#pragma once
// The calling user's configuration document, stored one row per user in the agent database.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/records/memory/core_memory_records.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/user_configuration/configuration_error.hpp"
#include "domain/user_configuration/configuration_item.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::user_configuration {

using memory::CoreMemoryIncidentalConfiguration;
using memory::ModelInfo;

struct IncidentalSystemConfiguration {
    std::uint64_t shallow_memento_string_limit = 0;
    CoreMemoryIncidentalConfiguration core_memory;
};
CORVO_JSON_RECORD(IncidentalSystemConfiguration, (), (shallow_memento_string_limit, core_memory))

struct UserConfigurationEntity {
    std::string uc_id;
    std::string user_id;
    UserConfigurationItem configuration;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<IncidentalSystemConfiguration> isc;

    // A fresh object id when `uc_id` is absent; both times now; no incidental configuration.
    static UserConfigurationEntity make(std::optional<std::string> uc_id, std::string user_id,
                                        UserConfigurationItem configuration);
};
CORVO_JSON_RECORD(UserConfigurationEntity, (), (uc_id, user_id, configuration, created_at, updated_at, isc))
constexpr json::RecordOptions corvo_json_options(const UserConfigurationEntity*) { return {.null_for_absent = true}; }

using util::new_object_id;

using EntityResult = std::expected<UserConfigurationEntity, ConfigurationError>;

class ConfigurationRepository {
public:
    virtual ~ConfigurationRepository() = default;
    virtual boost::asio::awaitable<EntityResult> create(UserConfigurationEntity entity) = 0;
    virtual boost::asio::awaitable<EntityResult> update(UserConfigurationEntity entity) = 0;
    virtual boost::asio::awaitable<EntityResult> get_by_user_id(chat::AgentContext context,
                                                                std::string user_id) = 0;
    virtual boost::asio::awaitable<EntityResult> build_incidental_system_configuration(
        chat::AgentContext context, std::string user_id) = 0;
};

class ConfigurationService {
public:
    virtual ~ConfigurationService() = default;
    virtual boost::asio::awaitable<EntityResult> create(UserConfigurationEntity entity);
    virtual boost::asio::awaitable<EntityResult> update(chat::AgentContext context,
                                                        UserConfigurationEntity entity) = 0;
    virtual boost::asio::awaitable<EntityResult> get_conf_by_user_id(chat::AgentContext context,
                                                                     std::string user_id) = 0;
    virtual boost::asio::awaitable<EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext context, std::string user_id) = 0;
};

// The table user_configuration of the agent database.
class ConfigurationRepositoryImpl final : public ConfigurationRepository {
public:
    ConfigurationRepositoryImpl(dal::AgentDbConnection db, std::shared_ptr<memory::ShallowMementoService> memento,
                                std::shared_ptr<memory::CoreMemoryService> core_memory)
        : db_(std::move(db)), memento_(std::move(memento)), core_memory_(std::move(core_memory)) {}
    boost::asio::awaitable<EntityResult> create(UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> update(UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> get_by_user_id(chat::AgentContext context,
                                                        std::string user_id) override;
    boost::asio::awaitable<EntityResult> build_incidental_system_configuration(chat::AgentContext context,
                                                                               std::string user_id) override;

private:
    dal::AgentDbConnection db_;
    std::shared_ptr<memory::ShallowMementoService> memento_;
    std::shared_ptr<memory::CoreMemoryService> core_memory_;
};

// Plain reads are served from the configuration this service last read or wrote for the user: the
// table is written only through this service, and a write replaces what is held by the row it
// stored. A read that overlapped a write keeps nothing, so an older row never replaces a newer one.
class ConfigurationServiceImpl final : public ConfigurationService {
public:
    explicit ConfigurationServiceImpl(std::shared_ptr<ConfigurationRepository> repository)
        : repository_(std::move(repository)) {}
    boost::asio::awaitable<EntityResult> create(UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> update(chat::AgentContext context,
                                                UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> get_conf_by_user_id(chat::AgentContext context,
                                                             std::string user_id) override;
    boost::asio::awaitable<EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext context, std::string user_id) override;

private:
    // `found` is how the user's configuration is read; a new user gets the default one. When
    // another request created it meanwhile, the stored one is read again.
    enum class Read { plain, with_incidental };
    boost::asio::awaitable<EntityResult> read_or_create(chat::AgentContext context, std::string user_id,
                                                        Read read);
    boost::asio::awaitable<EntityResult> read(chat::AgentContext context, std::string user_id, Read read);
    boost::asio::awaitable<EntityResult> write(UserConfigurationEntity entity, bool replace);

    // What is held for `user_id`, or the generation a read starting now must still see when it ends.
    std::variant<UserConfigurationEntity, std::uint64_t> held_or_generation(const std::string& user_id);
    void hold_read(const EntityResult& found, std::uint64_t generation);

    std::shared_ptr<ConfigurationRepository> repository_;
    std::mutex held_mutex_;
    std::map<std::string, UserConfigurationEntity> held_;
    // Moves at the start and at the end of every write; writes_ counts those under way.
    std::uint64_t generation_ = 0;
    int writes_ = 0;
};

// Whether the user of the context may have files changed outside the workspace: both switches of
// "file_op_outside_workspace" on; false when the configuration cannot be read.
boost::asio::awaitable<bool> is_file_op_outside_workspace_enabled(ConfigurationService& service,
                                                                  chat::AgentContext context);

}  // namespace corvo::user_configuration

CORVO_JSON_RECORD_EXTERN(corvo::user_configuration::IncidentalSystemConfiguration);
CORVO_JSON_RECORD_EXTERN(corvo::user_configuration::UserConfigurationEntity);
