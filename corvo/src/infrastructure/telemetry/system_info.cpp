/*
 * Collects facts about the machine once, formats them as text and hands them out as a JSON object
 * for telemetry. Raw facts are read first and turned into display text by a separate step that
 * supplies defaults for absent ones, so formatting can be exercised without the platform. The
 * result lives in a process-wide snapshot whose mutex must be held while it is read. A millisecond
 * clock completes the file.
 */
#include "infrastructure/telemetry/system_info.hpp"

#include "corvo/base/env.hpp"

#include <fmt/format.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace corvo::telemetry {
namespace {

std::optional<std::string> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Finds the line "key:" and returns its number, so "MemTotal:   16384 kB" gives 16384. The colon
// must follow the key directly, which keeps a key from matching a longer name that begins with it.
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // For a last line without a newline this moves past the end of the text, which ends the
        // loop.
        pos = end + 1;
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
        std::string_view rest = line.substr(key.size() + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
        // Parsing stops at the first non-digit, so the unit after the number does no harm. A
        // matching line without a number ends the search with no value.
        if (ec != std::errc()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// VERSION_ID of /etc/os-release, without its quotes.
std::optional<std::string> os_release_version() {
    auto text = read_file("/etc/os-release");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string v = line.substr(11);
        // Quotes are removed only as a matching pair; the size check keeps a lone quote character
        // from counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_meminfo(std::string_view text) {
    auto total = meminfo_kib(text, "MemTotal");
    auto available = meminfo_kib(text, "MemAvailable");
    if (!total) return std::nullopt;
    std::uint64_t t = *total * 1024;
    std::uint64_t a = available ? *available * 1024 : 0;
    // The comparison keeps the unsigned subtraction from wrapping. With 1000 KiB total and 400
    // available, used is 614400 bytes; without an available figure, used equals total.
    return std::pair{t, a > t ? 0 : t - a};
}

SystemFacts read_system_facts() {
    SystemFacts f;
    if (auto text = read_file("/proc/meminfo"))
        if (auto mem = parse_meminfo(*text)) std::tie(f.total_memory_bytes, f.used_memory_bytes) = *mem;
    struct utsname u {};
    if (::uname(&u) == 0) {
        f.kernel_name = u.sysname;
        f.kernel_release = u.release;
    }
    f.os_version = os_release_version();
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure and hardware_concurrency may give 0, so the count is held at 1
    // or more.
    f.logical_cpus = n > 0 ? static_cast<std::size_t>(n) : std::max(1u, std::thread::hardware_concurrency());
    f.machine_id = base::read_env_var(base::env::machine_id);
    return f;
}

std::string gib_text(std::uint64_t bytes) {
    double gib = static_cast<double>(bytes) / 1024.0 / 1024.0 / 1024.0;
    return fmt::format("{}", gib);
}

std::string_view macos_release_name(std::string_view version) {
    // The first matching prefix wins, so order matters: "10.1" must stay behind "10.10" to
    // "10.16", or "10.15.7" would be named Puma. A version that no prefix matches, such as "12.0",
    // gets an empty name.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> names = {{
        {"10.16", "Big Sur"}, {"11.0", "Big Sur"},      {"11.1", "Big Sur"},       {"11.2", "Big Sur"},
        {"10.15", "Catalina"}, {"10.14", "Mojave"},     {"10.13", "High Sierra"},  {"10.12", "Sierra"},
        {"10.11", "El Capitan"}, {"10.10", "Yosemite"}, {"10.9", "Mavericks"},     {"10.8", "Mountain Lion"},
        {"10.7", "Lion"},      {"10.6", "Snow Leopard"}, {"10.5", "Leopard"},      {"10.4", "Tiger"},
        {"10.3", "Panther"},   {"10.2", "Jaguar"},      {"10.1", "Puma"},          {"10.0", "Cheetah"},
    }};
    for (const auto& [prefix, name] : names)
        if (version.starts_with(prefix)) return name;
    return {};
}

std::string long_os_version(std::string_view version) {
    return fmt::format("MacOS {} {}", version, macos_release_name(version));
}

SystemInfo make_system_info(const SystemFacts& f) {
    SystemInfo i;
    i.system_total_memory = gib_text(f.total_memory_bytes);
    i.system_used_memory = gib_text(f.used_memory_bytes);
    i.system_system_name = f.kernel_name.value_or("Darwin");
    i.system_kernel_version = f.kernel_release.value_or("unknown");
    i.system_os_version = long_os_version(f.os_version.value_or(""));
    i.system_num_cpu = std::to_string(f.logical_cpus);
    i.machine_id = f.machine_id.value_or("unknown_machine_id");
    return i;
}

SystemInfoSnapshot& system_info_snapshot() {
    // Built once; never destroyed, since records may be sent while the process exits.
    static auto* s = [] {
        auto* snap = new SystemInfoSnapshot;
        snap->info = make_system_info(read_system_facts());
        return snap;
    }();
    return *s;
}

boost::json::object system_info_object() {
    auto& s = system_info_snapshot();
    SystemInfo copy;
    {
        // The lock covers only the copy; the JSON object is built from it afterwards.
        std::lock_guard lock(s.m);
        copy = s.info;
    }
    boost::json::object o;
    // Walks the described members of SystemInfo in order, so a field added to its description
    // appears here without further change.
    boost::mp11::mp_for_each<boost::describe::describe_members<SystemInfo, boost::describe::mod_public>>(
        [&](auto d) { o[d.name] = copy.*d.pointer; });
    return o;
}

std::uint64_t current_timestamp_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned cast.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace corvo::telemetry
