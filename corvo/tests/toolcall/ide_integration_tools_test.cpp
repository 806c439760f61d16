// The tools that reach the user's integrations and the preview browser through the IDE, over the
// library's real IPC road to an IDE the test plays; the users' keys never reach a result, a text
// for the model or a log line.
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/browser_use/browser_tools.hpp"
#include "domain/toolcall/tools/config_tools.hpp"
#include "domain/toolcall/tools/file_diff_count.hpp"
#include "domain/toolcall/tools/integration_tools.hpp"
#include "domain/toolcall/tools/open_preview.hpp"

#include "ide_command/ide_host.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace ide_test;

// An IDE command carries its arguments as one JSON text in the first element of the request's args
// array. This returns that text undecoded, so comparing it with a raw string also pins the field
// order and the explicit nulls; a check that should not depend on order parses it first.
std::string first_arg_of(const HostCall& call) { return std::string(call.request.at("args").at(0).as_string()); }

// Builds a running call with the fixed id t1 around the session's agent context, leaving the other
// collaborators null. The session name has to be one the test gave to connect_session, since that
// is what leads the tool's commands to the connection the test reads from.
std::shared_ptr<ToolcallContext> session_context_for(const std::string& session) {
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity("t1", "tool", ToolcallStatus::running, "{}", "{}", "", ""));
    return build_toolcall_context(entity, std::make_shared<chat::AgentContext>(context_of(session)),
                                  test::make_service(), nullptr, nullptr, nullptr, nullptr, 0);
}

template <class Tool>
Tool tool_of(ToolName name) {
    // value() throws when no definition can be built for the name, so the test ends there and not
    // later on a half-made tool.
    return Tool(build_tool_definition(name).value());
}

// Runs one call, answers its one IDE command with `reply` and returns the outcome and the command.
struct Exchange {
    std::expected<bj::value, ToolcallError> outcome;
    // Set only when a reply was given, so a test that passes nullopt must not dereference it.
    std::optional<HostCall> command;
};
// The call is started first and left running while this thread plays the IDE: it takes the
// command, answers it, and only then waits for the outcome. With nullopt as the reply the tool is
// expected to finish by itself; if it did send a command, get() would sit waiting for an answer
// the test does not give.
template <class Tool>
Exchange exchange(Tool& tool, std::int64_t conn, const std::string& session, std::string_view params,
                  std::optional<std::string> reply) {
    auto fut = start(tool.call(session_context_for(session), "", bj::parse(params)));
    // A default outcome would be a successful JSON null, so the placeholder is an error until the
    // real one replaces it.
    Exchange out{std::unexpected(ToolcallError::system("unset")), std::nullopt};
    if (reply) {
        out.command = next_call(conn);
        // The ASSERT macros return void and cannot be used in a function with a result, so a
        // missing command is reported by throwing.
        if (!out.command) throw std::runtime_error("no command");
        // The answer repeats the id of the command just read, which ties it to the call that is
        // waiting.
        answer(conn, out.command->id, command_reply(*reply));
    }
    out.outcome = fut.get();
    return out;
}

// Takes the outcome through JSON text into a tool-call result before formatting it, instead of
// handing the object over directly. The context is null, so this suits only tools that format
// without asking the IDE again. Tools whose text depends on a parameter, such as the schema or the
// log levels, need params passed.
std::string text_of(BaseTool& tool, const bj::value& outcome, bj::value params = bj::object{}) {
    auto result = format_toolcall_result(json::to_text(outcome));
    return ide_test::run(tool.format_result(nullptr, std::move(params), result));
}

// ---- deploy_to_remote ----

TEST(DeployToRemote, SendsVercelWithTheLongTimeOutAndJudgesTheReply) {
    connect_session(901, "s901");
    auto tool = tool_of<DeployToRemoteTool>(ToolName::deploy_to_remote);
    // The target is compared as given: a capital letter or a leading space is enough to be
    // refused, and the message repeats the target unchanged.
    for (const char* target : {"Vercel", " vercel"}) {
        auto refused = exchange(tool, 901, "s901", std::string(R"({"deploy_target":")") + target + "\"}", std::nullopt);
        ASSERT_FALSE(refused.outcome);
        EXPECT_EQ(refused.outcome.error().display(),
                  std::string("invalid command: DeployType parse error: ParamsInvalidError(\"DeployType ") + target +
                      " is not supported\")");
    }
    // Both refusals were decided before anything was sent; the IDE's side stays quiet for 200 ms.
    EXPECT_TRUE(nothing_written(901, 200ms));

    const std::string payload =
        R"({"id":"d","projectId":"p","alias":[],"previewUrl":"app.vercel.app","name":"n","url":"u","target":"t",)"
        R"("readyState":"READY","createdAt":1,"creator":{"uid":"1","username":"me"},"inspectorUrl":"i"})";
    auto ok = exchange(tool, 901, "s901", R"({"deploy_target":"vercel"})",
                       R"({"code":0,"data":{"payload":)" + payload + "}}");
    ASSERT_TRUE(ok.outcome);
    EXPECT_EQ(ok.command->request.at("command_id"), "kesto.common.commands.tooling.deployToRemote");
    // chatSessionId comes from the call's context, not from the model's parameters.
    EXPECT_EQ(first_arg_of(*ok.command), R"({"deployType":"vercel","chatSessionId":"chat-1"})");
    // A deploy may take long: 600000 ms gives it ten minutes, against the 5 to 10 seconds of the
    // command status and stop tools.
    EXPECT_EQ(ok.command->request.at("timeout_ms"), 600000);
    EXPECT_EQ(text_of(tool, *ok.outcome), "Deploy succeeded!\nPreview URL: `https://app.vercel.app` ");

    // All these replies have the outer code 0, so the command itself worked and the tool has to
    // judge by data. An error wins even when a payload stands beside it, and it is written as JSON
    // text, which is why quota keeps its quotes. With payload and error both null, a fixed message
    // is used.
    struct Case {
        std::string data;
        std::string message;
    } failed[] = {
        {R"({"payload":)" + payload + R"(,"error":"quota"})", "Deploy to remote vercel failed: \"quota\""},
        {R"({"error":{"a":1}})", "Deploy to remote vercel failed: {\"a\":1}"},
        {R"({"payload":null,"error":null})",
         "Deploy to remote vercel failed, but no error is returned. You should notify it to user and finish your process."},
    };
    for (const auto& c : failed) {
        auto out = exchange(tool, 901, "s901", R"({"deploy_target":"vercel"})", R"({"code":0,"data":)" + c.data + "}");
        ASSERT_TRUE(out.outcome) << c.data;
        // A deploy that failed in this way is still a completed call: the outcome holds a value
        // whose status is failed, not a ToolcallError.
        EXPECT_EQ(out.outcome->at("status"), "failed");
        EXPECT_EQ(out.outcome->at("error_message"), bj::value(c.message));
        // The formatter gives no text for a failed result; the reason stays in error_message.
        EXPECT_EQ(text_of(tool, *out.outcome), "");
    }
    // A non-zero outer code takes the other road and becomes a ToolcallError, with code 4001
    // turned into its standard text after the tool's own prefix.
    auto coded = exchange(tool, 901, "s901", R"({"deploy_target":"vercel"})", R"({"code":4001})");
    ASSERT_FALSE(coded.outcome);
    EXPECT_EQ(coded.outcome.error().message, "Deploy to remote vercel failed, the err is: Missing params.");
}

// ---- Supabase ----

TEST(Supabase, TheProjectKeysWithoutTheServiceRoleKey) {
    connect_session(902, "s902");
    auto tool = tool_of<SupabaseGetProjectTool>(ToolName::supabase_get_project);
    // The capture is set up before the first exchange and at trace level, so the search at the end
    // also covers the most detailed log lines.
    bridge_test::LogCapture logs(spdlog::level::trace);
    auto ok = exchange(tool, 902, "s902", "{}",
                       R"({"code":0,"data":{"anon_key":"anon-1","project_url":"https://p.supabase.co",)"
                       R"("service_role_key":"srk-SECRET"}})");
    ASSERT_TRUE(ok.outcome);
    EXPECT_EQ(first_arg_of(*ok.command), R"({"chatSessionId":"chat-1"})");
    // The field stays in the payload with an empty value: readers of the outcome find the same
    // shape, but not the key.
    EXPECT_EQ(ok.outcome->at("data").at("payload").at("service_role_key"), "");
    const std::string text = text_of(tool, *ok.outcome);
    // Only the start and the end of the text are pinned, so the explanation given for
    // service_role_key may be reworded without touching this test.
    EXPECT_TRUE(text.starts_with("anon_key(this key should be used in frontend): anon-1\nservice_role_key(")) << text;
    EXPECT_TRUE(text.ends_with("\nproject_url: https://p.supabase.co")) << text;

    // Code 400123 counts as a fault of the integration and completes the call: payload is null and
    // the message joins the IDE's text and the code. Code 500000 below has no such result and
    // comes back as a CommandError.
    auto integration = exchange(tool, 902, "s902", "{}", R"({"code":400123,"errorMessage":"not linked"})");
    ASSERT_TRUE(integration.outcome);
    EXPECT_EQ(integration.outcome->at("data"),
              bj::parse(R"({"payload":null,"code":400123,"error_message":"Integration error: not linked, code: 400123"})"));
    EXPECT_EQ(text_of(tool, *integration.outcome),
              "Get supabase project failed. You **MUST** inform the user to check the Supabase integration in VEMO "
              "IDE. The error is: Integration error: not linked, code: 400123");
    auto system = exchange(tool, 902, "s902", "{}", R"({"code":500000})");
    ASSERT_FALSE(system.outcome);
    EXPECT_EQ(system.outcome.error().kind, ToolcallError::Kind::CommandError);
    // Checked last, so that the log lines of the failing exchanges are covered as well.
    EXPECT_EQ(logs.count("srk-SECRET"), 0u) << logs.joined();
}

TEST(Supabase, TablesAndMigrations) {
    connect_session(903, "s903");
    auto tables = tool_of<SupabaseGetTablesTool>(ToolName::supabase_get_tables);
    // Unreadable parameters fall back to the public schema and no tables.
    auto fallback = exchange(tables, 903, "s903", R"({"schema":"auth"})", R"({"code":0,"data":{"code":0}})");
    ASSERT_TRUE(fallback.outcome);
    // The parameters are read as a whole. Because tables is missing, the schema auth is dropped
    // along with it and public is sent.
    EXPECT_EQ(first_arg_of(*fallback.command), R"({"schemas":["public"],"tables":[],"chatSessionId":"chat-1"})");
    // The inner data has a code but no payload, which gives a null in the outcome and the word
    // null in the text.
    EXPECT_TRUE(fallback.outcome->at("data").is_null());
    // The formatter reads the parameters again and applies the same fallback, so the text names
    // public, the schema that was really queried.
    EXPECT_EQ(text_of(tables, *fallback.outcome, bj::parse(R"({"schema":"auth"})")),
              "The information of the selected tables of the schema public are listed blow: \nnull");
    auto listed = exchange(tables, 903, "s903", R"({"schema":"s","tables":["t"]})",
                           R"({"code":0,"data":{"payload":[{"name":"t"}],"code":0}})");
    ASSERT_TRUE(listed.outcome);
    EXPECT_EQ(text_of(tables, *listed.outcome, bj::parse(R"({"schema":"s","tables":["t"]})")),
              "The information of the selected tables of the schema s are listed blow: \n[{\"name\":\"t\"}]");
    // result_json gives the form kept in the record. The table listing is emptied to {} there,
    // while the text for the model above still had it.
    auto kept = ide_test::run(tables.result_json(format_toolcall_result(json::to_text(*listed.outcome))));
    EXPECT_EQ(kept.at("data"), bj::object{});

    auto migrate = tool_of<SupabaseApplyMigrationTool>(ToolName::supabase_apply_migration);
    // A migration takes two commands, first reading the file and then applying its text, so
    // exchange, which answers a single command, cannot drive it.
    auto fut = start(migrate.call(session_context_for("s903"), "", bj::parse(R"({"file_path":"/w/db/001_init.sql"})")));
    auto read = next_call(903);
    EXPECT_EQ(read->request.at("command_id"), "kesto.common.commands.tooling.readFile");
    answer(903, read->id, command_reply(R"({"code":0,"data":{"content":"create table t();","fromEditor":true,"encoding":"utf8","dirty":false,"exist":true}})"));
    auto apply = next_call(903);
    EXPECT_EQ(apply->request.at("command_id"), "kesto.extended.integrations.supabase.applyMigration");
    // The migration's name is the last part of the path with its extension, and the query is the
    // content the IDE returned for readFile.
    EXPECT_EQ(first_arg_of(*apply), R"({"name":"001_init.sql","query":"create table t();","chatSessionId":"chat-1"})");
    answer(903, apply->id, command_reply(R"({"code":400002,"errorMessage":"syntax"})"));
    auto out = fut.get();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->at("status"), "failed");
    // An integration failure completes the call with status failed; the number is kept apart in
    // data.error_code besides being part of the message.
    EXPECT_EQ(out->at("data"), bj::parse(R"({"error_code":400002})"));
    EXPECT_EQ(out->at("error_message"), "Apply supabase migration failed: Integration error: syntax, code: 400002");

    EXPECT_EQ(migration_name("/a/b/c.sql"), "c.sql");
    // A path that ends in a dot-dot step, or is empty, offers no usable file name, so the fixed
    // name migration is used and the name is not left empty.
    EXPECT_EQ(migration_name("/a/b/.."), "migration");
    EXPECT_EQ(migration_name(""), "migration");
}

// ---- stripe_get_config, get_llm_config ----

TEST(StripeGetConfig, KeysProductsAndTheUnconfiguredIntegration) {
    connect_session(904, "s904");
    auto tool = tool_of<StripeGetConfigTool>(ToolName::stripe_get_config);
    bridge_test::LogCapture logs(spdlog::level::trace);
    // The product and its price omit several optional fields, so that the text can show how they
    // are filled in.
    auto ok = exchange(tool, 904, "s904", "{}",
                       R"({"code":0,"data":{"stripePk":"pk_1","stripeSk":"sk_live_SECRET","selectedProducts":[)"
                       R"({"id":"p","name":"Pro","images":[],"prices":[{"id":"pr","currency":"usd","type":"recurring"}]}]}})");
    ASSERT_TRUE(ok.outcome);
    // As with the Supabase key, the secret is blanked in the outcome itself, before any text is
    // made from it.
    EXPECT_EQ(ok.outcome->at("data").at("payload").at("stripeSk"), "");
    const std::string text = text_of(tool, *ok.outcome);
    EXPECT_TRUE(text.starts_with("Public Key: pk_1\nSecret Key: ")) << text;
    // Fields the IDE left out, such as description and interval, are written as null: the products
    // are decoded and encoded again, not copied through.
    EXPECT_TRUE(text.ends_with(
        "\nThe products are listed below in JSON format:\n"
        R"([{"id":"p","name":"Pro","images":[],"description":null,"prices":[{"id":"pr","interval":null,)"
        R"("interval_count":null,"currency":"usd","type":"recurring","unit_amount_decimal":null,"nickname":null}]}])"))
        << text;

    // Code 200002 means there is nothing configured to read. The call completes, the IDE's code is
    // replaced by -1 in the data, and the text asks for the user to be told.
    auto unset = exchange(tool, 904, "s904", "{}", R"({"code":200002,"errorMessage":"none"})");
    ASSERT_TRUE(unset.outcome);
    EXPECT_EQ(unset.outcome->at("data").at("code"), -1);
    EXPECT_TRUE(text_of(tool, *unset.outcome).starts_with("Get Stripe config failed. You **MUST** inform the user to check"));
    // Code 200003 is told apart from it: this one fails the call, with an error code of its own.
    auto invalid = exchange(tool, 904, "s904", "{}", R"({"code":200003})");
    ASSERT_FALSE(invalid.outcome);
    EXPECT_EQ(invalid.outcome.error().code, "StripeAPIKeyInvalid");
    EXPECT_EQ(logs.count("sk_live_SECRET"), 0u) << logs.joined();
}

TEST(GetLLMConfig, ReportsTheMissingProvidersWithoutTheKeys) {
    connect_session(905, "s905");
    auto tool = tool_of<GetLLMConfigTool>(ToolName::get_llm_config);
    bridge_test::LogCapture logs(spdlog::level::trace);
    // Three cases in one reply: two providers with a key and one, anthropic, with an empty key.
    // The empty one shows up neither in the unconfigured lists below nor among the configured
    // providers of the text.
    const std::string configs =
        R"({"code":0,"data":[{"provider":"openai","apiKey":"sk-OPENAI"},{"provider":"anthropic","apiKey":""},)"
        R"({"provider":"vercelai_gateway","apiKey":"gw-KEY"}]})";
    auto all = exchange(tool, 905, "s905", "{}", configs);
    ASSERT_TRUE(all.outcome);
    EXPECT_EQ(all.command->request.at("command_id"), "kesto.extended.integrations.llm.getConfig");
    // Without required_providers the tool checks a set of its own; gemini and openrouter are in it
    // and have no entry in the reply.
    EXPECT_EQ(all.outcome->at("data"), bj::parse(R"({"unconfigured_providers":["gemini","openrouter"]})"));

    // deepseek has no entry in the reply, yet the list stays empty: asking for a provider does not
    // by itself put it among the unconfigured ones.
    auto unknown = exchange(tool, 905, "s905", R"({"required_providers":["OpenAI","deepseek"]})", configs);
    ASSERT_TRUE(unknown.outcome);
    EXPECT_EQ(unknown.outcome->at("data"), bj::parse(R"({"unconfigured_providers":[]})"));

    const bj::value gateway_params = bj::parse(R"({"required_providers":["vercelai_gateway","gemini"]})");
    auto wanted = exchange(tool, 905, "s905", json::to_text(gateway_params), configs);
    ASSERT_TRUE(wanted.outcome);
    // The outcome holds only the missing providers, so the formatter asks the IDE for the
    // configuration again. It therefore needs a real context and runs as a future whose command
    // the test answers; text_of, with its null context, would not do here.
    auto fut = start(tool.format_result(session_context_for("s905"), gateway_params,
                                        format_toolcall_result(json::to_text(*wanted.outcome))));
    answer(905, next_call(905)->id, command_reply(configs));
    const std::string text = fut.get();
    // Only gemini is reported missing because openrouter was not asked for. The details list the
    // configured providers whether asked for or not: OPENAI appears although the parameters do not
    // name it. The gateway's setup part follows them.
    EXPECT_TRUE(text.starts_with("\U0001f527 **LLM Configuration Status**\n\n\u26a0\ufe0f  **Unconfigured Providers**: "
                                 "gemini\n\n\U0001f4cb **Current Configuration Details**:\n  \u2022 **OPENAI**: \u2705 "
                                 "Configured\n  \u2022 **VERCELAI_GATEWAY**: \u2705 Configured\n\n\n **VERCELAI-GATEWAY SETUP**:"))
        << text;
    // The setup example ends right after the equals sign, leaving the user to fill in the key.
    EXPECT_NE(text.find("AI_GATEWAY_API_KEY=\n```"), std::string::npos);
    for (const char* key : {"sk-OPENAI", "gw-KEY"}) {
        EXPECT_EQ(text.find(key), std::string::npos);
        EXPECT_EQ(logs.count(key), 0u) << logs.joined();
    }
    // A failed result is formatted from its status alone, without a context, so this path cannot
    // depend on a second request.
    EXPECT_EQ(ide_test::run(tool.format_result(nullptr, bj::object{}, make_toolcall_result(ToolcallStatus::failed))),
              "\u274c Failed to retrieve LLM configuration status.");
}

// ---- browser tools ----

TEST(BrowserTools, ArgumentsTheActionAndTheReply) {
    connect_session(906, "s906");
    auto click = tool_of<BrowserTool>(ToolName::browser_click);
    // Parameters may come as an object or as an array in field order. The object must have ref,
    // and the array must have exactly the 6 fields of the click parameters: 5 is too short, 7 too
    // long.
    struct Bad {
        const char* params;
        const char* message;
    } refused[] = {
        {"{}", "missing field `ref`"},
        {R"(["r",false,"left",[],"v"])", "invalid length 5, expected struct BrowserClickParams with 6 elements"},
        {R"(["r",false,"left",[],"v",true,1])", "invalid length 7, expected fewer elements in array"},
    };
    for (const auto& b : refused) {
        auto out = exchange(click, 906, "s906", b.params, std::nullopt);
        ASSERT_FALSE(out.outcome) << b.params;
        EXPECT_EQ(out.outcome.error().kind, ToolcallError::Kind::InvalidParams);
        EXPECT_NE(out.outcome.error().message.find(b.message), std::string::npos) << out.outcome.error().message;
        // The message for the model must begin with the reason itself, not with the name of the
        // decoding step.
        EXPECT_FALSE(out.outcome.error().message.starts_with("deserialize"));
    }
    EXPECT_TRUE(nothing_written(906, 200ms));

    auto ok = exchange(click, 906, "s906", R"({"ref":"e5","timeout":3})", R"({"code":0,"data":{"content":[]}})");
    ASSERT_TRUE(ok.outcome);
    // timeout is not a click parameter and is dropped without an error, while optional fields the
    // model left out are sent as explicit nulls.
    EXPECT_EQ(first_arg_of(*ok.command),
              R"({"tool":"click","args":{"ref":"e5","doubleClick":null,"button":null,"modifiers":null,"viewId":null,)"
              R"("takeScreenshotAfterwards":null},"chatSessionId":"chat-1"})");
    EXPECT_EQ(text_of(click, *ok.outcome), "[]");

    // The action's name cannot be derived by cutting browser_ from the tool's name:
    // browser_navigate_back goes out as go_back. Each action also has its own set of fields to
    // fill with null.
    struct Action {
        ToolName tool;
        const char* params;
        const char* args;
    } actions[] = {
        {ToolName::browser_navigate_back, "{}", R"({"tool":"go_back","args":{"viewId":null,"takeScreenshotAfterwards":null}})"},
        {ToolName::browser_take_screenshot, "{}",
         R"({"tool":"take_screenshot","args":{"filename":null,"fullPage":null,"ref":null,"viewId":null}})"},
        {ToolName::browser_tabs, R"({"action":"list","index":2})", R"({"tool":"tabs","args":{"action":"list","index":2,"position":null}})"},
    };
    for (const auto& a : actions) {
        BrowserTool tool(build_tool_definition(a.tool).value());
        auto out = exchange(tool, 906, "s906", a.params, R"({"code":0,"data":{"content":[]}})");
        ASSERT_TRUE(out.outcome);
        // The sent text also has chatSessionId, which the table leaves out, so tool and args are
        // compared separately. Comparing parsed objects ignores the order of their keys.
        EXPECT_EQ(bj::parse(first_arg_of(*out.command)).at("tool"), bj::parse(a.args).at("tool"));
        EXPECT_EQ(bj::parse(first_arg_of(*out.command)).at("args"), bj::parse(a.args).at("args"));
    }
    auto wait = browser_action_of(ToolName::browser_wait_for, bj::parse(R"({"time":2})"));
    ASSERT_TRUE(wait);
    // The whole number 2 is turned into a floating-point value on the way, so the IDE gets the
    // same type for 2 as for 2.5.
    EXPECT_TRUE(wait->args.at("time").is_double());
    // Parameters that do not fit, here the action x with index -1, give no action instead of an
    // exception.
    EXPECT_FALSE(browser_action_of(ToolName::browser_tabs, bj::parse(R"({"action":"x","index":-1})")));

    // The outer code is 0, but status 2 inside data marks the browser's own failure. Its content
    // becomes the error's text, encoded again with the absent data and mime_type as null.
    auto mcp = exchange(click, 906, "s906", R"({"ref":"e5"})",
                        R"({"code":0,"data":{"status":2,"content":[{"type":"text","text":"no such element"}]}})");
    ASSERT_FALSE(mcp.outcome);
    EXPECT_EQ(mcp.outcome.error().display(),
              R"(mcp error: [{"type":"text","text":"no such element","data":null,"mime_type":null}])");
    auto coded = exchange(click, 906, "s906", R"({"ref":"e5"})", R"({"code":4001})");
    ASSERT_FALSE(coded.outcome);
    // The prefix has the tool's name, browser_click, not the action name click that was sent to
    // the IDE.
    EXPECT_EQ(coded.outcome.error().message, "browser_click failed, the err is: Missing params.");

    EXPECT_EQ(format_browser_result(make_toolcall_result(ToolcallStatus::failed, "boom")),
              "browser_use failed with error: boom");
    // The skipped text is pinned by its length alone, 237, so rewording it usually means changing
    // this number.
    EXPECT_EQ(format_browser_result(make_toolcall_result(ToolcallStatus::skipped)).size(), 237u);
}

// ---- get_preview_console_logs ----

TEST(PreviewConsoleLogs, LevelsTheFilterAndTheTexts) {
    connect_session(907, "s907");
    auto tool = tool_of<GetPreviewConsoleLogsTool>(ToolName::get_preview_console_logs);
    // The last message has a level but no text, to show that such an entry does not reach the
    // output.
    const std::string console =
        R"({"code":0,"data":{"type":"t","source":"s","title":"p","messages":[{"logLevel":"warn","message":"w"},)"
        R"({"logLevel":"error","message":"e"},{"logLevel":"error"}]}})";
    const char* params = R"({"preview_url":"http://x","log_levels":["Error","error"]})";
    auto out = exchange(tool, 907, "s907", params, console);
    ASSERT_TRUE(out.outcome);
    EXPECT_EQ(out.command->request.at("command_id"), "kesto.common.commands.tooling.getPreviewLog");
    // Error and error become the same level once lower-cased and are sent once. The limit of 50 is
    // the tool's own, as the parameters give none.
    EXPECT_EQ(first_arg_of(*out.command), R"({"url":"http://x","logLevel":["error"],"countLimit":50,"chatSessionId":"chat-1"})");
    // The filter is applied again when formatting: the warning in the reply is dropped though the
    // IDE sent it, and so is the error without a text.
    EXPECT_EQ(text_of(tool, *out.outcome, bj::parse(params)), "[Error] e");
    // The same outcome with a level that names none of these messages shows both, so an unusable
    // filter lets everything through and does not hide it. It also shows that the outcome still
    // holds the warning.
    EXPECT_EQ(text_of(tool, *out.outcome, bj::parse(R"({"preview_url":"http://x","log_levels":["verbose"]})")),
              "[Warn] w\n[Error] e");

    // A null data is a success with nothing found, not an error. Without log_levels the command
    // carries null, not an empty list.
    auto none = exchange(tool, 907, "s907", R"({"preview_url":"http://y"})", R"({"code":0,"data":null})");
    ASSERT_TRUE(none.outcome);
    EXPECT_EQ(bj::parse(first_arg_of(*none.command)).at("logLevel"), nullptr);
    EXPECT_TRUE(text_of(tool, *none.outcome).starts_with("No preview browser found for the specific url."));
    EXPECT_EQ(ide_test::run(tool.result_json(format_toolcall_result(json::to_text(*out.outcome)))).at("data"), bj::object{});
}

// ---- line counts of a change ----

TEST(FileDiffCount, DeletionsLocallyTheRestByTheIde) {
    connect_session(908, "s908");
    auto context = context_of("s908");
    framework::tool::FileToolcallDataChange deleted;
    deleted.file_action = framework::tool::FileAction::deleted;
    deleted.old_content = "a\r\nb\r\n";
    // Set beforehand to show that a deletion fills in only the deleted lines and leaves the
    // inserted count alone.
    deleted.diff_info.insert_line_count = 7;
    ide_test::run(get_file_diff_count(deleted, context));
    EXPECT_EQ(deleted.diff_info.delete_line_count, 2u);
    EXPECT_EQ(deleted.diff_info.insert_line_count, 7u);

    framework::tool::FileToolcallDataChange same;
    same.file_action = framework::tool::FileAction::modified;
    // Equal texts have no difference to count, so the IDE is not asked.
    same.old_content = same.new_content = "x";
    ide_test::run(get_file_diff_count(same, context));
    // Covers both calls above: neither the deletion nor the unchanged file sent a command.
    EXPECT_TRUE(nothing_written(908, 100ms));

    // A reply counts only if it has both numbers and neither is negative. Otherwise both become 0:
    // an insert count of 3 without its partner is not kept on its own.
    struct Case {
        std::string reply;
        std::uint64_t inserted, deleted_lines;
    } cases[] = {
        {R"({"code":0,"data":{"insertLineCount":3,"deleteLineCount":1}})", 3, 1},
        {R"({"code":0})", 0, 0},
        {R"({"code":0,"data":{"insertLineCount":3}})", 0, 0},
        {R"({"code":0,"data":{"insertLineCount":-1,"deleteLineCount":1}})", 0, 0},
        {R"({"code":4001})", 0, 0},
    };
    for (const auto& c : cases) {
        framework::tool::FileToolcallDataChange change;
        change.file_action = framework::tool::FileAction::modified;
        change.old_content = "a\n";
        change.new_content = "b\nc\n";
        // A stale value, so that the rows expecting 0 prove the count is reset after an unusable
        // reply and not merely left untouched.
        change.diff_info.insert_line_count = 9;
        auto fut = start(get_file_diff_count(change, context));
        auto call = next_call(908);
        ASSERT_TRUE(call);
        EXPECT_EQ(first_arg_of(*call), R"({"newContent":"b\nc\n","oldContent":"a\n","chatSessionId":"chat-1"})");
        answer(908, call->id, command_reply(c.reply));
        fut.get();
        EXPECT_EQ(change.diff_info.insert_line_count, c.inserted) << c.reply;
        EXPECT_EQ(change.diff_info.delete_line_count, c.deleted_lines) << c.reply;
    }
    // A newline ends a line and does not open another: a followed by a newline is 1 line, as is a
    // alone, and two bare newlines are 2 empty lines.
    for (auto [text, lines] : std::initializer_list<std::pair<const char*, std::uint64_t>>{
             {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}})
        EXPECT_EQ(count_file_lines(text), lines) << text;
}

}  // namespace
}  // namespace corvo::toolcall
