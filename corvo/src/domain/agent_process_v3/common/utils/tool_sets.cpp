/*
 * Chooses the tools of an agent's box from the model's switches and puts them in. The free
 * functions pick names or codes, a RoleToolSource makes each tool, and ToolBoxAssembly adds it to
 * the shared box. Tools that may be absent are noted in `dropped_` and passed over, while a
 * required built-in that fails sets `missing_`. Filling carries on after either, so a caller
 * learns of a missing tool only from `finish`, which belongs after the last addition.
 */
#include "domain/agent_process_v3/common/utils/tool_sets.hpp"

#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"
#include "domain/agent_v3/adapter/toolbox/toolbox_builder.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

namespace corvo::agent_process_v3 {

using toolcall::ToolName;

CatalogueToolSource::CatalogueToolSource(V2RunTaskConfig run_config,
                                         std::shared_ptr<const framework::TypeRegistry> services,
                                         std::shared_ptr<const toolcall::ToolRegistry> builtin)
    : run_config_(std::move(run_config)), services_(std::move(services)), builtin_(std::move(builtin)) {}

ToolMade CatalogueToolSource::v3_tool(std::string_view name) const {
    for (const auto& item : agent_v3::tools::v3_tool_catalogue()) {
        if (item.name != name) continue;
        agent_v3::tools::ToolCreationInput input;
        // Points at this source's own copy of the run configuration, so the pointer is good only
        // while the source lives.
        input.run_config = &run_config_;
        input.services = services_;
        return item.create(input);
    }
    return std::unexpected(std::string(name) + " is not available in this build");
}

ToolMade CatalogueToolSource::builtin_tool(ToolName code) const {
    // A null registry and an unknown code end in the same error, so callers need not tell them
    // apart.
    auto tool = builtin_ ? builtin_->find(code) : nullptr;
    if (!tool)
        return std::unexpected("built-in tool " + std::string(toolcall::tool_name_as_str(code)) + " is not registered");
    return std::make_shared<agent_v3::adapter::V3ToolAdapter>(std::move(tool));
}

// A given box is filled in place and shared with its owner; without one a new box is made. `extra`
// is kept as a bare pointer and must outlive the assembly.
ToolBoxAssembly::ToolBoxAssembly(const RoleToolSource& source, const model::ModelExtraConfig* extra,
                                 std::shared_ptr<framework::tool::ToolBox> box)
    : source_(source), extra_(extra), box_(box ? std::move(box) : std::make_shared<framework::tool::ToolBox>()) {}

// Taking a pointer to member lets one function read any optional switch; a null configuration, an
// unset switch and false all count as off.
bool ToolBoxAssembly::is_on(std::optional<bool> model::ModelExtraConfig::*member) const {
    return extra_ && (extra_->*member).value_or(false);
}

void ToolBoxAssembly::add_tool(SharedTool tool) {
    // The name is copied first because the tool is moved into the next call and may be gone when a
    // refusal has to be recorded. `tool` must not be null.
    std::string name = tool->name();
    auto added = agent_v3::adapter::add_tool(*box_, std::move(tool));
    if (!added) dropped_.emplace_back(std::move(name), added.error().text());
}

void ToolBoxAssembly::add(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        auto made = source_.v3_tool(name);
        // Making a tool can fail in two ways, with an error or with a success that holds null;
        // both are recorded, and the remaining names are still tried.
        if (!made || !*made) {
            std::string why = made ? std::string("no tool") : std::move(made.error());
            CORVO_LOG_DEBUG("[toolbox] {} left out: {}", name, why);
            dropped_.emplace_back(std::string(name), std::move(why));
            continue;
        }
        add_tool(std::move(*made));
    }
}

void ToolBoxAssembly::add_builtin(ToolName code) {
    auto made = source_.builtin_tool(code);
    if (!made || !*made) {
        // Only the first failure is kept: if two built-ins are missing, `finish` reports the
        // earlier one.
        if (!missing_) missing_ = made ? "built-in tool " + std::string(toolcall::tool_name_as_str(code)) + " is empty"
                                       : std::move(made.error());
        return;
    }
    add_tool(std::move(*made));
}

void ToolBoxAssembly::add_optional_builtin(std::initializer_list<ToolName> codes) {
    for (ToolName code : codes) {
        auto made = source_.builtin_tool(code);
        if (!made || !*made) {
            std::string why = made ? std::string("no tool") : std::move(made.error());
            CORVO_LOG_DEBUG("[toolbox] {} left out: {}", toolcall::tool_name_as_str(code), why);
            dropped_.emplace_back(std::string(toolcall::tool_name_as_str(code)), std::move(why));
            continue;
        }
        add_tool(std::move(*made));
    }
}

void ToolBoxAssembly::add_required_builtin(ToolName code, std::string_view failure) {
    auto made = source_.builtin_tool(code);
    std::optional<std::string> why;
    if (!made)
        why = std::move(made.error());
    else if (!*made)
        why = "built-in tool " + std::string(toolcall::tool_name_as_str(code)) + " is empty";
    else {
        // Calls the adapter directly instead of `add_tool`, so a refusal by the box also counts as
        // missing; through `add_builtin` the same refusal would only be noted in `dropped_`. The
        // message is `failure`, a colon and the reason.
        auto added = agent_v3::adapter::add_tool(*box_, std::move(*made));
        if (!added) why = added.error().text();
    }
    if (why && !missing_) missing_ = std::string(failure) + ": " + *why;
}

bool ToolBoxAssembly::has(std::string_view name) const { return box_->contains(name); }

std::expected<std::shared_ptr<framework::tool::ToolBox>, std::string> ToolBoxAssembly::finish() {
    // Both results are copies, so `finish` can be called again; the returned box is the same
    // shared one, not a snapshot.
    if (missing_) return std::unexpected(*missing_);
    return box_;
}

void search_tool_set(ToolBoxAssembly& box) {
    box.add({"SearchCodebase", "Glob", "LS", "Grep"});
    if (box.is_on(&model::ModelExtraConfig::v3_use_view_files_tool))
        box.add_builtin(ToolName::view_files);
    else
        box.add({"Read"});
}

void add_search_and_read(ToolBoxAssembly& box) {
    search_tool_set(box);
    // "Read" is asked for whatever the switch says, so a box with `view_files` is offered both.
    // The names already asked for above go to the box again, and a refusal only lands in
    // `dropped_`.
    box.add({"SearchCodebase", "Glob", "LS", "Grep", "Read"});
}

void add_web_tools(ToolBoxAssembly& box) {
    box.add({"WebSearch"});
    if (box.is_on(&model::ModelExtraConfig::v3_enable_web_fetch_tool)) box.add({"WebFetch"});
}

void add_edit_tools(ToolBoxAssembly& box) {
    const model::ModelExtraConfig* extra = box.extra();
    if (!extra) {
        box.add({"SearchReplace", "Write"});
        return;
    }
    // The patch tool replaces the whole set, "Write" and "MultiEdit" included, so it is tested
    // before the other switches.
    if (extra->replace_edit_tools_by_apply_patch.value_or(false)) {
        box.add({"ApplyPatch"});
        return;
    }
    if (extra->v3_use_edit_file_update_replace_blocks.value_or(false))
        box.add_builtin(ToolName::edit_file_update);
    else if (extra->v3_replace_edit_tools_by_edit_file_update.value_or(true))
        box.add({"SearchReplace"});
    else
        box.add({"Edit"});
    if (extra->v3_enable_multi_edit_tool.value_or(false)) box.add({"MultiEdit"});
    box.add({"Write"});
}

void add_skill_tool(ToolBoxAssembly& box) {
    if (box.is_on(&model::ModelExtraConfig::v3_enable_skill_tool)) box.add({"Skill"});
}

void add_knowledge_tool(ToolBoxAssembly& box) {
    if (box.is_on(&model::ModelExtraConfig::v3_enable_knowledge_tool)) box.add({"Knowledge"});
}

bool is_v3_optimize_tool_choice_strategy_enabled(const model::ModelExtraConfig* extra) {
    // The variable can only turn the strategy on; when it does not read as true, the model's
    // switch decides.
    if (base::read_env(base::env::enable_v3_optimize_tool_choice_strategy).as_bool()) return true;
    return extra && extra->v3_optimize_tool_choice_strategy.value_or(false);
}

void add_end_of_work_tool(ToolBoxAssembly& box) {
    // The two branches differ in strictness: "Complete" is dropped if it cannot be made, while a
    // missing `finish` fails the box.
    if (is_v3_optimize_tool_choice_strategy_enabled(box.extra()))
        box.add({"Complete"});
    else
        box.add_builtin(ToolName::finish);
}

void add_complete_if_enabled(ToolBoxAssembly& box) {
    // Has no fallback: with the strategy off nothing is added, where `add_end_of_work_tool` would
    // add the built-in `finish`.
    if (is_v3_optimize_tool_choice_strategy_enabled(box.extra())) box.add({"Complete"});
}

bool is_ask_user_question_enabled(const std::optional<chat::AskQuestionConfig>& config, bool is_vond_mode,
                                  const model::ModelExtraConfig* extra) {
    // Absent settings count as allowed. With the feature available, `ide_enable` true and
    // `vond_enable` false, the tool is allowed outside vond mode and refused in it. The model must
    // agree as well, so a null `extra` means no.
    const bool client_allows =
        !config || (config->feature_available && (is_vond_mode ? config->vond_enable : config->ide_enable));
    return client_allows && extra && extra->v3_enable_ask_user_question_tool.value_or(false);
}

void add_ask_user_question_tool(ToolBoxAssembly& box, const std::optional<chat::AskQuestionConfig>& config,
                                bool is_vond_mode) {
    if (is_ask_user_question_enabled(config, is_vond_mode, box.extra())) box.add({"AskUserQuestion"});
}

}  // namespace corvo::agent_process_v3
