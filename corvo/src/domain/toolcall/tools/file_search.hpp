#pragma once
// file_search: files by a name pattern under one folder or each workspace folder, newest first.

#include "domain/toolcall/base_tool.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

inline constexpr std::uint64_t file_search_max_results = 100;
inline constexpr std::int64_t file_search_ide_timeout = 20;

// One file of the result.
struct FileSearchFile {
    std::string abs_path;
    std::string relative_path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<std::int64_t> line_count;
    bool operator==(const FileSearchFile&) const = default;
};

struct FileSearchResult {
    bool reach_limit = false;
    std::vector<FileSearchFile> files;
    bool operator==(const FileSearchResult&) const = default;
};

// "[file] path (size, lines lines) - time" for one file; `relative` picks the path shown.
std::string file_search_line(const FileSearchFile& file, bool relative);

class FileSearchTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
