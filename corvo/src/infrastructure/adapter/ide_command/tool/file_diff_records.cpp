#include "infrastructure/adapter/ide_command/tool/file_diff_records.hpp"

#include <array>

namespace corvo::ide_command {

namespace {
constexpr std::array<std::string_view, 4> status_texts = {"not-modified", "modified", "error", "deleted"};
}

std::string_view file_diff_status_text(AIFileDiffStatus status) { return status_texts[std::size_t(status)]; }

}  // namespace corvo::ide_command

namespace corvo::json {

Result<ide_command::AIFileDiffStatus> Codec<ide_command::AIFileDiffStatus>::decode(const bj::value& v,
                                                                                   DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    std::string_view s = v.get_string();
    for (std::size_t i = 0; i < ide_command::status_texts.size(); ++i)
        if (s == ide_command::status_texts[i]) return ide_command::AIFileDiffStatus(i);
    return std::unexpected(ctx.error("unknown variant `" + std::string(s) + "`, expected " + one_of(ide_command::status_texts)));
}

}  // namespace corvo::json
