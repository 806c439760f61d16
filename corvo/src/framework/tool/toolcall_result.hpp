#pragma once
// The result every tool call ends in, and the records of the files a tool changed. Their JSON form
// is fixed: every key always written in the order below, absent values as null, except where a
// record says a key is left out.

#include "framework/core/interrupt.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::framework::tool {

enum class ToolcallStatus : std::int32_t {
    success = 0,
    partial_success = 1,
    failed = 2,
    skipped = 3,
    running = 4,
    no_need_execute = 5,
};

std::string_view toolcall_status_text(ToolcallStatus status);

struct ToolcallResultImage {
    std::string url;
    std::optional<std::string> detail;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    bool operator==(const ToolcallResultImage&) const = default;
};
CORVO_JSON_RECORD(ToolcallResultImage, (), (url, detail, width, height))
constexpr json::RecordOptions corvo_json_options(const ToolcallResultImage*) { return {.null_for_absent = true}; }

// The envelope of a tool result around the tool's own data record.
template <class Data>
struct ToolcallResult {
    ToolcallStatus status = ToolcallStatus::success;
    std::string error_message;
    Data data{};
    std::optional<std::vector<boost::json::value>> render;
    std::optional<bool> is_truncated;
    std::optional<core::InterruptReason> interrupt;
    std::optional<std::vector<ToolcallResultImage>> images;

    bool operator==(const ToolcallResult&) const = default;
};

// A result whose data is whatever the tool put there.
using JsonToolcallResult = ToolcallResult<boost::json::value>;

// A result without data of its own: "data" is null.
struct NoData {
    bool operator==(const NoData&) const = default;
};

enum class FileAction { added, deleted, modified, unchanged };
BOOST_DESCRIBE_ENUM(FileAction, added, deleted, modified, unchanged)

struct ReplaceableBlock {
    std::string old_str;
    std::string new_str;
    bool operator==(const ReplaceableBlock&) const = default;
};
CORVO_JSON_RECORD(ReplaceableBlock, (), (old_str, new_str))

// Line counts of a change and the blocks it replaced.
struct FileToolcallDataChangeDiffInfo {
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
    std::optional<std::vector<ReplaceableBlock>> replaceable_blocks;
    bool operator==(const FileToolcallDataChangeDiffInfo&) const = default;
};
CORVO_JSON_RECORD(FileToolcallDataChangeDiffInfo, (), (insert_line_count, delete_line_count, replaceable_blocks))
constexpr json::RecordOptions corvo_json_options(const FileToolcallDataChangeDiffInfo*) {
    return {.null_for_absent = true};
}

struct EditorRange {
    std::uint64_t start_line_number = 0;
    std::uint64_t start_column = 0;
    std::uint64_t end_line_number = 0;
    std::uint64_t end_column = 0;
    bool operator==(const EditorRange&) const = default;
};
CORVO_JSON_RECORD(EditorRange, (), (start_line_number, start_column, end_line_number, end_column))
constexpr json::RecordOptions corvo_json_options(const EditorRange*) { return {.naming = json::Naming::camel_case}; }

// One diagnostic of a file as the IDE reports it. The severity is written as 1, 2, 4 or 8, and
// as 1024 for any other value.
struct GetDiagnosticsRightResult {
    std::optional<std::string> uri;
    EditorRange range;
    std::string message;
    std::uint32_t severity = 1;
    std::optional<std::string> source;
    bool operator==(const GetDiagnosticsRightResult&) const = default;
};

// One changed file. `display_path`, kept in memory only, is written under "file_path" in place
// of the path itself when it is set.
struct FileToolcallDataChange {
    std::string file_path;
    std::optional<std::string> rename_file_path;
    FileAction file_action = FileAction::added;
    std::string old_content;
    std::string new_content;
    FileToolcallDataChangeDiffInfo diff_info;
    std::optional<std::string> apply_model_name;
    std::optional<std::string> linter_error;
    std::optional<std::vector<GetDiagnosticsRightResult>> linter_error_result;
    std::optional<std::vector<GetDiagnosticsRightResult>> old_diagnostic_result;
    std::optional<std::vector<GetDiagnosticsRightResult>> new_diagnostic_result;
    std::optional<std::string> display_path;
    bool operator==(const FileToolcallDataChange&) const = default;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(FileToolcallDataChange);
};

// The data of a file-changing tool; "need_continue_write" is written only when true.
struct FileToolcallData {
    std::vector<FileToolcallDataChange> changes;
    std::optional<bool> can_show_diff;
    std::optional<std::int64_t> change_time;
    std::optional<std::string> history_run_mode;
    bool need_continue_write = false;
    bool operator==(const FileToolcallData&) const = default;
};

struct ChangedFileInfo {
    FileAction file_action = FileAction::added;
    std::optional<std::string> file_path;
    std::uint64_t insert_line_count = 0;
    std::uint64_t delete_line_count = 0;
    bool operator==(const ChangedFileInfo&) const = default;
};
CORVO_JSON_RECORD(ChangedFileInfo, (), (file_action, file_path, insert_line_count, delete_line_count))
constexpr json::RecordOptions corvo_json_options(const ChangedFileInfo*) { return {.null_for_absent = true}; }

// A summary of changed files: the totals, then one entry per file. Read from an object with both
// keys or from an array of exactly the two values.
struct ChangedFiles {
    ChangedFileInfo total_diff_info;
    std::vector<ChangedFileInfo> file_diff_infos;
    bool operator==(const ChangedFiles&) const = default;
};
CORVO_JSON_RECORD(ChangedFiles, (), (total_diff_info, file_diff_infos))

// The result written as compact JSON text, the form artifacts carry.
template <class Data>
std::string toolcall_result_text(const ToolcallResult<Data>& result);

// The typed result of a finished call read back from its JSON value, strictly: `status` by its
// name only, `error_message` and `data` required, the seven members by position from an array of
// exactly seven. The error is the decoder's message alone.
template <class Data>
std::expected<ToolcallResult<Data>, std::string> deserialize_toolcall_result(boost::json::value value);

// The "images" member: null gives no list.
std::expected<std::optional<std::vector<ToolcallResultImage>>, std::string> deserialize_toolcall_result_images(
    const boost::json::value& value);

}  // namespace corvo::framework::tool

namespace corvo::json {

template <>
struct Codec<framework::tool::NoData> {
    static Result<framework::tool::NoData> decode(const bj::value&, DecodeContext&) { return framework::tool::NoData{}; }
    static bj::value encode(const framework::tool::NoData&) { return nullptr; }
};

template <>
struct Codec<framework::tool::GetDiagnosticsRightResult> {
    static Result<framework::tool::GetDiagnosticsRightResult> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const framework::tool::GetDiagnosticsRightResult& v);
};

template <>
struct Codec<framework::tool::FileToolcallDataChange> {
    static Result<framework::tool::FileToolcallDataChange> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const framework::tool::FileToolcallDataChange& v);
};

template <>
struct Codec<framework::tool::FileToolcallData> {
    static Result<framework::tool::FileToolcallData> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const framework::tool::FileToolcallData& v);
};

// Reads the status from its text or its code.
template <>
struct Codec<framework::tool::ToolcallStatus> {
    static Result<framework::tool::ToolcallStatus> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(framework::tool::ToolcallStatus s) {
        return bj::value(framework::tool::toolcall_status_text(s));
    }
};

template <class Data>
struct Codec<framework::tool::ToolcallResult<Data>> {
    using R = framework::tool::ToolcallResult<Data>;

    static bj::value encode(const R& r) {
        bj::object o;
        o.reserve(7);
        o["status"] = Codec<framework::tool::ToolcallStatus>::encode(r.status);
        o["error_message"] = r.error_message;
        o["data"] = Codec<Data>::encode(r.data);
        o["render"] = Codec<std::optional<std::vector<bj::value>>>::encode(r.render);
        o["is_truncated"] = Codec<std::optional<bool>>::encode(r.is_truncated);
        o["interrupt"] = Codec<std::optional<framework::core::InterruptReason>>::encode(r.interrupt);
        o["images"] = Codec<std::optional<std::vector<framework::tool::ToolcallResultImage>>>::encode(r.images);
        return o;
    }

    static Result<R> decode(const bj::value& v, DecodeContext& ctx) {
        if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct ToolcallResult"));
        const auto& o = v.get_object();
        R r;
        std::optional<DecodeError> err;
        auto field = [&]<class M>(std::string_view key, M& into, bool required) {
            if (err) return;
            const bj::value* f = o.if_contains(key);
            if (!f) {
                if (required) err = ctx.error("missing field `" + std::string(key) + "`");
                return;
            }
            ctx.push(key);
            auto got = Codec<M>::decode(*f, ctx);
            if (!got) {
                err = std::move(got.error());
                return;
            }
            ctx.pop();
            into = std::move(*got);
        };
        field("status", r.status, true);
        field("error_message", r.error_message, true);
        field("data", r.data, false);
        field("render", r.render, false);
        field("is_truncated", r.is_truncated, false);
        field("interrupt", r.interrupt, false);
        field("images", r.images, false);
        if (err) return std::unexpected(std::move(*err));
        return r;
    }
};

}  // namespace corvo::json

namespace corvo::framework::tool {

template <class Data>
std::string toolcall_result_text(const ToolcallResult<Data>& result) {
    return json::to_json_text(result);
}

namespace detail {

// The members of the envelope other than `data` and `interrupt`, shared by every instance.
std::expected<ToolcallStatus, json::DecodeError> strict_status(const boost::json::value& v, json::DecodeContext& ctx);
std::optional<json::DecodeError> strict_member(ToolcallResult<NoData>& into, std::size_t position,
                                               const boost::json::value& v, json::DecodeContext& ctx);
// The member's position in declaration order, 7 for a key that is none.
std::size_t toolcall_result_position(std::string_view key);

}  // namespace detail

template <class Data>
std::expected<ToolcallResult<Data>, std::string> deserialize_toolcall_result(boost::json::value value) {
    json::DecodeContext ctx;
    ToolcallResult<NoData> rest;
    ToolcallResult<Data> out;
    std::array<bool, 7> seen{};
    auto take = [&](std::size_t position, const boost::json::value& v) -> std::optional<json::DecodeError> {
        seen[position] = true;
        if (position == 2) {
            auto data = json::Codec<Data>::decode(v, ctx);
            if (!data) return std::move(data.error());
            out.data = std::move(*data);
            return std::nullopt;
        }
        if (position == 5) {
            auto interrupt = json::Codec<std::optional<core::InterruptReason>>::decode(v, ctx);
            if (!interrupt) return std::move(interrupt.error());
            out.interrupt = std::move(*interrupt);
            return std::nullopt;
        }
        return detail::strict_member(rest, position, v, ctx);
    };
    if (value.is_object()) {
        for (const auto& kv : value.get_object()) {
            const std::size_t position = detail::toolcall_result_position(kv.key());
            if (position == 7) continue;
            if (auto err = take(position, kv.value())) return std::unexpected(std::move(err->message));
        }
        static constexpr std::string_view required[3] = {"status", "error_message", "data"};
        for (std::size_t i = 0; i < 3; ++i)
            if (!seen[i]) return std::unexpected("missing field `" + std::string(required[i]) + "`");
    } else if (value.is_array()) {
        const auto& a = value.get_array();
        for (std::size_t i = 0; i < 7; ++i) {
            if (i >= a.size())
                return std::unexpected("invalid length " + std::to_string(a.size()) +
                                       ", expected struct ToolcallResult with 7 elements");
            if (auto err = take(i, a[i])) return std::unexpected(std::move(err->message));
        }
        if (a.size() > 7)
            return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
    } else {
        return std::unexpected(json::invalid_type(ctx, value, "struct ToolcallResult").message);
    }
    out.status = rest.status;
    out.error_message = std::move(rest.error_message);
    out.render = std::move(rest.render);
    out.is_truncated = rest.is_truncated;
    out.images = std::move(rest.images);
    return out;
}

}  // namespace corvo::framework::tool

CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::ToolcallResultImage);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::ReplaceableBlock);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::FileToolcallDataChangeDiffInfo);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::EditorRange);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::ChangedFileInfo);
CORVO_JSON_RECORD_EXTERN(corvo::framework::tool::ChangedFiles);
