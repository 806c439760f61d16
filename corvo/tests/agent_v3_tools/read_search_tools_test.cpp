// The v3 Read, LS, Glob and Grep tools over a temporary folder, the shared path frame, and the
// fronts over the legacy edit and delete tools.
#include "domain/agent_v3/tools/glob_tool.hpp"
#include "domain/agent_v3/tools/grep_tool.hpp"
#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"
#include "domain/agent_v3/tools/search_replace_tool.hpp"
#include "domain/workspace/grep_search.hpp"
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
#include <algorithm>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using testing::always;
using testing::call_tool;
using testing::FolderEnvironment;
using testing::run;
using testing::shown;
namespace fs = std::filesystem;

// The tools built here with make_tool share this schema. Read prints it back when it is called
// without arguments, so changing it also changes the failure text expected below.
const bj::value object_schema = bj::parse(R"({"type":"object"})");

// Dereferences without a check, and std::get throws for another alternative, so the call must have
// succeeded. The reference points into the result passed in. With a temporary result it is valid
// only until the end of the full expression.
const framework::tool::SuccessResponse& success_response(const framework::tool::ToolResult& r) {
    return std::get<framework::tool::SuccessResponse>(*r);
}

// ---- the frame ----

TEST(FileToolFrame, ProductUrisAndScenes) {
    // The scheme has to open the path, in lower case and with both slashes. The bare scheme counts
    // as a product URI, while the same text further inside a path does not.
    const std::pair<std::string, bool> uris[] = {
        {"vemo://", true}, {"vemo://docs/a.md", true}, {"Vemo://a", false}, {"x/vemo://a", false}, {"vemo:/", false},
        {"", false},
    };
    for (const auto& [path, expected] : uris) EXPECT_EQ(is_product_uri(path), expected) << path;
    // Numbers without a scene of their own, such as 5, 20 and 255, fall back to builder. 13 and 16
    // both lead to builder_v3, so the mapping cannot be inverted.
    const std::pair<std::uint8_t, AgentScene> scenes[] = {
        {0, AgentScene::builder},      {1, AgentScene::builder},        {2, AgentScene::builder},
        {3, AgentScene::chat},         {5, AgentScene::builder},        {9, AgentScene::ui_builder_v2},
        {12, AgentScene::vond_coder},  {13, AgentScene::builder_v3},    {15, AgentScene::chat_v3},
        {16, AgentScene::builder_v3},  {20, AgentScene::builder},       {22, AgentScene::vond_builder},
        {23, AgentScene::refactor},    {27, AgentScene::code_reviewer}, {28, AgentScene::builder},
        {29, AgentScene::code_review_summary}, {30, AgentScene::builder}, {255, AgentScene::builder},
    };
    // The cast makes a failure print the number, as a stream would write a uint8_t as a character.
    for (const auto& [type, scene] : scenes) EXPECT_EQ(agent_scene_of(type), scene) << int(type);
}

TEST(FileToolFrame, OnlyProductUrisBehindTheOpenGateAreResolved) {
    FolderEnvironment env;
    // With the gate closed the URI comes back unchanged and without an error, so callers go on to
    // treat it as an ordinary path.
    EXPECT_EQ(run(resolve_cfs_path(env, "vemo://a.md")), "vemo://a.md");  // gate closed
    env.virtual_paths = true;
    EXPECT_EQ(run(resolve_cfs_path(env, "vemo://a.md")), env.path("docs/a.md"));
    // The scheme sits in the middle here, so the path passes through untouched although the gate
    // is open.
    EXPECT_EQ(run(resolve_cfs_path(env, "/x/vemo://a.md")), "/x/vemo://a.md");
    // A refusal by the resolver arrives as an error value whose text carries both the step's
    // prefix and the numeric code.
    auto failed = run(resolve_cfs_path(env, "vemo://bad"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "[cfs_resolve] CFS error (code=3): no such product");
}

// ---- Read ----

// The IDE's rules for every file, and a project rule service that lets a rule through once per
// session.
class OneRule final : public context_enricher::EnricherIde {
public:
    // Returns the same rule twice on purpose. The text expected from a first read shows it once,
    // so the reading side has to drop the duplicate.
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

// Remembers which rule paths a session has had. The answer to should_attach_rule changes only
// through record_attached_rules, so a reader that asks but does not record would be given the rule
// again on the next read.
class OncePerSession final : public rules::testing::RuleServiceStub {
public:
    std::set<std::pair<std::string, std::string>> attached;
    // Counts calls, not paths: recording three paths at once adds one. A call with an empty list
    // would count as well, which lets the tests prove that no call was made.
    int recordings = 0;
    // Decides by session and path alone; the remaining arguments have no influence. An unknown
    // session has no entries, so its first question gets true.
    boost::asio::awaitable<std::expected<bool, std::monostate>> should_attach_rule(
        std::string session, std::optional<std::string>, bool, std::string path, std::optional<std::string>) override {
        co_return !attached.contains({session, path});
    }
    // The set ignores a pair it already holds, so recording a path twice is harmless apart from
    // the higher count.
    boost::asio::awaitable<rules::Tracked> record_attached_rules(std::string session, std::optional<std::string>, bool,
                                                                 std::string, std::vector<std::string> paths) override {
        ++recordings;
        for (auto& p : paths) attached.insert({session, p});
        co_return rules::Tracked{};
    }
};

struct Projects {
    std::shared_ptr<OncePerSession> service = std::make_shared<OncePerSession>();
    // The factory captures the shared pointer and returns the same service each time it is called.
    // The tests can therefore read through `service` what the tool recorded through the registry.
    std::shared_ptr<rules::RuleServiceRegistry> registry =
        std::make_shared<rules::RuleServiceRegistry>([s = service] { return s; });
};

// Builds a Read tool whose environment and rule service stay reachable from the test. Changes made
// to env after construction, such as another session id or a closed gate, take effect on the next
// read without a new tool.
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
    // Folds success and failure into one string, a failure starting with "fail: ", so a test can
    // compare either outcome directly.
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
    // The path appears twice because the tool's own prefix names it and the underlying error names
    // it again.
    EXPECT_EQ(f.read(bj::value{{"file_path", f.env->path("missing.txt")}}),
              "fail: Failed to read file: " + f.env->path("missing.txt") + ", File not found: " + f.env->path("missing.txt"));
    // Missing arguments are refused with the expected schema in the message. This differs from the
    // legacy fronts below, which pass them on as null.
    EXPECT_EQ(shown(call_tool(*f.tool, std::nullopt)), "fail: invalid param for tool Read expect param_type {\"type\":\"object\"}");
    // An image name goes to the image read, which finds no such file.
    EXPECT_EQ(f.read(bj::value{{"file_path", f.env->path("photo.JpEg")}}),
              "fail: File not exists: " + f.env->path("photo.JpEg"));
}

TEST(ReadTool, ARuleIsAttachedOncePerConversation) {
    ReadFixture f;
    f.env->put("a.txt", "x\n");
    const bj::value args{{"file_path", f.env->path("a.txt")}};
    // The first read of the session asks for the rules, attaches the one that is new and records
    // it, so the count goes to 1.
    const std::string first = f.read(args);
    EXPECT_EQ(first, "1\u2192x\n\nRules relevant to this file:\n\nRule Name: /rules/style.md\n\n```\nUse tabs.\n```");
    EXPECT_EQ(f.projects->service->recordings, 1);
    // The same arguments now give the numbered content alone, without even an empty rules heading.
    EXPECT_EQ(f.read(args), "1\u2192x");
    EXPECT_EQ(f.projects->service->recordings, 1);  // nothing attached, nothing recorded
    // Another conversation gets the rule again.
    f.env->agent.chat_session_id = "session-2";
    // Attachment is keyed by session and path, so a new session id brings back exactly the first
    // text although the service still holds the old entry.
    EXPECT_EQ(f.read(args), first);
}

TEST(ReadTool, ProductUrisReadThroughTheGraphWithoutRules) {
    ReadFixture f;
    // Opening the gate sends URIs to virtual_files. The blank and the exclamation mark in the
    // first entry are outside the base64 alphabet, so that content is taken as plain text instead
    // of being refused.
    f.env->virtual_paths = true;
    f.env->virtual_files["vemo://plain.md"] = "not base64!";
    f.env->virtual_files["vemo://coded.md"] = base::base64_encode("decoded\ntext");
    // This is valid base64, but it decodes to bytes that cannot begin a UTF-8 sequence. The read
    // then fails at index 0 and does not fall back to showing the encoded text.
    f.env->virtual_files["vemo://binary.md"] = base::base64_encode("\xff\xfe");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://plain.md"}}), "1\u2192not base64!");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://coded.md"}}), "1\u2192decoded\n2\u2192text");
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://binary.md"}}),
              "fail: Failed to read virtual file vemo://binary.md: [cfs_read] invalid UTF-8 content: invalid utf-8 "
              "sequence from index 0");
    // The graph's error has an empty message here, so the text ends right after the code and its
    // colon.
    EXPECT_EQ(f.read(bj::value{{"file_path", "vemo://gone.md"}}),
              "fail: Failed to read virtual file vemo://gone.md: [cfs_read] CFS error (code=2): ");
    // Neither the successful nor the failed virtual reads recorded a rule, which shows that the
    // rule step is skipped for product URIs.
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
    // An empty folder has no file below it to reveal that it is a folder, so it is created on disk
    // and its own path is handed to the renderer.
    fs::create_directories(env.root / "src" / "c");
    const std::string root = env.root.string();
    // Folders come before files at each level, so a/ and c/ precede b.txt although b.txt is first
    // in the input. Parents such as src/ are derived from the paths, and /elsewhere/z is left out
    // because it is not under the root.
    EXPECT_EQ(render_ls_result({root + "/src/b.txt", root + "/src/a/x.cpp", root + "/src/c", "/elsewhere/z"}, root, false),
              "- " + root + "/\n  - src/\n    - a/\n      - x.cpp\n    - c/\n    - b.txt\n\n");
    // The flag alone brings the notice, whatever the length of the listing, and the root line is
    // rendered even when there are no entries.
    const std::string limited = render_ls_result({}, "vemo://docs", true);
    EXPECT_EQ(limited,
              "There are more than 40000 characters in the repository (ie. either there are lots of files, or there "
              "are many long filenames). Use the LS tool (passing a specific directory path) and other tools to "
              "explore nested directories. The first 40000 characters are included below:\n- vemo://docs/\n\n");
    // Virtual folders cannot be looked up on disk, so the graph's entries mark them with a suffix.
    // The renderer removes it and writes a slash instead.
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
    // The ignore pattern does not alter the tree here. The log line checked next shows that it was
    // handed on to the IDE's listing.
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"path", root}, {"ignore", bj::array{"*.o"}}})),
              "- " + root + "/\n  - src/\n    - main.cpp\n\n");
    EXPECT_EQ(env->log.back(), "list " + root + " without *.o");
    env->virtual_paths = true;
    auto listed = call_tool(*tool, bj::value{{"path", "vemo://docs/"}});
    EXPECT_EQ(shown(listed), "- vemo://docs/\n  - api/\n  - guide.md\n\n");
    // The structured data keeps the graph's order and the folder suffix; sorting and the trailing
    // slash belong to the rendered text alone.
    EXPECT_EQ(success_response(listed).original_result.at("data").at("files"),
              bj::parse(R"(["vemo://docs/guide.md","vemo://docs/api_{virtual_dir}"])"));
    // Every trailing "/" goes before the entry's, the scheme's own too.
    EXPECT_EQ(success_response(call_tool(*tool, bj::value{{"path", "vemo://"}})).original_result.at("data").at("files"),
              bj::parse(R"(["vemo:/guide.md","vemo:/api_{virtual_dir}"])"));
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"path", "vemo://bad"}})),
              "fail: Failed to list virtual directory vemo://bad: graph down");
    // Without workspace folders the tool fails even though the requested path exists and was
    // listed a moment ago.
    env->agent.workspace_folders.reset();
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"path", root}})), "fail: No workspace folder");
}

TEST(LsTool, AListingLongerThanAskedForIsCutToTheBound) {
    auto env = std::make_shared<FolderEnvironment>();
    const std::string root = env->root.string();
    // Filling the optional makes the fake return this list in place of what is on disk, so none of
    // these files has to exist.
    env->listing.emplace();
    // Three times the bound stands for a source that disregards the requested maximum, so the tool
    // has to cut the list itself.
    for (std::size_t i = 0; i < 3 * list_folder_max_results; ++i) {
        ListItem item;
        // The remainder spreads the files over seven folders, d0 to d6, while the running index
        // keeps each name unique and shows its position in the input.
        item.path = root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
        item.is_file = true;
        env->listing->push_back(std::move(item));
    }
    auto tool = framework::tool::make_tool<LSTool>("ls", object_schema, always(env));
    auto listed = call_tool(*tool, bj::value{{"path", root}});
    ASSERT_TRUE(listed) << shown(listed);
    const auto& files = success_response(listed).original_result.at("data").at("files").as_array();
    ASSERT_EQ(files.size(), list_folder_max_results);
    // The cut keeps the head of the list in the order received: with a bound of N the last entry
    // kept has index N - 1. It happens before rendering, so sorting cannot change which files
    // survive.
    EXPECT_EQ(files.back(), bj::value(root + "/d" + std::to_string((list_folder_max_results - 1) % 7) + "/f" +
                                      std::to_string(list_folder_max_results - 1)));
    const std::string text = shown(listed);
    EXPECT_TRUE(text.starts_with("There are more than 40000 characters")) << text.substr(0, 200);
    // The newline in the search text matters, because without it a number would also match as the
    // beginning of a longer one.
    EXPECT_NE(text.find("- f" + std::to_string(list_folder_max_results - 1) + "\n"), std::string::npos);
    EXPECT_EQ(text.find("- f" + std::to_string(list_folder_max_results) + "\n"), std::string::npos);
}

// ---- Glob ----

TEST(GlobTool, PastTwoHundredHitsTheNewestAreKeptWithTheNotice) {
    auto env = std::make_shared<FolderEnvironment>();
    const std::string a = env->root.string() + "/a", b = env->root.string() + "/b";
    env->agent.workspace_folders = std::vector<std::string>{a, b};
    // The third field is the time. File i gets 2i under the first root and 2i + 1 under the
    // second, so the 300 hits have distinct times from 0 to 299 that alternate between the roots.
    for (int i = 0; i < 150; ++i) {
        env->search_hits.push_back(FileItem{a + "/f" + std::to_string(i), 1, i * 2, std::nullopt});
        env->search_hits.push_back(FileItem{b + "/g" + std::to_string(i), 1, i * 2 + 1, std::nullopt});
    }
    auto tool = framework::tool::make_tool<GlobTool>("glob", object_schema, always(env));
    auto result = call_tool(*tool, bj::value{{"pattern", "**/*"}});
    ASSERT_TRUE(result) << shown(result);
    const auto& files = success_response(result).original_result.at("data").at("files").as_array();
    ASSERT_EQ(files.size(), 200u);
    // Both roots are merged before the cut. The 200 newest have times 299 down to 100: 299 = 2 *
    // 149 + 1 is g149 and 100 = 2 * 50 is f50. Cutting per root or joining the lists unsorted
    // would give other ends.
    EXPECT_EQ(files.front().at("absPath"), bj::value(b + "/g149"));
    EXPECT_EQ(files.back().at("absPath"), bj::value(a + "/f50"));
    const std::string text = shown(result);
    EXPECT_TRUE(text.starts_with(b + "/g149\n" + a + "/f149\n")) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("\n\nThe search result reaches the maximum result count limitation (200), the result "
                               "is incomplete. You can try to use a more specific file pattern or a smaller scope to "
                               "search."));
    // The limit is also passed to the root's own search, so a root is not asked for more hits than
    // the result can hold.
    EXPECT_EQ(env->log.front(), "search **/* in " + a + " max 200");

    // Hits with equal times keep their order; none is "No file found"; a failed search fails the call.
    env->search_hits = {FileItem{a + "/x", 1, 5, 3}, FileItem{a + "/y", 1, 5, std::nullopt}};
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}, {"path", a}})), a + "/x\n" + a + "/y");
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}, {"path", "/nothing"}})), "No file found");
    // Without a path both roots are searched. The error of the second fails the whole call,
    // although the first still has hits to offer.
    env->search_errors[b] = "unknown error";
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}})), "fail: unknown error");
    // An empty list of folders is treated like a missing one, and an explicit path does not make
    // up for it.
    env->agent.workspace_folders = std::vector<std::string>{};
    EXPECT_EQ(shown(call_tool(*tool, bj::value{{"pattern", "*"}, {"path", a}})), "fail: No workspace folder");
}

// ---- Grep ----

GrepParams grep_params(std::optional<std::string> path = std::nullopt) {
    GrepParams params;
    params.pattern = "x";
    params.path = std::move(path);
    return params;
}

class GrepSearch : public ::testing::Test {
protected:
    FolderEnvironment env;
    const workspace::RipgrepRunner& runner = workspace::ripgrep_runner();
    // Runs one search over the given roots. An empty folder list is replaced by the temporary
    // folder, and folders set in the context are overwritten, so a search without roots has to
    // call grep_search directly.
    std::expected<GrepResult, workspace::GrepSearchError> grep(bj::value args, std::vector<std::string> folders = {},
                                                               workspace::GrepSearchContext context = {}) {
        if (folders.empty()) folders = {env.root.string()};
        context.workspace_folders = std::move(folders);
        std::optional<GrepParams> params;
        // JSON null stands for absent parameters. Other arguments must convert to GrepParams, as
        // value() throws when they do not.
        if (!args.is_null()) params = json::from_value<GrepParams>(args).value();
        return run(workspace::grep_search(std::move(params), std::move(context), &runner));
    }
};

TEST_F(GrepSearch, TheThreeModesReportFilesCountsAndLines) {
    if (!runner.is_initialized()) GTEST_SKIP() << "no ripgrep";
    env.put("a.txt", "alpha\nbeta alpha\ngamma\n");
    env.put("sub/b.md", "Alpha\n");
    const std::string a = env.path("a.txt"), b = env.path("sub/b.md");

    // The search is case-sensitive and the glob keeps it to .txt files, so sub/b.md is out on both
    // counts. Content mode fills match_lines and leaves the file count and the per-file results
    // empty.
    auto content = grep(bj::value{{"pattern", "alpha"}, {"output_mode", "content"}, {"glob", "*.txt"}, {"-n", true}});
    ASSERT_TRUE(content) << content.error().text;
    EXPECT_EQ(content->content, a + ":1:alpha\n" + a + ":2:beta alpha\n\nFound 2 lines");
    EXPECT_EQ(content->match_lines, 2u);
    EXPECT_EQ(content->match_files, 0u);
    EXPECT_TRUE(content->results.empty());

    // Ignoring case adds the capitalised word in sub/b.md: 2 occurrences in a.txt and 1 there make
    // 3 in 2 files.
    auto count = grep(bj::value{{"pattern", "alpha"}, {"output_mode", "count"}, {"-i", true}});
    ASSERT_TRUE(count) << count.error().text;
    EXPECT_EQ(count->match_files, 2u);
    EXPECT_EQ(count->match_occurrences, 3u);
    // Files are sorted by modification time and these two were written moments apart, so the test
    // relies on the footer and not on the order of the lines above it.
    EXPECT_TRUE(count->content.ends_with("\n\nFound 3 total occurrences across 2 files")) << count->content;
    ASSERT_EQ(count->results.size(), 2u);
    EXPECT_TRUE(count->results[0].lines.empty());

    auto files = grep(bj::value{{"pattern", "gamma"}});
    ASSERT_TRUE(files);
    EXPECT_EQ(files->content, "Found 1 file\n" + a);
    EXPECT_EQ(files->output_mode, "files_with_matches");
    EXPECT_EQ(files->match_files, 1u);
    // The model's default mode applies when none is asked for.
    auto by_model = grep(bj::value{{"pattern", "gamma"}}, {}, {.default_output_mode = "count"});
    ASSERT_TRUE(by_model);
    EXPECT_EQ(by_model->output_mode, "count");

    // A relative path is each root's.
    auto relative = grep(bj::value{{"pattern", "Alpha"}, {"path", "sub"}});
    ASSERT_TRUE(relative) << relative.error().text;
    EXPECT_EQ(relative->content, "Found 1 file\n" + b);

    EXPECT_EQ(grep(bj::value{{"pattern", "nowhere"}})->content, "No matches found");
    // One file matches and the offset skips it. The message differs from the one for no match at
    // all, so the caller can tell that a smaller offset would help.
    EXPECT_EQ(grep(bj::value{{"pattern", "alpha"}, {"offset", 1}})->content, "No matches found (offset exceeded results)");
}

TEST(GrepArguments, FollowTheParametersInRipgrepsOrder) {
    using V = std::vector<std::string>;
    struct Case {
        bj::object params;
        std::string mode;
        V args;
    };
    // The order of the arguments is fixed by the function, not by the parameters. A context of 0
    // adds no flag, multiline also lets the dot match newlines, and content mode has no flag of
    // its own. A pattern beginning with a dash needs -e, or ripgrep would read it as an option.
    const Case cases[] = {
        {{{"pattern", "x"}}, "files_with_matches", {"--sortr=modified", "--files-with-matches", "x", "/w"}},
        {{{"pattern", "-x"}, {"-A", 0}, {"-B", 2}, {"-C", 1}, {"-n", true}, {"-i", true}, {"multiline", true},
          {"type", "rust"}},
         "content",
         {"--sortr=modified", "-i", "-U", "--multiline-dotall", "-B", "2", "-C", "1", "-n", "--type", "rust", "-e", "-x",
          "/w"}},
        // Context and numbers only in content mode.
        {{{"pattern", "x"}, {"-A", 3}, {"-n", true}}, "count", {"--sortr=modified", "--count-matches", "x", "/w"}},
        {{{"pattern", "x"}, {"glob", "*.ts, *.tsx {a,b}.md"}},
         "content",
         {"--sortr=modified", "--glob", "*.ts", "--glob", "*.tsx", "--glob", "{a,b}.md", "x", "/w"}},
    };
    for (const auto& c : cases) {
        auto params = json::from_value<GrepParams>(bj::value(c.params));
        ASSERT_TRUE(params) << bj::serialize(c.params);
        EXPECT_EQ(workspace::grep_arguments(*params, c.mode, "/w"), c.args) << bj::serialize(c.params);
    }
    // Commas and blanks separate patterns, except inside braces where a comma belongs to the
    // alternation. Empty pieces are dropped, so ",, " adds nothing.
    EXPECT_EQ(workspace::glob_patterns("a,b {c,d} ,, e "), (V{"a", "b", "{c,d}", "e"}));
}

TEST(GrepResults, HeadersCountsAndTheBudget) {
    struct Case {
        std::string output, mode;
        // Skips leading results before the counts are made: with /a and /b and an offset of 1, one
        // file is reported and it is /b.
        std::uint64_t offset;
        // Limits the body in whole lines, with newlines between lines counted but not the final
        // one. "l1\nl2" takes 5 characters, so it fits budgets of 5 and 6, while l3 would need 8.
        // The footer still counts all 4 lines.
        std::size_t budget;
        std::string content;
        // Count mode adds the numbers after the path and counts distinct paths: /a:2, /b: 3 and
        // /a:1 give 6 in 2 files. The line " 7 " names no path and adds nothing. /a:x still counts
        // as a file, with 0 occurrences.
        std::uint64_t files, occurrences;
    };
    const Case cases[] = {
        {"/a\n", "files_with_matches", 0, 100, "Found 1 file\n/a", 1, 0},
        {"/a\n/b\n", "files_with_matches", 1, 100, "Found 1 file\n/b", 1, 0},
        {"/a:2\n 7 \n/b: 3\n/a:1\n", "count", 0, 100, "/a:2\n 7 \n/b: 3\n/a:1\n\nFound 6 total occurrences across 2 files", 2,
         6},
        {"/a:x\n", "count", 0, 100, "/a:x\n\nFound 0 total occurrence across 1 file", 1, 0},
        {"l1\nl2\nl3\nl4\n", "content", 0, 6, "l1\nl2\n\n... [2 lines truncated] ...\n\nFound 4 lines", 0, 0},
        {"l1\nl2\n", "content", 0, 5, "l1\nl2\n\nFound 2 lines", 0, 0},
        {"longer line\nl2\n", "content", 0, 4, "\n\n... [2 lines truncated] ...\n\nFound 2 lines", 0, 0},
        {"  \n", "content", 0, 100, "No matches found", 0, 0},
    };
    // In the case with budget 4 the first line is already too long. The body stops there and l2 is
    // dropped too, although it would fit by itself, so 2 lines are reported as truncated.
    for (const auto& c : cases) {
        auto r = workspace::grep_result_of(c.output, c.mode, c.offset, c.budget);
        EXPECT_EQ(r.content, c.content) << c.output;
        EXPECT_EQ(r.match_files, c.files) << c.output;
        EXPECT_EQ(r.match_occurrences, c.occurrences) << c.output;
        EXPECT_EQ(r.output_mode, c.mode);
    }
    std::string many;
    for (int i = 0; i < 150; ++i) many += "/f" + std::to_string(i) + "\n";
    auto listed = workspace::grep_result_of(many, "files_with_matches", 0, 20000);
    // The count covers all 150 files while the structured list stops at 100, so the size of
    // results must not be used as the total.
    EXPECT_EQ(listed.match_files, 150u);
    EXPECT_EQ(listed.results.size(), 100u);
}

// Each root's run keeps at most offset + limit lines (100 unless asked, 1000 for 0) and twice the
// budget in bytes: a pattern that matches everywhere costs no more than the result needs.
TEST_F(GrepSearch, EachRootsOutputIsCappedByLinesAndBytes) {
    if (!runner.is_initialized()) GTEST_SKIP() << "no ripgrep";
    std::string many;
    // 3000 lines exceed the largest cap tried below, so the counts come from the cap and not from
    // the end of the file.
    for (int i = 0; i < 3000; ++i) many += "hit " + std::to_string(i) + "\n";
    env.put("one/many.txt", many);
    env.put("two/many.txt", many);
    struct Case {
        bj::value head_limit;
        std::uint64_t lines;
    };
    // The null case leaves head_limit out altogether, to test the default. Zero is passed on and
    // means 1000, not unlimited.
    for (const Case& c : {Case{nullptr, 100}, Case{250, 250}, Case{0, 1000}}) {
        bj::object args{{"pattern", "hit"}, {"output_mode", "content"}};
        if (!c.head_limit.is_null()) args["head_limit"] = c.head_limit;
        // The large budget keeps the byte cap out of play, so the line cap alone decides the
        // count.
        auto found = grep(args, {env.path("one")}, {.max_result_chars = 1000000});
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_EQ(found->match_lines, c.lines) << bj::serialize(c.head_limit);
    }
    // The cap is per root: two roots give twice the lines.
    auto both = grep(bj::value{{"pattern", "hit"}, {"output_mode", "content"}, {"head_limit", 10}},
                     {env.path("one"), env.path("two")});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->match_lines, 20u);
    // A small budget: the run reads up to twice it, the body keeps whole lines within it.
    auto budgeted = grep(bj::value{{"pattern", "hit"}, {"output_mode", "content"}, {"head_limit", 0}},
                         {env.path("one")}, {.max_result_chars = 200});
    ASSERT_TRUE(budgeted);
    // Twice the budget is 400 bytes. An output line holds the file's path and its text, well over
    // 10 bytes, so no more than 40 lines can have been read.
    EXPECT_LE(budgeted->match_lines * 10, 400u);
    // What was read still exceeds the budget of 200, so the body has to be shortened and say so.
    EXPECT_NE(budgeted->content.find(" truncated] ...\n\nFound "), std::string::npos) << budgeted->content;
}

TEST_F(GrepSearch, FailuresOfRipgrepAndOfItsRoots) {
    if (!runner.is_initialized()) GTEST_SKIP() << "no ripgrep";
    env.put("a/x.txt", "alpha [x]\n");
    env.put("b/y.txt", "other\n");
    // The unclosed bracket is not escaped or searched for literally. Ripgrep's own complaint comes
    // back as a raw error, apart from the validate kind used for bad parameters.
    auto unreadable = grep(bj::value{{"pattern", "alpha ["}, {"output_mode", "content"}});
    ASSERT_FALSE(unreadable) << unreadable->content;
    EXPECT_EQ(unreadable.error().kind, workspace::GrepSearchError::Kind::raw);
    EXPECT_NE(unreadable.error().text.find("regex parse error"), std::string::npos) << unreadable.error().text;
    // One argument longer than the system takes: the start fails with the system's reason.
    auto too_long = grep(bj::value{{"pattern", std::string(1 << 20, 'x')}});
    // The pattern has 1,048,576 characters, above the 128 KiB that Linux allows for one argument,
    // so the process cannot start and there is no ripgrep output to report.
    ASSERT_FALSE(too_long) << too_long->content;
    EXPECT_EQ(too_long.error().text, std::strerror(E2BIG));
    // A relative path found in one root only: the other root's error is dropped.
    auto one_root = grep(bj::value{{"pattern", "alpha"}, {"path", "x.txt"}}, {env.path("b"), env.path("a")});
    // The failing root is listed first, so the search must go on to the next root and decide about
    // errors after both have run.
    ASSERT_TRUE(one_root) << one_root.error().text;
    EXPECT_EQ(one_root->match_files, 1u);
    auto no_root = grep(bj::value{{"pattern", "alpha"}, {"path", "z.txt"}}, {env.path("b"), env.path("a")});
    ASSERT_FALSE(no_root);
    // With no successful root the errors are kept. Two one-line messages joined by a newline
    // contain exactly one.
    EXPECT_EQ(std::count(no_root.error().text.begin(), no_root.error().text.end(), '\n'), 1) << no_root.error().text;
}

// There is no skip for a missing ripgrep here. The checks of parameters and folders therefore have
// to run before the runner is asked whether it is initialized.
TEST_F(GrepSearch, RefusedSearches) {
    const std::string root = env.root.string();
    using Kind = workspace::GrepSearchError::Kind;
    struct Case {
        bj::value args;
        std::vector<std::string> folders;
        std::string text;
    };
    const Case cases[] = {
        {nullptr, {root}, "params is missing"},
        {bj::value{{"pattern", ""}}, {}, "pattern is empty"},
        {bj::value{{"pattern", "x"}, {"output_mode", "lines"}}, {root}, "output_mode is invalid"},
    };
    for (const auto& c : cases) {
        auto refused = grep(c.args, c.folders);
        ASSERT_FALSE(refused) << c.text;
        EXPECT_EQ(refused.error().kind, Kind::validate);
        EXPECT_EQ(refused.error().text, c.text);
    }
    workspace::GrepSearchContext none;
    // Calls the search directly because the fixture's helper would replace the empty folder list
    // with the temporary folder.
    auto no_folders = run(workspace::grep_search(grep_params(), none, &runner));
    EXPECT_EQ(no_folders.error().text, "workspace_folders is empty");
    // Parameters and folders are valid this time, so the search gets as far as the runner, whose
    // binary does not exist.
    workspace::RipgrepRunner missing(env.root / "no-rg");
    auto not_found = run(workspace::grep_search(grep_params(), {.workspace_folders = std::vector<std::string>{root}}, &missing));
    EXPECT_EQ(not_found.error().kind, Kind::raw);
    EXPECT_EQ(not_found.error().text, "Ripgrep not initialized");
}

// The tool keeps its search inside the workspace, by whole components with links and ".." resolved.
TEST_F(GrepSearch, TheToolRefusesPathsOutsideTheWorkspace) {
    const std::string root = env.root.string();
    const std::string outside = env.root.parent_path().string();
    std::error_code ec;
    // The link lies inside the workspace but leads to its parent folder. Comparing the path as
    // text would accept root/out, so links have to be resolved first.
    std::filesystem::create_directory_symlink(outside, env.root / "out", ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const std::string& path :
         {std::string("/elsewhere"), root + "/../", root + "/sub/../../etc", root + "-sibling", root + "/out", std::string("../x")}) {
        SCOPED_TRACE(path);
        // The sibling folder shares the root's text but not its last component, and "../x" is
        // judged relative to the root. The message quotes the path as it was given, not in
        // resolved form.
        EXPECT_EQ(path_outside_workspace(grep_params(path), {root}),
                  "No workspace folder found as parent of path: " + path);
    }
    // The folder sub is not created in this test, so a path need not exist to be accepted. A
    // relative path and an empty one count as inside the root.
    for (const std::string& path : {root + "/sub", std::string("sub"), std::string("")})
        EXPECT_EQ(path_outside_workspace(grep_params(path), {root}), std::nullopt) << path;
}

// ---- the fronts over legacy tools ----

class ScriptedLegacyTool final : public toolcall::BaseTool {
public:
    explicit ScriptedLegacyTool(std::string name) : BaseTool(definition_named(std::move(name))) {}
    // Static because it runs while the base class is being constructed, before this object's own
    // members exist.
    static toolcall::ToolDefinition definition_named(std::string name) {
        toolcall::ToolDefinition made;
        made.name = std::move(name);
        made.description = "legacy";
        made.parameters = bj::parse(R"({"type":"object"})");
        return made;
    }
    // Returned for each call until the test assigns another value; co_return copies the member, so
    // it is not used up.
    bj::value answer;
    // Holds the parameters in call order and is not cleared, so a test finds its second call at
    // index 1.
    std::vector<bj::value> calls;
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                std::string, bj::value params) override {
        calls.push_back(std::move(params));
        co_return answer;
    }
    boost::asio::awaitable<std::string> format_result(toolcall::SharedToolcallContext, bj::value params,
                                                      toolcall::ToolcallResult) override {
        // Echoes the parameters, so the expected text also proves which arguments reached the
        // formatting step.
        co_return "legacy text for " + bj::serialize(params);
    }
};

// Gives the front a default-constructed context for each run. That is enough because the scripted
// tool does not look at its context.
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
    // Three ways to be unreadable: a reply that is not an object, one without error_message, and
    // one with an unknown status. The last two look close to valid, yet neither may pass as a
    // result.
    for (const char* reply : {R"("text")", R"({"status":"success"})", R"({"status":"later","error_message":""})"}) {
        replace->answer = bj::parse(reply);
        remove->answer = bj::parse(reply);
        const std::string replaced = shown(call_tool(*replace_tool, replace_args));
        const std::string deleted = shown(call_tool(*delete_tool, delete_args));
        EXPECT_TRUE(replaced.starts_with("fail: ")) << reply << " -> " << replaced;
        EXPECT_TRUE(deleted.starts_with("fail: ")) << reply << " -> " << deleted;
        // The prefix alone is not enough; the decoder's message has to follow it.
        EXPECT_NE(replaced, "fail: ") << reply;
    }
    // The data shape matters only to DeleteFile: SearchReplace passes the legacy data on as JSON.
    const char* odd_data = R"({"status":"success","error_message":"","data":{"changes":7}})";
    replace->answer = bj::parse(odd_data);
    remove->answer = bj::parse(odd_data);
    // The gate is closed in this environment, so the path is unchanged and the echoed parameters
    // equal the arguments.
    EXPECT_EQ(shown(call_tool(*replace_tool, replace_args)), "legacy text for " + bj::serialize(replace_args));
    EXPECT_TRUE(shown(call_tool(*delete_tool, delete_args)).starts_with("fail: "));
}

TEST(LegacyFileFronts, ArgumentsReachTheLegacyToolResolvedOrAsNull) {
    auto env = std::make_shared<FolderEnvironment>();
    env->virtual_paths = true;
    auto replace = std::make_shared<ScriptedLegacyTool>("edit_file_update_fc");
    auto remove = std::make_shared<ScriptedLegacyTool>("delete_file");
    // An empty list of changes has the shape DeleteFile can decode, so one reply serves both
    // tools.
    const char* done = R"({"status":"success","error_message":"","data":{"changes":[]}})";
    replace->answer = bj::parse(done);
    remove->answer = bj::parse(done);
    auto replace_tool = create_search_replace_tool(run_of(replace), always(env), {});
    auto delete_tool = create_delete_file_tool(run_of(remove), {});
    ASSERT_TRUE(call_tool(*replace_tool, bj::value{{"file_path", "vemo://a.md"}, {"old_str", "a"}, {"new_str", "b"}}));
    // The front resolves the URI before the call, so the legacy edit tool receives a real path
    // under the temporary folder.
    EXPECT_EQ(replace->calls.at(0).at("file_path"), bj::value(env->path("docs/a.md")));
    // Absent arguments are not refused by the front. The legacy tool is still called and receives
    // null, which leaves the judgement to it.
    ASSERT_TRUE(call_tool(*replace_tool, std::nullopt));
    EXPECT_TRUE(replace->calls.at(1).is_null());
    // DeleteFile passes paths as written; the legacy tool resolves them.
    ASSERT_TRUE(call_tool(*delete_tool, bj::value{{"file_paths", bj::array{"vemo://a.md"}}}));
    EXPECT_EQ(remove->calls.at(0), bj::parse(R"({"file_paths":["vemo://a.md"]})"));
    ASSERT_TRUE(call_tool(*delete_tool, std::nullopt));
    EXPECT_TRUE(remove->calls.at(1).is_null());
    // When resolving fails, the resolver's error becomes the call's failure text, and the scripted
    // success reply does not hide it.
    EXPECT_EQ(shown(call_tool(*replace_tool, bj::value{{"file_path", "vemo://bad"}, {"old_str", "a"}, {"new_str", "b"}})),
              "fail: [cfs_resolve] CFS error (code=3): no such product");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
