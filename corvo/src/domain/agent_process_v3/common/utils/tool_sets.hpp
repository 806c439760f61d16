#pragma once
// How the roles assemble their tool boxes: a source that makes each tool (a v3 tool by the name it
// answers, or a tool of the built-in tool list by its code, forwarded under its wire name), and the
// tool-set helpers the roles add through. A tool the source cannot make is a failed addition and
// is dropped, as is a second tool of one name (the first keeps its place). A tool of the built-in
// list that is missing is a defect of the build: the assembly reports it and the role's creation
// fails.

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "framework/tool/tool_box.hpp"
#include "framework/type_registry.hpp"

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

using agent_v3::AgentType;
using agent_v3::V2RunTaskConfig;

using SharedTool = std::shared_ptr<framework::tool::Tool>;
using ToolMade = std::expected<SharedTool, std::string>;

class RoleToolSource {
public:
    virtual ~RoleToolSource() = default;
    // The v3 tool that answers `name`, or why it cannot be made.
    virtual ToolMade v3_tool(std::string_view name) const = 0;
    // The tool of the built-in tool list with that code, as a forwarding tool answering the wire
    // name of its code; an error when the list has no such tool.
    virtual ToolMade builtin_tool(toolcall::ToolName code) const = 0;
};

// Over the v3 tool catalogue (each tool made with the run's configuration and the factory's
// services) and the tool-call layer's registry.
class CatalogueToolSource final : public RoleToolSource {
public:
    CatalogueToolSource(V2RunTaskConfig run_config, std::shared_ptr<const framework::TypeRegistry> services,
                        std::shared_ptr<const toolcall::ToolRegistry> builtin);
    ToolMade v3_tool(std::string_view name) const override;
    ToolMade builtin_tool(toolcall::ToolName code) const override;

private:
    V2RunTaskConfig run_config_;
    std::shared_ptr<const framework::TypeRegistry> services_;
    std::shared_ptr<const toolcall::ToolRegistry> builtin_;
};

// One tool box being filled, in order: a new one, or `box` after the tools it holds. `extra` is
// the model configuration (null: absent).
class ToolBoxAssembly {
public:
    ToolBoxAssembly(const RoleToolSource& source, const model::ModelExtraConfig* extra,
                    std::shared_ptr<framework::tool::ToolBox> box = std::make_shared<framework::tool::ToolBox>());

    const model::ModelExtraConfig* extra() const { return extra_; }
    // A switch of the model configuration; off when the configuration or the value is absent.
    bool is_on(std::optional<bool> model::ModelExtraConfig::*member) const;

    // Each v3 tool in order; a tool that cannot be made or whose name is taken is dropped.
    void add(std::initializer_list<std::string_view> names);
    void add_tool(SharedTool tool);
    // A tool of the built-in list; its absence fails the assembly.
    void add_builtin(toolcall::ToolName code);
    // Tools of the built-in list that the role can do without: a missing one is dropped.
    void add_optional_builtin(std::initializer_list<toolcall::ToolName> codes);
    // A tool of the built-in list the role cannot do without: a missing one, or one whose name is
    // taken, fails the assembly with `failure` followed by the reason.
    void add_required_builtin(toolcall::ToolName code, std::string_view failure);
    bool has(std::string_view name) const;

    // The names dropped so far, with the reason, in order.
    const std::vector<std::pair<std::string, std::string>>& dropped() const { return dropped_; }
    // The tool box, or the first missing built-in tool.
    std::expected<std::shared_ptr<framework::tool::ToolBox>, std::string> finish();

private:
    const RoleToolSource& source_;
    const model::ModelExtraConfig* extra_;
    std::shared_ptr<framework::tool::ToolBox> box_;
    std::vector<std::pair<std::string, std::string>> dropped_;
    std::optional<std::string> missing_;
};

// "SearchCodebase", "Glob", "LS", "Grep", then "view_files" when the model asks for it, else "Read".
void search_tool_set(ToolBoxAssembly& box);
// The search set, then the read and search tools ("SearchCodebase", "Glob", "LS", "Grep", "Read"),
// each kept once.
void add_search_and_read(ToolBoxAssembly& box);
// "WebSearch" always; "WebFetch" when the model enables it.
void add_web_tools(ToolBoxAssembly& box);
// The editing and writing tools the model configuration chooses.
void add_edit_tools(ToolBoxAssembly& box);
void add_skill_tool(ToolBoxAssembly& box);
void add_knowledge_tool(ToolBoxAssembly& box);

// Whether the end of a run is offered through "Complete" instead of "finish": the environment
// switch, else the model's switch.
bool is_v3_optimize_tool_choice_strategy_enabled(const model::ModelExtraConfig* extra);
// "Complete" or the built-in "finish", never both.
void add_end_of_work_tool(ToolBoxAssembly& box);
// "Complete" when the strategy is on; nothing otherwise (the sub-agents take no "finish").
void add_complete_if_enabled(ToolBoxAssembly& box);

// The client allows the tool (no configuration, or available and enabled for the mode) and the
// model enables it.
bool is_ask_user_question_enabled(const std::optional<chat::AskQuestionConfig>& config, bool is_vond_mode,
                                  const model::ModelExtraConfig* extra);
void add_ask_user_question_tool(ToolBoxAssembly& box, const std::optional<chat::AskQuestionConfig>& config,
                                bool is_vond_mode);

}  // namespace corvo::agent_process_v3
