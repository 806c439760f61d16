#pragma once
// Helpers shared by the units of the workspace commands.

#include "workspace_commands.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvo::host::replies {

// Reply codes of the IDE's tool commands.
inline constexpr int params_missing = 4001;
inline constexpr int path_missing = 4002;
inline constexpr int rename_path_exists = 4003;
inline constexpr int path_not_found = 4004;
inline constexpr int path_scope_exceeded = 4005;
inline constexpr int delete_not_permitted = 4006;
inline constexpr int command_id_missing = 4008;
inline constexpr int command_not_found = 4009;
inline constexpr int save_failed = 5001;
inline constexpr int process_not_alive = 5007;

inline boost::json::value ok(boost::json::value data) {
    return boost::json::object{{"code", 0}, {"data", std::move(data)}};
}
inline boost::json::value failure(int code, std::string message) {
    return boost::json::object{{"code", code}, {"errorMessage", std::move(message)}};
}
inline boost::json::value failure(const Refusal& refusal) { return failure(refusal.code, refusal.message); }

inline std::string string_member(const boost::json::object& args, std::string_view key) {
    const auto* v = args.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline bool bool_member(const boost::json::object& args, std::string_view key) {
    const auto* v = args.if_contains(key);
    return v && v->is_bool() && v->as_bool();
}

inline std::optional<std::uint64_t> optional_number(const boost::json::object& args, std::string_view key) {
    const auto* v = args.if_contains(key);
    if (v && v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    if (v && v->is_uint64()) return v->as_uint64();
    if (v && v->is_double() && v->as_double() >= 0) return static_cast<std::uint64_t>(v->as_double());
    return std::nullopt;
}

inline std::uint64_t number_member(const boost::json::object& args, std::string_view key, std::uint64_t fallback) {
    return optional_number(args, key).value_or(fallback);
}

// Replaces the file through a temporary file beside it, so a failed write leaves it as it was.
// Beneath `root` its folders are opened one name at a time without following links, so a link
// put in place of a folder after the path was judged is refused rather than written through.
std::expected<void, std::string> write_atomically(const std::filesystem::path& root, const std::filesystem::path& path,
                                                  std::string_view content);

// Removes the file (not a folder) the same way: beneath `root`, through no link but its own name.
std::expected<void, std::string> remove_file_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Moves the file the same way, making the target's missing folders; the error is the system's reason.
std::expected<void, std::string> rename_beneath(const std::filesystem::path& root, const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// The whole of a regular file; other kinds (folders, FIFOs, devices) are refused before opening.
std::expected<std::string, Refusal> read_regular_file(const std::filesystem::path& path, std::string_view asked);

}  // namespace corvo::host::replies
