#pragma once
// The v3 agents' AskUserQuestion tool: the model puts multiple-choice questions to the user; the
// user's decision on the call brings the answers back in the arguments, and the tool tells the
// model in one sentence what was answered.

#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/typed_tool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

using AskUserQuestionOutput = framework::tool::ToolcallResult<AskUserQuestionResult>;

// The option that stands for "other": an answer's custom input takes its place.
inline constexpr std::string_view other_option = "__other__";
inline constexpr std::string_view questions_skipped_text = "User skipped the questions without answering.";

// The sentence the model reads: each question with its answer, any additional information the
// user gave beyond the last question, and the hint to go on.
std::string ask_user_question_answer_text(const std::vector<QuestionItem>& questions,
                                          const AskUserQuestionOutput& result);

// What the chat context says about offering the tool.
struct AskUserQuestionSettings {
    // The feature configuration, when the chat context holds one.
    bool has_feature_configuration = false;
    // Whether its first setting is present, and its ask-user switch.
    bool feature_setting_present = false;
    bool feature_ask_user = false;
    // The chat context's own ask-user option, its two mode flags and which of them it chose.
    std::optional<bool> ask_user_option;
    bool first_mode = false;
    bool second_mode = false;
    bool second_mode_chosen = false;
};
bool ask_user_question_enabled(const AskUserQuestionSettings& settings);

class AskUserQuestionTool final : public framework::tool::TypedTool<AskUserQuestionParams, AskUserQuestionOutput> {
public:
    AskUserQuestionTool(std::string description, boost::json::value parameters)
        : description_(std::move(description)), parameters_(std::move(parameters)) {}

    std::string name() const override { return std::string(ask_user_question_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }

    // The answers the user's decision put into the arguments (none: an empty list).
    boost::asio::awaitable<std::expected<AskUserQuestionOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<AskUserQuestionParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<AskUserQuestionParams> params,
        AskUserQuestionOutput result) const override;

private:
    std::string description_;
    boost::json::value parameters_;
};

std::shared_ptr<framework::tool::Tool> make_ask_user_question_tool(std::string description,
                                                                   boost::json::value parameters);

}  // namespace corvo::agent_v3::tools
