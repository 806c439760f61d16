// The function definitions of a native-mode turn: which tools are offered, the long MCP names
// refused, and the token estimate of the definitions.
#include "domain/plan/native_function_tools.hpp"
#include "domain/toolcall/tool_registry.hpp"

#include "telemetry/support.hpp"
#include "toolcall/toolcall_test_support.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace corvo::plan {
namespace {

using toolcall::ToolName;
using Names = std::vector<std::string>;
using telemetry_test::ScopedEnv;

// The registry comes wrapped in a result, and value() throws if there is none, so a registry that
// could not be built stops the test here and not later at a missing tool.
toolcall::SharedTool tool(ToolName name) { return toolcall::tool_registry().value()->find(name); }

// Keeps the tools in the order given, because the tests compare definition names by position. No
// MCP servers are set, so a test that wants them adds them afterwards.
NativeToolInputs inputs(std::vector<ToolName> names) {
    NativeToolInputs in;
    in.native_function_call = true;
    for (auto n : names) in.tools.push_back(tool(n));
    in.service = toolcall::test::make_service();
    return in;
}

Names names_of(const NativeFunctionTools& out) {
    Names names;
    // value() throws when definitions is absent, so call this only on the result of a native turn.
    for (const auto& d : out.definitions.value()) names.push_back(d.function.name);
    return names;
}

// Two finishers (finish, response_to_user), two runners (run_agent, run_mcp) and two plain tools,
// interleaved so that a filter which reordered the remaining tools would fail the name
// comparisons.
const std::vector<ToolName> with_finishers = {ToolName::run_agent, ToolName::view_files, ToolName::finish,
                                              ToolName::run_mcp, ToolName::response_to_user, ToolName::run_command};

TEST(NativeFunctionTools, OffLeavesEverythingOut) {
    auto in = inputs(with_finishers);
    in.native_function_call = false;
    auto out = toolcall::test::run(prepare_native_function_tools(std::move(in)));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->definitions);
    EXPECT_EQ(out->token_estimate, 0);
    EXPECT_TRUE(out->mcp_tools.empty());
}

TEST(NativeFunctionTools, FinishersStayOnlyWhenKeptAndAgentAndMcpRunnersNever) {
    // The variable is held unset here, because a value inherited from the shell would keep the
    // finishers and break the first expectation.
    ScopedEnv env("VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL", std::nullopt);
    auto dropped = toolcall::test::run(prepare_native_function_tools(inputs(with_finishers)));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(names_of(*dropped), (Names{"view_files", "run_command"}));

    // The model's own switch keeps them.
    auto in = inputs(with_finishers);
    // The extra configuration is optional and has to be created before its switch can be set.
    in.model.function_extra_config = model::ConfigExtraConfig();
    in.model.function_extra_config->native_keep_finish_tool = true;
    auto kept = toolcall::test::run(prepare_native_function_tools(std::move(in)));
    ASSERT_TRUE(kept);
    EXPECT_EQ(names_of(*kept), (Names{"view_files", "finish", "response_to_user", "run_command"}));

    // The same variable is scoped again while env is still alive. Locals end in reverse order, so
    // this value goes first and env goes last.
    ScopedEnv force("VEMO_FORCE_NATIVE_KEEP_FINISH_TOOL", "1");
    auto forced = toolcall::test::run(prepare_native_function_tools(inputs(with_finishers)));
    ASSERT_TRUE(forced);
    EXPECT_EQ(names_of(*forced), (Names{"view_files", "finish", "response_to_user", "run_command"}));
    // A model request carries them in the same order, with their descriptions and schemas.
    auto raw = raw_chat_tools(*forced->definitions);
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw[1].function.name, "finish");
    EXPECT_EQ(raw[1].type, "function");
    // Position 1 is finish in both lists. The definition holds its parameters as a JSON value
    // while the request carries them as text, so the value is serialised before the comparison.
    EXPECT_EQ(raw[1].function.parameters, json::to_text(forced->definitions->at(1).function.parameters));
    EXPECT_FALSE(raw[1].function.description.empty());
    // The caller's list is not changed.
    auto in2 = inputs(with_finishers);
    auto before = in2.tools;
    (void)toolcall::test::run(prepare_native_function_tools(in2));
    EXPECT_EQ(in2.tools, before);
}

TEST(NativeFunctionTools, TheEstimateSumsEachDefinitionsCost) {
    auto out = toolcall::test::run(prepare_native_function_tools(inputs({ToolName::view_files, ToolName::run_command})));
    ASSERT_TRUE(out);
    std::int32_t sum = 0;
    for (const auto& d : *out->definitions) sum += definition_token_cost(d);
    EXPECT_EQ(out->token_estimate, sum);
    EXPECT_GT(sum, 0);

    // Bytes / 3.3, rounded up: pad a definition's name to 132 and 133 bytes of JSON text.
    toolcall::LlmTool d;
    d.function.name = "x";
    // The measured size already includes the one-byte name, hence 1 + 132 - base below. If base
    // were 100, the name would be 33 bytes long and the text 132. The letter x needs no JSON
    // escape, so one character adds exactly one byte.
    const auto base = json::to_text(json::encode(d)).size();
    ASSERT_LT(base, 132u);
    d.function.name = std::string(1 + 132 - base, 'x');
    EXPECT_EQ(json::to_text(json::encode(d)).size(), 132u);
    // 132 / 3.3 is exactly 40, so nothing is rounded. One byte more gives 40.3, which must become
    // 41.
    EXPECT_EQ(definition_token_cost(d), 40);
    d.function.name += "x";
    EXPECT_EQ(definition_token_cost(d), 41);
}

TEST(NativeFunctionTools, McpToolsJoinUnderNamesOfAtMostSixtyFourBytes) {
    auto with_mcp = [](std::string server, std::string tool_name) {
        auto in = inputs({ToolName::view_files});
        toolcall::AgentExtension ext;
        ext.id = "id";
        // The label is the server part of the joined name; the id does not appear in it.
        ext.label = std::move(server);
        toolcall::AgentExtensionTool t;
        t.name = std::move(tool_name);
        ext.tools.push_back(std::move(t));
        in.mcp_servers = std::vector<toolcall::AgentExtension>{std::move(ext)};
        return toolcall::test::run(prepare_native_function_tools(std::move(in)));
    };
    // "mcp_" + "s" + "_" + 58 characters = 64 bytes.
    auto ok = with_mcp("s", std::string(58, 't'));
    ASSERT_TRUE(ok) << ok.error().message;
    // MCP definitions follow the built-in ones, so back() is the joined tool and not view_files.
    EXPECT_EQ(ok->definitions->back().function.name.size(), 64u);
    EXPECT_EQ(ok->mcp_tools.size(), 1u);
    // A longer joined name is shortened by the MCP naming, so it never reaches the length check.
    auto long_name = with_mcp("s", std::string(80, 't'));
    ASSERT_TRUE(long_name) << long_name.error().message;
    // Unshortened, this name would take 4 + 1 + 1 + 80 = 86 bytes.
    EXPECT_LE(long_name->definitions->back().function.name.size(), 64u);
}

}  // namespace
}  // namespace corvo::plan
