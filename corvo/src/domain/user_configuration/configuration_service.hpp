#pragma once
// The calling user's configuration document, stored one row per user in the agent database.

#include "domain/chat/agent_context.hpp"
#include "domain/user_configuration/configuration_error.hpp"
#include "infrastructure/util/object_id.hpp"
#include "domain/user_configuration/configuration_item.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::user_configuration {

struct ModelInfo {
    std::string name;
    std::optional<std::string> icon;
};
CORVO_JSON_RECORD(ModelInfo, (), (name, icon))
constexpr json::RecordOptions corvo_json_options(const ModelInfo*) { return {.null_for_absent = true}; }

struct CoreMemoryIncidentalConfiguration {
    bool should_display_core_memory_memory_panel = false;
    bool is_all_model_enabled = false;
    std::vector<ModelInfo> enabled_model_names;
};
CORVO_JSON_RECORD(CoreMemoryIncidentalConfiguration, (),
                  (should_display_core_memory_memory_panel, is_all_model_enabled, enabled_model_names))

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
    virtual boost::asio::awaitable<EntityResult> get_by_user_id(const chat::AgentContext& context,
                                                                std::string user_id) = 0;
    virtual boost::asio::awaitable<EntityResult> build_incidental_system_configuration(
        const chat::AgentContext& context, std::string user_id) = 0;
};

class ConfigurationService {
public:
    virtual ~ConfigurationService() = default;
    virtual boost::asio::awaitable<EntityResult> update(const chat::AgentContext& context,
                                                        UserConfigurationEntity entity) = 0;
    virtual boost::asio::awaitable<EntityResult> get_conf_by_user_id(const chat::AgentContext& context,
                                                                     std::string user_id) = 0;
    virtual boost::asio::awaitable<EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        const chat::AgentContext& context, std::string user_id) = 0;
};

// The table user_configuration of the agent database.
class ConfigurationRepositoryImpl final : public ConfigurationRepository {
public:
    explicit ConfigurationRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<EntityResult> create(UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> update(UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> get_by_user_id(const chat::AgentContext& context,
                                                        std::string user_id) override;
    boost::asio::awaitable<EntityResult> build_incidental_system_configuration(const chat::AgentContext& context,
                                                                               std::string user_id) override;

private:
    dal::AgentDbConnection db_;
};

class ConfigurationServiceImpl final : public ConfigurationService {
public:
    explicit ConfigurationServiceImpl(std::shared_ptr<ConfigurationRepository> repository)
        : repository_(std::move(repository)) {}
    boost::asio::awaitable<EntityResult> update(const chat::AgentContext& context,
                                                UserConfigurationEntity entity) override;
    boost::asio::awaitable<EntityResult> get_conf_by_user_id(const chat::AgentContext& context,
                                                             std::string user_id) override;
    boost::asio::awaitable<EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        const chat::AgentContext& context, std::string user_id) override;

private:
    boost::asio::awaitable<EntityResult> create_default(std::string user_id);
    std::shared_ptr<ConfigurationRepository> repository_;
};

}  // namespace corvo::user_configuration
