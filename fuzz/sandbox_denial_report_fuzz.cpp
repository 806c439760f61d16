// The denial report read from the log watcher's output: any bytes either give no report or a report
// whose paths are distinct, absolute and within the report's bounds.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "corvo/sandbox/macos_sandbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvo::sandbox;
    auto report = parse_denial_report(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!report) return 0;
    if (report->resources.size() > report_path_limit) std::abort();
    if (!report->hit_restricted && (!report->resources.empty() || report->omitted != 0)) std::abort();
    std::set<std::string> seen;
    std::size_t text = 0;
    for (const auto& resource : report->resources) {
        const auto* file = std::get_if<FileWrite>(&resource);
        if (file == nullptr || !file->path.starts_with('/') || !seen.insert(file->path).second) std::abort();
        text += file->path.size();
    }
    if (text > report_text_limit) std::abort();
    return 0;
}
