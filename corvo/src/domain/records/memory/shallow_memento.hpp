#pragma once
// The project memento: PROJECT_MEMENTO.md under shallow_memento/<user>/<workspace>/ in the user
// data folder. User and workspace ids name folders, so an id that could leave its folder is refused.

#include "domain/records/memory/background_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::memory {

inline constexpr std::string_view memento_file_name = "PROJECT_MEMENTO.md";

// xxHash64 of "<user>:<workspace>", lowercase hex without leading zeros.
std::string shallow_memento_id(std::string_view user_id, std::string_view workspace_id);

// Empty, ".", "..", or holding "/", "\\" or NUL: the id would not name one folder of its own.
bool is_safe_path_component(std::string_view id);

// The user data folder, or why it cannot be found.
using DataDirLookup = std::function<std::expected<std::string, std::string>()>;

class ShallowMementoRepositoryImpl final : public ShallowMementoRepository {
public:
    explicit ShallowMementoRepositoryImpl(DataDirLookup data_dir = {});
    std::string_view impl_name() const override { return "ShallowMementoRepositoryImpl"; }
    boost::asio::awaitable<std::expected<std::optional<ProjectShallowMementoEntity>, std::string>> find_memento(
        chat::AgentContext context) override;
    // Written to a temporary file beside the memento and renamed over it.
    boost::asio::awaitable<std::expected<void, std::string>> save_memento(ProjectShallowMementoEntity entity) override;

    std::expected<std::filesystem::path, std::string> path_of(const std::string& user_id,
                                                              const std::string& workspace_id) const;

private:
    DataDirLookup data_dir_;
};

}  // namespace corvo::memory
