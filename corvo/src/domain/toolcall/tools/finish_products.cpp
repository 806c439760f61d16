#include "domain/toolcall/tools/finish_products.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/skill/knowledge_loader.hpp"
#include "domain/toolcall/command_rules.hpp"
#include "domain/toolcall/line_counts.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace corvo::toolcall {

namespace {

std::uint64_t floored_minus(std::uint64_t total, std::uint64_t count) { return total > count ? total - count : 0; }

}  // namespace

void prune_changes_outside_folders(const std::vector<std::string>& folders,
                                   std::map<std::string, ChangedFileLines>& changes, ChangedLineTotals& totals,
                                   std::vector<std::string>& paths) {
    if (folders.empty()) return;
    std::vector<std::string> removed;
    for (const auto& [key, change] : changes)
        if (!change.file_path.empty() && !is_path_in_folders(change.file_path, folders)) removed.push_back(key);
    for (const auto& key : removed) {
        auto it = changes.find(key);
        totals.insert_line_count = floored_minus(totals.insert_line_count, it->second.insert_line_count);
        totals.delete_line_count = floored_minus(totals.delete_line_count, it->second.delete_line_count);
        changes.erase(it);
    }
    std::erase_if(paths, [&](const std::string& key) {
        return std::find(removed.begin(), removed.end(), key) != removed.end();
    });
}

namespace {

namespace bj = boost::json;
using framework::tool::ChangedFileInfo;
using framework::tool::FileAction;
using framework::tool::ToolcallStatus;

std::string file_key(std::string_view path, bool case_sensitive) {
    return case_sensitive ? std::string(path) : unicode_lower(path);
}

std::optional<ToolcallStatus> read_status(const bj::value& v) {
    if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 5) return static_cast<ToolcallStatus>(v.get_int64());
    if (v.is_string())
        for (int i = 0; i <= 5; ++i)
            if (toolcall_status_text(static_cast<ToolcallStatus>(i)) == v.get_string())
                return static_cast<ToolcallStatus>(i);
    return std::nullopt;
}

enum class CallKind { none, preview, document, code };

CallKind call_kind(std::string_view name) {
    static constexpr std::string_view previews[] = {"open_preview", "OpenPreview"};
    static constexpr std::string_view docs[] = {"write_to_product_document", "edit_product_document_update",
                                                "edit_product_document_update_fc",
                                                "edit_product_document_fast_apply", "ExitPlanMode"};
    static constexpr std::string_view codes[] = {"write_to_file",       "edit_file_rename", "edit_file_update",
                                                 "edit_file_update_fc", "edit_file_fast_apply",
                                                 "edit_file_search_replace", "Edit", "MultiEdit", "Write"};
    auto in = [&](const auto& list) { return std::find(std::begin(list), std::end(list), name) != std::end(list); };
    if (in(previews)) return CallKind::preview;
    if (in(docs)) return CallKind::document;
    if (in(codes)) return CallKind::code;
    return CallKind::none;
}

std::string call_debug(const chat::MessageToolcall& call) {
    return fmt::format(
        "MessageToolcall {{ id: \"{}\", name: \"{}\", params: {}, result: {}, meta: {}, already_emitted_generating_event: "
        "{}, already_emitted_run_event: {} }}",
        call.id, call.name, json::to_text(call.params), json::to_text(call.result),
        call.meta ? json::to_text(*call.meta) : std::string("None"), call.already_emitted_generating_event,
        call.already_emitted_run_event);
}

void drop_record(FinishChangeRecord& record, const std::string& key) {
    std::erase(record.keys, key);
    auto it = record.files.find(key);
    if (it == record.files.end()) return;
    record.totals.insert_line_count = floored_minus(record.totals.insert_line_count, it->second.info.insert_line_count);
    record.totals.delete_line_count = floored_minus(record.totals.delete_line_count, it->second.info.delete_line_count);
    record.files.erase(it);
}

void drop_outside_folders(const std::vector<std::string>& folders, FinishChangeRecord& record) {
    std::map<std::string, ChangedFileLines> lines;
    for (const auto& [key, file] : record.files)
        lines[key] = {file.info.file_path.value_or(""), file.info.insert_line_count, file.info.delete_line_count};
    ChangedLineTotals totals{record.totals.insert_line_count, record.totals.delete_line_count};
    prune_changes_outside_folders(folders, lines, totals, record.keys);
    std::erase_if(record.files, [&](const auto& entry) { return !lines.contains(entry.first); });
    record.totals.insert_line_count = totals.insert_line_count;
    record.totals.delete_line_count = totals.delete_line_count;
}

boost::asio::awaitable<void> recount(FinishChangeRecord& record) {
    for (auto& [key, file] : record.files) {
        if (!file.content_updated) continue;
        CountedChange change{true, file.old_content, file.new_content, file.info.file_action,
                             LineCounts{file.info.insert_line_count, file.info.delete_line_count}};
        LineCounts totals{record.totals.insert_line_count, record.totals.delete_line_count};
        FillChangeDiffInfo no_fill;
        co_await recount_change_lines(change, totals, no_fill);
        record.totals.insert_line_count = totals.inserted;
        record.totals.delete_line_count = totals.deleted;
        file.info.insert_line_count = change.counts.inserted;
        file.info.delete_line_count = change.counts.deleted;
    }
}

framework::tool::ChangedFiles assemble(FinishChangeRecord& record) {
    framework::tool::ChangedFiles out;
    out.total_diff_info = record.totals;
    for (const auto& key : record.keys) {
        auto it = record.files.find(key);
        if (it == record.files.end()) continue;
        out.file_diff_infos.push_back(std::move(it->second.info));
        record.files.erase(it);
    }
    return out;
}

// The skill a written SKILL.md stands for, when it lies in a skills folder of ".vemo" (or of
// ".agents" while that folder is enabled).
std::optional<agent_v3::tools::SkillInfo> detect_skill(const std::string& path, bool agents_dir_enabled) {
    const std::filesystem::path p(path);
    if (p.filename() != "SKILL.md") return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& c : p) parts.push_back(c.string());
    bool matched = false;
    for (std::size_t i = 0; i + 2 < parts.size() && !matched; ++i)
        matched = parts[i + 1] == "skills" && parts[i + 2] != "SKILL.md" &&
                  (parts[i] == ".vemo" || (agents_dir_enabled && parts[i] == ".agents"));
    if (!matched || !p.has_parent_path()) return std::nullopt;
    agent_v3::tools::SkillInfo skill;
    skill.folder_name = p.parent_path().filename().string();
    skill.file_path = path;
    skill.skill_name = skill.folder_name;
    std::ifstream in(p, std::ios::binary);
    if (in) {
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto front = skill::parse_skill_frontmatter(text)) {
            skill.skill_name = front->name;
            skill.description = front->description;
        }
    }
    return skill;
}

}  // namespace

std::expected<void, std::string> parse_and_record_file_change(std::string_view tool_name, const bj::value& params,
                                                              const bj::value& result, FinishChangeRecord& record,
                                                              bool case_sensitive) {
    const auto* o = result.if_object();
    const auto* status_value = o ? o->if_contains("status") : nullptr;
    auto status = status_value ? read_status(*status_value) : std::nullopt;
    if (!status) return std::unexpected(std::string("parse file change result error: no toolcall status"));
    if (*status != ToolcallStatus::success) return {};
    const auto* data = o->if_contains("data");
    if (!data || data->is_null()) {
        CORVO_LOG_ERROR("file change toolcall data is empty, name: {}, params: {}", tool_name, json::to_text(params));
        return {};
    }
    auto decoded = json::from_value<OptionFileToolcallData>(*data);
    if (!decoded) return std::unexpected(decoded.error().message);
    if (!decoded->changes) return {};
    for (auto& change : *decoded->changes) {
        if (change.file_path.starts_with("vemo://")) continue;
        std::string key = file_key(change.file_path, case_sensitive);
        if (auto it = record.files.find(key); it != record.files.end()) {
            it->second.content_updated = change.new_content.has_value();
            if (change.new_content) it->second.new_content = std::move(*change.new_content);
            continue;
        }
        RecordedFileChange file;
        file.info.file_action = change.file_action;
        file.info.file_path = change.file_path;
        if (change.diff_info) {
            file.info.insert_line_count = change.diff_info->insert_line_count;
            file.info.delete_line_count = change.diff_info->delete_line_count;
        }
        file.old_content = change.old_content.value_or("");
        file.new_content = change.new_content.value_or("");
        file.can_show_diff = decoded->can_show_diff.value_or(false);
        record.totals.insert_line_count += file.info.insert_line_count;
        record.totals.delete_line_count += file.info.delete_line_count;
        record.keys.push_back(key);
        record.files.emplace(std::move(key), std::move(file));
    }
    return {};
}

boost::asio::awaitable<agent_v3::tools::FinishDataProducts> convert_task_content_to_products(
    std::vector<chat::MessageInfo> messages, FinishProductInputs inputs) {
    agent_v3::tools::FinishDataProducts products;
    std::set<std::string> urls;
    FinishChangeRecord docs, codes;
    std::map<std::string, agent_v3::tools::SkillInfo> skills;
    for (const auto& message : messages) {
        if (!message.plan_item) continue;
        const auto& call = message.plan_item->tool_call_info;
        switch (call_kind(call.name)) {
        case CallKind::none:
            break;
        case CallKind::preview: {
            auto params = deserialize_tool_params<OpenPreviewParams>(call.params);
            if (!params) {
                CORVO_LOG_ERROR(
                    "Preview: convert ChatAssistantTaskContent to FinishResultProducts, parse {} toolcall error: {}",
                    call_debug(call), params.error().display());
                break;
            }
            if (urls.insert(params->preview_url).second) products.previews.push_back({params->preview_url});
            break;
        }
        case CallKind::document:
            if (auto r = parse_and_record_file_change(call.name, call.params, call.result, docs, inputs.case_sensitive);
                !r)
                CORVO_LOG_ERROR("EditDoc: convert ChatAssistantTaskContent to FinishResultProducts, "
                                "parse_and_record_file_change toolcall: {} error: {}",
                                call_debug(call), r.error());
            break;
        case CallKind::code: {
            auto r = parse_and_record_file_change(call.name, call.params, call.result, codes, inputs.case_sensitive);
            if (!r) {
                CORVO_LOG_ERROR("EditCode: convert ChatAssistantTaskContent to FinishResultProducts, "
                                "parse_and_record_file_change toolcall {} error: {}",
                                call_debug(call), r.error());
                break;
            }
            const auto* o = call.result.if_object();
            const auto* data = o ? o->if_contains("data") : nullptr;
            if (!data) break;
            auto changes = json::from_value<OptionFileToolcallData>(*data);
            if (!changes || !changes->changes) break;
            for (const auto& change : *changes->changes)
                if (auto skill = detect_skill(change.file_path, inputs.agents_dir_enabled))
                    skills[change.file_path] = std::move(*skill);
            break;
        }
        }
    }
    if (!inputs.workspace_folders.empty()) {
        drop_outside_folders(inputs.workspace_folders, codes);
        drop_outside_folders(inputs.workspace_folders, docs);
    }
    co_await recount(docs);
    co_await recount(codes);
    for (const auto& [path, skill] : skills) drop_record(codes, file_key(path, inputs.case_sensitive));
    products.changed_docs = assemble(docs);
    products.changed_codes = assemble(codes);
    for (auto& [path, skill] : skills) products.changed_skills.skills.push_back(std::move(skill));
    co_return products;
}

boost::asio::awaitable<agent_v3::tools::FinishDataProducts> convert_task_content_to_products(
    std::vector<chat::MessageInfo> messages, chat::AgentContext context) {
    FinishProductInputs inputs;
    inputs.workspace_folders = context.workspace_folders.value_or(std::vector<std::string>{});
    inputs.agents_dir_enabled = co_await ide_command::fetch_agents_dir_enabled(context);
    // the wrapper keeps the first answer for the process
    if (auto answer = co_await ide_command::invoke_file_path_sensitive_command(context); answer) {
        inputs.case_sensitive = answer->data.sensitive;
    } else {
        CORVO_LOG_ERROR("convert ChatAssistantTaskContent to FinishResultProducts, get file path sensitive error");
    }
    co_return co_await convert_task_content_to_products(std::move(messages), std::move(inputs));
}

}  // namespace corvo::toolcall
