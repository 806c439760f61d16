#include "domain/toolcall/tools/binary_detection.hpp"

#include "corvo/base/regular_file.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace corvo::toolcall {

namespace {

constexpr std::array<std::string_view, 73> binary_extensions = {
    "png",  "jpg",   "jpeg", "gif",  "bmp",  "ico", "webp", "tiff", "tif",  "svg",  "heic", "heif",  "mp3",
    "wav",  "flac",  "aac",  "ogg",  "wma",  "m4a", "mp4",  "avi",  "mkv",  "mov",  "wmv",  "flv",   "webm",
    "m4v",  "zip",   "rar",  "7z",   "tar",  "gz",  "bz2",  "xz",   "lz",   "lzma", "exe",  "dll",   "so",
    "dylib", "app",  "dmg",  "msi",  "pdf",  "doc", "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",   "ods",
    "odp",  "db",    "sqlite", "sqlite3", "mdb", "accdb", "ttf", "otf", "woff", "woff2", "eot", "bin", "dat",
    "iso",  "img",   "class", "pyc", "pyo",  "o",   "a",    "lib"};

}  // namespace

bool is_binary_file(const std::string& path) {
    auto extension = std::filesystem::path(path).extension().string();
    if (extension.size() > 1) {
        std::string lower = extension.substr(1);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (std::find(binary_extensions.begin(), binary_extensions.end(), lower) != binary_extensions.end()) return true;
    }
    // A FIFO or a device is not waited for: it is refused unread.
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened) return false;
    std::vector<char> buffer(binary_sniff_bytes, 0);
    auto n = ::read(opened->fd(), buffer.data(), buffer.size());
    if (n <= 0) return false;
    return std::find(buffer.begin(), buffer.begin() + n, '\0') != buffer.begin() + n;
}

boost::asio::awaitable<bool> is_binary_file_async(std::string path) {
    auto probe = [path = std::move(path)] { return is_binary_file(path); };
    auto answer = co_await base::run_blocking(std::move(probe));
    co_return answer.value_or(false);
}

}  // namespace corvo::toolcall
