// The corrective texts for tool calls that could not run.
#include "domain/apply/invalid_toolcall_feedback.hpp"
#include "domain/toolcall/tools/command_tools.hpp"

#include <gtest/gtest.h>

namespace corvo::apply {
namespace {

namespace te = framework::core::tool_error;
using framework::core::ToolError;

// Tool errors are passed through invalid_toolcall_feedback, which either returns a text for the
// model or hands the error back as its failure value. The test covers both ways out.
TEST(InvalidToolcallFeedback, TheThreeFailuresBecomeTextsAndOthersPassOn) {
    struct Case {
        ToolError error;
        std::string feedback;
    };
    // A parameter message made only of whitespace is replaced by the fixed JSON text, while any
    // visible content is passed on exactly, outer blanks included.
    const Case cases[] = {
        {te::InvalidParam{"t", "p", " \n\t"}, std::string(toolcall::json_feedback_text)},
        {te::InvalidParam{"t", "p", "  bad field  "}, "  bad field  "},
        {te::ToolNameEmpty{}, std::string(toolcall::empty_name_feedback_text)},
        {te::ToolNotFound{"read_filez"},
         "Tool's name read_filez is not available in given tool list. Can model try again with the right toolcall? "
         "Or use tool to finish this conversation."},
    };
    for (const auto& c : cases) {
        auto out = invalid_toolcall_feedback(c.error);
        ASSERT_TRUE(out) << c.feedback;
        EXPECT_EQ(*out, c.feedback);
    }
    // The pinned lengths make a change to either fixed text show up here.
    EXPECT_EQ(toolcall::json_feedback_text.size(), 240u);
    EXPECT_EQ(toolcall::empty_name_feedback_text.size(), 137u);
    auto passed = invalid_toolcall_feedback(te::ExecuteError{"t", "boom"});
    ASSERT_FALSE(passed);
    // The held type is checked first because std::get throws on a different alternative.
    ASSERT_TRUE(std::holds_alternative<te::ExecuteError>(passed.error()));
    EXPECT_EQ(std::get<te::ExecuteError>(passed.error()).message, "boom");
}

}  // namespace
}  // namespace corvo::apply
