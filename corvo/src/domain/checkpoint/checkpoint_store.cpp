#include "domain/checkpoint/checkpoint_store.hpp"

#include "infrastructure/util/object_id.hpp"

#include <chrono>

namespace corvo::checkpoint {

namespace {

using common::RepoResult;
using dal::Statement;

constexpr std::string_view upsert_sql =
    "INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(task_id) DO UPDATE SET checkpoint_id = excluded.checkpoint_id, "
    "updated_at = excluded.updated_at, content = excluded.content";
constexpr std::string_view select_sql =
    "SELECT checkpoint_id, content, chat_session_id, task_id, created_at, updated_at FROM checkpoint "
    "WHERE task_id = ? AND version = ? LIMIT 1";
constexpr std::string_view delete_sql = "DELETE FROM checkpoint WHERE chat_session_id = ?";

}  // namespace

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

boost::asio::awaitable<RepoResult<void>> CheckPointRepositoryImpl::save(CheckPointEntity entity) {
    auto text = framework::checkpoint::write_document(entity.content, codec_);
    if (!text) co_return std::unexpected(common::system_error(std::move(text.error())));
    // The document is all the row needs: the checkpoint's messages are let go before SQLite makes
    // the row's record, which holds the document once more.
    entity.content = CheckPoint{};
    Statement st{std::string(upsert_sql),
                 {std::move(entity.checkpoint_id), std::monostate{}, std::move(entity.chat_session_id),
                  std::move(entity.task_id), std::string(checkpoint_version), entity.created_at, entity.updated_at}};
    st.params[1] = std::move(*text);  // moved in after the list is made: a list's values are copied
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return RepoResult<void>{};
}

boost::asio::awaitable<RepoResult<std::optional<CheckPointEntity>>> CheckPointRepositoryImpl::get_by_task_id(
    std::string task_id) {
    Statement st{std::string(select_sql), {std::move(task_id), std::string(checkpoint_version)}};
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::optional<CheckPointEntity>{};
    const dal::Row& r = **row;
    auto content = framework::checkpoint::read_document(r.get_text("content").value_or(""), codec_);
    if (!content) co_return std::unexpected(common::system_error(std::string(deserialize_prefix) + content.error()));
    CheckPointEntity entity;
    entity.checkpoint_id = r.get_text("checkpoint_id").value_or("");
    entity.content = std::move(*content);
    entity.chat_session_id = r.get_text("chat_session_id").value_or("");
    entity.task_id = r.get_text("task_id").value_or("");
    entity.created_at = r.get_int("created_at").value_or(0);
    entity.updated_at = r.get_int("updated_at").value_or(0);
    co_return std::optional<CheckPointEntity>(std::move(entity));
}

boost::asio::awaitable<RepoResult<void>> CheckPointRepositoryImpl::delete_by_session_id(std::string session_id) {
    Statement st{std::string(delete_sql), {std::move(session_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return RepoResult<void>{};
}

boost::asio::awaitable<std::expected<void, std::string>> CheckPointServiceImpl::save(CheckPointEntity entity) {
    auto done = co_await repository_->save(std::move(entity));
    if (!done) co_return std::unexpected(done.error().text());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::optional<CheckPointEntity>, std::string>>
CheckPointServiceImpl::get_by_task_id(std::string task_id) {
    auto found = co_await repository_->get_by_task_id(std::move(task_id));
    if (!found) co_return std::unexpected(found.error().text());
    co_return std::move(*found);
}

boost::asio::awaitable<std::expected<void, std::string>> CheckPointServiceImpl::delete_by_session_id(
    std::string session_id) {
    auto done = co_await repository_->delete_by_session_id(std::move(session_id));
    if (!done) co_return std::unexpected(done.error().text());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<CheckPoint, CheckPointError>> DatabaseCheckpointStore::load(std::string key) {
    auto found = co_await service_->get_by_task_id(key);
    if (!found) co_return std::unexpected(CheckPointError(framework::core::checkpoint_error::IOError{found.error()}));
    if (!*found) co_return std::unexpected(CheckPointError(framework::core::checkpoint_error::NotFound{std::move(key)}));
    co_return std::move((*found)->content);
}

boost::asio::awaitable<std::expected<void, CheckPointError>> DatabaseCheckpointStore::save(CheckPoint checkpoint) {
    CheckPointEntity entity;
    entity.checkpoint_id = util::new_object_id();
    entity.chat_session_id = checkpoint.session_id;
    entity.task_id = checkpoint.task_id;
    entity.created_at = clock_();
    entity.updated_at = entity.created_at;
    entity.content = std::move(checkpoint);
    auto saved = co_await service_->save(std::move(entity));
    if (!saved) co_return std::unexpected(CheckPointError(framework::core::checkpoint_error::IOError{saved.error()}));
    co_return std::expected<void, CheckPointError>{};
}

std::shared_ptr<CheckPointService> make_checkpoint_service(dal::AgentDbConnection db,
                                                           framework::checkpoint::DocumentCodec codec) {
    auto repository = std::make_shared<CheckPointRepositoryImpl>(std::move(db), std::move(codec));
    return std::make_shared<CheckPointServiceImpl>(std::move(repository));
}

}  // namespace corvo::checkpoint
