/*
 * Stores a user's configuration as JSON text in the table user_configuration and keeps decoded
 * entities in memory for plain reads. A plain read looks in memory first, then asks the
 * repository, and stores a default configuration if that read fails. A write drops the held
 * entity, runs its statement, reads the row back and holds the result only if no other write
 * overlapped it. The held entities, the write count and the generation are shared by concurrent
 * requests under one mutex, which is released before any wait on the repository. Reads that add
 * the incidental system data go to the repository each time.
 */
#include "domain/user_configuration/configuration_service.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/trace.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <variant>

namespace corvo::user_configuration {

namespace {

constexpr int sqlite_full = 13;

ConfigurationError infrastructure(common::ServiceError e) {
    return {ConfigurationError::Kind::infrastructure, "", std::move(e)};
}

// SQLite keeps the primary result code in the low 8 bits of an extended code, so the mask also
// catches extended forms of "database full": 269 is 256 + 13, and 269 & 0xff gives 13. Such errors
// become disk_full; every other SqlError, including a row that does not map to its model, becomes
// a plain database error.
ConfigurationError database_error(const dal::SqlError& e) {
    using K = common::ServiceError::Kind;
    if (e.kind == dal::SqlError::Kind::engine && (e.code == sqlite_full || (e.extended_code & 0xff) == sqlite_full))
        return infrastructure({K::disk_full, e.display(), "", "", 800});
    return infrastructure({K::database, e.display(), "", "", 5000});
}

ConfigurationError not_found(const std::string& user_id) {
    return infrastructure(
        {common::ServiceError::Kind::not_found, "", "User UserConfigurationEntity Not Found", user_id, 4040});
}

namespace dal_model = dal::model;

// Turns a stored row into an entity by decoding its JSON text. Text that does not decode fails the
// whole read with a system error; no default is put in its place here. The isc field stays empty
// because it is not taken from the row; build_incidental_system_configuration fills it afterwards.
EntityResult from_model(dal_model::UserConfiguration row) {
    auto document = json::from_text<UserConfigurationItem>(row.configuration);
    if (!document)
        return std::unexpected(infrastructure({common::ServiceError::Kind::system,
                                               "Failed to deserialize configuration: " + document.error().message, "",
                                               "", 5000}));
    UserConfigurationEntity entity;
    entity.uc_id = std::move(row.uc_id);
    entity.user_id = std::move(row.user_id);
    entity.configuration = std::move(*document);
    entity.created_at = row.created_at;
    entity.updated_at = row.updated_at;
    return entity;
}

// `db` outlives the call: it is the repository's own.
boost::asio::awaitable<std::expected<std::optional<dal_model::UserConfiguration>, ConfigurationError>> find_row(
    dal::AgentDbConnection db, std::string user_id) {
    // The result has three outcomes that callers must tell apart: an error when the query or the
    // mapping fails, an empty optional when the user has no row, and the row itself. The id is
    // bound as a parameter, so its characters are not read as SQL.
    dal::Statement select{"SELECT * FROM user_configuration WHERE user_id = ? LIMIT 1", {}};
    select.params.emplace_back(std::move(user_id));
    auto row = co_await db.query_first_row(std::move(select));
    if (!row) co_return std::unexpected(database_error(row.error()));
    if (!*row) co_return std::optional<dal_model::UserConfiguration>{};
    auto entity = dal_model::from_row<dal_model::UserConfiguration>(**row);
    if (!entity) co_return std::unexpected(database_error(entity.error()));
    co_return std::move(*entity);
}

}  // namespace

// Only an absent uc_id gets a new id; an empty string that is present is kept as it is.
// ConfigurationServiceImpl::update relies on this to carry the id of the existing row over.
UserConfigurationEntity UserConfigurationEntity::make(std::optional<std::string> uc_id, std::string user_id,
                                                      UserConfigurationItem configuration) {
    UserConfigurationEntity e;
    e.uc_id = uc_id ? std::move(*uc_id) : new_object_id();
    e.user_id = std::move(user_id);
    e.configuration = std::move(configuration);
    e.created_at = util::unix_seconds_now();
    e.updated_at = util::unix_seconds_now();
    return e;
}

// The message field is shown only for the system kind; for the other kind the text comes from the
// wrapped service error, and message is ignored.
std::string ConfigurationError::text() const {
    if (kind == Kind::system) return "[configuration] system error: " + message;
    return "[configuration] infrastructure error: " + service.text();
}

// Inserts the entity and then returns what the database holds, decoded again, instead of the
// argument. A caller therefore sees an error if the stored text cannot be read back, even though
// the insert itself succeeded.
boost::asio::awaitable<EntityResult> ConfigurationRepositoryImpl::create(UserConfigurationEntity entity) {
    dal_model::Changes<dal_model::UserConfiguration> fields;
    fields.set(&dal_model::UserConfiguration::uc_id, entity.uc_id)
        .set(&dal_model::UserConfiguration::user_id, entity.user_id)
        .set(&dal_model::UserConfiguration::configuration, json::to_text(json::encode(entity.configuration)))
        .set(&dal_model::UserConfiguration::created_at, entity.created_at)
        .set(&dal_model::UserConfiguration::updated_at, entity.updated_at);
    // The statement is built from copies of the entity's fields, so entity.user_id is still intact
    // for the lookup after the insert.
    dal::Statement insert = dal_model::insert_statement(fields);
    auto done = co_await db_.execute_statement(std::move(insert));
    if (!done) co_return std::unexpected(database_error(done.error()));
    auto row = co_await find_row(db_, entity.user_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::unexpected(not_found(entity.user_id));
    co_return from_model(std::move(**row));
}

// The row is looked up first because an SQL UPDATE that matches no row still succeeds; without the
// lookup a missing user would be noticed only after the statement had run. The result is the row
// read back afterwards, so the uc_id and times in it are those of the table, not those of the
// argument.
boost::asio::awaitable<EntityResult> ConfigurationRepositoryImpl::update(UserConfigurationEntity entity) {
    auto row = co_await find_row(db_, entity.user_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::unexpected(not_found(entity.user_id));
    dal::Statement change{"UPDATE user_configuration SET configuration = ? WHERE user_id = ?", {}};
    change.params.emplace_back(json::to_text(json::encode(entity.configuration)));
    change.params.emplace_back(entity.user_id);
    auto done = co_await db_.execute_statement(std::move(change));
    if (!done) co_return std::unexpected(database_error(done.error()));
    auto updated = co_await find_row(db_, entity.user_id);
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    if (!*updated) co_return std::unexpected(not_found(entity.user_id));
    co_return from_model(std::move(**updated));
}

boost::asio::awaitable<EntityResult> ConfigurationRepositoryImpl::get_by_user_id(chat::AgentContext,
                                                                                 std::string user_id) {
    auto row = co_await find_row(db_, user_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::unexpected(not_found(user_id));
    co_return from_model(std::move(**row));
}

// Reads the stored row first and returns its error at once, so the memento and core memory
// services are asked only for a user whose configuration could be loaded. The added data lives in
// the returned entity alone and is not written to the table.
boost::asio::awaitable<EntityResult> ConfigurationRepositoryImpl::build_incidental_system_configuration(
    chat::AgentContext context, std::string user_id) {
    auto entity = co_await get_by_user_id(context, std::move(user_id));
    if (!entity) co_return entity;
    IncidentalSystemConfiguration isc;
    isc.shallow_memento_string_limit = memento_->get_memento_string_limit();
    isc.core_memory = co_await core_memory_->get_core_memory_incidental_configuration(context);
    CORVO_LOG_DEBUG("[ConfigurationRepositoryImpl] build incidental system configuration: {}", json::debug_form(isc));
    entity->isc = std::move(isc);
    co_return entity;
}

// Default for services that do not support creation: it reports a system error without touching
// storage. ConfigurationServiceImpl overrides it.
boost::asio::awaitable<EntityResult> ConfigurationService::create(UserConfigurationEntity) {
    co_return std::unexpected(ConfigurationError{ConfigurationError::Kind::system, "create is not available", {}});
}

boost::asio::awaitable<EntityResult> ConfigurationServiceImpl::create(UserConfigurationEntity entity) {
    base::Span span("create");
    auto created = co_await write(std::move(entity), false);
    co_return created;
}

// The lookup and the reading of the generation share one lock, so no write can begin between a
// miss and the number returned for it. A hit is returned as a copy, which the caller may move from
// without changing the held entity.
std::variant<UserConfigurationEntity, std::uint64_t> ConfigurationServiceImpl::held_or_generation(
    const std::string& user_id) {
    std::lock_guard lock(held_mutex_);
    if (auto it = held_.find(user_id); it != held_.end()) return it->second;
    return generation_;
}

// Both conditions are needed. A read that starts at generation 4 while a write begins (5) and ends
// (6) finds 6 and is not held. A read that starts at 5 during a write still under way finds the
// same 5, and only writes_ being 1 keeps it out. A failed read is not held either.
void ConfigurationServiceImpl::hold_read(const EntityResult& found, std::uint64_t generation) {
    std::lock_guard lock(held_mutex_);
    if (found && writes_ == 0 && generation_ == generation) held_.insert_or_assign(found->user_id, *found);
}

// Runs a create or an update between two short critical sections. The mutex is not kept across the
// co_await, since the coroutine may resume on another thread and a std::mutex must be unlocked by
// the thread that locked it.
boost::asio::awaitable<EntityResult> ConfigurationServiceImpl::write(UserConfigurationEntity entity, bool replace) {
    std::uint64_t mine = 0;
    {
        std::lock_guard lock(held_mutex_);
        // Dropped before the statement runs, so plain reads during the write go to the repository,
        // and a failed write leaves no old entity behind.
        held_.erase(entity.user_id);
        ++writes_;
        // The generation is shared by all users, so an overlapping write for another user also
        // prevents holding. That costs a later database read but does not give a wrong result.
        // Example: A takes 1 and B takes 2; A ends with writes_ at 1 and moves the generation to
        // 3; B ends with writes_ at 0 but sees 3 instead of 2. Neither is held.
        mine = ++generation_;
    }
    EntityResult written;
    if (replace)
        written = co_await repository_->update(std::move(entity));
    else
        written = co_await repository_->create(std::move(entity));
    {
        std::lock_guard lock(held_mutex_);
        // Must come before the check below: while this write still counted itself, writes_ could
        // not be 0 and nothing would be held.
        --writes_;
        // Another write began or ended meanwhile: which row is stored last is not known here.
        if (written && writes_ == 0 && generation_ == mine) held_.insert_or_assign(written->user_id, *written);
        // Moves after the comparison with mine, which would otherwise fail every time. The step
        // also turns away a read that began during this write and finishes after it, as that read
        // may have seen the earlier row.
        ++generation_;
    }
    co_return written;
}

boost::asio::awaitable<EntityResult> ConfigurationServiceImpl::read(chat::AgentContext context,
                                                                    std::string user_id, Read how) {
    if (how == Read::plain) {
        auto found = co_await repository_->get_by_user_id(context, std::move(user_id));
        co_return found;
    }
    auto found = co_await repository_->build_incidental_system_configuration(context, std::move(user_id));
    co_return found;
}

// Any failed read leads to an attempt to store the default configuration; the kind of the error is
// not looked at. If that fails too, one more read decides, and when it also fails the caller gets
// the error of the create, not that of either read.
boost::asio::awaitable<EntityResult> ConfigurationServiceImpl::read_or_create(chat::AgentContext context,
                                                                              std::string user_id, Read how) {
    auto found = co_await read(context, user_id, how);
    if (found) co_return found;
    CORVO_LOG_ERROR("[UserConfigurationService] get configuration error: {}", found.error().text());
    // user_id is copied here and in the first read because the second read below still needs it.
    auto entity = UserConfigurationEntity::make(std::nullopt, user_id, default_configuration());
    auto created = co_await repository_->create(std::move(entity));
    if (created) {
        CORVO_LOG_INFO("[UserConfigurationService] create configuration success");
        co_return created;
    }
    // A concurrent first read of the same user may have stored the row in between.
    auto stored = co_await read(context, std::move(user_id), how);
    if (stored) co_return stored;
    CORVO_LOG_ERROR("[UserConfigurationService] create configuration error: {}", created.error().text());
    co_return created;
}

// On a miss, the generation taken before the read travels to hold_read, which decides whether the
// result may be kept. The order matters: a generation taken after the read would hide a write that
// overlapped it.
boost::asio::awaitable<EntityResult> ConfigurationServiceImpl::get_conf_by_user_id(chat::AgentContext context,
                                                                                   std::string user_id) {
    base::Span span("get_conf_by_user_id");
    auto held = held_or_generation(user_id);
    if (auto* entity = std::get_if<UserConfigurationEntity>(&held)) co_return std::move(*entity);
    auto found = co_await read_or_create(context, std::move(user_id), Read::plain);
    // The variant must hold the number here, since the entity case has already returned. The key
    // comes from the entity found, as user_id has been moved away.
    hold_read(found, std::get<std::uint64_t>(held));
    co_return found;
}

boost::asio::awaitable<EntityResult>
ConfigurationServiceImpl::get_conf_by_user_id_with_incidental_system_configuration(chat::AgentContext context,
                                                                                   std::string user_id) {
    base::Span span("get_conf_by_user_id_with_incidental_system_configuration");
    auto found = co_await read_or_create(context, std::move(user_id), Read::with_incidental);
    co_return found;
}

// The lookup goes through get_conf_by_user_id, which itself creates a default row for a new user,
// so even a first update normally takes the replacing branch. The creating branch runs only when
// neither reading nor creating that default worked.
boost::asio::awaitable<EntityResult> ConfigurationServiceImpl::update(chat::AgentContext context,
                                                                      UserConfigurationEntity entity) {
    base::Span span("update");
    auto found = co_await get_conf_by_user_id(context, entity.user_id);
    if (found) {
        CORVO_LOG_INFO("[UserConfigurationService] configuration found, updating");
        // Keeps the uc_id of the configuration found, whatever id the caller's entity carried;
        // only its user id and configuration are used.
        auto replacement =
            UserConfigurationEntity::make(found->uc_id, std::move(entity.user_id), std::move(entity.configuration));
        auto updated = co_await write(std::move(replacement), true);
        if (updated)
            CORVO_LOG_INFO("[UserConfigurationService] update configuration success");
        else
            CORVO_LOG_ERROR("[UserConfigurationService] update configuration error: {}", updated.error().text());
        co_return updated;
    }
    CORVO_LOG_INFO("[UserConfigurationService] configuration not found, creating new one: {}", found.error().text());
    auto fresh = UserConfigurationEntity::make(std::nullopt, std::move(entity.user_id), std::move(entity.configuration));
    auto created = co_await write(std::move(fresh), false);
    if (created)
        CORVO_LOG_INFO("[UserConfigurationService] create configuration success");
    else
        CORVO_LOG_ERROR("[UserConfigurationService] create configuration error: {}", created.error().text());
    co_return created;
}

// The service is taken by reference and used after a suspension, so the caller must keep it alive
// until the awaitable finishes. As the lookup is a plain read, asking for a new user may store the
// default configuration.
boost::asio::awaitable<bool> is_file_op_outside_workspace_enabled(ConfigurationService& service,
                                                                  chat::AgentContext context) {
    auto found = co_await service.get_conf_by_user_id(context, context.user_info.user_id);
    if (!found) co_return false;
    const auto& section = found->configuration.file_op_outside_workspace;
    co_return section.enabled && section.available;
}

}  // namespace corvo::user_configuration
