#include "domain/records/agent_v3/tools/catalogue.hpp"

#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <expected>

namespace corvo::agent_v3::tools {

namespace bj = boost::json;
using framework::tool::NoParams;
using framework::tool::param_type_name;

bj::value knowledge_parameters() {
    return bj::object{
        {"type", "object"},
        {"properties",
         {{"command",
           {{"type", "string"},
            {"enum", bj::array{"list", "get"}},
            {"description",
             "The knowledge operation to run. Use 'list' to inspect available knowledges and 'get' to load a "
             "specific knowledge by title."}}},
          {"title", {{"type", "string"}, {"description", "The knowledge title. Required when command is 'get'."}}}}},
        {"required", bj::array{"command"}},
        {"additionalProperties", false},
    };
}

bj::value skill_parameters(std::string_view name_description) {
    return bj::object{
        {"type", "object"},
        {"properties", {{"name", {{"type", "string"}, {"description", name_description}}}}},
        {"additionalProperties", false},
    };
}

bj::value run_mcp_parameters() {
    return bj::object{
        {"$schema", "https://json-schema.org/draft/2020-12/schema"},
        {"title", "RunMcpParams"},
        {"type", "object"},
        {"additionalProperties", true},
    };
}

std::string skill_result_text(std::string_view skill_path, std::string_view skill_detail) {
    if (skill_path.empty()) return std::string(skill_detail);
    std::string text = "**Skill Path:** ";
    text += skill_path;
    text += "\n\n";
    text += skill_detail;
    return text;
}

std::expected<WriteParams, std::string> corvo_tool_decode(const bj::value& value, const WriteParams*) {
    if (const auto* o = value.if_object(); o && o->contains("text")) {
        if (o->contains("content")) return std::unexpected(std::string("duplicate field `content`"));
        bj::object renamed;
        renamed.reserve(o->size());
        for (const auto& [key, field] : *o) renamed[key == "text" ? bj::string_view("content") : key] = field;
        return corvo_tool_decode(bj::value(std::move(renamed)), static_cast<const WriteParams*>(nullptr));
    }
    auto decoded = json::from_value<WriteParams>(value);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

std::expected<WriteToProductFileParams, std::string> corvo_tool_decode(const bj::value& value,
                                                                       const WriteToProductFileParams*) {
    if (!value.is_object()) {
        json::DecodeContext ctx;
        return std::unexpected(json::invalid_type(ctx, value, "struct WriteToProductFileParams").message);
    }
    auto decoded = json::from_value<WriteToProductFileParams>(value);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

std::span<const CatalogueEntry> tool_catalogue() {
    static const CatalogueEntry entries[] = {
        {knowledge_tool_name, param_type_name<KnowledgeParams>()},
        {complete_tool_name, param_type_name<CompleteParams>()},
        {task_tool_name, param_type_name<NoParams>()},
        {ask_user_question_tool_name, param_type_name<AskUserQuestionParams>()},
        {compact_fake_tool_name, param_type_name<CompactFakeParams>()},
        {exit_plan_mode_tool_name, param_type_name<ExitPlanModeParams>()},
        {todo_write_tool_name, param_type_name<toolcall::TodoWriteParams>()},
        {skill_tool_name, param_type_name<SkillParams>()},
        {read_tool_name, param_type_name<ReadParmas>()},
        {write_tool_name, param_type_name<WriteParams>()},
        {edit_tool_name, param_type_name<EditParams>()},
        {multi_edit_tool_name, param_type_name<MultiEditParams>()},
        {search_replace_tool_name, param_type_name<toolcall::EditFileUpdateFcParams>()},
        {write_to_file_tool_name, param_type_name<toolcall::WriteToFileParams>()},
        {write_to_product_document_tool_name, param_type_name<WriteToProductFileParams>()},
        {delete_file_tool_name, param_type_name<toolcall::DeleteFileParams>()},
        {apply_patch_tool_name, param_type_name<toolcall::ApplyPatchParams>()},
        {ls_tool_name, param_type_name<LSParams>()},
        {glob_tool_name, param_type_name<GlobParams>()},
        {grep_tool_name, param_type_name<GrepParams>()},
        {run_command_tool_name, param_type_name<toolcall::RunCommandParams>()},
        {check_command_status_tool_name, param_type_name<CheckCommandStatusV3Params>()},
        {stop_command_tool_name, param_type_name<toolcall::StopCommandParams>()},
        {get_diagnostics_tool_name, param_type_name<GetDiagnosticsParams>()},
        {open_preview_tool_name, param_type_name<toolcall::OpenPreviewParams>()},
        {web_fetch_tool_name, param_type_name<WebFetchParams>()},
        {search_codebase_tool_name, param_type_name<toolcall::SearchCodebaseParams>()},
        {run_mcp_tool_name, param_type_name<RunMcpParams>()},
    };
    return entries;
}

}  // namespace corvo::agent_v3::tools
