/*
 * Writes an exported text to disk on the blocking pool, making the parent folders first, so that
 * file work doesn't hold up the coroutine's executor.
 */
#include "domain/chat/chat_export_file.hpp"

#include "corvo/base/runtime.hpp"
#include "infrastructure/util/atomic_file.hpp"

#include <filesystem>
#include <system_error>

namespace corvo::chat {

namespace fs = std::filesystem;

boost::asio::awaitable<std::expected<std::string, ChatServiceError>> write_export_file(std::string path,
                                                                                      std::string text) {
    // Path and text are moved into the closure, so the work owns them while it runs on another
    // thread.
    auto write = [path = std::move(path), text = std::move(text)]() -> std::expected<std::string, ChatServiceError> {
            const fs::path target(path);
            // A bare file name has no parent, and creating an empty path would fail. A folder that
            // already exists is no error.
            if (target.has_parent_path()) {
                std::error_code ec;
                fs::create_directories(target.parent_path(), ec);
                if (ec) return std::unexpected(ChatServiceError::system("Failed to create export directory: " + ec.message()));
            }
            auto written = util::write_file_atomically(target, text);
            if (!written) return std::unexpected(ChatServiceError::system("Failed to write export file: " + written.error()));
            return path;
    };
    co_return *co_await base::run_blocking(std::move(write));
}

}  // namespace corvo::chat
