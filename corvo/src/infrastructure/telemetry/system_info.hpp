#pragma once
// The machine's description attached to every telemetry record, read once per process, and the
// millisecond clock of the records. Here the facts come from /proc, uname and /etc/os-release.

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::telemetry {

struct SystemInfo {
    std::string system_total_memory;
    std::string system_used_memory;
    std::string system_system_name;
    std::string system_kernel_version;
    std::string system_os_version;
    std::string system_num_cpu;
    std::string machine_id;
};
CORVO_JSON_RECORD(SystemInfo, (),
                  (system_total_memory, system_used_memory, system_system_name, system_kernel_version,
                   system_os_version, system_num_cpu, machine_id))

// What the platform tells about the machine; an unreadable fact is absent.
struct SystemFacts {
    std::uint64_t total_memory_bytes = 0;
    std::uint64_t used_memory_bytes = 0;
    std::optional<std::string> kernel_name;
    std::optional<std::string> kernel_release;
    std::optional<std::string> os_version;
    std::size_t logical_cpus = 0;
    std::optional<std::string> machine_id;
};

SystemFacts read_system_facts();
SystemInfo make_system_info(const SystemFacts& facts);

// Bytes as GiB in the shortest text that reads back exactly: 16 GiB gives "16".
std::string gib_text(std::uint64_t bytes);
// The release name of a macOS product version ("10.15.7" gives "Catalina"), empty when none.
std::string_view macos_release_name(std::string_view version);
// "MacOS <version> <release name>".
std::string long_os_version(std::string_view version);
// Total and used bytes from the text of /proc/meminfo (used = total - available).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo(std::string_view text);

// The process-wide snapshot, built on first use and never rebuilt; lock its mutex to read it.
struct SystemInfoSnapshot {
    std::mutex m;
    SystemInfo info;
};
SystemInfoSnapshot& system_info_snapshot();

// The snapshot's seven fields as a JSON object, in their order.
boost::json::object system_info_object();

// Milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
std::uint64_t current_timestamp_millis();

}  // namespace corvo::telemetry

CORVO_JSON_RECORD_EXTERN(corvo::telemetry::SystemInfo);
