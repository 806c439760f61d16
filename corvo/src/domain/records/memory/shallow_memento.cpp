#include "domain/records/memory/shallow_memento.hpp"

#include "infrastructure/util/atomic_file.hpp"
#include "infrastructure/util/crc32.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#define XXH_INLINE_ALL
#include <fmt/format.h>
#include <xxhash.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace corvo::memory {

namespace fs = std::filesystem;

std::string shallow_memento_id(std::string_view user_id, std::string_view workspace_id) {
    std::string text;
    text.reserve(user_id.size() + 1 + workspace_id.size());
    text.append(user_id).append(":").append(workspace_id);
    const XXH64_hash_t hash = XXH64(text.data(), text.size(), 0);
    return fmt::format("{:x}", hash);
}

bool is_safe_path_component(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ShallowMementoRepositoryImpl::ShallowMementoRepositoryImpl(DataDirLookup data_dir) : data_dir_(std::move(data_dir)) {
    if (!data_dir_) data_dir_ = [] { return base::kesto_user_data_dir(); };
}

std::expected<fs::path, std::string> ShallowMementoRepositoryImpl::path_of(const std::string& user_id,
                                                                          const std::string& workspace_id) const {
    if (!is_safe_path_component(user_id))
        return std::unexpected("Invalid user id for memento path: " + json::debug_quoted(user_id));
    if (!is_safe_path_component(workspace_id))
        return std::unexpected("Invalid workspace id for memento path: " + json::debug_quoted(workspace_id));
    auto root = data_dir_();
    if (!root) return std::unexpected(std::move(root.error()));
    return fs::path(*root) / "shallow_memento" / user_id / workspace_id / std::string(memento_file_name);
}

boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
ShallowMementoRepositoryImpl::find_memento(chat::AgentContext context) {
    using Result = std::expected<std::optional<ProjectShallowMementoEntity>, std::string>;
    if (!context.workspace_id) co_return std::optional<ProjectShallowMementoEntity>();
    std::string user_id = context.user_info.user_id;
    std::string workspace_id = *context.workspace_id;
    auto path = path_of(user_id, workspace_id);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto read = [p = *path]() -> std::expected<std::optional<std::string>, std::string> {
        std::error_code ec;
        const bool exists = fs::exists(p, ec);
        if (ec) return std::unexpected("Failed to check if memento file exists: " + ec.message());
        if (!exists) return std::optional<std::string>();
        std::ifstream in(p, std::ios::binary);
        if (!in) return std::unexpected(std::string("Failed to read memento file: cannot open ") + p.string());
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::unexpected(std::string("Failed to read memento file: read error"));
        return std::optional<std::string>(text.str());
    };
    auto read_out = co_await base::run_blocking(std::move(read));
    auto& text = *read_out;
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!*text) co_return std::optional<ProjectShallowMementoEntity>();
    ProjectShallowMementoEntity entity;
    entity.shallow_memento_id = shallow_memento_id(user_id, workspace_id);
    entity.user_id = std::move(user_id);
    entity.workspace_id = std::move(workspace_id);
    entity.memento = std::move(**text);
    co_return Result(std::move(entity));
}

boost::asio::awaitable<std::expected<void, std::string>> ShallowMementoRepositoryImpl::save_memento(
    ProjectShallowMementoEntity entity) {
    auto path = path_of(entity.user_id, entity.workspace_id);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto write = [p = *path, text = std::move(entity.memento)]() -> std::expected<void, std::string> {
        std::error_code ec;
        fs::create_directories(p.parent_path(), ec);
        if (ec) return std::unexpected("Failed to create memento folder: " + ec.message());
        return util::write_file_atomically(p, text);
    };
    auto written = co_await base::run_blocking(std::move(write));
    co_return std::move(*written);
}

ShallowMementoServiceImpl::ShallowMementoServiceImpl()
    : ShallowMementoServiceImpl(std::make_shared<ShallowMementoRepositoryImpl>()) {}

boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>>
ShallowMementoServiceImpl::get_memento(chat::AgentContext context) {
    co_return co_await repository_->find_memento(std::move(context));
}

boost::asio::awaitable<std::expected<MementoWithChecksum, std::string>> ShallowMementoServiceImpl::get_memento_with_checksum(
    chat::AgentContext context) {
    auto found = co_await repository_->find_memento(std::move(context));
    if (!found) co_return std::unexpected(std::move(found.error()));
    MementoWithChecksum out;
    if (*found) out.checksum = util::crc32(0, (*found)->memento);
    out.memento = std::move(*found);
    co_return out;
}

boost::asio::awaitable<std::expected<ProjectShallowMementoEntity, std::string>> ShallowMementoServiceImpl::update_memento(
    chat::AgentContext context, std::string content) {
    if (!context.workspace_id) co_return std::unexpected(std::string("no workspace to keep a project memento for"));
    auto found = co_await repository_->find_memento(context);
    if (!found) co_return std::unexpected(std::move(found.error()));
    ProjectShallowMementoEntity entity;
    if (*found) {
        entity = std::move(**found);
    } else {
        entity.shallow_memento_id = shallow_memento_id(context.user_info.user_id, *context.workspace_id);
        entity.user_id = context.user_info.user_id;
        entity.workspace_id = *context.workspace_id;
    }
    entity.memento = std::move(content);
    ProjectShallowMementoEntity saved = entity;
    auto done = co_await repository_->save_memento(std::move(saved));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return entity;
}

}  // namespace corvo::memory
