/*
 * Turns the variables found by a codebase search into prompt messages that fit a token budget.
 * Each variable is reduced to a path, a line range and a text, then hung as its own scoped item
 * under one user message; no text is rendered until the whole tree stands. render_prompt_tree then
 * settles on a threshold for the budget, and collect_messages needs the same tree and that
 * threshold to read the messages back.
 */
#include "domain/prompt/codebase_search_render.hpp"

#include "domain/prompt/agent_render.hpp"
#include "domain/prompt/line_nodes.hpp"
#include "domain/prompt/local_token_counter.hpp"
#include "domain/prompt/message_parts.hpp"
#include "domain/prompt/render.hpp"
#include "domain/prompt/template_wrapper.hpp"

#include <set>

namespace corvo::prompt {

using P = PromptTemplatePart;

std::expected<std::vector<std::vector<context::Multimedia>>, std::string> render_codebase_search_variables(
    const std::vector<context::Variable>& variables, std::string_view target, std::string workspace_path,
    std::int64_t budget, std::shared_ptr<const TokenCounter> counter) {
    if (!counter) counter = std::make_shared<LocalTokenCounter>();
    const PromptTemplateWrapper templates(std::nullopt, PromptTemplateKind::ToolSearchCodebase);
    auto root = new_scope_node(100000, std::nullopt, "search_codebase");
    auto message = new_message_node(PromptRole::User, "search_codebase_result", root);
    auto section = new_template_node({{"workspace_path", std::move(workspace_path)}},
                                     templates.text(P::RelevantContextWorkspace), "workspace_contexts_content", message);
    auto content = new_group_node("content", section);
    std::set<std::string> seen;
    const auto n = static_cast<std::int64_t>(variables.size());
    for (std::size_t i = 0; i < variables.size(); ++i) {
        ReducedSnippet s = reduce_workspace_item(variables[i]);
        if (s.content.empty()) continue;
        auto key = s.path + ":" + std::to_string(s.start_line) + "_" + std::to_string(s.end_line);
        // The same path and range, such as a.cpp:1_20, is shown once and the first occurrence
        // wins. Folders skip the check, because they all carry the range 0 to 0.
        if (!s.folder && !seen.insert(key).second) continue;
        auto name = "workspace-contexts-" + std::to_string(i);
        // Later variables get higher priorities: with three of them the items get -30, -20 and
        // -10, so the first is given up first. n counts skipped variables too.
        auto item = new_scope_node(std::nullopt, static_cast<std::int32_t>(10 * (static_cast<std::int64_t>(i) - n)),
                                   name, content);
        // The template drops its final line feed: each snippet ends its own line.
        auto block = new_group_node(name, item);
        std::map<std::string, std::string> vars{{"file_path", s.path}};
        if (!s.folder) {
            vars["start_line"] = std::to_string(s.start_line);
            vars["end_line"] = std::to_string(s.end_line);
        }
        auto snippet = new_template_node(std::move(vars), templates.text(P::Snippet), name, block);
        new_text_node("\n", "__end", 0, block);
        auto lines = new_group_node("content", snippet);
        if (s.folder) {
            add_line_nodes(lines, s.content);
            continue;
        }
        // Beyond 200 lines one marker line replaces the rest; at index 200 its priority is -1980,
        // the lowest of its snippet.
        auto cut = cut_lines(s.content, 200);
        for (std::size_t k = 0; k < cut.size(); ++k)
            new_text_node(std::move(cut[k]), "__line-" + std::to_string(k), line_priority(k), lines);
    }
    auto rendered = render_prompt_tree(root, *counter, budget);
    if (!rendered) return std::unexpected("error render search codebase variables: " + rendered.error());
    const bool multi = target == multi_content_render_target;
    std::vector<std::vector<context::Multimedia>> out;
    for (auto& record : collect_messages(root, rendered->threshold)) {
        if (!record.rendered) continue;
        std::vector<context::Multimedia> parts;
        // The text goes ahead of the message's other parts. Other targets, and messages without
        // such parts, get the text alone.
        if (multi && record.rendered->parts && !record.rendered->parts->empty()) {
            push_text_part(parts, record.rendered->text);
            parts.insert(parts.end(), record.rendered->parts->begin(), record.rendered->parts->end());
        } else {
            push_text_part(parts, std::move(record.rendered->text));
        }
        out.push_back(std::move(parts));
    }
    return out;
}

}  // namespace corvo::prompt
