#include "domain/records/plan/extra_context.hpp"

namespace corvo::plan {

std::string_view file_action_type_text(FileActionType type) {
    switch (type) {
        case FileActionType::add: return "add";
        case FileActionType::update: return "update";
        case FileActionType::delete_file: return "delete";
        case FileActionType::rename: return "rename";
        case FileActionType::read: return "read";
        case FileActionType::search: return "search";
    }
    return "add";
}

}  // namespace corvo::plan

namespace corvo::json {

Result<plan::FileActionType> Codec<plan::FileActionType>::decode(const bj::value& v, DecodeContext& ctx) {
    static constexpr std::string_view names[] = {"add", "update", "delete", "rename", "read", "search"};
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    using plan::FileActionType;
    for (auto type : {FileActionType::add, FileActionType::update, FileActionType::delete_file, FileActionType::rename,
                      FileActionType::read, FileActionType::search})
        if (v.get_string() == plan::file_action_type_text(type)) return type;
    return std::unexpected(ctx.error("unknown variant `" + std::string(v.get_string()) + "`, expected " + one_of(names)));
}

}  // namespace corvo::json
