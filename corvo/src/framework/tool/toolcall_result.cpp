#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_tagged.hpp"

namespace corvo::framework::tool {

std::string_view toolcall_status_text(ToolcallStatus status) {
    switch (status) {
        case ToolcallStatus::success: return "success";
        case ToolcallStatus::partial_success: return "partial_success";
        case ToolcallStatus::failed: return "failed";
        case ToolcallStatus::skipped: return "skipped";
        case ToolcallStatus::running: return "running";
        case ToolcallStatus::no_need_execute: return "no_need_execute";
    }
    return "failed";
}

}  // namespace corvo::framework::tool

namespace corvo::json {

namespace {

using namespace framework::tool;

// Reads the members of a hand-written record from an object: unknown keys are skipped, a missing
// required key fails with the usual text.
class ObjectReader {
public:
    ObjectReader(const bj::object& o, DecodeContext& ctx) : o_(o), ctx_(ctx) {}

    template <class M>
    ObjectReader& field(std::string_view key, M& into, bool required = true) {
        if (err_) return *this;
        const bj::value* f = o_.if_contains(key);
        if (!f) {
            if (required && !detail::is_optional<M>::value)
                err_ = ctx_.error("missing field `" + std::string(key) + "`");
            return *this;
        }
        ctx_.push(key);
        auto got = Codec<M>::decode(*f, ctx_);
        if (!got) {
            err_ = std::move(got.error());
            return *this;
        }
        ctx_.pop();
        into = std::move(*got);
        return *this;
    }

    template <class T>
    Result<T> finish(T value) {
        if (err_) return std::unexpected(std::move(*err_));
        return value;
    }

private:
    const bj::object& o_;
    DecodeContext& ctx_;
    std::optional<DecodeError> err_;
};

std::uint32_t written_severity(std::uint32_t severity) {
    switch (severity) {
        case 1:
        case 2:
        case 4:
        case 8: return severity;
        default: return 1024;
    }
}

}  // namespace

Result<GetDiagnosticsRightResult> Codec<GetDiagnosticsRightResult>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct GetDiagnosticsRightResult"));
    GetDiagnosticsRightResult r;
    ObjectReader in(v.get_object(), ctx);
    in.field("uri", r.uri).field("range", r.range).field("message", r.message).field("severity", r.severity)
        .field("source", r.source);
    return in.finish(std::move(r));
}

bj::value Codec<GetDiagnosticsRightResult>::encode(const GetDiagnosticsRightResult& v) {
    bj::object o;
    o.reserve(5);
    o["uri"] = Codec<std::optional<std::string>>::encode(v.uri);
    o["range"] = Codec<EditorRange>::encode(v.range);
    o["message"] = v.message;
    o["severity"] = written_severity(v.severity);
    o["source"] = Codec<std::optional<std::string>>::encode(v.source);
    return o;
}

Result<FileToolcallDataChange> Codec<FileToolcallDataChange>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct FileToolcallDataChange"));
    FileToolcallDataChange r;
    ObjectReader in(v.get_object(), ctx);
    in.field("file_path", r.file_path)
        .field("rename_file_path", r.rename_file_path)
        .field("file_action", r.file_action)
        .field("old_content", r.old_content)
        .field("new_content", r.new_content)
        .field("diff_info", r.diff_info)
        .field("apply_model_name", r.apply_model_name)
        .field("linter_error", r.linter_error)
        .field("linter_error_result", r.linter_error_result)
        .field("old_diagnostic_result", r.old_diagnostic_result)
        .field("new_diagnostic_result", r.new_diagnostic_result);
    return in.finish(std::move(r));
}

bj::value Codec<FileToolcallDataChange>::encode(const FileToolcallDataChange& v) {
    using Diagnostics = std::optional<std::vector<GetDiagnosticsRightResult>>;
    bj::object o;
    o.reserve(11);
    o["file_path"] = v.display_path ? *v.display_path : v.file_path;
    o["rename_file_path"] = Codec<std::optional<std::string>>::encode(v.rename_file_path);
    o["file_action"] = Codec<FileAction>::encode(v.file_action);
    o["old_content"] = v.old_content;
    o["new_content"] = v.new_content;
    o["diff_info"] = Codec<FileToolcallDataChangeDiffInfo>::encode(v.diff_info);
    o["apply_model_name"] = Codec<std::optional<std::string>>::encode(v.apply_model_name);
    o["linter_error"] = Codec<std::optional<std::string>>::encode(v.linter_error);
    o["linter_error_result"] = Codec<Diagnostics>::encode(v.linter_error_result);
    o["old_diagnostic_result"] = Codec<Diagnostics>::encode(v.old_diagnostic_result);
    o["new_diagnostic_result"] = Codec<Diagnostics>::encode(v.new_diagnostic_result);
    return o;
}

Result<FileToolcallData> Codec<FileToolcallData>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "struct FileToolcallData"));
    FileToolcallData r;
    std::optional<bool> more;
    ObjectReader in(v.get_object(), ctx);
    in.field("changes", r.changes)
        .field("can_show_diff", r.can_show_diff)
        .field("change_time", r.change_time)
        .field("history_run_mode", r.history_run_mode)
        .field("need_continue_write", more);
    r.need_continue_write = more.value_or(false);
    return in.finish(std::move(r));
}

bj::value Codec<FileToolcallData>::encode(const FileToolcallData& v) {
    bj::object o;
    o.reserve(5);
    o["changes"] = Codec<std::vector<FileToolcallDataChange>>::encode(v.changes);
    o["can_show_diff"] = Codec<std::optional<bool>>::encode(v.can_show_diff);
    o["change_time"] = Codec<std::optional<std::int64_t>>::encode(v.change_time);
    o["history_run_mode"] = Codec<std::optional<std::string>>::encode(v.history_run_mode);
    if (v.need_continue_write) o["need_continue_write"] = true;
    return o;
}

Result<ToolcallStatus> Codec<ToolcallStatus>::decode(const bj::value& v, DecodeContext& ctx) {
    static constexpr std::string_view names[] = {"success", "partial_success", "failed", "skipped", "running",
                                                 "no_need_execute"};
    if (v.is_string()) {
        for (int code = 0; code <= 5; ++code)
            if (v.get_string() == toolcall_status_text(static_cast<ToolcallStatus>(code)))
                return static_cast<ToolcallStatus>(code);
        return std::unexpected(
            ctx.error("unknown variant `" + std::string(v.get_string()) + "`, expected " + one_of(names)));
    }
    if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 5) return static_cast<ToolcallStatus>(v.get_int64());
    return std::unexpected(invalid_type(ctx, v, "variant identifier"));
}

}  // namespace corvo::json

namespace corvo::framework::tool {

std::expected<std::optional<std::vector<ToolcallResultImage>>, std::string> deserialize_toolcall_result_images(
    const boost::json::value& value) {
    json::DecodeContext ctx;
    auto images = json::Codec<std::optional<std::vector<ToolcallResultImage>>>::decode(value, ctx);
    if (!images) return std::unexpected(std::move(images.error().message));
    return std::move(*images);
}

namespace detail {

std::size_t toolcall_result_position(std::string_view key) {
    static constexpr std::string_view keys[7] = {"status",       "error_message", "data",  "render",
                                                 "is_truncated", "interrupt",     "images"};
    for (std::size_t i = 0; i < 7; ++i)
        if (key == keys[i]) return i;
    return 7;
}

// By name only: the text, or an object whose one key is the name and whose value is null.
std::expected<ToolcallStatus, json::DecodeError> strict_status(const boost::json::value& v, json::DecodeContext& ctx) {
    static constexpr std::string_view names[] = {"success", "partial_success", "failed", "skipped", "running",
                                                 "no_need_execute"};
    auto form = json::tagged_form(v, ctx);
    if (!form) return std::unexpected(std::move(form.error()));
    const std::string_view name = form->name;
    const boost::json::value* unit = form->payload;
    for (std::size_t code = 0; code < std::size(names); ++code) {
        if (name != names[code]) continue;
        if (unit && !unit->is_null()) return std::unexpected(json::invalid_type(ctx, *unit, "unit"));
        return static_cast<ToolcallStatus>(code);
    }
    return std::unexpected(ctx.error("unknown variant `" + std::string(name) + "`, expected " + json::one_of(names)));
}

std::optional<json::DecodeError> strict_member(ToolcallResult<NoData>& into, std::size_t position,
                                               const boost::json::value& v, json::DecodeContext& ctx) {
    auto read = [&]<class M>(M& member) -> std::optional<json::DecodeError> {
        auto got = json::Codec<M>::decode(v, ctx);
        if (!got) return std::move(got.error());
        member = std::move(*got);
        return std::nullopt;
    };
    switch (position) {
        case 0: {
            auto status = strict_status(v, ctx);
            if (!status) return std::move(status.error());
            into.status = *status;
            return std::nullopt;
        }
        case 1: return read(into.error_message);
        case 3: return read(into.render);
        case 4: return read(into.is_truncated);
        case 6: {
            auto images = deserialize_toolcall_result_images(v);
            if (!images) return json::DecodeError{std::move(images.error()), {}};
            into.images = std::move(*images);
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

}  // namespace detail

}  // namespace corvo::framework::tool

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::tool::FileToolcallDataChange, FileToolcallDataChange);
