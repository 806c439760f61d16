/*
 * Turns the user's answers into the one sentence the model reads, and decides whether the tool is
 * offered at all. The answers arrive inside the call's own arguments: call copies them into the
 * output without asking or waiting for anything, and format_result then pairs them by position
 * with the questions from the same arguments.
 */
#include "domain/agent_v3/tools/ask_user_question_tool.hpp"

namespace corvo::agent_v3::tools {

namespace bj = boost::json;
using framework::tool::ToolcallStatus;

std::string ask_user_question_answer_text(const std::vector<QuestionItem>& questions,
                                          const AskUserQuestionOutput& result) {
    // The status is tested first, so a skipped call gives the fixed text even if its data holds
    // answers.
    if (result.status == ToolcallStatus::skipped) return std::string(questions_skipped_text);
    const std::vector<QuestionAnswer>& answers = result.data.answers;
    std::string items;
    for (std::size_t i = 0; i < questions.size(); ++i) {
        std::string answer;
        if (i < answers.size()) {
            // Works on a copy, since the placeholder is overwritten below and the result is const.
            // Selected "red" and "__other__" with custom input "teal" read as "red, teal".
            std::vector<std::string> options = answers[i].selected_options;
            if (answers[i].custom_input) {
                // Only the first placeholder is replaced; if it was not selected, the custom input
                // does not appear in this answer.
                for (auto& o : options)
                    if (o == other_option) {
                        o = *answers[i].custom_input;
                        break;
                    }
            }
            for (std::size_t k = 0; k < options.size(); ++k) answer += (k ? ", " : "") + options[k];
        }
        // A question without an entry in the answers is still listed, with an empty answer:
        // "Size?"="".
        if (i) items += "; ";
        items += "\"" + questions[i].question + "\"=\"" + answer + "\"";
    }
    std::string text = "User has answered your questions: " + items + ".";
    // With two questions, a third entry (index 2) carries the additional information; only its
    // custom input is read, and later entries are ignored.
    if (answers.size() > questions.size()) {
        const auto& extra = answers[questions.size()].custom_input;
        if (extra && !extra->empty()) text += " Additional information from user: \"" + *extra + "\".";
    }
    text += " You can now continue with the user's answers in mind.";
    return text;
}

bool ask_user_question_enabled(const AskUserQuestionSettings& s) {
    bool first;
    // Without an option in the chat context, the presence of the feature configuration decides
    // alone; with one, the option, the configuration and the chosen mode's flag must all hold.
    if (!s.ask_user_option) first = s.has_feature_configuration;
    else first = *s.ask_user_option && s.has_feature_configuration && (s.second_mode_chosen ? s.second_mode : s.first_mode);
    return first && s.feature_setting_present && s.feature_ask_user;
}

boost::asio::awaitable<std::expected<AskUserQuestionOutput, framework::tool::ToolError>> AskUserQuestionTool::call(
    framework::tool::ToolContext, std::optional<AskUserQuestionParams> params) const {
    AskUserQuestionOutput output;
    if (params && params->answers) output.data.answers = *params->answers;
    co_return output;
}

boost::asio::awaitable<std::expected<bj::value, std::string>> AskUserQuestionTool::format_result(
    framework::tool::ToolContext, std::optional<AskUserQuestionParams> params, AskUserQuestionOutput result) const {
    // A named empty list gives both branches of the conditional an lvalue, so the questions are
    // passed by reference without a copy.
    static const std::vector<QuestionItem> none;
    std::string text = ask_user_question_answer_text(params ? params->questions : none, result);
    co_return bj::value(bj::string(text));
}

std::shared_ptr<framework::tool::Tool> make_ask_user_question_tool(std::string description, bj::value parameters) {
    return framework::tool::make_tool<AskUserQuestionTool>(std::move(description), std::move(parameters));
}

}  // namespace corvo::agent_v3::tools
