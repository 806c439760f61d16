/*
 * Builds the message list of a side chat or an inline chat out of node trees and keeps it near a
 * token limit by giving the parts budgets. A side chat renders the base prompt, the current turn,
 * the relevant contexts and the history in that order, because each later budget is worked out
 * from what the earlier parts used. The renderer carries state: render records the current turn,
 * which later decides which turns count as history, and take_image spends an image allowance. Both
 * kinds of chat end in assemble_messages, which drops blank messages and joins neighbouring user
 * messages.
 */
#include "domain/prompt/agent_render.hpp"

#include "domain/prompt/line_nodes.hpp"
#include "domain/prompt/local_token_counter.hpp"
#include "domain/prompt/message_parts.hpp"
#include "domain/prompt/toolcall_results.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvo::prompt {

namespace {

using Vars = std::map<std::string, std::string>;
using P = PromptTemplatePart;
// The budget of parts that get no share of the limit, such as the base prompt and the response.
// The base prompt's size is taken off what the other parts may use.
constexpr std::int64_t budget_max = std::numeric_limits<std::int32_t>::max();

// Needs the exact text "true": a missing name, "True" and "1" all read as false. A variable set to
// "1", as render does with is_auto_mode, can't be tested with this.
bool var_true(const Vars& vars, const std::string& name) {
    auto it = vars.find(name);
    return it != vars.end() && it->second == "true";
}
// The fallback is for a missing name; a variable that is present but empty gives the empty text.
std::string var_or(const Vars& vars, const std::string& name, std::string fallback) {
    auto it = vars.find(name);
    return it == vars.end() ? std::move(fallback) : it->second;
}

// Empty text counts as blank, because all_of holds for an empty range. The characters are taken as
// unsigned because std::isspace is undefined for negative values, which UTF-8 bytes would give
// where char is signed.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Text of nothing but whitespace ends here; going on would call substr with npos, which
    // throws.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// Caps at the signed maximum. A plain cast could turn a huge count negative, and subtracting a
// negative count would enlarge the budget that is left.
std::int64_t to_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(v);
}

// Adds without leaving the signed 64-bit range.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // An addition can overflow upwards only when b is positive, so the sign of b tells which end
    // of the range to return.
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // The sign test is the reverse of the one in sat_add: taking away a negative b is what
    // overflows upwards.
    if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// A record without rendered output still gives a message, an empty one of the user. It does no
// harm later: merge takes nothing from it and assemble_messages drops it.
Message to_message(const MessageRecord& record) {
    Message m;
    if (!record.rendered) {
        m.role = "user";
        return m;
    }
    m.role = std::string(record.role == PromptRole::System ? "system" : record.role == PromptRole::User ? "user" : "assistant");
    m.content = record.rendered->text;
    if (record.rendered->parts) m.multi_content = *record.rendered->parts;
    return m;
}

// The tree must have been rendered already, and threshold must be the one that render returned for
// this same tree.
std::vector<Message> messages_of(const NodePtr& root, std::int32_t threshold) {
    std::vector<Message> out;
    for (const auto& record : collect_messages(root, threshold)) out.push_back(to_message(record));
    return out;
}

// Works on its own copy, so the sections stay as they were rendered. With cache set, the last part
// of each message in the list is marked, not just that of the last message.
std::vector<Message> normalised(std::vector<Message> list, bool cache) {
    for (auto& m : list) normalise_message(m, cache);
    return list;
}

// Expects messages that went through normalise_message, where the text already sits among the
// parts; from a message with both content and parts only the content is taken. The first message's
// role holds for the whole result, and an empty list gives an empty user message.
Message merge(const std::vector<Message>& list) {
    Message out;
    out.role = list.empty() ? "user" : list.front().role;
    for (const auto& m : list) {
        if (!m.content.empty()) push_text_part(out.multi_content, m.content);
        else out.multi_content.insert(out.multi_content.end(), m.multi_content.begin(), m.multi_content.end());
    }
    return out;
}

void append(std::vector<Message>& to, std::vector<Message> from) {
    std::move(from.begin(), from.end(), std::back_inserter(to));
}

struct Section {
    std::vector<Message> messages;
    std::uint64_t tokens = 0;
};

// The render has to come first, since the threshold for collecting the messages is part of its
// result. The tokens are counted on the rendered output, so later budgets are based on what this
// section really came to.
std::expected<Section, std::string> render_section(const NodePtr& root, const TokenCounter& counter, std::int64_t budget) {
    auto rendered = render_prompt_tree(root, counter, budget);
    if (!rendered) return std::unexpected(rendered.error());
    Section s;
    s.tokens = count_output_tokens(rendered->output, counter);
    s.messages = messages_of(root, rendered->threshold);
    return s;
}

// Splits b between the current turn and a history that last took h tokens. A small history leaves
// the turn the rest, a large one can't push it below half: with b = 10000, h = 3000 gives 7000 and
// h = 8000 gives 5000. When b is negative, because the system prompt alone passed the limit, the
// result is negative too.
std::int64_t current_turn_budget(std::int64_t b, std::int64_t h) { return h < b / 2 ? b - h : b / 2; }

}  // namespace



// The initialisers read config_ and not the moved-from parameter, so config_ has to stay declared
// before image_allowance_ and templates_ in the class. Without a configured allowance the renderer
// starts with 10 images.
AgentRenderer::AgentRenderer(AgentRendererConfig config, std::optional<PromptTemplateSet> remote)
    : config_(std::move(config)),
      image_allowance_(config_.image_allowance.value_or(10)),
      templates_(std::move(remote), config_.kind),
      record_(std::make_shared<RenderRecord>()) {
    // The counter is dereferenced without a check when rendering, so a missing one is filled in
    // here.
    if (!config_.counter) config_.counter = std::make_shared<LocalTokenCounter>();
}

// A true answer spends one image of the allowance. render doesn't refill it, so a renderer used
// twice goes on with what the first run left.
bool AgentRenderer::take_image() {
    if (image_allowance_ <= 0) return false;
    --image_allowance_;
    return true;
}

std::expected<AgentRenderOutput, std::string> AgentRenderer::render(RenderInput input) {
    {
        // The turn is recorded before any rendering because build_history reads it back from the
        // record. The braces end the lock early, since build_history takes the same mutex later in
        // this call.
        std::lock_guard lock(record_->mutex);
        record_->current_turn = input.current_turn;
    }
    // A max_mode of 1 wins over powered_by: the configured powered_by is then not copied into the
    // variables. The input was taken by value, so the caller's own variables don't change.
    if (config_.max_mode == 1)
        input.variables["is_auto_mode"] = "1";
    else if (config_.powered_by)
        input.variables["powered_by"] = *config_.powered_by;
    if (var_true(input.variables, "is_inline_chat")) {
        const auto& file = input.context.current_file;
        // Selection lines count from 1, so a start line of 0 means nothing is selected. Without a
        // file or a selection the intent is to generate code.
        std::string intent = file && file->select_range.start_line > 0 ? "edit_code" : "generate_code";
        return render_inline_chat(input, intent);
    }
    return render_side_chat(input);
}

// Shares r tokens among the earlier turns, charging small ones by what they used last time. Take r
// = 30000, m_min = 2000 and turns with (count, limit) of (1000, 2000), (3000, 8000) and (40000,
// 50000). The first gets 2000 and leaves 29000; the second is under the share of 14500, gets 8000
// and leaves 26000; the third gets those 26000. The budgets add up to more than r, but the charges
// of 1000, 3000 and 26000 don't.
std::vector<HistoryAllocation> allocate_history_budgets(const std::vector<ChatTurn>& turns, std::int32_t current_turn,
                                                        std::int64_t r, std::int64_t m_min, std::int64_t images_left) {
    std::vector<HistoryAllocation> kept;
    // Turns from the current one onwards are left out, and so are turns that were cropped last
    // time. index keeps the position in turns, because the kept list may be shorter.
    for (std::size_t i = 0; i < turns.size(); ++i)
        if (turns[i].turn < current_turn && !turns[i].is_cropped_last_time) kept.push_back({i, 0, 0});
    for (auto& k : kept) {
        const auto& t = turns[k.index];
        // A turn whose last limit was no more than the minimum is raised to the minimum, but r is
        // reduced by the tokens it really used.
        if (t.last_rendering_token_limit <= m_min) {
            k.budget = m_min;
            r = sat_sub(r, t.last_rendering_token_count);
        }
    }
    auto unassigned = [&] {
        // A budget of 0 stands for "not decided yet", so m_min has to be above 0. build_history
        // passes at least 2000.
        return static_cast<std::int64_t>(std::count_if(kept.begin(), kept.end(), [](const auto& k) { return k.budget == 0; }));
    };
    std::int64_t m = unassigned();
    if (m > 0) {
        // When an even split falls below the minimum, the undecided turns get the minimum although
        // the sum may then pass r. The caller renders the whole history tree within r, so that
        // total still has a bound. A negative r ends here too.
        if (r / m < m_min) {
            for (auto& k : kept)
                if (k.budget == 0) k.budget = m_min;
        } else {
            std::int64_t share = 0;
            // Each round gives turns that used less than the share their old limit back and takes
            // their use off r, which changes the share for the rest. The division by m can't meet
            // zero: the loop starts with an undecided turn and ends as soon as none is left.
            while (true) {
                m = unassigned();
                share = r / m;
                std::int64_t assigned = 0;
                for (auto& k : kept) {
                    const auto& t = turns[k.index];
                    if (k.budget == 0 && t.last_rendering_token_count < share) {
                        k.budget = t.last_rendering_token_limit;
                        r = sat_sub(r, t.last_rendering_token_count);
                        ++assigned;
                    }
                }
                // With no turn settled in this round, share still fits the present r and m, so the
                // turns left over can take it below. With none undecided, the fill after the loop
                // changes nothing.
                if (assigned == 0 || unassigned() == 0) break;
            }
            for (auto& k : kept)
                if (k.budget == 0) k.budget = share;
        }
    }
    // Images go to the newest turns first. With 5 left and turns of 4, 3 and 1 parts from oldest
    // to newest, the newest keeps 1, the middle one 3 and the oldest the last 1. The count is that
    // of all entries in multi_content, whatever their type.
    std::int64_t q = images_left;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (q <= 0) break;
        const auto& t = turns[it->index];
        auto p = static_cast<std::int64_t>(t.user_input ? t.user_input->multi_content.size() : 0);
        if (p <= q) {
            it->images = static_cast<std::size_t>(p);
            q -= p;
        } else {
            it->images = static_cast<std::size_t>(q);
            break;
        }
    }
    return kept;
}

// Moves the text in front of the other parts, so that the message consists of parts alone, which
// merge relies on.
void normalise_message(Message& message, bool cache) {
    if (!message.content.empty()) {
        std::vector<context::Multimedia> parts;
        push_text_part(parts, std::move(message.content));
        parts.insert(parts.end(), message.multi_content.begin(), message.multi_content.end());
        message.multi_content = std::move(parts);
        // A moved-from string may still hold text, so it is cleared; otherwise merge could take
        // the content and pass over the parts.
        message.content.clear();
    }
    // Blank text is removed before the mark is set, so the cache mark falls on a part that stays.
    // This also catches the part just made from whitespace content.
    std::erase_if(message.multi_content, [](const auto& p) { return p.resource_type == "text" && blank(p.data); });
    if (cache && !message.multi_content.empty()) message.multi_content.back().use_cache = true;
}

// Messages are dropped before neighbours are compared, so user "a", a blank assistant message and
// user "b" become one user message "a\nb". Only user messages are joined; two assistant messages
// in a row stay apart.
std::vector<Message> assemble_messages(std::vector<Message> messages) {
    std::vector<Message> out;
    for (auto& m : messages) {
        if (blank(m.content) && m.multi_content.empty()) continue;
        if (m.role == "assistant") m.content = trim(m.content);
        if (m.role == "user" && !out.empty() && out.back().role == "user") {
            auto& prev = out.back();
            // The line break is added when both sides have text, so a message made of parts alone
            // leaves no stray empty line.
            if (!prev.content.empty() && !m.content.empty()) prev.content += "\n";
            prev.content += m.content;
            prev.multi_content.insert(prev.multi_content.end(), m.multi_content.begin(), m.multi_content.end());
            continue;
        }
        out.push_back(std::move(m));
    }
    // Done after the joining, so images from a later message also move ahead of the text parts of
    // an earlier one. The partition is stable: images keep their order among themselves, and so do
    // the other parts.
    for (auto& m : out)
        if (m.role == "user")
            std::stable_partition(m.multi_content.begin(), m.multi_content.end(),
                                  [](const auto& p) { return p.resource_type.starts_with("image"); });
    return out;
}

// Reckons 3.3 bytes to a token and rounds up: 10 bytes give 4 and no bytes give 0. It works from
// the length alone, so it is no match for the counter's figures.
std::int64_t custom_token_estimate(std::size_t bytes) {
    auto v = std::ceil(static_cast<double>(bytes) / 3.3);
    return v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                              : static_cast<std::int64_t>(v);
}

namespace {

// The switches of a side chat's render.
struct SideChatModes {
    bool plan_v2 = false;
    bool simplify = false;
    bool session = false;
    bool chat_mode = false;
};

// simplify and session depend on plan_v2: user_message_simplify set to "true" without
// is_in_plan_v2 changes nothing. chat_mode is read on its own.
SideChatModes side_chat_modes(const Vars& vars) {
    SideChatModes m;
    m.plan_v2 = var_true(vars, "is_in_plan_v2");
    m.simplify = m.plan_v2 && var_true(vars, "user_message_simplify");
    m.session = m.plan_v2 && var_true(vars, "use_session_context");
    m.chat_mode = var_true(vars, "is_in_chat_mode");
    return m;
}

// The rules and the response as one text for the system prompt; nothing when it is blank.
std::expected<std::optional<std::string>, std::string> system_rules_and_response(const AgentRenderer& renderer,
                                                                                 const RenderInput& input) {
    const auto& counter = renderer.counter();
    auto rules_root = new_scope_node(100000, std::nullopt, "rules");
    auto rules_message = new_message_node(PromptRole::System, "rules", rules_root);
    // Fills the tree below rules_message, so it has to run before rules_root is rendered.
    auto built = render_side_chat_rules(renderer, input.variables, rules_message);
    if (!built) return std::unexpected("error construct rules: " + built.error());
    auto rules = render_section(rules_root, counter, budget_max);
    if (!rules) return std::unexpected("error render rules: " + rules.error());
    auto response_root = new_scope_node(100000, std::nullopt, "response");
    // The response goes into the system text here, which is why side_chat_messages leaves the
    // response section out in simplify mode.
    construct_response(renderer.section(), input, response_root, PromptRole::System);
    auto response = render_section(response_root, counter, budget_max);
    if (!response) return std::unexpected("error render response: " + response.error());
    std::string text;
    // The rules come before the response, one message to a line. Only content is read, so anything
    // held in multi_content would not reach the text.
    for (const auto* list : {&rules->messages, &response->messages})
        for (const auto& m : *list) {
            if (blank(m.content)) continue;
            if (!text.empty()) text += "\n";
            text += m.content;
        }
    // Gives no value instead of an empty text, so construct_base_prompt can tell that there is
    // nothing to add.
    if (blank(text)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

std::expected<Section, std::string> render_base_prompt(const AgentRenderer& renderer, const RenderInput& input,
                                                       const std::optional<std::string>& combined) {
    auto root = new_scope_node(100000, std::nullopt, "base_prompt");
    // The false and the empty intent mark a side chat; render_inline_chat calls the same builder
    // with true and its intent.
    construct_base_prompt(renderer.section(), input, root, false, "", combined);
    auto base = render_section(root, renderer.counter(), budget_max);
    if (!base) return std::unexpected("error render base prompt: " + base.error());
    return base;
}

// The user's workspace and global rules, within 3000 tokens.
std::expected<Section, std::string> render_session_context(const AgentRenderer& renderer, const Vars& vars) {
    const auto& options = renderer.config().options;
    auto root = new_scope_node(100000, std::nullopt, "session_context");
    auto message = new_message_node(PromptRole::User, "session_context_message", root);
    auto workspace_rule = var_or(vars, "workspace_rule", "");
    auto global_rule = var_or(vars, "global_rule", "");
    // Without options the section is on, as in the other sections that check them. One of the two
    // rules is enough, and an empty one is left out of the variables instead of being passed as
    // empty text.
    if ((!options || options->session_context) && (!workspace_rule.empty() || !global_rule.empty())) {
        Vars rules;
        if (!workspace_rule.empty()) rules["workspace_rule"] = workspace_rule;
        if (!global_rule.empty()) rules["global_rule"] = global_rule;
        new_template_node(std::move(rules), renderer.templates().text(P::CustomUserRules), "custom_instructions", message);
    }
    // This section has a fixed cap of its own, which doesn't depend on the prompt limit or on the
    // size of the base prompt.
    auto rendered = render_section(message, renderer.counter(), 3000);
    if (!rendered) return std::unexpected("error render custom rules: " + rendered.error());
    return rendered;
}

// The tree of the current turn's relevant contexts, rendered later within what the turn leaves.
std::expected<NodePtr, std::string> build_relevant_context(const AgentRenderer& renderer, const RenderInput& input,
                                                           bool plan_v2) {
    const auto& ctx = input.context;
    auto root = new_scope_node(5000, std::nullopt, "relevant_context");
    auto group = new_group_node("relevant_context_group", root);
    // With nothing to show, the tree goes back with an empty group, so the caller renders it like
    // any other and needs no special case.
    if (!ctx.current_file && ctx.workspace_contexts.empty() && ctx.document_contexts.empty() &&
        !ctx.search_reference_data && !ctx.file_changes_summary)
        return root;
    std::optional<context::FilesChangesContext> changes;
    if (ctx.file_changes_summary) {
        // The summary is rewrapped into the type the shared builder takes. Each update text
        // becomes an entry whose first field stays empty.
        context::FilesChangesContext c;
        c.delete_files_summary = ctx.file_changes_summary->delete_files_summary;
        for (const auto& text : ctx.file_changes_summary->update_files_summary) c.update_files_summary.push_back({"", text});
        changes = std::move(c);
    }
    // Points into input and is null when there was no search.
    const std::vector<web_search::SearchReference>* web =
        ctx.search_reference_data ? &ctx.search_reference_data->references : nullptr;
    RelevantContextInput rc{ctx.workspace_contexts, ctx.document_contexts, ctx.current_file, web, &changes,
                            var_or(input.variables, "language", "")};
    // The false says that these contexts belong to the current turn; add_history_user_message
    // calls the same builder with true.
    auto built = construct_relevant_context(renderer, group, rc, false, plan_v2);
    if (!built) return std::unexpected("error construct current turn relevant contexts: " + built.error());
    return root;
}

// The turn's code snippets, and the user's selection in the current file as one more.
std::vector<context::CodeVariable> snippets_with_selection(const RenderInput& input) {
    const auto& ctx = input.context;
    auto snippets = ctx.selected_code_snippets;
    // The plain snippets are returned alone when there is no file, when the variable switches the
    // selection off, or when the start line is 0 or less, meaning nothing is selected.
    if (!ctx.current_file || var_true(input.variables, "disable_prompt_selected_code") ||
        ctx.current_file->select_range.start_line <= 0)
        return snippets;
    const auto& file = *ctx.current_file;
    auto lines = split_lines(file.content);
    std::string content;
    for (std::int64_t n = file.select_range.start_line; n <= file.select_range.end_line; ++n) {
        // Lines count from 1 while the vector counts from 0. A selection reaching past the end of
        // the file loses the lines that don't exist instead of reading beyond the vector.
        if (n < 1 || static_cast<std::size_t>(n) > lines.size()) continue;
        if (!content.empty() || n > file.select_range.start_line) content += "\n";
        content += lines[n - 1];
    }
    // The range is passed on as the editor gave it, even when lines outside the file were skipped.
    // The suffix on the path sets this entry apart from the snippets that were picked.
    snippets.push_back({file.file_path + "(user selected code snippet)", file.select_range.start_line,
                        file.select_range.end_line, std::move(content), ""});
    return snippets;
}

// Gathers what the user sent with this turn. The workspace contexts are not copied, since they are
// rendered in the relevant context tree; the turn only learns whether there are any.
UserTurnInput current_turn_input(const RenderInput& input) {
    const auto& ctx = input.context;
    UserTurnInput turn;
    turn.input.user_input = input.user_input;
    turn.input.multi_content = input.multi_content;
    turn.input.hash_files = ctx.hash_files;
    turn.input.hash_codes = ctx.hash_codes;
    turn.input.selected_code_snippets = snippets_with_selection(input);
    turn.input.terminal_selections = ctx.terminal_selections;
    if (ctx.search_reference_data) turn.input.hash_webs = ctx.search_reference_data->references;
    if (ctx.hash_code_browser_selections) turn.input.hash_code_browser_selections = *ctx.hash_code_browser_selections;
    if (ctx.hash_log_messages) turn.input.hash_log_messages = *ctx.hash_log_messages;
    turn.input.lint_errors = ctx.lint_errors;
    turn.input.lint_error_flag = ctx.lint_error_flag;
    turn.refresh_project_memento_mode = var_true(input.variables, "refresh_project_memento_mode");
    turn.has_workspace_contexts = !ctx.workspace_contexts.empty();
    if (ctx.code_language_environment) turn.python_env = ctx.code_language_environment->python;
    return turn;
}

// The current turn with the results of the earlier tool calls: inside the turn for a model of
// plain text, beside it as a message of their own for a model of parts.
struct CurrentTurn {
    std::vector<Message> messages;
    ToolcallResultsOutput tool_results;
    // Set when the model takes parts and there were earlier tool calls; side_chat_messages picks
    // its order by it.
    std::optional<Message> tool_message;
    std::int64_t tokens = 0;
};

std::expected<CurrentTurn, std::string> render_current_turn_with_results(AgentRenderer& renderer,
                                                                         const RenderInput& input,
                                                                         std::int64_t system_tokens) {
    const auto& config = renderer.config();
    const std::int64_t limit = renderer.prompt_limit();
    const UserTurnInput turn = current_turn_input(input);
    const bool mention_priority = !config.multi_content;
    // The history isn't rendered yet, so its size is estimated from what the earlier turns used
    // last time. With a limit of 32000, a system prompt of 8000 and 4000 of history, the turn gets
    // 24000 - 4000 = 20000.
    std::int64_t h = 0;
    for (const auto& t : input.history.conversations)
        if (t.turn < input.current_turn) h = sat_add(h, t.last_rendering_token_count);
    const std::int64_t turn_budget = current_turn_budget(sat_sub(limit, system_tokens), h);
    // This first render is needed even when a second one follows: its token count goes into the
    // input of render_toolcall_results.
    auto current = render_current_turn(renderer, turn, input.variables, input.intent_name, mention_priority, turn_budget);
    if (!current) return std::unexpected(current.error());
    CurrentTurn out;
    out.tokens = to_i64(current->tokens);
    if (!input.toolcall_history.empty()) {
        auto result_template = renderer.templates().text(P::ToolcallResult);
        ToolcallResultsInput in{input.toolcall_history, result_template, renderer.counter(), limit, system_tokens, out.tokens,
                                config.extra_toolcall_allowance.value_or(0)};
        out.tool_results = render_toolcall_results(in);
        if (!config.multi_content) {
            std::string joined;
            for (const auto& text : out.tool_results.texts) joined += text;
            // A plain text model reads the tool results through a template variable, so the turn
            // is rendered again with that variable set. The variables are copied because the input
            // is shared with the sections still to come.
            auto with_results = input.variables;
            with_results["previous_toolcall_results"] = std::move(joined);
            current = render_current_turn(renderer, turn, with_results, input.intent_name, mention_priority, turn_budget);
            if (!current) return std::unexpected(current.error());
        } else {
            // Kept apart from the turn, so that side_chat_messages can place it after the response
            // and set the cache mark on it.
            Message m;
            m.role = "user";
            for (const auto& text : out.tool_results.texts) push_text_part(m.multi_content, text);
            out.tool_message = std::move(m);
        }
        out.tokens = sat_add(to_i64(current->tokens), to_i64(out.tool_results.toolcall_prompt_token));
    }
    // Read from the latest render, which for a text model with tool calls is the one that includes
    // their results.
    out.messages = messages_of(current->root, current->rendered.threshold);
    return out;
}

// The relevant contexts within what is left; none when they cannot be rendered.
Section render_relevant_context(const AgentRenderer& renderer, const NodePtr& root, std::int64_t left) {
    // A model of parts gets the contexts without the cap of left. What they use is still taken off
    // the history's budget in render_side_chat.
    auto rendered = render_section(root, renderer.counter(), renderer.config().multi_content ? budget_max : left);
    return rendered ? std::move(*rendered) : Section{};
}

// One earlier user message: its relevant contexts and its input (or its unit-test target).
std::expected<void, std::string> add_history_user_message(AgentRenderer& renderer, const RenderInput& input,
                                                          const NodePtr& chat, const std::string& history_template,
                                                          const ChatTurn& t, const HistoryAllocation& kept, bool plan_v2) {
    const auto& vars = input.variables;
    // The turn must have a user input; build_history skips those that don't.
    const auto& ui = *t.user_input;
    auto message = new_message_node(PromptRole::User, "history", chat);
    auto tmpl = new_template_node({}, history_template, "history", message);
    if (ui.current_file || !ui.workspace_contexts.empty()) {
        // The hook is stored in a node below tmpl, so a shared pointer in it could make the tree
        // keep itself alive. The variable is set by the hook, which receives a node's render
        // output, and not while the tree is being built.
        std::weak_ptr<TemplateNode> weak = tmpl;
        auto slot = new_group_node("relevant_contexts_content", tmpl, make_hook([weak](const NodeRenderOutput&) {
                                       if (auto node = weak.lock()) node->set_variable("has_relevant_contexts", "true");
                                   }));
        std::optional<context::FilesChangesContext> none;
        RelevantContextInput rc{ui.workspace_contexts, ui.document_contexts, ui.current_file, &ui.hash_webs,
                                &none, var_or(vars, "language", "")};
        auto built = construct_relevant_context(renderer, slot, rc, true, plan_v2);
        if (!built) return std::unexpected("error construct history tree: " + built.error());
    }
    auto user_slot = new_group_node("user_input", tmpl);
    // A unit-test turn is shown by the content of its first target and the user's text. It returns
    // before the ordinary input is built, so the turn's images and other attachments are not
    // added.
    if (!ui.unittest_target.empty()) {
        auto unit = new_message_node(PromptRole::User, "unit_test", user_slot);
        new_template_node({{"user_input", ui.user_input}, {"content", ui.unittest_target.front().content}},
                          renderer.templates().text(P::UnitTestHistory), "unit_test", unit);
        return {};
    }
    UserTurnInput past;
    // A copy, so cutting the images below leaves the stored history as it was.
    past.input = ui;
    // Cuts to the images this turn was allotted, from the end of the list. The test matters,
    // because resize on a shorter list would add empty parts.
    if (past.input.multi_content.size() > kept.images) past.input.multi_content.resize(kept.images);
    past.refresh_project_memento_mode = var_true(vars, "refresh_project_memento_mode");
    past.has_workspace_contexts = !ui.workspace_contexts.empty();
    auto built = construct_user_input(renderer, user_slot, past, vars, input.intent_name, true, true);
    if (!built) return std::unexpected("error construct history tree: " + built.error());
    return {};
}

// One earlier answer, with the code changes it made when it recorded them.
void add_history_assistant_message(const AgentRenderer& renderer, const ChatTurn& t, const NodePtr& chat) {
    auto assistant = new_message_node(PromptRole::Assistant, "assistant_message", chat);
    // Without recorded extras the answer is a plain text node and needs no template.
    if (!t.assistant_response_extra) {
        new_text_node(t.assistant_response, "assistant_response", std::nullopt, assistant);
        return;
    }
    const auto& templates = renderer.templates();
    auto at = new_template_node({{"assistant_response", t.assistant_response}}, templates.text(P::AssistantResponse),
                                "assistant_response", assistant);
    auto extra = new_group_node("extra_info", at);
    // Weak for the same reason as in add_history_user_message: the hooks hang on nodes below at.
    std::weak_ptr<TemplateNode> weak = at;
    const auto& changes = t.assistant_response_extra->changed_codes;
    for (std::size_t j = 0; j < changes.size(); ++j) {
        auto name = "changed-code-" + std::to_string(j);
        // The second argument falls by 10 with each change: -10, -20, -30, so the first one stands
        // highest. The product is formed in 64 bits before it is narrowed.
        auto cs = new_scope_node(std::nullopt, static_cast<std::int32_t>(-10 * static_cast<std::int64_t>(j + 1)), name,
                                 extra, make_hook([weak](const NodeRenderOutput&) {
                                     if (auto node = weak.lock()) node->set_variable("has_extra_info", "true");
                                 }));
        new_template_node({{"file_path", changes[j].file_path}, {"code_change", changes[j].diff}},
                          templates.text(P::AssistantResponseExtraCodeChange), name, cs);
    }
}

// The tree of the earlier turns that fit in `left`, each turn isolated within its own share.
std::expected<NodePtr, std::string> build_history(AgentRenderer& renderer, const RenderInput& input, std::int64_t left,
                                                  bool plan_v2) {
    auto history_root = new_scope_node(100000, std::nullopt, "root_scope");
    const auto& config = renderer.config();
    // An empty root is a valid result here and renders to an empty section, as it does when no
    // turn is kept.
    if (config.options && !config.options->history) return history_root;
    // Copied out under the lock, so the lock isn't held while the tree is built.
    std::int32_t recorded_turn;
    {
        std::lock_guard lock(renderer.record()->mutex);
        recorded_turn = renderer.record()->current_turn;
    }
    // The least a turn gets: an eighth of the limit but no less than 2000, or 5000 when no limit
    // is configured. A limit of 32000 gives 4000, and one of 8000 gives 2000 instead of 1000.
    const std::int64_t m_min = config.prompt_token_limit ? std::max<std::int64_t>(renderer.prompt_limit() / 8, 2000) : 5000;
    auto kept = allocate_history_budgets(input.history.conversations, recorded_turn, left, m_min, renderer.image_allowance());
    if (kept.empty()) return history_root;
    const auto history_template = renderer.templates().text(P::History);
    auto group = new_group_node("history_group", history_root);
    const auto n = static_cast<std::int64_t>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& t = input.history.conversations[kept[i].index];
        // A turn without user input is left out whole, its answer included. It still counts in n,
        // so the ranks of the others don't shift.
        if (!t.user_input) continue;
        // The rank is i - n, so three kept turns get -3, -2 and -1 and the latest stands highest.
        auto scope = new_scope_node(std::nullopt, static_cast<std::int32_t>(static_cast<std::int64_t>(i) - n),
                                    "history-" + std::to_string(i), group);
        auto isolate = new_isolate_node("history", kept[i].budget, scope);
        auto chat = new_group_node("chat_turn_group", isolate);
        auto added = add_history_user_message(renderer, input, chat, history_template, t, kept[i], plan_v2);
        if (!added) return std::unexpected(added.error());
        // Without an answer the user message stands alone, and assemble_messages may then join it
        // to the next user message.
        if (!t.assistant_response.empty()) add_history_assistant_message(renderer, t, chat);
    }
    return history_root;
}

// In simplify mode the messages made here are not sent, since the same response is already in the
// system text; the render then serves the token count in the usage.
std::expected<Section, std::string> render_response(const AgentRenderer& renderer, const RenderInput& input,
                                                    PromptRole role) {
    auto root = new_scope_node(100000, std::nullopt, "response");
    construct_response(renderer.section(), input, root, role);
    auto response = render_section(root, renderer.counter(), budget_max);
    if (!response) return std::unexpected("error render response prompt: " + response.error());
    return response;
}

std::expected<Section, std::string> render_environment_context(const AgentRenderer& renderer, const Vars& vars) {
    const auto& options = renderer.config().options;
    auto root = new_scope_node(100000, std::nullopt, "environment_context");
    auto message = new_message_node(PromptRole::System, "environment_context", root);
    auto env = var_or(vars, "environment_context", "");
    // When the text is blank or the system option is off, the message node stays without children
    // and the section adds nothing to the system prompt.
    if ((!options || options->system) && !blank(env))
        new_template_node({{"environment_context", env}}, renderer.templates().text(P::EnvironmentContexts),
                          "environment_context", message);
    auto rendered = render_section(root, renderer.counter(), budget_max);
    if (!rendered) return std::unexpected("error render environment_context prompt: " + rendered.error());
    return rendered;
}

std::expected<Section, std::string> render_final_input(const AgentRenderer& renderer, const Vars& vars) {
    const auto& options = renderer.config().options;
    auto root = new_scope_node(100000, std::nullopt, "final_input");
    if (!options || options->final_input)
        if (const auto* text = renderer.templates().get(P::FinalInput)) {
            auto message = new_message_node(PromptRole::User, "final_input", root);
            new_template_node(vars, *text, "final_input", message);
        }
    auto final_input = render_section(root, renderer.counter(), budget_max);
    if (!final_input) return std::unexpected("error render final input prompt: " + final_input.error());
    return final_input;
}

// The rendered parts of a side chat, in the order they were rendered.
struct SideChatSections {
    // All of these refer to locals of render_side_chat, so the struct must not outlive that call.
    const Section& base;
    const Section& session;
    const CurrentTurn& current;
    const Section& relevant;
    const Section& history;
    const Section& response;
    const Section& environment;
    const Section& final_input;
};

// The message list: the system prompt, the session context and the history, then the current
// turn as messages of their own for a model of text, or merged into one message of parts.
std::vector<Message> side_chat_messages(const SideChatSections& s, const SideChatModes& modes, bool multi_content) {
    std::vector<Message> list;
    {
        // The cache mark goes on the base prompt and not on the environment text behind it, so
        // that text can change from call to call without altering the marked part.
        auto first = normalised(s.base.messages, true);
        if (modes.simplify) append(first, normalised(s.environment.messages, false));
        list.push_back(merge(first));
    }
    append(list, s.session.messages);
    append(list, s.history.messages);
    // Here the messages stay unmerged and get no cache marks. Neighbouring user messages among
    // them are joined later by assemble_messages.
    if (!multi_content) {
        append(list, s.relevant.messages);
        append(list, s.current.messages);
        if (!modes.simplify) append(list, s.response.messages);
        if (!modes.chat_mode) append(list, s.final_input.messages);
        return list;
    }
    auto parts = normalised(s.relevant.messages, false);
    append(parts, normalised(s.current.messages, false));
    // One cache mark is set, as far back as possible: on the tool results when there are any, else
    // on the response. In simplify mode without tool results, nothing in this message is marked.
    if (s.current.tool_message) {
        if (!modes.simplify) append(parts, normalised(s.response.messages, false));
        append(parts, normalised({*s.current.tool_message}, true));
    } else if (!modes.simplify) {
        append(parts, normalised(s.response.messages, true));
    }
    // Placed behind the mark and left unmarked, so a change in the final input doesn't touch the
    // marked part.
    append(parts, normalised(s.final_input.messages, false));
    list.push_back(merge(parts));
    return list;
}

struct SideChatBudgets {
    std::int64_t remaining = 0;     // left for the history
    std::int64_t system = 0;        // the base prompt
    std::int64_t current_turn = 0;  // the turn, its tool results and relevant contexts
    // Already contained in current_turn; adding the two would count the contexts twice.
    std::int64_t relevant = 0;
};

boost::json::object side_chat_token_usage(const SideChatSections& s, const SideChatBudgets& b, const RenderInput& input,
                                          const TokenCounter& counter) {
    boost::json::object usage;
    // May be negative when the system prompt and the turn together pass the limit.
    usage["remaining_token"] = b.remaining;
    usage["system_prompt_token"] = b.system;
    // The session is counted message by message, so a chat without a session context reports 0.
    std::uint64_t session_tokens = 0;
    for (const auto& m : s.session.messages) {
        NodeRenderOutput o{m.content, m.multi_content.empty() ? std::nullopt : std::optional(m.multi_content), {}};
        session_tokens = saturating_add(session_tokens, count_output_tokens(o, counter));
    }
    usage["session_context_token"] = to_i64(session_tokens);
    usage["current_turn_token"] = b.current_turn;
    usage["relevant_contexts_token"] = b.relevant;
    usage["toolcall_prompt_token"] = to_i64(s.current.tool_results.toolcall_prompt_token);
    usage["truncated_toolcall_history_token"] = to_i64(s.current.tool_results.truncated_toolcall_history_token);
    usage["response_schema_token"] = to_i64(s.response.tokens);
    usage["history_turn_token"] = to_i64(s.history.tokens);
    usage["final_input_token"] = to_i64(s.final_input.tokens);
    for (const auto& key : input.token_usage_variable_keys) {
        // A key without a variable is still reported, as 0, so the usage holds an entry for each
        // requested key.
        auto it = input.variables.find(key);
        usage["custom_token_" + key] = it == input.variables.end() ? 0 : custom_token_estimate(it->second.size());
    }
    return usage;
}

}  // namespace

std::expected<AgentRenderOutput, std::string> AgentRenderer::render_side_chat(const RenderInput& input) {
    CORVO_LOG_INFO("[AgentRenderer] {} render side chat normally", config_.model_name);
    const auto& vars = input.variables;
    const SideChatModes modes = side_chat_modes(vars);
    const std::int64_t limit = prompt_limit();

    // Stays empty outside simplify mode, where the response is sent with the user's messages
    // instead.
    std::optional<std::string> combined;
    if (modes.simplify) {
        auto rules = system_rules_and_response(*this, input);
        if (!rules) return std::unexpected(rules.error());
        combined = std::move(*rules);
    }
    auto base = render_base_prompt(*this, input, combined);
    if (!base) return std::unexpected(base.error());
    const std::int64_t s = to_i64(base->tokens);
    Section session;
    if (modes.session) {
        auto rendered = render_session_context(*this, vars);
        if (!rendered) return std::unexpected(rendered.error());
        session = std::move(*rendered);
    }
    // Only built here: its budget is known once the current turn has been rendered.
    auto relevant_root = build_relevant_context(*this, input, modes.plan_v2);
    if (!relevant_root) return std::unexpected(relevant_root.error());
    auto current = render_current_turn_with_results(*this, input, s);
    if (!current) return std::unexpected(current.error());

    // With a limit of 32000, s = 8000 and a turn of 10000, the contexts may take 14000. If they
    // use 3000, then c = 13000 and the history is left r = 11000.
    const Section relevant = render_relevant_context(*this, *relevant_root, sat_sub(limit, sat_add(s, current->tokens)));
    const std::int64_t x = to_i64(relevant.tokens);
    const std::int64_t c = sat_add(current->tokens, x);
    const std::int64_t r = sat_sub(limit, sat_add(s, c));
    auto history_root = build_history(*this, input, r, modes.plan_v2);
    if (!history_root) return std::unexpected(history_root.error());
    // r is used twice: build_history shared it among the turns, and here it bounds the tree as a
    // whole, since those shares may add up to more.
    auto history = render_section(*history_root, *config_.counter, r);
    if (!history) return std::unexpected("error render history tree: " + history.error());

    auto response = render_response(*this, input, modes.simplify ? PromptRole::System : PromptRole::User);
    if (!response) return std::unexpected(response.error());
    Section environment;
    if (modes.simplify) {
        auto rendered = render_environment_context(*this, vars);
        if (!rendered) return std::unexpected(rendered.error());
        environment = std::move(*rendered);
    }
    auto final_input = render_final_input(*this, vars);
    if (!final_input) return std::unexpected(final_input.error());

    // The values must follow the field order. Most of them have the same type, so two swapped ones
    // would still compile; the same goes for {r, s, c, x} below.
    const SideChatSections sections{*base, session, *current, relevant, *history, *response, environment, *final_input};
    AgentRenderOutput out;
    out.messages = assemble_messages(side_chat_messages(sections, modes, config_.multi_content));
    out.token_usage = side_chat_token_usage(sections, {r, s, c, x}, input, *config_.counter);
    return out;
}

std::expected<AgentRenderOutput, std::string> AgentRenderer::render_inline_chat(const RenderInput& input,
                                                                                 const std::string& intent) {
    const auto& vars = input.variables;
    const auto& counter = *config_.counter;
    const std::int64_t limit = prompt_limit();

    auto base_root = new_scope_node(100000, std::nullopt, "base_prompt");
    construct_base_prompt(section(), input, base_root, true, intent, std::nullopt);
    auto base = render_section(base_root, counter, budget_max);
    if (!base) return std::unexpected("error render base prompt: " + base.error());
    const std::int64_t s = to_i64(base->tokens);

    // The file, the user interactions, the history and the request hang in one tree, so they share
    // a single budget instead of getting one each.
    auto group = new_group_node("input_and_current_file_group");
    const auto& file = input.context.current_file;
    auto current_message = new_message_node(PromptRole::User, "current_file_message", group);
    auto current_template = new_template_node({{"file_path", file ? file->file_path : ""}, {"language", var_or(vars, "language", "")}},
                                              templates_.text(P::InlineChatCurrentFile), "current_file_message",
                                              current_message);
    auto selected_slot = new_group_node("selected_code", current_template);
    auto before_slot = new_group_node("code_before_selection", current_template);
    auto after_slot = new_group_node("code_after_selection", current_template);
    std::string selected_text;
    if (file) {
        auto lines = split_lines(file->content);
        // Without a selection the cursor's line stands in for it, so the code is still split into
        // before, selected and after.
        std::int64_t start = file->select_range.start_line != 0 ? file->select_range.start_line : file->cursor_line;
        std::int64_t end = file->select_range.start_line != 0 ? file->select_range.end_line : file->cursor_line;
        auto join = [&](std::int64_t from, std::int64_t to) {
            std::string text;
            bool first = true;
            for (std::int64_t n = std::max<std::int64_t>(from, 1); n <= to && static_cast<std::size_t>(n) <= lines.size(); ++n) {
                if (!first) text += "\n";
                text += lines[n - 1];
                first = false;
            }
            return text;
        };
        selected_text = join(start, end);
        auto selected = cut_lines(selected_text, std::nullopt);
        auto before = cut_lines(join(1, start - 1), std::nullopt);
        auto after = cut_lines(join(end + 1, static_cast<std::int64_t>(lines.size())), std::nullopt);
        // The ranks fall with the distance from the selection. With 2 selected lines and 3 before
        // it, the selected ones get -1 and -2, those before get -5, -4 and -3 from the top, and
        // those after get -3, -4 and so on. The nearest line on either side thus ranks the same.
        const auto k = static_cast<std::int64_t>(selected.size());
        const auto bn = static_cast<std::int64_t>(before.size());
        auto clamp32 = [](std::int64_t v) { return static_cast<std::int32_t>(std::max<std::int64_t>(v, INT32_MIN)); };
        for (std::size_t i = 0; i < selected.size(); ++i)
            new_text_node(selected[i], "__line-" + std::to_string(i), clamp32(-1 - static_cast<std::int64_t>(i)), selected_slot);
        for (std::size_t j = 0; j < before.size(); ++j)
            new_text_node(before[j], "__line-" + std::to_string(j), clamp32(-k - bn + static_cast<std::int64_t>(j)), before_slot);
        for (std::size_t j = 0; j < after.size(); ++j)
            new_text_node(after[j], "__line-" + std::to_string(j), clamp32(-k - 1 - static_cast<std::int64_t>(j)), after_slot);
    }

    if (const auto& items = input.context.user_interaction_contexts) {
        auto message = new_message_node(PromptRole::User, "user_interaction", group);
        auto tmpl = new_template_node({{"has_user_interaction_contexts", "true"}},
                                      templates_.text(P::RelevantContextUserInteraction), "user_interaction", message);
        auto content = new_group_node("user_interaction_content", tmpl);
        const auto n = static_cast<std::int64_t>(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            const auto& item = (*items)[i];
            auto name = "user_interaction_context_" + std::to_string(i);
            // Later items rank higher: three items get -30, -20 and -10. The sum is formed in 64
            // bits and held at INT32_MIN before the cast.
            auto scope = new_scope_node(std::nullopt, static_cast<std::int32_t>(std::max<std::int64_t>(-10 * n + 10 * static_cast<std::int64_t>(i), INT32_MIN)),
                                        name, content);
            auto st = new_template_node({{"file_path", item.file_path},
                                         {"start_line", std::to_string(item.start_line)},
                                         {"end_line", std::to_string(item.end_line)}},
                                        templates_.text(P::Snippet), name, scope);
            add_line_nodes(new_group_node("content", st), item.content);
        }
    }

    // Nests two templates: the outer one carries the settings and the original request, the inner
    // one the text to show as the user's input. It is used for the history and for the current
    // request, so both have the same form.
    auto construct = [&](const std::string& user_input, const std::string& selected, const std::string& original,
                         const NodePtr& parent, bool has_history) {
        // The match is exact, so "zh-CN" or a missing locale gives English.
        auto locale = var_or(vars, "locale", "") == "zh-cn" ? "Chinese" : "English";
        auto locale_language = var_or(vars, "locale_language", "") == "zh-cn" ? "Chinese" : "English";
        auto tmpl = new_template_node({{"use_inline_chat_prompt", "true"},
                                       {"comment_style", var_or(vars, "comment_style", "")},
                                       {"current_file_path", file ? file->file_path : ""},
                                       {"intent", intent},
                                       {"language", var_or(vars, "language", "")},
                                       {"locale", locale},
                                       {"locale_language", locale_language},
                                       {"has_history", has_history ? "true" : "false"},
                                       {"selected_code", selected},
                                       {"original_prompt", original}},
                                      templates_.text(P::UserInput), "user_input_template", parent);
        new_template_node({{"hash_workspace", var_true(vars, "hash_workspace") ? "true" : "false"},
                           {"user_input", user_input},
                           {"intent", intent},
                           {"is_command", var_true(vars, "is_command") ? "true" : "false"},
                           {"is_line_comment", var_true(vars, "is_line_comment") ? "true" : "false"},
                           {"identifier", var_or(vars, "identifier", "")},
                           {"doc_type", var_or(vars, "doc_type", "")},
                           {"locale", locale},
                           {"locale_language", locale_language}},
                          templates_.text(P::UserInputStr), "user_input", tmpl);
    };

    const auto& turns = input.history.conversations;
    if (!turns.empty()) {
        // Earlier requests are folded into one message, so "a" and "b" become "a,b". Of the
        // answers only the last turn's is shown.
        std::string joined;
        bool first = true;
        for (const auto& t : turns) {
            if (!t.user_input) continue;
            if (!first) joined += ",";
            joined += t.user_input->user_input;
            first = false;
        }
        auto history = new_group_node("history", group);
        auto user = new_message_node(PromptRole::User, "history_user_input", history);
        // The current request is passed as the original prompt here as well, and has_history is
        // false because this message is the history itself.
        construct(joined, selected_text, input.user_input, user, false);
        auto assistant = new_message_node(PromptRole::Assistant, "last_llm_response", history);
        new_text_node(turns.back().assistant_response, "last_llm_response", std::nullopt, assistant);
    }
    auto contexts = new_message_node(PromptRole::User, "contexts", group);
    construct(input.user_input, selected_text, input.user_input, contexts, !turns.empty());

    // With a history of 0 the helper gives the whole rest after the base prompt, provided that is
    // at least 2 tokens.
    auto rendered = render_section(group, counter, current_turn_budget(sat_sub(limit, s), 0));
    if (!rendered) return std::unexpected("error render input and current file: " + rendered.error());
    const std::int64_t c = to_i64(rendered->tokens);

    std::vector<Message> list = base->messages;
    append(list, rendered->messages);
    AgentRenderOutput out;
    out.messages = assemble_messages(std::move(list));
    out.token_usage["remaining_token"] = sat_sub(limit, sat_add(s, c));
    out.token_usage["system_prompt_token"] = s;
    out.token_usage["current_turn_token"] = c;
    // The history was rendered in the same tree as the request, so its tokens are already in
    // current_turn_token.
    out.token_usage["history_turn_token"] = 0;
    return out;
}

}  // namespace corvo::prompt
