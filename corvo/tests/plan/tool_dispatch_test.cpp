// The tool calls of one agent-server response: parameter reading and rewrites, deferred calls,
// the per-file decision fold, the results committed, and the user's decision waits, which end
// with the turn's stop or a new query and leave no registration behind.

#include "../http/support.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "../run_policy/policy_fakes.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/plan/simple_service_v2/mcp_tool_map.hpp"
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/web_search/search_service.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
namespace core = framework::core;
using http_test::run;
using task::TaskExecError;
using namespace std::chrono_literals;
using ToolcallStatusForTest = framework::tool::ToolcallStatus;

// Builds one call as the agent server sends it, with the arguments still as text. The last
// parameter says whether the call has to run here; a call with false is wrapped as no_need_execute
// unless its name is an offered MCP tool.
adapter::ToolCallEvent event(std::string id, std::string name, std::string args, bool local = true) {
    adapter::ToolCallEvent e;
    e.agent_run_id = "r";
    e.toolcall_id = std::move(id);
    e.tool_name = std::move(name);
    e.arguments = std::move(args);
    e.require_local_execution = local;
    return e;
}

std::vector<std::string> names_of(const std::vector<PlanItemLLMResponseToolcall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
}

TEST(ToolDispatch, ParametersAreReadAndRewrittenPerCall) {
    // The index leads from the name offered to the model to the server and tool behind it. The
    // rewrites below consult it in that direction, and the commit test further down uses it the
    // other way round.
    const McpToolIndex index{{"mcp_srv_fetch", {"srv", "fetch"}}};
    struct Case {
        const char* what;
        adapter::ToolCallEvent event;
        std::string name, params;
    };
    // An offered MCP tool becomes run_mcp with its arguments under "args". A remote call with an
    // unknown name keeps its name and raw arguments inside a no_need_execute call. A run_mcp aimed
    // at an "integrated_" server is unwrapped to the plain tool, so {"k":2} becomes its
    // parameters. One aimed at an "mcp_" server is looked up, "mcp_srv" and "fetch" giving "srv",
    // with empty args read as {}. An unknown server does not fail the read: both names come out
    // empty.
    const std::vector<Case> cases{
        {"empty arguments", event("a", "view_file", ""), "view_file", "{}"},
        {"an offered MCP tool", event("a", "mcp_srv_fetch", R"({"u":1})", false), "run_mcp",
         R"({"server_name":"srv","tool_name":"fetch","args":{"u":1}})"},
        {"an MCP name not offered, not run here", event("a", "mcp_other", "{}", false), "no_need_execute",
         R"({"argument":"{}","origin_tool_name":"mcp_other"})"},
        {"run_mcp of an integrated server", event("a", "run_mcp", R"({"server_name":"integrated_x","tool_name":"t","args":{"k":2}})"),
         "t", R"({"k":2})"},
        {"run_mcp of an MCP server, looked up", event("a", "run_mcp", R"({"server_name":"mcp_srv","tool_name":"fetch","args":""})"),
         "run_mcp", R"({"server_name":"srv","tool_name":"fetch","args":{}})"},
        {"run_mcp of an unknown MCP server", event("a", "run_mcp", R"({"server_name":"mcp_x","tool_name":"y"})"),
         "run_mcp", R"({"server_name":"","tool_name":"","args":{}})"},
    };
    for (const auto& c : cases) {
        // A fresh queue per row, because the function both takes from it and adds to it.
        std::deque<PlanItemLLMResponseToolcall> deferred;
        auto calls = prepare_tool_call_params("thinking", {c.event}, true, false, index, deferred);
        ASSERT_TRUE(calls) << c.what;
        ASSERT_EQ(calls->size(), 1u) << c.what;
        EXPECT_EQ((*calls)[0].name, c.name) << c.what;
        EXPECT_EQ(bj::serialize((*calls)[0].params), c.params) << c.what;
        EXPECT_EQ((*calls)[0].thought, "thinking") << c.what;
    }
    std::deque<PlanItemLLMResponseToolcall> deferred;
    // Arguments that are no JSON as a whole give an error in place of the list of calls. The text
    // after the fixed prefix describes the parse failure, so just the prefix is compared.
    auto bad = prepare_tool_call_params("", {event("a", "view_file", "{} x")}, true, false, index, deferred);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, TaskExecError::Kind::LLMInvalidJSONError);
    EXPECT_TRUE(bad.error().message.starts_with("parse toolcall params failed, err: ")) << bad.error().message;
}

// Calls not run here after the first wait for a later response, unless the agent kind commits
// them in parallel; a finishing response with nothing else to run takes the oldest of them.
TEST(ToolDispatch, RemoteCallsAfterTheFirstAreDeferredToALaterResponse) {
    const McpToolIndex index;
    // Calls a, c and d are remote and b runs here. Without parallel commits a goes out as
    // no_need_execute, b runs, and c and d wait in the queue in their order.
    const std::vector<adapter::ToolCallEvent> events{event("a", "x", "{}", false), event("b", "view_file", "{}"),
                                                     event("c", "y", "{}", false), event("d", "z", "{}", false)};
    std::deque<PlanItemLLMResponseToolcall> deferred;
    auto calls = prepare_tool_call_params("t", events, false, false, index, deferred);
    ASSERT_TRUE(calls);
    EXPECT_EQ(names_of(*calls), (std::vector<std::string>{"no_need_execute", "view_file"}));
    // The thought of the response goes with its first call, and the call after it carries an empty
    // one.
    EXPECT_EQ((*calls)[1].thought, "");
    ASSERT_EQ(deferred.size(), 2u);
    EXPECT_EQ(deferred[0].toolcall_id, "c");

    // The finishing call is joined by c, the oldest waiting call, and d stays queued: one is taken
    // here, first in, first out.
    auto finish = prepare_tool_call_params("", {event("f", "finish", "{}")}, true, false, index, deferred);
    ASSERT_TRUE(finish);
    ASSERT_EQ(finish->size(), 2u);
    EXPECT_EQ((*finish)[1].toolcall_id, "c");
    EXPECT_EQ(deferred.size(), 1u);

    std::deque<PlanItemLLMResponseToolcall> none;
    // The fourth argument allows parallel commits, so all four calls come back at once and nothing
    // is queued.
    auto parallel = prepare_tool_call_params("t", events, false, true, index, none);
    ASSERT_TRUE(parallel);
    EXPECT_EQ(parallel->size(), 4u);
    EXPECT_TRUE(none.empty());
}

TEST(ToolDispatch, PerFileDecisionsFoldIntoTheCallsStatusAndSkippedIndices) {
    using D = core::UserActionDecision;
    struct Case {
        std::map<std::size_t, D> decisions;
        ToolStatus status;
        std::string params;
    };
    // The keys are file indices of one patch. One approval is enough to run the call, with the
    // rejected files listed under _skip_indices: approving 0 and 2 and rejecting 1 gives [1]. With
    // no approval the call is skipped and its parameters stay as they were; with no rejection the
    // key is not added.
    const std::vector<Case> cases{
        {{{0, D::Approve}, {1, D::Reject}, {2, D::Approve}}, ToolStatus::Confirmed, R"({"patch":"p","_skip_indices":[1]})"},
        {{{0, D::Approve}, {1, D::Approve}}, ToolStatus::Confirmed, R"({"patch":"p"})"},
        {{{0, D::Reject}, {1, D::Reject}}, ToolStatus::Skipped, R"({"patch":"p"})"},
        {{{2, D::Reject}}, ToolStatus::Skipped, R"({"patch":"p"})"},
    };
    for (const auto& c : cases) {
        // Passed by reference and changed in place, so a new object is built for each row.
        bj::value params = bj::object{{"patch", "p"}};
        std::set<std::size_t> skipped;
        EXPECT_EQ(combine_sub_decisions(c.decisions, params, skipped), c.status);
        EXPECT_EQ(bj::serialize(params), c.params);
    }
}

// A plan item as a finished call leaves it. tool_id ties it to the tool record that holds its
// text, while toolcall_id is the id the call came with; the commit test passes an empty one for an
// item that is not to be committed.
PlanItem finished(std::string tool_id, std::string name, std::string result, std::string toolcall_id = "t") {
    PlanItem item;
    item.tool_id = std::move(tool_id);
    item.tool_call.agent_run_id = "r";
    item.tool_call.toolcall_id = std::move(toolcall_id);
    item.tool_call.tool_name = std::move(name);
    item.tool_call.tool_result = std::move(result);
    return item;
}

TEST(ToolDispatch, CommittedResultsFollowTheResponsesPlanItems) {
    const std::string ok = R"({"status":"success","error_message":"","data":null})";
    const std::string remote =
        R"({"status":"no_need_execute","error_message":"","data":{"argument":"{\"q\":1}","origin_tool_name":"search"}})";
    // Index 1 is passed below, so "old" from an earlier response is left out. Of the rest, t3 is
    // dropped because its result does not parse, and the item with an empty toolcall_id is dropped
    // as well, which leaves t1, t2 and t5.
    std::vector<PlanItem> items{finished("old", "view_file", ok, "t0"), finished("id1", "view_file", ok, "t1"),
                                finished("id2", "no_need_execute", remote, "t2"),
                                finished("id3", "view_file", "not json", "t3"), finished("id4", "view_file", ok, "")};
    items.push_back(finished("id5", "run_mcp", ok, "t5"));
    // The stored call is run_mcp, but it was offered under another name, so the commit finds "srv"
    // and "fetch" in the index and reports mcp_srv_fetch.
    items.back().tool_call.tool_params = bj::object{{"server_name", "srv"}, {"tool_name", "fetch"}};
    // The text in the record is what goes out as the response of "id1". A successful call without
    // a record, such as t5, commits an empty response.
    const std::vector<ToolRecordText> records{{"id1", std::string("file text")}};
    const McpToolIndex index{{"mcp_srv_fetch", {"srv", "fetch"}}};

    auto chat = build_commit_request("s1", "task-1", "u", items, 1, records, index);
    // The whole request is compared as text, so the key order and the null members are fixed too.
    // For t2 the wrapped call is opened: the name is the original "search" and the response is its
    // argument text.
    EXPECT_EQ(bj::serialize(json::encode(chat)),
              R"({"conversation_id":"s1","task_id":"task-1","user_id":"u","toolcall_results":[)"
              R"({"agent_run_id":"r","toolcall_id":"t1","toolcall_name":"view_file","toolcall_resp":"file text","toolcall_status":"success","toolcall_error_message":"","is_truncated":null},)"
              R"({"agent_run_id":"r","toolcall_id":"t2","toolcall_name":"search","toolcall_resp":"{\"q\":1}","toolcall_status":"no_need_execute","toolcall_error_message":"","is_truncated":null},)"
              R"({"agent_run_id":"r","toolcall_id":"t5","toolcall_name":"mcp_srv_fetch","toolcall_resp":"","toolcall_status":"success","toolcall_error_message":"","is_truncated":null}],)"
              R"("extra_context":null,"request_seq":null,"queue_id":null})");

    // A call the model asked to run in the background routes to the background-agent form.
    const std::string background =
        R"({"status":"no_need_execute","error_message":"","data":{"argument":"{\"run_in_background\":true}","origin_tool_name":"task"}})";
    std::vector<PlanItem> bg{finished("b", "no_need_execute", background)};
    auto routed = build_commit_request("s1", "task-1", "u", bg, 0, {}, {});
    ASSERT_TRUE(routed.extra_context && routed.extra_context->background_agent);
    EXPECT_EQ(routed.extra_context->background_agent->action, "resume_parent_agent");

    // With a brand mask the response and error texts are masked in the direct commit only.
    branding::MbConfig mask;
    mask.mb_rules = {{"file", "FILE"}, {"q", "Q"}};
    const std::string failed = R"({"status":"failed","error_message":"no file here","data":null})";
    // A failed call and a wrapped remote one: the mask applies to the record text, to the error
    // message and to the argument text, so {"q":1} goes out as {"Q":1}.
    std::vector<PlanItem> masked_items{finished("id1", "view_file", failed, "t1"), items[2]};
    auto direct = build_commit_request("s1", "task-1", "u", masked_items, 0, records, index, mask);
    ASSERT_EQ(direct.toolcall_results.size(), 2u);
    EXPECT_EQ(direct.toolcall_results[0].toolcall_resp, "FILE text");
    EXPECT_EQ(direct.toolcall_results[0].toolcall_error_message, "no FILE here");
    EXPECT_EQ(direct.toolcall_results[1].toolcall_resp, R"({"Q":1})");
    EXPECT_EQ(direct.toolcall_results[1].toolcall_name, "search");
    auto unmasked = build_commit_request("s1", "task-1", "u", bg, 0, {}, {}, mask);
    EXPECT_EQ(unmasked.toolcall_results[0].toolcall_resp, R"({"run_in_background":true})");

    // The run's background-agent information picks the action.
    struct Row {
        std::optional<BackgroundAgentInfo> info;
        std::string action, shown;
    };
    // Among these rows only run_sub_agent changes the action; no information and the two other
    // values all resume the parent. The shown text is the debug form, with None for no value.
    const Row rows[] = {
        {std::nullopt, "resume_parent_agent", "None"},
        {BackgroundAgentInfo::run_sub_agent, "run_sub_agent", "Some(RunSubAgent)"},
        {BackgroundAgentInfo::resume_parent, "resume_parent_agent", "Some(ResumeParent)"},
        {BackgroundAgentInfo::await_completion, "resume_parent_agent", "Some(AwaitCompletion)"},
    };
    for (const auto& row : rows) {
        auto r = build_commit_request("s1", "task-1", "u", bg, 0, {}, {},
                                      std::nullopt, row.info);
        ASSERT_TRUE(r.extra_context && r.extra_context->background_agent);
        EXPECT_EQ(r.extra_context->background_agent->action, row.action) << row.shown;
        EXPECT_EQ(background_agent_info_debug(row.info), row.shown);
    }
}

// An extension with an id, a label and tools that have nothing but a name, enough for the mapping
// test.
toolcall::AgentExtension extension(std::string id, std::string label, std::vector<std::string> tools) {
    toolcall::AgentExtension e;
    e.id = std::move(id);
    e.label = std::move(label);
    for (auto& t : tools) {
        toolcall::AgentExtensionTool tool;
        tool.name = std::move(t);
        e.tools.push_back(std::move(tool));
    }
    return e;
}

TEST(ToolDispatch, McpToolNamesMapToTheirExtensionAndTheFirstNameWins) {
    EXPECT_TRUE(collect_mcp_tools(std::nullopt).empty());
    // A dot is sanitised in the generated names; the raw form maps too. A second extension with the
    // same label and tool adds nothing.
    auto map = collect_mcp_tools(std::vector<toolcall::AgentExtension>{extension("e1", "Git Hub", {"get.file"}),
                                                                       extension("e2", "Git Hub", {"get.file"})});
    // The target holds the extension's id and the tool's raw name, while the label and the tool
    // name form the key. Of the two equal extensions, e1 was first and stays.
    const McpToolTarget first{"e1", "get.file"};
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("mcp_Git_Hub_get_file"), first);
    EXPECT_EQ(map.at("mcp_Git_Hub_get.file"), first);
    // A long tool name keeps 54 sanitised characters, "_" and a 4-digit tag.
    const std::string long_name(70, 'x');
    const auto part = mcp_tool_part(long_name);
    // 54 characters, the underscore and the tag make 59. The tag itself is not compared, just its
    // place and length. A name within the limit is sanitised and gets no tag.
    EXPECT_EQ(part.size(), 59u);
    EXPECT_EQ(part.substr(0, 55), std::string(54, 'x') + "_");
    EXPECT_EQ(mcp_tool_part("a.b"), "a_b");
}

// ---- the FileOp check against the user's auto-run configuration ----

// The IDE's file-op settings (none: the IDE gives no usable reply, so the default decides).
struct FileOpSetting {
    // Without a mode no configuration is given to the fake at all, which is different from a
    // configuration with an empty allow list: the first lets the default decide.
    std::optional<run_policy::FileOpMode> mode;
    // Path patterns that count in whitelist mode; alwaysAsk still asks for a listed path.
    std::vector<std::string> allow;
};

std::shared_ptr<run_policy::test::FakeSources> sources_with(const FileOpSetting& setting) {
    auto sources = std::make_shared<run_policy::test::FakeSources>();
    if (setting.mode) {
        run_policy::AutoRunConfig config;
        config.file_op.mode = *setting.mode;
        config.file_op.allow_paths = setting.allow;
        sources->set_config(std::move(config));
    }
    return sources;
}

// The IDE is asked only for a call naming a file outside the workspace, and its file-op settings
// decide, the default ("whitelist" allowing nothing) only when it gives none.
TEST(ToolDispatch, TheFileOpCheckFollowsTheUsersAutoRunConfiguration) {
    using M = run_policy::FileOpMode;
    // One folder is the workspace and the other lies outside it, so the "in" and "out" paths fall
    // on either side of the check.
    run_policy::test::TempDir ws;
    run_policy::test::TempDir elsewhere;
    const std::string in = (ws.path() / "a.txt").string();
    const std::string out = (elsewhere.path() / "b.txt").string();
    const std::string allow_out = elsewhere.path().string() + "/**";
    auto request = std::make_shared<chat::AgentContext>();
    request->workspace_folders = std::vector<std::string>{ws.path().string()};
    auto write = [](const std::string& path) { return bj::value(bj::object{{"file_path", path}, {"content", "x"}}); };
    // The patch adds in.txt, a relative path inside the workspace, ahead of the given one, so the
    // check has to look past the first file.
    auto patch = [](const std::string& path) {
        return bj::value(bj::object{
            {"patch", "*** Begin Patch\n*** Add File: in.txt\n+a\n*** Add File: " + path + "\n+b\n*** End Patch\n"}});
    };
    struct Row {
        const char* what;
        std::string tool;
        bj::value params;
        FileOpSetting setting;
        bool confirm;
        int queries;
    };
    // The query count shows when the IDE is asked: zero for a file inside and for view_file, even
    // with an outside path, and one per call otherwise, also for a patch or a delete naming two
    // files. Both spellings of the patch tool are checked.
    const std::vector<Row> rows{
        {"inside", "write_to_file", write(in), {}, false, 0},
        {"outside, no usable reply", "write_to_file", write(out), {}, true, 1},
        {"outside, allowed", "write_to_file", write(out), {M::whitelist, {allow_out}}, false, 1},
        {"outside, allowed elsewhere", "write_to_file", write(out), {M::whitelist, {"/nowhere/**"}}, true, 1},
        {"outside, always run", "write_to_file", write(out), {M::alwaysRun, {}}, false, 1},
        {"outside, always ask even if allowed", "write_to_file", write(out), {M::alwaysAsk, {allow_out}}, true, 1},
        {"patch, outside file allowed", "apply_patch", patch(out), {M::whitelist, {allow_out}}, false, 1},
        {"patch, outside file", "ApplyPatch", patch(out), {M::whitelist, {}}, true, 1},
        {"a tool naming no file", "view_file", bj::value(bj::object{{"file_path", out}}), {}, false, 0},
        {"deleting outside", "delete_file", bj::value(bj::object{{"file_paths", bj::array{in, out}}}), {M::alwaysRun, {}}, false, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto sources = sources_with(row.setting);
        // Puts the row's fake in place for the length of the row, so a setting does not carry over
        // to the next one.
        run_policy::ScopedPolicySources scope(sources);
        EXPECT_EQ(run(needs_workspace_confirm(request, row.tool, row.params)), row.confirm);
        EXPECT_EQ(sources->config_queries, row.queries);
    }

    // A file of a patch judged again after a configuration change, with the mode that decided it.
    struct Again {
        const char* what;
        toolcall::ToolName kind;
        bj::value params;
        FileOpSetting setting;
        bool confirm;
        std::optional<std::string> mode;
    };
    using toolcall::ToolName;
    // The mode reported is the one that decided: with no usable reply it is the default
    // "whitelist". For a file inside the workspace no mode decided, so there is none, even under
    // alwaysAsk.
    const std::vector<Again> again{
        {"now always run", ToolName::write_to_file, write(out), {M::alwaysRun, {}}, false, "alwaysRun"},
        {"now allowed", ToolName::delete_file, bj::value(bj::object{{"file_paths", bj::array{out}}}),
         {M::whitelist, {allow_out}}, false, "whitelist"},
        {"still not allowed", ToolName::write_to_file, write(out), {M::whitelist, {}}, true, "whitelist"},
        {"no usable reply", ToolName::edit_file_update, write(out), {}, true, "whitelist"},
        {"inside", ToolName::write_to_file, write(in), {M::alwaysAsk, {}}, false, std::nullopt},
    };
    for (const auto& row : again) {
        SCOPED_TRACE(row.what);
        auto sources = sources_with(row.setting);
        run_policy::ScopedPolicySources scope(sources);
        // Keyed by the file's index in the patch. Using 3 with a single entry shows that the
        // lookup goes by key and not by position.
        auto files = std::make_shared<std::map<std::size_t, toolcall::PatchFileItem>>();
        toolcall::PatchFileItem file;
        file.index = 3;
        file.tool = row.kind;
        file.params = row.params;
        files->emplace(3, std::move(file));
        auto got = run(recheck_file_op_confirmation(request, files, 3));
        EXPECT_EQ(got.needs_confirm, row.confirm);
        EXPECT_EQ(got.run_mode, row.mode);
        // A file the patch does not have stays to be confirmed, and the IDE is not asked.
        const auto queries = sources->config_queries;
        auto missing = run(recheck_file_op_confirmation(request, files, 4));
        EXPECT_TRUE(missing.needs_confirm);
        EXPECT_FALSE(missing.run_mode);
        EXPECT_EQ(sources->config_queries, queries);
    }
}

// ---- the user's decision waits ----

// 1 delivered, 0 nobody waits, -1 an error.
int delivered(const std::expected<bool, core::AgentError>& r) { return r ? (*r ? 1 : 0) : -1; }

// What a wait needs in order to end: the turn's stop, the task's end and the task control where
// decisions are registered. The control is created on the same stop token that the wait watches.
struct Waiting {
    base::CancellationToken stop;
    // Cancelling this one ends a wait with the same TaskCanceled error as cancelling stop.
    base::CancellationToken ended;
    core::FrameworkTask control = core::FrameworkTask::create("task-w", stop);
    DecisionWait wait() const { return DecisionWait{control, stop, ended}; }
};

template <class T>
std::future<T> start(boost::asio::awaitable<T> work) {
    // On a strand, as the turn's own tasks are: the waits race the decision against the stop.
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                 boost::asio::use_future);
}

// The waits have no time limit of their own: only the decision, a new query, the turn's stop or
// the task's end finish them, and each leaves the registry as it found it.
TEST(ToolDispatch, ASingleWaitEndsWithItsDecisionANewQueryOrTheStop) {
    auto ex = base::task_runtime().executor();
    {
        Waiting w;
        // Registered before the wait starts, so a decision sent right away finds its entry even
        // when the coroutine has not run yet.
        auto ticket = w.control.register_user_decision("item-1", ex);
        auto pending = start(wait_for_decision(w.wait(), std::move(ticket)));
        core::UserAction approve;
        approve.decision = core::UserActionDecision::Approve;
        ASSERT_EQ(delivered(w.control.match_user_decision("item-1", approve)), 1);
        // A limit on the test's patience, not on the wait: a wait that does not end fails here
        // instead of hanging the run.
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto got = pending.get();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->decision, core::UserActionDecision::Approve);
        EXPECT_EQ(w.control.waiting_decisions(), 0u);
    }
    // The endings: 0 is the turn's stop, 1 the task's end and 2 a new query from the user.
    for (int ending = 0; ending < 3; ++ending) {
        SCOPED_TRACE(ending);
        Waiting w;
        auto ticket = w.control.register_user_decision("item-1", ex);
        auto pending = start(wait_for_decision(w.wait(), std::move(ticket)));
        // Still waiting after 50 ms, so what follows is the effect of the ending sent below and
        // not of an early return.
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        if (ending == 0) w.stop.cancel();
        if (ending == 1) w.ended.cancel();
        if (ending == 2) {
            core::MessageQueueEntry entry;
            entry.user_message_id = "u2";
            core::send_task_message(w.control, core::task_message::NewQuery{std::move(entry)});
        }
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto got = pending.get();
        // A new query answers the wait with a rejection and a message, so the caller gets a
        // decision it can act on. A stop or the end of the task gives an error instead.
        if (ending == 2) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->decision, core::UserActionDecision::Reject);
            EXPECT_EQ(got->message, std::optional<std::string>("Interrupted by new query"));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, TaskExecError::Kind::TaskCanceled);
        }
        EXPECT_EQ(w.control.waiting_decisions(), 0u);
        // A decision that comes after the end finds no entry and reports that nobody waits, so a
        // late answer cannot reach a wait that is over.
        core::UserAction late;
        EXPECT_EQ(delivered(w.control.match_user_decision("item-1", late)), 0);
    }
}

TEST(ToolDispatch, PerFileWaitsRegisterEveryFileBeforeShowingThemAndLeaveNoneBehind) {
    using D = core::UserActionDecision;
    {
        Waiting w;
        // Written by the running work and compared after the future is ready, which orders the two
        // without a lock; "shown" is atomic because the test polls it while the work is still
        // running.
        std::size_t registered_when_shown = 0;
        std::atomic<bool> shown{false};
        std::vector<std::string> seen;
        std::vector<std::string> modes;  // the re-check's run mode goes with "unconfirmed" only
        // Called when both files are registered. Were they shown first, a quick answer to a file
        // could arrive before its entry exists and be lost.
        SubDecisionsShown show = [&]() -> std::expected<void, TaskExecError> {
            registered_when_shown = w.control.waiting_decisions();
            shown = true;
            return {};
        };
        // Receives a status for each outcome: "skipped" for a rejection, "confirmed" for an
        // approval, and "unconfirmed" when a re-check still asks, the one case here with a run
        // mode.
        SubDecisionSeen decided = [&](const SubDecision& e, const std::string& status,
                                      const std::optional<std::string>& run_mode) {
            seen.push_back(e.key + " " + status);
            modes.push_back(run_mode.value_or("-"));
        };
        // Sets the mode and leaves the other members at their defaults, which keep the file
        // asking, as the "unconfirmed" entry below shows.
        SubDecisionRecheck still_asks = [](SubDecision) -> boost::asio::awaitable<SubDecisionRechecked> {
            SubDecisionRechecked out;
            out.run_mode = "alwaysAsk";
            co_return out;
        };
        // Each pair is a registration key and a file index. Index 1 is left out, so the result has
        // to be keyed by index and not by position.
        auto pending = start(wait_for_sub_decisions(w.wait(), {{"p-0", 0}, {"p-2", 2}}, show, decided, still_asks));
        // The items are shown (synchronously, before the first wait) with both files registered; no
        // decision goes in before they are shown.
        for (auto until = std::chrono::steady_clock::now() + 10s; !shown && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        // A UserAction starts out as a rejection, so this one needs no decision set.
        core::UserAction reject;
        core::UserAction approve;
        approve.decision = D::Approve;
        // Although it is copied from an approval, the flag makes it a cause for a re-check and not
        // an answer: "p-0" goes back to waiting.
        core::UserAction changed = approve;  // the configuration changed; the file still asks
        changed.by_config_change = true;
        // The second file is answered first, as the files wait side by side and not one after the
        // other.
        ASSERT_EQ(delivered(w.control.match_user_decision("p-2", reject)), 1);
        ASSERT_EQ(delivered(w.control.match_user_decision("p-0", changed)), 1);
        // The file waits again under the same key.
        for (auto until = std::chrono::steady_clock::now() + 10s;
             w.control.waiting_decisions() < 1 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        // Confirms that the re-check did not settle the file, and that one open file keeps the
        // whole wait open.
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        ASSERT_EQ(delivered(w.control.match_user_decision("p-0", approve)), 1);
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto got = pending.get();
        ASSERT_TRUE(got) << task::debug_text(got.error());
        EXPECT_EQ(registered_when_shown, 2u);
        // Both files are settled: one approved on its second answer and one rejected, with index 1
        // absent because it was not asked about.
        EXPECT_EQ(*got, (std::map<std::size_t, D>{{0, D::Approve}, {2, D::Reject}}));
        EXPECT_EQ(seen, (std::vector<std::string>{"p-2 skipped", "p-0 unconfirmed", "p-0 confirmed"}));
        EXPECT_EQ(modes, (std::vector<std::string>{"-", "alwaysAsk", "-"}));
        EXPECT_EQ(w.control.waiting_decisions(), 0u);
    }
    for (int ending = 0; ending < 2; ++ending) {
        SCOPED_TRACE(ending);
        Waiting w;
        // The three callbacks may be left empty. With none to tell when the files are registered,
        // the test polls the registry until both entries are there.
        auto pending = start(wait_for_sub_decisions(w.wait(), {{"p-0", 0}, {"p-1", 1}}, {}, {}, {}));
        for (auto until = std::chrono::steady_clock::now() + 10s;
             w.control.waiting_decisions() < 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        core::UserAction approve;
        approve.decision = D::Approve;
        // One file is decided before the ending, to show that a partial set of decisions is not
        // returned.
        ASSERT_EQ(delivered(w.control.match_user_decision("p-0", approve)), 1);
        if (ending == 0) {
            w.stop.cancel();
        } else {
            core::MessageQueueEntry entry;
            core::send_task_message(w.control, core::task_message::NewQuery{std::move(entry)});
        }
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto got = pending.get();
        ASSERT_FALSE(got);
        // Here a new query gives an error as well, unlike the single wait, which turns it into a
        // rejection.
        if (ending == 0)
            EXPECT_EQ(got.error().kind, TaskExecError::Kind::TaskCanceled);
        else
            EXPECT_EQ(got.error().message, "Interrupted by new query");
        EXPECT_EQ(w.control.waiting_decisions(), 0u);
        // The undecided file's entry is gone too, so its late answer is turned away.
        EXPECT_EQ(delivered(w.control.match_user_decision("p-1", approve)), 0);
    }
}

// ---- a task's streaming tools ----

// A streaming writer that records the lifecycle events it gets.
class RecordingStreamTool final : public toolcall::BaseTool, public toolcall::ToolLifecycle {
public:
    using BaseTool::BaseTool;
    // The test exercises the lifecycle methods, so running the tool just answers null.
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                    std::string, bj::value) override {
        co_return bj::value(nullptr);
    }
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_generating(
        toolcall::SharedToolcallContext context, bj::value params, bj::value) override {
        record("generating", *context, params);
        co_return std::expected<void, toolcall::ToolcallError>{};
    }
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_generated(
        toolcall::SharedToolcallContext context, bj::value params, bj::value) override {
        record("generated", *context, params);
        co_return std::expected<void, toolcall::ToolcallError>{};
    }
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_abort(
        toolcall::SharedToolcallContext context, bj::value params, bj::value) override {
        record("abort", *context, params);
        co_return std::expected<void, toolcall::ToolcallError>{};
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    // Writes one line for each event with the kind, the call's id from the context and the
    // parameters, so a test can compare order and routing together.
    void record(const char* kind, const toolcall::ToolcallContext& context, const bj::value& params) {
        std::lock_guard lock(m_);
        seen_.push_back(std::string(kind) + " " + context.toolcall_id() + " " + bj::serialize(params));
    }
    // Mutable so that the const reader can lock it as well as the events that add lines.
    mutable std::mutex m_;
    std::vector<std::string> seen_;
};

TEST(TaskStreamingTools, OneListPerKeyWithTheWritersAndTheirLifecycles) {
    auto service = std::make_shared<toolcall::ToolcallServiceImpl>(
        std::make_shared<toolcall::ToolcallRepositoryImpl>(), std::make_shared<toolcall::UnavailableApplyOperations>(),
        std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<toolcall::RememberedCommands>(),
        std::make_shared<ckg::CKGService>(), std::make_shared<toolcall::UnavailableTodoListService>(),
        std::make_shared<toolcall::UnavailableDiagnosticService>(), nullptr,
        std::make_shared<web_search::UnavailableSearchService>());
    int made = 0;
    std::vector<std::shared_ptr<RecordingStreamTool>> writers;
    // Counts how often the tools are made and keeps each writer, so that the test can tell a
    // reused list from a new one.
    service->set_streaming_wrapped_tools([&]() -> std::vector<toolcall::SharedTool> {
        ++made;
        auto writer = std::make_shared<RecordingStreamTool>(toolcall::build_tool_definition(toolcall::ToolName::Write).value());
        writers.push_back(writer);
        return {writer};
    });
    TaskEntity::Ids ids;
    ids.task_id = "task-1";
    ids.message_id = "m1";
    auto task = std::make_shared<TaskEntity>(std::move(ids), nullptr, base::task_runtime().executor());

    auto list = task_streaming_tools(task, service);
    std::vector<std::string> names;
    for (const auto& tool : list->tools) names.push_back(tool->definition().name);
    // One wrapped writer named "Write" gives a list of three streaming tools with "Write" last,
    // which is why tools[2] stands for it below. The handlers come out in name order instead.
    EXPECT_EQ(names, (std::vector<std::string>{"write_to_file", "write_to_product_document", "Write"}));
    std::vector<std::string> handled;
    for (const auto& [name, lifecycle] : list->handlers) handled.push_back(name);
    EXPECT_EQ(handled, (std::vector<std::string>{"Write", "write_to_file", "write_to_product_document"}));
    // The same key gets the same tools; another key its own.
    EXPECT_EQ(task_streaming_tools(task, service), list);
    EXPECT_EQ(made, 1);
    // New message ids change the key, so the next request makes fresh tools and the counter goes
    // from 1 to 2. The pointer held in "list" stays on the old ones.
    task->set_turn_message_ids("u2", "m2");
    EXPECT_NE(task_streaming_tools(task, service), list);
    EXPECT_EQ(made, 2);

    // A collect that lacks the writer gets it; one that has a tool under the name keeps its own.
    auto collect = service->get_tool_collect({toolcall::ToolName::Write, toolcall::ToolName::write_to_file});
    ASSERT_TRUE(collect);
    // Remembered before the merge, to check that an existing tool under the name is not replaced.
    auto registry_writer = collect->tool_map.at("write_to_file");
    add_streaming_tools(*collect, *list);
    EXPECT_EQ(collect->tool_map.at("Write"), list->tools[2]);
    EXPECT_EQ(collect->tool_map.at("write_to_file"), registry_writer);

    // The lifecycle events reach the writer of the task's current list, each with its call's id.
    auto request = std::make_shared<const chat::AgentContext>();
    // Kind 1 is recorded as generating and kind 0 as generated. Two calls are interleaved, and
    // each event keeps its own id: c1, c2, then c1 again with its finished text.
    for (auto [id, kind, params] : std::vector<std::tuple<std::string, std::uint8_t, std::string>>{
             {"c1", 1, R"({"content":"a"})"}, {"c2", 1, R"({"content":"b"})"}, {"c1", 0, R"({"content":"ab"})"}}) {
        StreamLifecycleEvent event{task, service, request, nullptr, "Write", id, bj::parse(params), kind};
        run(send_stream_lifecycle_event(std::move(event)));
    }
    // No lifecycle handler is listed under "Read", so this event must pass without reaching the
    // writer.
    StreamLifecycleEvent other{task, service, request, nullptr, "Read", "c3", bj::object{}, 1};
    run(send_stream_lifecycle_event(std::move(other)));
    EXPECT_EQ(writers.back()->seen(), (std::vector<std::string>{R"(generating c1 {"content":"a"})",
                                                                R"(generating c2 {"content":"b"})",
                                                                R"(generated c1 {"content":"ab"})"}));
    // The first writer belongs to the key that was replaced; an event that reached it would mean
    // the old list was still used.
    EXPECT_TRUE(writers.front()->seen().empty());
}

// ---- the analytics of a call's run ----

TEST(ToolCallAnalytics, EachEventCarriesItsOwnMembers) {
    ToolCallEventValues v;
    v.tool_type = "Skill";
    v.skill_name = "deploy";
    v.git_repo_url = "https://example.invalid/r.git";
    v.git_branch = "main";
    // The modes and the version are all different, so a member filled from the wrong source would
    // show in the comparison.
    run_policy::ManualConfirmInfo held;
    held.need_manual_confirm = true;
    held.run_mode_info.run_mode = "whitelist";
    held.run_mode_info.run_mode_version = "v2";
    held.run_mode_info.now_run_mode = "alwaysAsk";
    struct Row {
        ToolCallEventKind kind;
        bool confirmed;
        // Stays without a value for a skipped call, otherwise 0 or 1.
        std::optional<std::int32_t> auto_run;
        bool duration, reason, git;
    };
    // Each kind carries its own share: a duration once the call has finished, a reason for a
    // failure, the repository for anything but a skip.
    const Row rows[] = {
        {ToolCallEventKind::run, false, 1, false, false, true},
        {ToolCallEventKind::success, false, 1, true, false, true},
        {ToolCallEventKind::failed, false, 0, true, true, true},
        {ToolCallEventKind::skip, false, std::nullopt, false, false, false},
        // A call that waited for the user: auto_run false on success, true on failure.
        {ToolCallEventKind::run, true, 0, false, false, true},
        {ToolCallEventKind::success, true, 0, true, false, true},
        {ToolCallEventKind::failed, true, 1, true, true, true},
    };
    for (const auto& row : rows) {
        v.confirm = row.confirmed ? std::optional(held) : std::nullopt;
        // The reason and the duration are passed for every kind, so a missing member in the result
        // was left out by the builder.
        auto r = build_tool_call_event(row.kind, v, std::string("boom"), 12);
        const int kind = static_cast<int>(row.kind);
        EXPECT_EQ(r.auto_run, row.auto_run) << kind;
        EXPECT_EQ(r.run_duration.has_value(), row.duration) << kind;
        EXPECT_EQ(r.reason.has_value(), row.reason) << kind;
        EXPECT_EQ(r.git_branch.has_value(), row.git) << kind;
        EXPECT_EQ(r.is_cloud_agent, 1u);
        EXPECT_EQ(r.skill_name, "deploy");
        // Without a confirmation the mode is "auto" and the other two members have no value.
        EXPECT_EQ(r.now_run_mode, row.confirmed ? "alwaysAsk" : "auto") << kind;
        EXPECT_EQ(r.auto_run_mode, row.confirmed ? std::optional<std::string>("whitelist") : std::nullopt) << kind;
        EXPECT_EQ(r.run_mode_version, row.confirmed ? std::optional<std::string>("v2") : std::nullopt) << kind;
    }
    EXPECT_EQ(quenby_kind_of(ToolCallEventKind::run), telemetry::QuenbyEventKind::tool_call_run);
    EXPECT_EQ(quenby_kind_of(ToolCallEventKind::skip), telemetry::QuenbyEventKind::tool_call_skip);
}

TEST(ToolCallAnalytics, TheDispatchReportsTheRunOnceForWritesAndTheFailureWithItsReason) {
    struct Reported {
        telemetry::QuenbyEventKind kind;
        std::string tool_type;
        std::optional<std::string> reason;
    };
    std::vector<Reported> reported;
    std::mutex m;
    PlanContext plan_context;
    plan_context.chat_session_id = "s1";
    plan_context.agent_context = std::make_shared<const chat::AgentContext>();
    auto entity = std::make_shared<testing::ChatContextEntityFake>();
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    ToolTurnState state;
    std::vector<chat::MessageInfo> records;
    std::vector<PlanItem> plan_items;
    ToolDispatchServices services;
    // The lock guards the list because the dispatch runs on the task runtime, away from the test's
    // own thread.
    services.report_tool_call = [&](const telemetry::AgentToolCallQuenbyParams& p, telemetry::QuenbyEventKind kind) {
        std::lock_guard lock(m);
        reported.push_back({kind, p.tool_type, p.reason});
    };
    // The first record's write already sent its run event.
    chat::MessagePlanItem written;
    // Marks the record so that the dispatch does not send a second run event for the same write.
    written.tool_call_info.already_emitted_run_event = true;
    records.push_back(chat::make_message_info(written));

    // The dispatch writes into the test's own lists, which are read back after the run. The first
    // call uses the record already present, and the second gets one of its own, which the last
    // check reads as records[1].
    ToolDispatchInputs in{plan_context, entity, sender,        nullptr, services, state, records, 0, {}, plan_items,
                          agent_v3::AgentType::builder};
    std::vector<PlanItemLLMResponseToolcall> calls(2);
    calls[0] = {"c1", "r", "write_to_file", "", bj::object(), std::nullopt};
    calls[1] = {"c2", "r", "not_a_tool", "", bj::object(), std::nullopt};
    ASSERT_TRUE(run(dispatch_tool_calls(std::move(in), std::move(calls))));

    using telemetry::QuenbyEventKind;
    // The test relies on no order between the reports of the two calls, so they are sorted by tool
    // type and then kind, which puts "not_a_tool" before "unknown" before "write_to_file".
    std::sort(reported.begin(), reported.end(), [](const Reported& a, const Reported& b) {
        return std::tie(a.tool_type, a.kind) < std::tie(b.tool_type, b.kind);
    });
    // Two calls with a run and a failure each would give four reports; the write's run event is
    // missing as it was sent earlier.
    ASSERT_EQ(reported.size(), 3u);
    // No service runs the tools: each fails with the decoded message; an unknown tool is "unknown".
    EXPECT_EQ(reported[0].kind, QuenbyEventKind::tool_call_run);
    EXPECT_EQ(reported[0].tool_type, "not_a_tool");
    EXPECT_EQ(reported[1].kind, QuenbyEventKind::tool_call_failed);
    EXPECT_EQ(reported[1].tool_type, "unknown");
    EXPECT_EQ(reported[2].kind, QuenbyEventKind::tool_call_failed);
    EXPECT_EQ(reported[2].tool_type, "write_to_file");
    EXPECT_EQ(reported[2].reason, "the tool-call service cannot run tools");
    // The dispatch sets the flag on the new record too, so the run event it sent is on record.
    EXPECT_TRUE(records[1].plan_item->tool_call_info.already_emitted_run_event);
}

// An internal user's skill call reports the repository of the workspace folder holding the skill.
TEST(ToolCallAnalytics, AnInternalUsersSkillCallCarriesTheSkillsRepository) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "corvo-skill-repo-XXXXXX").string();
    const fs::path ws = ::mkdtemp(pattern.data());
    const std::string git = "git -C '" + ws.string() + "' ";
    // A repository with a remote but no commit is enough, as the report needs the origin's address
    // alone. The path is quoted for the shell.
    ASSERT_EQ(std::system((git + "init -q && " + git + "remote add origin https://example.com/skills.git").c_str()), 0);
    fs::create_directories(ws / ".vemo" / "skills" / "deploy");
    { std::ofstream(ws / ".vemo" / "skills" / "deploy" / "SKILL.md") << "---\nname: deploy\ndescription: ships\n---\nsteps\n"; }

    // The same call is made twice over one workspace, with the user's flag as the single
    // difference.
    for (const bool internal : {true, false}) {
        SCOPED_TRACE(internal);
        std::vector<std::pair<telemetry::QuenbyEventKind, std::optional<std::string>>> reported;
        std::mutex m;
        auto context = std::make_shared<chat::AgentContext>();
        context->user_info.is_internal = internal;
        context->workspace_folders = std::vector<std::string>{ws.string()};
        PlanContext plan_context;
        plan_context.agent_context = context;
        auto entity = std::make_shared<testing::ChatContextEntityFake>();
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        ToolTurnState state;
        std::vector<chat::MessageInfo> records;
        std::vector<PlanItem> plan_items;
        ToolDispatchServices services;
        services.report_tool_call = [&](const telemetry::AgentToolCallQuenbyParams& p, telemetry::QuenbyEventKind kind) {
            std::lock_guard lock(m);
            reported.emplace_back(kind, p.git_repo_url);
        };
        ToolDispatchInputs in{plan_context, entity, sender, nullptr, services, state, records, 0, {}, plan_items,
                              agent_v3::AgentType::builder};
        std::vector<PlanItemLLMResponseToolcall> calls(1);
        calls[0] = {"c1", "r", "Skill", "", bj::object{{"name", "deploy"}}, std::nullopt};
        ASSERT_TRUE(run(dispatch_tool_calls(std::move(in), std::move(calls))));
        // Its run and, without a tool-call service, its failure: both carry the repository.
        ASSERT_EQ(reported.size(), 2u);
        EXPECT_EQ(reported[1].first, telemetry::QuenbyEventKind::tool_call_failed);
        // Both reports have to agree, the run and its failure: the address for an internal user,
        // no value for anyone else.
        for (const auto& [kind, url] : reported)
            EXPECT_EQ(url, internal ? std::optional<std::string>("https://example.com/skills.git") : std::nullopt);
    }
    std::error_code ec;
    fs::remove_all(ws, ec);
}

TEST(ToolDispatch, AFinishedResponseCountsItsCitedCoreMemoriesOncePerPlanItemInCallOrder) {
    struct Hit {
        std::string plan_item_id;
        std::string text;
    };
    std::vector<Hit> hits;
    PlanContext plan_context;
    plan_context.agent_context = std::make_shared<const chat::AgentContext>();
    auto entity = std::make_shared<testing::ChatContextEntityFake>();
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    ToolTurnState state;
    std::vector<chat::MessageInfo> records;
    std::vector<PlanItem> plan_items;
    ToolDispatchServices services;
    bool fail = false;
    // Stands for the store: it notes each hit and, once "fail" is set, answers with an error. It
    // reads the flag at the time of the call, so the dispatch in the first half still sees a
    // success.
    services.hit_core_memories = [&](chat::AgentContext, std::string id,
                                     std::string text) -> boost::asio::awaitable<std::expected<std::uint64_t, std::string>> {
        hits.push_back({id, text});
        if (fail) co_return std::unexpected(std::string("store down"));
        co_return 1;
    };
    // The response's own item carries its reasoning; the second call's item is made by the dispatch.
    chat::MessagePlanItem first;
    first.id = "item-1";
    first.reasoning_content = "why";
    records.push_back(chat::make_message_info(first));
    int made = 0;
    // Makes the plan item for a call after the first, with ids counted up from "item-new-1".
    auto new_item = [&made] {
        chat::MessagePlanItem item;
        item.id = "item-new-" + std::to_string(++made);
        return item;
    };
    std::vector<PlanItemLLMResponseToolcall> calls(2);
    // The fourth field is the text that goes with the call; together with the item's reasoning it
    // forms the content handed to the count.
    calls[0] = {"c1", "r", "not_a_tool", "the answer", bj::object(), std::nullopt};
    calls[1] = {"c2", "r", "not_a_tool", "", bj::object(), std::nullopt};
    ToolDispatchInputs in{plan_context, entity, sender, nullptr, services, state, records, 0, new_item, plan_items,
                          agent_v3::AgentType::builder};
    ASSERT_TRUE(run(dispatch_tool_calls(std::move(in), std::move(calls))));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].plan_item_id, "item-1");
    // Reasoning and text are joined by an empty line. The second item has neither, yet its hit is
    // still sent, with the separator alone.
    EXPECT_EQ(hits[0].text, "why\n\nthe answer");
    EXPECT_EQ(hits[1].plan_item_id, "item-new-1");
    EXPECT_EQ(hits[1].text, "\n\n");

    // A failing count is only a warning.
    fail = true;
    // The capture starts before the call, so that its warning is caught.
    http_test::LogCapture log;
    run(try_hit_core_memories(services.hit_core_memories, chat::AgentContext(), "p", "", ""));
    EXPECT_TRUE(log.contains("[try_hit_core_memories] hit core memories for plan item p with content \n\n failed with "
                             "error store down"))
        << log.joined();
}

// ---- what a finished call adds to the turn ----

toolcall::RenderedToolcall built(std::optional<std::string> text, bj::value params,
                                 ToolcallStatusForTest status = ToolcallStatusForTest::success,
                                 bj::value data = bj::object()) {
    // The defaults make a successful result with empty data. Passing no text stands for a call
    // without rendered output.
    toolcall::RenderedToolcall r;
    r.text = std::move(text);
    r.params = std::move(params);
    r.result.status = status;
    r.result.data = std::move(data);
    return r;
}

TEST(ToolDispatch, BuiltResultsCountTheirTokensAndIntegrationCodesStopTheStep) {
    // Text and parameters each count bytes / 3.3 rounded up; a failed call has no text.
    EXPECT_EQ(tool_result_token_total({}), 0);
    // Ten bytes over 3.3 is 3.03, counted as 4, and the two bytes of {} count as 1. Rounding is
    // done per part and not on the sum: 12 bytes together would give 4, not 5.
    EXPECT_EQ(tool_result_token_total({built(std::string(10, 'x'), bj::object())}), 4 + 1);
    // The 16 bytes of {"path":"a.txt"} give 4.85, so 5, with nothing added for the absent text.
    EXPECT_EQ(tool_result_token_total({built(std::nullopt, bj::parse(R"({"path":"a.txt"})"))}), 5);
    EXPECT_EQ(tool_result_token_total({built(std::string(33, 'x'), bj::object()), built(std::nullopt, bj::object())}),
              10 + 1 + 1);

    using S = ToolcallStatusForTest;
    const bj::value failing = bj::parse(R"({"payload":null,"code":3,"error_message":"no project"})");
    const bj::value fine = bj::parse(R"({"code":0})");
    struct Row {
        const char* what;
        std::string tool;
        std::vector<toolcall::RenderedToolcall> results;
        bool stops;
    };
    // The step stops when a stripe or supabase tool ran successfully and the data of its first
    // result has a code other than 0. A failed run does not stop it, nor does a code that is text
    // and not a number, an empty list or another tool with the same data.
    const std::vector<Row> rows{
        {"stripe with a code", "stripe_get_config", {built("t", bj::object(), S::success, failing)}, true},
        {"supabase with a code", "supabase_get_project", {built("t", bj::object(), S::success, failing)}, true},
        {"code 0", "supabase_get_project", {built("t", bj::object(), S::success, fine)}, false},
        {"a failed run", "supabase_get_project", {built(std::nullopt, bj::object(), S::failed, failing)}, false},
        {"only the first result counts", "stripe_get_config",
         {built("t", bj::object(), S::success, fine), built("t", bj::object(), S::success, failing)}, false},
        {"data that does not decode", "stripe_get_config",
         {built("t", bj::object(), S::success, bj::parse(R"({"code":"3"})"))}, false},
        {"no result", "stripe_get_config", {}, false},
        {"another tool", "view_file", {built("t", bj::object(), S::success, failing)}, false},
    };
    for (const auto& row : rows) EXPECT_EQ(failure_code_stops(row.tool, row.results), row.stops) << row.what;
}

// Every finished call reports its token usage, also with nothing built; the browser lock follows
// only successful lock calls.
TEST(ToolDispatch, EachFinishedCallReportsItsTokenUsage) {
    PlanContext plan_context;
    plan_context.agent_context = std::make_shared<const chat::AgentContext>();
    auto entity = std::make_shared<testing::ChatContextEntityFake>();
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    ToolTurnState state;
    std::vector<chat::MessageInfo> records;
    std::vector<PlanItem> plan_items;
    std::vector<ToolTokenUsage> usages;
    std::mutex m;
    ToolDispatchServices services;
    // Silences the analytics, which this test does not look at.
    services.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
    services.report_tokens = [&](const chat::AgentContext&, const ToolTokenUsage& usage) {
        std::lock_guard lock(m);
        usages.push_back(usage);
    };
    TaskEntity::Ids ids;
    ids.task_id = "task-1";
    // Unlike the dispatch tests above, this one passes a task, since it checks what the dispatch
    // leaves there: copies of the finished items and the browser lock.
    auto task = std::make_shared<TaskEntity>(std::move(ids), nullptr, base::task_runtime().executor());
    ToolDispatchInputs in{plan_context, entity, sender,        task, services, state, records, 0, {}, plan_items,
                          agent_v3::AgentType::builder};
    std::vector<PlanItemLLMResponseToolcall> calls(2);
    calls[0] = {"c1", "r", "browser_lock", "", bj::object(), std::nullopt};
    calls[1] = {"c2", "r", "view_file", "", bj::object(), std::nullopt};
    // The value says whether the step has to stop. It is false here, and a failed tool is not an
    // error of the dispatch itself.
    auto stop = run(dispatch_tool_calls(std::move(in), std::move(calls)));
    ASSERT_TRUE(stop);
    EXPECT_FALSE(*stop);
    ASSERT_EQ(usages.size(), 2u);
    EXPECT_EQ(usages[0].tool_name, "browser_lock");
    EXPECT_EQ(usages[1].tool_name, "view_file");
    // Nothing was rendered without a service, so the total is 0, but the report is still sent.
    EXPECT_EQ(usages[0].total_token, 0);
    EXPECT_EQ(plan_items.size(), 2u);
    // The task keeps its own copy of each finished item.
    const auto kept = task->plan_items();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].tool_call.toolcall_id, "c2");
    // Completed means that the call is over, not that it succeeded: without a service the run
    // failed.
    EXPECT_EQ(kept[1].tool_call.status, ToolStatus::Completed);
    // Without a service the lock call failed: the flag stays off.
    EXPECT_FALSE(task->is_browser_locked());
}

// Unsafe auto-run is open to internal users and, when the dynamic configuration says so, to
// evaluation runs; the configuration is not asked for an internal user.
TEST(ToolDispatch, InternalUsersAndEvaluationRunsMayAutoRunUnsafely) {
    struct Row {
        bool internal, evaluation;
        bool allowed;
        // How often the dynamic configuration is read: zero shows that the internal flag is looked
        // at first and settles the matter.
        int asked;
    };
    const Row rows[] = {{true, false, true, 0}, {false, true, true, 1}, {false, false, false, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.internal << row.evaluation);
        PlanContext plan_context;
        chat::AgentContext agent;
        agent.user_info.is_internal = row.internal;
        plan_context.agent_context = std::make_shared<const chat::AgentContext>(agent);
        auto entity = std::make_shared<testing::ChatContextEntityFake>();
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        ToolTurnState state;
        std::vector<chat::MessageInfo> records;
        std::vector<PlanItem> plan_items;
        std::vector<bool> allowed;
        int asked = 0;
        ToolDispatchServices services;
        services.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
        services.report_tokens = [](const chat::AgentContext&, const ToolTokenUsage&) {};
        services.evaluation_enabled = [&](chat::AgentContext) -> boost::asio::awaitable<bool> {
            ++asked;
            co_return row.evaluation;
        };
        // Notes the last argument, the permission to run unsafely, and answers that no
        // confirmation is needed, so the dispatch goes on to its end.
        services.manual_confirm = [&](bj::value, std::optional<bj::value>, std::shared_ptr<const chat::AgentContext>,
                                      std::string, std::string,
                                      bool allow_unsafe) -> boost::asio::awaitable<run_policy::ManualConfirmInfo> {
            allowed.push_back(allow_unsafe);
            co_return run_policy::ManualConfirmInfo{};
        };
        ToolDispatchInputs in{plan_context, entity, std::move(sender), nullptr, services, state, records, 0, {},
                              plan_items,   agent_v3::AgentType::builder};
        std::vector<PlanItemLLMResponseToolcall> calls(1);
        // A command is used because its decision passes through manual_confirm.
        calls[0] = {"c1", "r", "run_command", "", bj::parse(R"({"command":"ls"})"), std::nullopt};
        ASSERT_TRUE(run(dispatch_tool_calls(std::move(in), std::move(calls))));
        // Comparing the whole list also checks that the decision is asked for exactly once.
        EXPECT_EQ(allowed, std::vector<bool>{row.allowed});
        EXPECT_EQ(asked, row.asked);
    }
}

// Each decision is reported with its findings; a call that needs no confirmation reaches the IDE
// as confirmed (not auto-confirmed), a held one as unconfirmed.
TEST(ToolDispatch, DecisionsAreReportedAndShownByWhatTheyNeed) {
    // Left at its defaults, which ask for no confirmation and name no mode, to show what is
    // reported for missing values.
    run_policy::ManualConfirmInfo free;
    run_policy::ManualConfirmInfo held;
    held.need_manual_confirm = true;
    held.manual_confirm_reason = run_policy::ManualConfirmReason::in_red_list;
    held.run_mode_info.run_mode = "whitelist";
    held.run_mode_info.block_command_list = std::vector<std::string>{"rm a", "rm b"};
    held.run_mode_info.running_command_list = std::vector<std::string>{"ls"};
    held.run_mode_info.run_mode_version = "v2";
    held.run_mode_info.now_run_mode = "manual";
    struct Row {
        run_policy::ManualConfirmInfo decision;
        std::string first_status;
        std::string reason, auto_run, mode, running, blocked, version, now;
    };
    // Missing texts are reported as "unknown" while missing lists become empty, and a list is
    // joined by commas: "rm a" and "rm b" give "rm a,rm b". The auto_run column is the opposite of
    // needing confirmation, written as text.
    const std::vector<Row> rows{
        {free, "confirmed", "unknown", "true", "unknown", "", "", "unknown", "unknown"},
        {held, "unconfirmed", "in_red_list", "false", "whitelist", "ls", "rm a,rm b", "v2", "manual"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first_status);
        PlanContext plan_context;
        plan_context.chat_session_id = "s1";
        plan_context.agent_context = std::make_shared<const chat::AgentContext>();
        auto entity = std::make_shared<testing::ChatContextEntityFake>();
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        ToolTurnState state;
        std::vector<chat::MessageInfo> records;
        std::vector<PlanItem> plan_items;
        std::vector<telemetry::AgentToolcallManualConfirmQuenbyParams> reported;
        ToolDispatchServices services;
        services.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
        services.report_tokens = [](const chat::AgentContext&, const ToolTokenUsage&) {};
        services.evaluation_enabled = [](chat::AgentContext) -> boost::asio::awaitable<bool> { co_return false; };
        services.report_manual_confirm = [&](const chat::AgentContext&,
                                             const telemetry::AgentToolcallManualConfirmQuenbyParams& p) {
            reported.push_back(p);
        };
        const auto decision = row.decision;
        services.manual_confirm = [decision](bj::value, std::optional<bj::value>, std::shared_ptr<const chat::AgentContext>,
                                             std::string, std::string,
                                             bool) -> boost::asio::awaitable<run_policy::ManualConfirmInfo> {
            co_return decision;
        };
        // The sender is moved in so that the test keeps no live one. The recv loop below ends when
        // the queue does, which a sender held here would delay.
        ToolDispatchInputs in{plan_context, entity, std::move(sender), nullptr, services, state, records, 0, {},
                              plan_items,   agent_v3::AgentType::builder};
        std::vector<PlanItemLLMResponseToolcall> calls(1);
        calls[0] = {"c1", "r", "run_command", "", bj::parse(R"({"command":"ls"})"), std::nullopt};
        ASSERT_TRUE(run(dispatch_tool_calls(std::move(in), std::move(calls))));
        std::vector<chat::MessageConfirmInfo> shown;
        // Takes what was sent until the queue reports its end, keeping the messages that carry
        // confirmation details.
        while (auto item = run(receiver.recv()))
            if (auto* out = std::get_if<TurnMessage>(&*item)) {
                auto m = std::move(*out).take();
                if (m.plan_item && m.plan_item->confirm_info) shown.push_back(*m.plan_item->confirm_info);
            }
        // Nothing here can take the user's answer: the held call fails before any wait shows it.
        ASSERT_FALSE(shown.empty());
        // The first message matters: later ones can show another status after the call has run or
        // failed.
        EXPECT_EQ(shown.front().confirm_status, row.first_status);
        EXPECT_FALSE(shown.front().auto_confirm);
        ASSERT_EQ(reported.size(), 1u);
        const auto& r = reported[0];
        EXPECT_EQ(r.session_id, "s1");
        EXPECT_EQ(r.toolcall_name, "run_command");
        EXPECT_EQ(r.toolcall_params, R"({"command":"ls"})");
        EXPECT_EQ(r.manual_confirm_reason, row.reason);
        EXPECT_EQ(r.auto_run, row.auto_run);
        EXPECT_EQ(r.auto_run_mode, row.mode);
        EXPECT_EQ(r.running_command_list, row.running);
        EXPECT_EQ(r.block_command_list, row.blocked);
        EXPECT_EQ(r.run_mode_version, row.version);
        EXPECT_EQ(r.now_run_mode, row.now);
        EXPECT_EQ(r.has_network_control, "false");
    }
}

// Toward the IDE an ExitPlanMode call shows the session's plan file instead of the plan text, and
// a WebFetch call shows as a one-result WebSearch of its address.
TEST(ToolDispatch, PlanExitAndPageFetchCallsReachTheIdeInTheirShownForm) {
    PlanContext plan_context;
    chat::AgentContext agent;
    agent.chat_session_id = "session-plan-file";
    plan_context.agent_context = std::make_shared<const chat::AgentContext>(agent);
    // The registry outlives this test, so the entry is removed at the end under the same session
    // id.
    plan_file_registry().record("session-plan-file", "/plans/p.md");
    auto entity = std::make_shared<testing::ChatContextEntityFake>();
    auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
    ToolTurnState state;
    std::vector<chat::MessageInfo> records;
    std::vector<PlanItem> plan_items;
    ToolDispatchServices services;
    services.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
    services.report_tokens = [](const chat::AgentContext&, const ToolTokenUsage&) {};
    services.manual_confirm = [](bj::value, std::optional<bj::value>, std::shared_ptr<const chat::AgentContext>,
                                 std::string, std::string, bool) -> boost::asio::awaitable<run_policy::ManualConfirmInfo> {
        co_return run_policy::ManualConfirmInfo{};
    };
    ToolDispatchInputs in{plan_context, entity, std::move(sender), nullptr, services, state, records, 0, {},
                          plan_items,   agent_v3::AgentType::builder};
    std::vector<PlanItemLLMResponseToolcall> calls(2);
    calls[0] = {"c1", "r", "ExitPlanMode", "", bj::parse(R"({"plan":"# the plan"})"), std::nullopt};
    calls[1] = {"c2", "r", "WebFetch", "", bj::parse(R"({"url":"https://example.invalid/a","prompt":"p"})"),
                std::nullopt};
    ASSERT_TRUE(run(dispatch_tool_calls(std::move(in), std::move(calls))));
    std::map<std::string, std::pair<std::string, bj::value>> shown;  // last form per call id
    while (auto item = run(receiver.recv()))
        if (auto* out = std::get_if<TurnMessage>(&*item)) {
            auto m = std::move(*out).take();
            // Messages without a plan item say nothing about a call's shown form.
            if (!m.plan_item) continue;
            const auto& call = m.plan_item->tool_call_info;
            shown[call.id] = {call.name, call.params};
        }
    ASSERT_TRUE(shown.contains("c1"));
    EXPECT_EQ(shown["c1"].first, "ExitPlanMode");
    // The plan text is emptied and the path recorded for the session is added.
    EXPECT_EQ(bj::serialize(shown["c1"].second), R"({"plan":"","filePath":"/plans/p.md"})");
    ASSERT_TRUE(shown.contains("c2"));
    EXPECT_EQ(shown["c2"].first, "WebSearch");
    // The address moves from "url" to "query", with a count of 1 and an empty "lr" added, while
    // "prompt" is kept.
    EXPECT_EQ(bj::serialize(shown["c2"].second), R"({"prompt":"p","query":"https://example.invalid/a","num":1,"lr":""})");
    // The stored records keep the calls as the model made them.
    EXPECT_EQ(records[0].plan_item->tool_call_info.name, "ExitPlanMode");
    EXPECT_EQ(records[1].plan_item->tool_call_info.name, "WebFetch");
    plan_file_registry().remove("session-plan-file");
}


// A server-run result is committed by itself at once with the sub-agent action when it asked to run
// in the background; otherwise only where calls run side by side.
TEST(ToolDispatch, AServerRunResultIsCommittedOnItsOwnWhereTheRunOrTheAgentKindAsks) {
    // Builds the stored text of a call answered by the server, with the arguments as a string
    // inside it, so the flag has to be read out of nested JSON.
    const auto result = [](std::string argument) {
        return json::to_json_text(toolcall::make_toolcall_result(
            ToolcallStatusForTest::no_need_execute, std::nullopt,
            bj::object{{"argument", std::move(argument)}, {"origin_tool_name", "run_agent"}}));
    };
    model::CustomModel off;
    off.extra_config.emplace();
    // Takes away the separate commit that a coder gets otherwise, as the two coder rows show.
    off.extra_config->v3_parallel_agents_disabled = true;
    using agent_v3::AgentType;
    struct Row {
        const char* what;
        std::string result;
        AgentType type;
        const model::CustomModel* model;
        bool needed;
        std::optional<BackgroundAgentInfo> info;
    };
    // A background run is committed on its own even for a chat agent, but the flag has to be a
    // JSON true and not text. Without it the agent kind decides, and that holds even when the
    // result cannot be read: a DSL agent commits "{" on its own too. The information is set for a
    // background run alone.
    const std::vector<Row> rows{
        {"a background run, any kind", result(R"({"run_in_background":true})"), AgentType::chat, nullptr, true,
         BackgroundAgentInfo::run_sub_agent},
        {"the flag as text", result(R"({"run_in_background":"true"})"), AgentType::chat, nullptr, false, std::nullopt},
        {"a DSL agent", result("{}"), AgentType::dsl_agent, nullptr, true, std::nullopt},
        {"a coder", result("{}"), AgentType::vond_coder, nullptr, true, std::nullopt},
        {"a coder, parallel agents off", result("{}"), AgentType::vond_coder, &off, false, std::nullopt},
        {"a result that does not read", "{", AgentType::dsl_agent, nullptr, true, std::nullopt},
        {"a builder", result("{}"), AgentType::builder, nullptr, false, std::nullopt},
    };
    for (const auto& row : rows) {
        auto decision = parallel_commit_decision(row.result, row.type, row.model);
        EXPECT_EQ(decision.needed, row.needed) << row.what;
        EXPECT_EQ(decision.info, row.info) << row.what;
    }
}

// ---- what a tool hears of its calls ----

class HookedTool final : public toolcall::BaseTool {
public:
    // The tool takes the definition of DeleteFile, so a call by that name is routed to it once the
    // service lists it as a wrapped tool.
    HookedTool() : BaseTool(toolcall::new_tool_definition(toolcall::ToolName::DeleteFile, "", true, 0).value()) {}
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                    std::string, bj::value) override {
        std::lock_guard lock(m_);
        seen_.push_back("run");
        co_return bj::value(bj::object{{"status", "success"}, {"error_message", ""}, {"data", bj::object()}});
    }
    boost::asio::awaitable<void> hook(toolcall::SharedToolcallContext, toolcall::ToolHookEvent e) override {
        std::string outcome = "none";
        // Three cases are told apart: no outcome, as for a skipped call, an outcome that is an
        // error, and a result, whose status is serialised and so appears with its quotes, as
        // "success".
        if (e.outcome) outcome = *e.outcome ? bj::serialize(e.outcome->value().at("status")) : "error";
        std::lock_guard lock(m_);
        seen_.push_back("hook " + std::to_string(e.phase) + " " + e.tool_name + " " + e.toolcall_id.value_or("-") + " " +
                        e.agent_run_id + " " + bj::serialize(e.params) + " " + outcome);
        co_return;
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> seen_;
};

// A call that runs is followed by its tool's hook in phase 2 with its result; a skipped one (here a
// held delete that a new query ends while it waits for the user) has the hook in phase 3 before it
// is recorded, with no outcome.
TEST(ToolDispatch, TheToolHearsOfARunAfterItAndOfASkipBeforeIt) {
    // The same call is made twice: first free to run, then held for the user's decision.
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held);
        auto tool = std::make_shared<HookedTool>();
        auto service = std::make_shared<toolcall::ToolcallServiceImpl>(
            std::make_shared<toolcall::ToolcallRepositoryImpl>(), std::make_shared<toolcall::UnavailableApplyOperations>(),
            std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<toolcall::RememberedCommands>(),
            std::make_shared<ckg::CKGService>(), std::make_shared<toolcall::UnavailableTodoListService>(),
            std::make_shared<toolcall::UnavailableDiagnosticService>(), nullptr,
            std::make_shared<web_search::UnavailableSearchService>());
        service->set_wrapped_tools([tool]() -> std::vector<toolcall::SharedTool> { return {tool}; });
        PlanContext plan_context;
        plan_context.agent_context = std::make_shared<const chat::AgentContext>();
        auto entity = std::make_shared<testing::ChatContextEntityFake>();
        auto [sender, receiver] = TurnOutputQueue::make(base::task_runtime().executor());
        ToolTurnState state;
        std::vector<chat::MessageInfo> records;
        std::vector<PlanItem> plan_items;
        ToolDispatchServices services;
        services.toolcalls = service;
        services.report_tool_call = [](const telemetry::AgentToolCallQuenbyParams&, telemetry::QuenbyEventKind) {};
        services.report_tokens = [](const chat::AgentContext&, const ToolTokenUsage&) {};
        services.report_manual_confirm = [](const chat::AgentContext&,
                                            const telemetry::AgentToolcallManualConfirmQuenbyParams&) {};
        services.evaluation_enabled = [](chat::AgentContext) -> boost::asio::awaitable<bool> { co_return false; };
        services.manual_confirm = [held](bj::value, std::optional<bj::value>, std::shared_ptr<const chat::AgentContext>,
                                         std::string, std::string,
                                         bool) -> boost::asio::awaitable<run_policy::ManualConfirmInfo> {
            run_policy::ManualConfirmInfo info;
            info.need_manual_confirm = held;
            co_return info;
        };
        base::CancellationToken stop;
        auto control = core::FrameworkTask::create("task-h", stop);
        TaskEntity::Ids ids;
        ids.task_id = "task-h";
        auto task = std::make_shared<TaskEntity>(std::move(ids), nullptr, base::task_runtime().executor());
        // The control is where the dispatch registers its wait. Through it the test sees that the
        // call is held and sends the new query.
        task->set_control(control);
        ToolDispatchInputs in{plan_context, entity, std::move(sender), task, services, state, records, 0, {},
                              plan_items,   agent_v3::AgentType::builder};
        std::vector<PlanItemLLMResponseToolcall> calls(1);
        calls[0] = {"c1", "r", "DeleteFile", "", bj::parse(R"({"file_path":"x.md"})"), std::nullopt};
        // Started without waiting for it, because the held call ends after the test has sent its
        // query.
        auto pending = start(dispatch_tool_calls(std::move(in), std::move(calls)));
        if (held) {
            // Polls until the wait is registered; a query sent earlier could find nothing to
            // interrupt.
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (control.waiting_decisions() < 1 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
            ASSERT_EQ(control.waiting_decisions(), 1u);
            core::MessageQueueEntry entry;
            entry.user_message_id = "u2";
            core::send_task_message(control, core::task_message::NewQuery{std::move(entry)});
        }
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        // A skipped call is not a failure of the dispatch, so both runs give a value.
        ASSERT_TRUE(pending.get());
        const std::string hook = held ? R"(hook 3 DeleteFile c1 r {"file_path":"x.md"} none)"
                                      : R"(hook 2 DeleteFile c1 r {"file_path":"x.md"} "success")";
        // A skipped call must not show "run": its tool was told of the skip and did nothing else.
        const auto expected = held ? std::vector<std::string>{hook} : std::vector<std::string>{"run", hook};
        EXPECT_EQ(tool->seen(), expected);
        // The skipped call is recorded as well, with a result of its own, so the call is not left
        // without an answer.
        ASSERT_EQ(plan_items.size(), 1u);
        EXPECT_EQ(toolcall::format_toolcall_result(plan_items[0].tool_call.tool_result.value_or("")).status,
                  held ? ToolcallStatusForTest::skipped : ToolcallStatusForTest::success);
    }
}

}  // namespace
}  // namespace corvo::plan
