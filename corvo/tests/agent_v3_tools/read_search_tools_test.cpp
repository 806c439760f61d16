// The v3 Read, LS, Glob and Grep tools over a temporary folder, the shared path frame, and the
// fronts over the legacy edit and delete tools.
#include "domain/agent_v3/tools/glob_tool.hpp"
#include "domain/agent_v3/tools/grep_tool.hpp"
#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"
#include "domain/agent_v3/tools/search_replace_tool.hpp"
#include "../rules/rule_service_stub.hpp"

#include "file_tool_fakes.hpp"
#include "../agent_v3/tools/tool_test_support.hpp"
#include "../telemetry_bridge/log_capture.hpp"

#include "corvo/base/encoding.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using testing::always;
using testing::call_tool;
using testing::FolderEnvironment;
using testing::run;
using testing::shown;
namespace fs = std::filesystem;

const bj::value object_schema = bj::parse(R"({"type":"object"})");

const framework::tool::SuccessResponse& success_response(const framework::tool::ToolResult& r) {
    return std::get<framework::tool::SuccessResponse>(*r);
}

// ---- the frame ----

TEST(FileToolFrame, ProductUrisAndScenes) {
    const std::pair<std::string, bool> uris[] = {
        {"vemo://", true}, {"vemo://docs/a.md", true}, {"Vemo://a", false}, {"x/vemo://a", false}, {"vemo:/", false},
        {"", false},
    };
    for (const auto& [path, expected] : uris) EXPECT_EQ(is_product_uri(path), expected) << path;
    const std::pair<std::uint8_t, AgentScene> scenes[] = {
        {0, AgentScene::builder},      {1, AgentScene::builder},        {2, AgentScene::builder},
        {3, AgentScene::chat},         {5, AgentScene::builder},        {9, AgentScene::ui_builder_v2},
        {12, AgentScene::vond_coder},  {13, AgentScene::builder_v3},    {15, AgentScene::chat_v3},
        {16, AgentScene::builder_v3},  {20, AgentScene::builder},       {22, AgentScene::vond_builder},
        {23, AgentScene::refactor},    {27, AgentScene::code_reviewer}, {28, AgentScene::builder},
        {29, AgentScene::code_review_summary}, {30, AgentScene::builder}, {255, AgentScene::builder},
    };
    for (const auto& [type, scene] : scenes) EXPECT_EQ(agent_scene_of(type), scene) << int(type);
}

TEST(FileToolFrame, OnlyProductUrisBehindTheOpenGateAreResolved) {
    FolderEnvironment env;
    EXPECT_EQ(run(resolve_cfs_path(env, "vemo://a.md")), "vemo://a.md");  // gate closed
    env.virtual_paths = true;
    EXPECT_EQ(run(resolve_cfs_path(env, "vemo://a.md")), env.path("docs/a.md"));
    EXPECT_EQ(run(resolve_cfs_path(env, "/x/vemo://a.md")), "/x/vemo://a.md");
    auto failed = run(resolve_cfs_path(env, "vemo://bad"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "[cfs_resolve] CFS error (code=3): no such product");
}

// ---- Read ----

// The IDE's rules for every file, and a project rule service that lets a rule through once per
// session.
class OneRule final : public context_enricher::EnricherIde {
public:
    boost::asio::awaitable<std::expected<std::vector<context_enricher::RuleDetail>, std::string>> get_rules_details(
        chat::AgentContext, std::string) override {
        std::vector<context_enricher::RuleDetail> rules;
        rules.push_back({.file_path = "/rules/style.md", .content = "Use tabs.", .mode = "alwaysApply"});
        rules.push_back({.file_path = "/rules/style.md", .content = "Use tabs.", .mode = "alwaysApply"});
        co_return rules;
    }
    boost::asio::awaitable<std::expected<std::vector<ide_command::ListItem>, std::string>> list_folder_entries(
        chat::AgentContext, std::string) override {
        co_return std::vector<ide_command::ListItem>();
    }
};

class OncePerSession final : public rules::testing::RuleServiceStub {
public:
    std::set<std::pair<std::string, std::string>> attached;
    int recordings = 0;
    boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(
        std::string session, std::optional<std::string>, bool, std::string path, std::optional<std::string>) override {
        co_return !attached.contains({session, path});
    }
    boost::asio::awaitable<rules::Tracked> record_attached_rules(std::string session, std::optional<std::string>, bool,
                                                                 std::string, std::vector<std::string> paths) override {
        ++recordings;
        for (auto& p : paths) attached.insert({session, p});
        co_return rules::Tracked{};
    }
};

struct Projects {
    std::shared_ptr<OncePerSession> service = std::make_shared<OncePerSession>();
    std::shared_ptr<rules::RuleServiceRegistry> registry =
        std::make_shared<rules::RuleServiceRegistry>([s = service] { return s; });
};

struct ReadFixture {
    std::shared_ptr<FolderEnvironment> env = std::make_shared<FolderEnvironment>();
    std::shared_ptr<Projects> projects = std::make_shared<Projects>();
    std::shared_ptr<framework::tool::Tool> tool;
    ReadFixture() {
        auto services = std::make_shared<context_enricher::EnricherServices>();
        services->ide = std::make_shared<OneRule>();
        services->rules = projects->registry;
        tool = framework::tool::make_tool<ReadTool>("read", object_schema, always(env), services);
    }
    std::string read(bj::value args) { return shown(call_tool(*tool, std::move(args))); }
};

TEST(ReadTool, AWindowOfNumberedLines) {
    ReadFixture f;
    std::string text;
    for (int i = 1; i <= 120; ++i) text += "line " + std::to_string(i) + "\n";
    f.env->put("a.txt", text);
    const std::string path = f.env->path("a.txt");
    const std::string window = f.read(bj::value{{"file_path", path}, {"offset", 99}, {"limit", 3}});
    EXPECT_TRUE(window.starts_with(" 99\u2192line 99\n100\u2192line 100\n101\u2192line 101\n\nRules relevant to this file:"))
        << window;
    // Past the end: the reminder and nothing else.
    EXPECT_EQ(f.read(bj::value{{"file_path", path}, {"offset", 121}}),
              "<system-reminder>\nWarning: the file exists but is shorter than the provided offset (121). The file "
              "has 120 lines.\n</system-reminder>");
    EXPECT_EQ(f.read(bj::value{{"file_path", f.env->path("missing.txt")}}),
              "fail: Failed to read file: " + f.env->path("missing.txt") + ", File not found: " + f.env->path("missing.txt"));
    EXPECT_EQ(shown(call_tool(*f.tool, std::nullopt)), "fail: invalid param for tool Read expect param_type {\"type\":\"object\"}");
    // An image name goes to the image read, which finds no such file.
    EXPECT_EQ(f.read(bj::value{{"file_path", f.env->path("photo.JpEg")}}),
              "fail: File not exists: " + f.env->path("photo.JpEg"));
}

TEST(ReadTool, ARuleIsAttachedOncePerConversation) {
    ReadFixture f;
    f.env->put("a.txt", "x\n");
    const bj::value args{{"file_path", f.env->path("a.txt")}};
    const std::string first = f.read(args);
    EXPECT_EQ(first, "1\u2192x\n\nRules relevant to this file:\n\nRule Name: /rules/style.md\n\n```\nUse tabs.\n```");
    EXPECT_EQ(f.projects->service->recordings, 1);
    EXPECT_EQ(f.read(args), "1\u2192x");
    EXPECT_EQ(f.projects->service->recordings, 1);  // nothing attached, nothing recorded
    // Another conversation gets the rule again.
    f.env->agent.chat_session_id = "session-2";
    EXPECT_EQ(f.read(args), first);
}

TEST(ReadTool, ProductUrisReadThroughTheGraphWithoutRules) {
    ReadFixture f;
    f.env->virtual_paths = true;
    f.env->virtual_files["vemo://plain.md"] = "not base64!";
    f.env->virtual_files["vemo://coded.md"] = base::base64_encode("decoded\ntext");
    f.env->virtual_files["vemo://binary.md"] = base::base64_encode("\xff\xfe");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://plain.md"}}), "1\u2192not base64!");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://coded.md"}}), "1\u2192decoded\n2\u2192text");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://binary.md"}}),
              "fail: Failed to read virtual file vemo://binary.md: [cfs_read] invalid UTF-8 content: invalid utf-8 "
              "sequence from index 0");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://gone.md"}}),
              "fail: Failed to read virtual file vemo://gone.md: [cfs_read] CFS error (code=2): ");
    EXPECT_EQ(f.projects->service->recordings, 0);
    // With the gate closed the URI goes to the IDE as a path.
    f.env->virtual_paths = false;
    EXPECT_TRUE(f.read(bj::value{{"file_path", "vemo://plain.md"}}).starts_with("fail: Failed to read file: vemo://plain.md"));
}

// ---- LS ----

TEST(LsTool, RendersATreeUnderTheWorkspaceRoot) {
    FolderEnvironment env;
    env.put("src/b.txt", "");
    env.put("src/a/x.cpp", "");
    fs::create_directories(env.root / "src" / "c");
    const std::string root = env.root.string();
    EXPECT_EQ(render_ls_result({root + "/src/b.txt", root + "/src/a/x.cpp", root + "/src/c", "/elsewhere/z"}, root, false),
              "- " + root + "/\n  - src/\n    - a/\n      - x.cpp\n    - c/\n    - b.txt\n\n");
    const std::string limited = render_ls_result({}, "vemo://docs", true);
    EXPECT_EQ(limited,
              "There are more than 40000 characters in the repository (ie. either there are lots of files, or there "
              "are many long filenames). Use the LS tool (passing a specific directory path) and other tools to "
              "explore nested directories. The first 40000 characters are included below:\n- vemo://docs/\n\n");
    EXPECT_EQ(render_ls_result({"vemo://docs/api_{virtual_dir}", "vemo://docs/g.md"}, "vemo://docs", false),
              "- vemo://docs/\n  - api/\n  - g.md\n\n");
    // A root that is a text prefix but not a whole component leaves the paths out.
    EXPECT_EQ(render_ls_result({"/work/app/x"}, "/work/ap", false), "- /work/ap/\n\n");
}

TEST(LsTool, ListsThroughTheIdeOrTheGraph) {
    auto env = std::make_shared<FolderEnvironment>();
    env->put("src/main.cpp", "");
    auto tool = framework::tool::make_tool<LSTool>("ls", object_schema, always(env));
    const std::string root = env->root.string();
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"path", root}, {"ignore", bj::array{"*.o"}}})),
              "- " + root + "/\n  - src/\n    - main.cpp\n\n");
    EXPECT_EQ(env->log.back(), "list " + root + " without *.o");
    env->virtual_paths = true;
    auto listed = call_tool(*tool, bj::value{{"path", "vemo://docs/"}});
    EXPECT_EQ(shown(listed), "- vemo://docs/\n  - api/\n  - guide.md\n\n");
    EXPECT_EQ(success_response(listed).original_result.at("data").at("files"),
              bj::parse(R"(["vemo://docs/guide.md","vemo://docs/api_{virtual_dir}"])"));
    // Every trailing "/" goes before the entry's, the scheme's own too.
    EXPECT_EQ(success_response(call_tool(*tool, bj::value{{"path", "vemo://"}})).original_result.at("data").at("files"),
              bj::parse(R"(["vemo:/guide.md","vemo:/api_{virtual_dir}"])"));
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"path", "vemo://bad"}})),
              "fail: Failed to list virtual directory vemo://bad: graph down");
    env->agent.workspace_folders.reset();
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"path", root}})), "fail: No workspace folder");
}

// ---- Glob ----

TEST(GlobTool, PastTwoHundredHitsTheNewestAreKeptWithTheNotice) {
    auto env = std::make_shared<FolderEnvironment>();
    const std::string a = env->root.string() + "/a", b = env->root.string() + "/b";
    env->agent.workspace_folders = std::vector<std::string>{a, b};
    for (int i = 0; i < 150; ++i) {
        env->search_hits.push_back(FileItem{a + "/f" + std::to_string(i), 1, i * 2, std::nullopt});
        env->search_hits.push_back(FileItem{b + "/g" + std::to_string(i), 1, i * 2 + 1, std::nullopt});
    }
    auto tool = framework::tool::make_tool<GlobTool>("glob", object_schema, always(env));
    auto result = call_tool(*tool, bj::value{{"pattern", "**/*"}});
    ASSERT_TRUE(result) << shown(result);
    const auto& files = success_response(result).original_result.at("data").at("files").as_array();
    ASSERT_EQ(files.size(), 200u);
    EXPECT_EQ(files.front().at("absPath"), bj::value(b + "/g149"));
    EXPECT_EQ(files.back().at("absPath"), bj::value(a + "/f50"));
    const std::string text = shown(result);
    EXPECT_TRUE(text.starts_with(b + "/g149\n" + a + "/f149\n")) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("\n\nThe search result reaches the maximum result count limitation (200), the result "
                               "is incomplete. You can try to use a more specific file pattern or a smaller scope to "
                               "search."));
    EXPECT_EQ(env->log.front(), "search **/* in " + a + " max 200");

    // Hits with equal times keep their order; none is "No file found"; a failed search fails the call.
    env->search_hits = {FileItem{a + "/x", 1, 5, 3}, FileItem{a + "/y", 1, 5, std::nullopt}};
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}, {"path", a}})), a + "/x\n" + a + "/y");
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}, {"path", "/nothing"}})), "No file found");
    env->search_errors[b] = "unknown error";
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}})), "fail: unknown error");
    env->agent.workspace_folders = std::vector<std::string>{};
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}, {"path", a}})), "fail: No workspace folder");
}

// ---- Grep ----

class GrepSearch : public ::testing::Test {
protected:
    FolderEnvironment env;
    std::expected<GrepResult, std::string> grep(bj::value args, std::vector<std::string> folders = {}) {
        if (folders.empty()) folders = {env.root.string()};
        std::optional<GrepParams> params;
        if (!args.is_null()) params = json::from_value<GrepParams>(args).value();
        return run(grep_search(std::move(folders), std::move(params), ripgrep_program(), std::chrono::seconds(30)));
    }
};

TEST_F(GrepSearch, ContentCountAndFiles) {
    if (::access(ripgrep_program().c_str(), X_OK) != 0) GTEST_SKIP() << "no ripgrep";
    env.put("a.txt", "alpha\nbeta alpha\ngamma\n");
    env.put("sub/b.md", "Alpha\n");
    const std::string a = env.path("a.txt");

    auto content = grep(bj::value{{"pattern", "alpha"}, {"output_mode", "content"}, {"glob", "*.txt"}});
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(content->content, a + ":1:alpha\n" + a + ":2:beta alpha");
    EXPECT_EQ(content->match_lines, 2u);
    EXPECT_EQ(content->match_files, 1u);

    auto count = grep(bj::value{{"pattern", "alpha"}, {"output_mode", "count"}, {"-i", true}});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(count->match_files, 2u);
    EXPECT_EQ(count->match_occurrences, 3u);

    auto files = grep(bj::value{{"pattern", "gamma"}});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->content, a);
    EXPECT_EQ(files->output_mode, "files_with_matches");

    auto limited = grep(bj::value{{"pattern", "a"}, {"output_mode", "content"}, {"glob", "*.txt"}, {"head_limit", 1},
                                  {"offset", 1}});
    ASSERT_TRUE(limited);
    // The model is told what head_limit left out.
    EXPECT_EQ(limited->content, a + ":2:beta alpha\n\n... [results cut after 1 line; more matched: search again with "
                                    "offset 2 for the next ones] ...");
    EXPECT_EQ(limited->match_lines, 1u);
    EXPECT_EQ(grep(bj::value{{"pattern", "nowhere"}})->content, "No matches found");

    // A relative path is the workspace's, not the process's working folder.
    auto relative = grep(bj::value{{"pattern", "Alpha"}, {"path", "sub"}});
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(relative->content, env.path("sub/b.md"));
}

// A pattern that matches everywhere is read only as far as the result needs: 100 lines unless more
// are asked for (1000 for a head_limit of 0), and never more than 40000 bytes of ripgrep's output.
// Unbounded, a search for "a" over a large tree held gigabytes before it answered.
TEST_F(GrepSearch, OutputIsReadUpToWhatTheResultNeeds) {
    if (::access(ripgrep_program().c_str(), X_OK) != 0) GTEST_SKIP() << "no ripgrep";
    std::string many;
    for (int i = 0; i < 3000; ++i) many += "hit " + std::to_string(i) + "\n";
    env.put("many.txt", many);
    // The whole lines of ripgrep's output ("<path>:<n>:hit <n-1>") that fit in 40000 bytes.
    std::size_t fit = 0;
    for (std::size_t bytes = 0;; ++fit) {
        bytes += env.path("many.txt").size() + std::to_string(fit + 1).size() + std::to_string(fit).size() + 7;
        if (bytes > 40000) break;
    }
    ASSERT_LT(fit, 1000u);
    struct Case {
        bj::value head_limit;
        std::size_t lines;
    };
    for (const Case& c : {Case{nullptr, 100}, Case{250, 250}, Case{0, fit}, Case{5000, fit}}) {
        bj::object args{{"pattern", "hit"}, {"output_mode", "content"}};
        if (!c.head_limit.is_null()) args["head_limit"] = c.head_limit;
        auto found = grep(args);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->match_lines, c.lines) << bj::serialize(c.head_limit);
        // Cut at head_limit or at ripgrep's output cap alike, the content says so.
        const std::string note = "\n\n... [results cut after " + std::to_string(c.lines) + " lines; more matched: search again with offset " +
                                 std::to_string(c.lines) + " for the next ones] ...";
        ASSERT_TRUE(found->content.ends_with(note)) << found->content.substr(found->content.size() - 200);
        EXPECT_LE(found->content.size() - note.size(), 40000u);
    }
    // Everything that matched fits: no note.
    auto all = grep(bj::value{{"pattern", "hit 2999"}, {"output_mode", "content"}});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->match_lines, 1u);
    EXPECT_EQ(all->content.find("results cut"), std::string::npos) << all->content;
    // Past the offset, the wanted lines.
    auto later = grep(bj::value{{"pattern", "hit"}, {"output_mode", "content"}, {"head_limit", 2}, {"offset", 10}});
    ASSERT_TRUE(later);
    EXPECT_EQ(later->content, env.path("many.txt") + ":11:hit 10\n" + env.path("many.txt") +
                                  ":12:hit 11\n\n... [results cut after 2 lines; more matched: search again with offset 12 "
                                  "for the next ones] ...");
}

// A search may run for a minute before it is stopped.
TEST(GrepTimeLimit, ASearchMayRunAMinute) { EXPECT_EQ(grep_time_limit, std::chrono::milliseconds(60000)); }

// A search ripgrep could not make is an error, not "No matches found".
TEST_F(GrepSearch, RipgrepFailuresAreErrors) {
    if (::access(ripgrep_program().c_str(), X_OK) != 0) GTEST_SKIP() << "no ripgrep";
    env.put("a.txt", "alpha [x]\n");
    auto unreadable = grep(bj::value{{"pattern", "alpha ["}, {"output_mode", "content"}});
    ASSERT_FALSE(unreadable) << unreadable->content;
    EXPECT_NE(unreadable.error().find("regex parse error"), std::string::npos) << unreadable.error();
    // One argument longer than the system takes: the start fails with the system's reason.
    auto too_long = grep(bj::value{{"pattern", std::string(1 << 20, 'x')}});
    ASSERT_FALSE(too_long) << too_long->content;
    EXPECT_EQ(too_long.error(), std::strerror(E2BIG));
    auto literal = grep(bj::value{{"pattern", "alpha \\[x\\]"}, {"output_mode", "content"}});
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ(literal->match_lines, 1u);
}

// Each matching line keeps its number and its text apart, and is written as an object.
TEST_F(GrepSearch, MatchLinesAreNumberAndTextRecords) {
    if (::access(ripgrep_program().c_str(), X_OK) != 0) GTEST_SKIP() << "no ripgrep";
    env.put("a.txt", "alpha\nbeta: alpha\n");
    const std::string a = env.path("a.txt");
    const std::vector<SearchResultMatchesLine> numbered{{1, "alpha"}, {2, "beta: alpha"}};
    const std::vector<SearchResultMatchesLine> unnumbered{{0, "alpha"}, {0, "beta: alpha"}};
    for (const bool numbers : {true, false}) {
        SCOPED_TRACE(numbers);
        auto found = grep(bj::value{{"pattern", "alpha"}, {"output_mode", "content"}, {"-n", numbers}});
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->results.size(), 1u);
        EXPECT_EQ(found->results[0].file_path, a);
        EXPECT_EQ(found->results[0].lines, numbers ? numbered : unnumbered);
    }
    SearchResultMatches m{a, numbered};
    EXPECT_EQ(bj::serialize(json::encode(m)), R"({"file_path":")" + a +
                                                  R"(","lines":[{"line_number":1,"content":"alpha"},)"
                                                  R"({"line_number":2,"content":"beta: alpha"}]})");
}

TEST_F(GrepSearch, RefusedSearches) {
    const std::string root = env.root.string();
    GrepParams params;
    params.pattern = "x";
    EXPECT_EQ(grep(nullptr).error(), "params is missing");
    EXPECT_EQ(grep(bj::value{{"pattern", ""}}).error(), "pattern is empty");
    EXPECT_EQ(grep(bj::value{{"pattern", "x"}, {"output_mode", "lines"}}).error(), "output_mode is invalid");
    EXPECT_EQ(grep(bj::value{{"pattern", "x"}, {"path", "/elsewhere"}}).error(),
              "No workspace folder found as parent of path: /elsewhere");
    // A path that only starts with the folder's text is not inside it.
    const std::string outside = env.root.parent_path().string();
    std::error_code ec;
    std::filesystem::create_directory_symlink(outside, env.root / "out", ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const std::string& path : {root + "/../", root + "/sub/../../etc", root + "-sibling", root + "/out"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(grep(bj::value{{"pattern", "x"}, {"path", path}}).error(),
                  "No workspace folder found as parent of path: " + path);
    }
    EXPECT_EQ(run(grep_search({}, params, ripgrep_program(), std::chrono::seconds(1))).error(),
              "workspace_folders is empty");
    EXPECT_EQ(run(grep_search({root}, params, root + "/no-rg", std::chrono::seconds(1))).error(),
              "Ripgrep not initialized");
}

// ---- the fronts over legacy tools ----

class ScriptedLegacyTool final : public toolcall::BaseTool {
public:
    explicit ScriptedLegacyTool(std::string name) : BaseTool(definition_named(std::move(name))) {}
    static toolcall::ToolDefinition definition_named(std::string name) {
        toolcall::ToolDefinition made;
        made.name = std::move(name);
        made.description = "legacy";
        made.parameters = bj::parse(R"({"type":"object"})");
        return made;
    }
    bj::value answer;
    std::vector<bj::value> calls;
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                std::string, bj::value params) override {
        calls.push_back(std::move(params));
        co_return answer;
    }
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult) override {
        co_return "legacy text for " + bj::serialize(params);
    }
};

LegacyToolRun run_of(std::shared_ptr<ScriptedLegacyTool> tool) {
    return LegacyToolRun(tool, [](const framework::tool::ToolContext&) {
        return std::expected<toolcall::SharedToolcallContext, std::string>(toolcall::SharedToolcallContext());
    });
}

// An unreadable legacy reply is the call's failure with the decoder's message, never a result
// that looks as if the work were still running.
TEST(LegacyFileFronts, AnUnreadableReplyFailsWithTheDecodersMessage) {
    auto env = std::make_shared<FolderEnvironment>();
    auto replace = std::make_shared<ScriptedLegacyTool>("edit_file_update_fc");
    auto remove = std::make_shared<ScriptedLegacyTool>("delete_file");
    auto replace_tool = create_search_replace_tool(run_of(replace), always(env), {});
    auto delete_tool = create_delete_file_tool(run_of(remove), {});
    const bj::value replace_args{{"file_path", "/w/a.txt"}, {"old_str", "a"}, {"new_str", "b"}};
    const bj::value delete_args{{"file_paths", bj::array{"/w/a.txt"}}};
    for (const char* reply : {R"("text")", R"({"status":"success"})", R"({"status":"later","error_message":""})"}) {
        replace->answer = bj::parse(reply);
        remove->answer = bj::parse(reply);
        const std::string replaced = shown(call_tool(*replace_tool, replace_args));
        const std::string deleted = shown(call_tool(*delete_tool, delete_args));
        EXPECT_TRUE(replaced.starts_with("fail: ")) << reply << " -> " << replaced;
        EXPECT_TRUE(deleted.starts_with("fail: ")) << reply << " -> " << deleted;
        EXPECT_NE(replaced, "fail: ") << reply;
    }
    // The data shape matters only to DeleteFile: SearchReplace passes the legacy data on as JSON.
    const char* odd_data = R"({"status":"success","error_message":"","data":{"changes":7}})";
    replace->answer = bj::parse(odd_data);
    remove->answer = bj::parse(odd_data);
    EXPECT_EQ(shown(call_tool(*replace_tool, replace_args)), "legacy text for " + bj::serialize(replace_args));
    EXPECT_TRUE(shown(call_tool(*delete_tool, delete_args)).starts_with("fail: "));
}

TEST(LegacyFileFronts, ArgumentsReachTheLegacyToolResolvedOrAsNull) {
    auto env = std::make_shared<FolderEnvironment>();
    env->virtual_paths = true;
    auto replace = std::make_shared<ScriptedLegacyTool>("edit_file_update_fc");
    auto remove = std::make_shared<ScriptedLegacyTool>("delete_file");
    const char* done = R"({"status":"success","error_message":"","data":{"changes":[]}})";
    replace->answer = bj::parse(done);
    remove->answer = bj::parse(done);
    auto replace_tool = create_search_replace_tool(run_of(replace), always(env), {});
    auto delete_tool = create_delete_file_tool(run_of(remove), {});
    ASSERT_TRUE(call_tool(*replace_tool, bj::value{{"file_path", "vemo://a.md"}, {"old_str", "a"}, {"new_str", "b"}}));
    EXPECT_EQ(replace->calls.at(0).at("file_path"), bj::value(env->path("docs/a.md")));
    ASSERT_TRUE(call_tool(*replace_tool, std::nullopt));
    EXPECT_TRUE(replace->calls.at(1).is_null());
    // DeleteFile passes paths as written; the legacy tool resolves them.
    ASSERT_TRUE(call_tool(*delete_tool, bj::value{{"file_paths", bj::array{"vemo://a.md"}}}));
    EXPECT_EQ(remove->calls.at(0), bj::parse(R"({"file_paths":["vemo://a.md"]})"));
    ASSERT_TRUE(call_tool(*delete_tool, std::nullopt));
    EXPECT_TRUE(remove->calls.at(1).is_null());
    EXPECT_EQ(shown(call_tool(*replace_tool, bj::value{{"file_path", "vemo://bad"}, {"old_str", "a"}, {"new_str", "b"}})),
              "fail: [cfs_resolve] CFS error (code=3): no such product");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
