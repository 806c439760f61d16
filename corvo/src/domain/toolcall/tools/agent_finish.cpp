/*
 * Ends a sub-agent's work by turning its parameters into one text. `call` starts from the summary
 * and, for the requirement-writing built-in agent, reads the listed documents through the IDE and
 * appends them. It stores the text under "summary" in the result's data, and `format_result` later
 * takes it from that same key, so the two must agree on it.
 */
#include "domain/toolcall/tools/agent_finish.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/log.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ToolcallHistoryItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::AgentFinishParams);

namespace corvo::toolcall {

namespace bj = boost::json;

std::size_t count_text_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    // Counts the last line when no break closes it: "a\nb" has one break and gives 2, and "a\nb\n"
    // has two breaks and also gives 2.
    if (text.back() != '\n') ++lines;
    return lines;
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> AgentFinishTool::call(SharedToolcallContext context,
                                                                                      std::string, bj::value params) {
    auto p = deserialize_tool_params<AgentFinishParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    std::string text = p->summary;
    const auto* agent = agent::find_builtin_agent(p->agent_id);
    if (agent && agent->agent.type == agent_v3::AgentType::ui_builder_requirement) {
        std::vector<std::string> paths;
        // Taken from the raw JSON, since `AgentFinishParams` has no such field; a missing list or
        // a non-string entry is passed over without an error.
        if (const auto* o = params.if_object())
            if (const auto* list = o->if_contains("document_paths"); list && list->is_array())
                for (const auto& e : list->get_array())
                    if (e.is_string()) paths.emplace_back(e.get_string());
        std::vector<std::string> blocks;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto read = co_await ide_command::invoke_read_file_command(context->request_context(), paths[i]);
            if (!read) {
                CORVO_LOG_INFO("Read file {} failed", paths[i]);
                continue;
            }
            const std::string content = std::move(read->data);
            // `i` is the position in `paths`, not in `blocks`, so a failed read leaves a gap: if
            // the second of three files fails, the tags carry 0 and 2.
            const std::string n = std::to_string(i);
            blocks.push_back("<path_" + n + ">" + paths[i] + "(" + std::to_string(count_text_lines(content)) + ")<path_" +
                             n + ">\n<content_" + n + ">\n" + content + "\n<content_" + n + ">");
        }
        text += "\nBelow are the details for the generated / updated docuemnts: ";
        for (std::size_t i = 0; i < blocks.size(); ++i) text += (i ? "\n" : "") + blocks[i];
    }
    // The built-in agents pass on none of their tool results yet.
    bj::value data = bj::object{{"summary", text}};
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, std::move(data)));
}

boost::asio::awaitable<std::string> AgentFinishTool::format_result(SharedToolcallContext, bj::value,
                                                                   ToolcallResult result) {
    // Data that is no object, or holds no string summary, falls through to the fixed word below.
    if (const auto* o = result.data.if_object())
        if (const auto* s = o->if_contains("summary"); s && s->is_string()) co_return std::string(s->get_string());
    co_return "finished";
}

}  // namespace corvo::toolcall
