// search_codebase over a scripted knowledge graph: the text the model reads (ranks, merging,
// numbering, crops, budget, file totals), the file references, the directories searched and the
// second search; and the in-memory snapshot service the file tools record their changes in.

#include "domain/toolcall/tools/search_codebase.hpp"
#include "domain/ckg/ckg_service.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/file_edit_tools.hpp"
#include "domain/toolcall/tools/result_texts.hpp"
#include "domain/records/model/custom_model.hpp"
#include "toolcall_test_support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using test::run;

// Builds one variable as the graph returns it: an object whose single key is the kind, with the
// path, range and text below it. The end line isn't checked against the content, so a test can
// pass a range that disagrees with its text.
bj::value chunk(std::string_view kind, std::string path, int start, int end, std::string content) {
    return bj::object{{std::string(kind),
                       bj::object{{"file_path", path},
                                  {"start_line", start},
                                  {"end_line", end},
                                  {"content", content},
                                  {"provider", "ckg"}}}};
}

// Puts newlines between the lines and none at the end, so lines(11, 13) holds l11, l12 and l13 and
// nothing more. A trailing newline would count as a further line in a chunk.
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + ("l" + std::to_string(i));
    return out;
}

// Stands in for the lookup of a file's line count. Its 0 keeps the total out of the heading, so
// the assembled texts start with the bare path.
boost::asio::awaitable<std::size_t> no_file(std::string) { co_return 0; }

std::string assemble(std::vector<bj::value> variables, std::uint32_t budget = 6000) {
    return run(assemble_codebase_text(std::move(variables), budget, no_file));
}

TEST(SearchCodebaseText, FilesComeInOrderOfTheirBestHitAndRangesOfOneFileMerge) {
    // A, B, C: C is the best hit (rank 0), so its file comes first.
    const std::string text = assemble({chunk("code_chunk", "/w/a.rs", 1, 1, "a"), chunk("method", "/w/b.rs", 5, 5, "b"),
                                       chunk("text", "/w/c.rs", 9, 9, "c")});
    // The last variable ranks first, so the blocks come out in the reverse of the order passed in.
    // Each chunk is one line long, so its first and last line share a single number.
    EXPECT_EQ(text, "/w/c.rs\n```\n9| c\n```\n\n/w/b.rs\n```\n5| b\n```\n\n/w/a.rs\n```\n1| a\n```\n");

    struct Case {
        const char* what;
        int s1, e1, s2, e2;
        std::string body;
    };
    const Case cases[] = {
        {"touching", 10, 20, 21, 30, "10| l10\n" + lines(11, 29) + "\n30| l30"},
        {"overlapping", 10, 20, 15, 25, "10| l10\n" + lines(11, 24) + "\n25| l25"},
        {"absorbed", 10, 20, 12, 18, "10| l10\n" + lines(11, 19) + "\n20| l20"},
        {"apart", 10, 20, 22, 30,
         "10| l10\n" + lines(11, 19) + "\n20| l20\n\n...\n\n22| l22\n" + lines(23, 29) + "\n30| l30"},
    };
    for (const auto& c : cases) {
        const std::string got = assemble({chunk("code_chunk", "/w/f.rs", c.s2, c.e2, lines(c.s2, c.e2)),
                                          chunk("code_chunk", "/w/f.rs", c.s1, c.e1, lines(c.s1, c.e1))});
        EXPECT_EQ(got, "/w/f.rs\n```\n" + c.body + "\n```\n") << c.what;
    }
}

TEST(SearchCodebaseText, NumbersFirstAndLastLinesAndRecountsTheEndLine) {
    std::vector<CodebaseChunk> seven{{"/w/x.rs", lines(40, 46), "code_chunk", 0, 40, 46}};
    EXPECT_EQ(format_file_block("/w/x.rs", seven, 120), "/w/x.rs (total 120 lines)\n```\n40| l40\n" + lines(41, 45) +
                                                            "\n46| l46\n```\n");
    EXPECT_EQ(format_file_block("/w/x.rs", seven, 0).substr(0, 8), "/w/x.rs\n");

    // The end line is derived from the content and not taken from the variable: a, b and the empty
    // line after the last newline are three lines, so a start of 1 gives 1 + 3 - 1 = 3, although 2
    // was passed.
    auto chunks = to_codebase_chunks({chunk("code_chunk", "/w/y.rs", 1, 2, "a\nb\n"), chunk("text", "/w/z", 3, 3, " \n ")});
    ASSERT_EQ(chunks.size(), 1u);  // the blank one is dropped
    EXPECT_EQ(chunks[0].end_line, 3);
    EXPECT_EQ(count_content_lines(""), 0u);
    EXPECT_EQ(count_content_lines("a"), 1u);
}

TEST(SearchCodebaseText, LongChunksAreCutAtLinesAndTheBudgetSkipsWhatDoesNotFit) {
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += (i ? "\n" : "") + std::string(100, 'x');
    // Thirty lines of 100 bytes make 3029 bytes with their newlines. The crop keeps whole lines:
    // 25 come to 2524 bytes, and a 26th would bring 2625. The end line moves from 30 to 25 so that
    // the range still describes the text.
    auto cut = crop_long_chunk({"/w/a", thirty, "code_chunk", 0, 1, 30});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->end_line, 25);
    EXPECT_EQ(count_content_lines(cut->content), 25u);
    // The first line alone has 2600 bytes, so no whole line can be kept, and the crop gives
    // nothing rather than part of a line.
    EXPECT_FALSE(crop_long_chunk({"/w/a", std::string(2600, 'y') + "\nz", "code_chunk", 0, 1, 2}));

    // Costs of about 400, 300 and 150 tokens against a budget of 600, taken from the last variable
    // backwards: the first and the third fit.
    auto sized = [](std::string path, std::size_t bytes) {
        return chunk("code_chunk", std::move(path), 1, 1, std::string(bytes, 'q'));
    };
    // The walk starts with /w/a at about 400. Adding /w/b would make 700, so it is passed over
    // without ending the walk, and /w/c then brings the sum to 550.
    const std::string text = assemble({sized("/w/c", 500), sized("/w/b", 1000), sized("/w/a", 1333)}, 600);
    EXPECT_NE(text.find("/w/a\n"), std::string::npos);
    EXPECT_EQ(text.find("/w/b\n"), std::string::npos);
    EXPECT_NE(text.find("/w/c\n"), std::string::npos);
}

TEST(SearchCodebaseText, FolderVariablesKeepTheirTreeUnnumberedAndMergeWhenEqual) {
    bj::value folder = bj::object{{"folder", bj::object{{"file_path", "/w/src"}, {"folder_tree", "src/\n  a.rs"}}}};
    EXPECT_EQ(assemble({folder, folder}), "/w/src\n```\nsrc/\n  a.rs\n```\n");
}

// ---- the tool ----

// Asked once per workspace folder of a search; only the first folder's questions are kept and
// answered (one answer per search, then nothing).
class ScriptedGraph final : public ckg::CKGService {
public:
    std::string first_folder = "/w";
    std::vector<std::vector<bj::value>> answers;
    std::vector<std::pair<std::string, std::vector<std::string>>> asked;  // (query, folder paths)
    // The question is kept before the answer is chosen, so the first one makes the size 1 and
    // reads answers[0]. Clearing asked therefore starts the script over, which tests use to get
    // the same answer again. Past the last answer the reply is an empty success, not an error.
    boost::asio::awaitable<std::expected<ckg::CodeChunks, common::ServiceError>> retrieve_code_chunk(
        chat::AgentContext, ckg::CodeChunkQuery q) override {
        if (q.project_ids.at(0) != first_folder) co_return ckg::CodeChunks{};
        asked.emplace_back(q.user_message, q.folder_paths.value_or(std::vector<std::string>{}));
        if (asked.size() > answers.size()) co_return ckg::CodeChunks{};
        co_return ckg::CodeChunks{answers[asked.size() - 1], {}};
    }
    boost::asio::awaitable<std::expected<ckg::CKGGetBuildStatusResponse, common::ServiceError>> get_build_status(
        chat::AgentContext, ckg::CKGGetBuildStatusRequest) override {
        ckg::CKGGetBuildStatusResponse status;
        for (const char* project : {"/w", "/v", "/tree"}) status.status[project].progress = 1.0;
        co_return status;
    }
};

class MapFiles final : public FileEditEnvironment {
public:
    std::map<std::string, std::string> files;
    boost::asio::awaitable<std::expected<std::string, std::string>> resolve_cfs_path(chat::AgentContext,
                                                                                    std::string path) override {
        co_return path;
    }
    boost::asio::awaitable<std::expected<FileContentWithReal, ide_command::IdeCommandError>> read_file_text(
        chat::AgentContext, std::string path) override {
        auto it = files.find(path);
        if (it == files.end())
            co_return std::unexpected(ide_command::IdeCommandError::of(ide_command::IdeCommandError::Kind::PathNotFoundError));
        co_return FileContentWithReal{it->second, std::nullopt};
    }
    boost::asio::awaitable<std::expected<FileToolcallDataChange, ToolcallError>> collect_edit_file_linter_errors(
        ToolcallContext, FileToolcallDataChange change) override {
        co_return change;
    }
};

// Turns what call returned into the record the tool's other hooks take. Just the data is carried
// over; the status and error text keep their defaults, so this suits successful calls.
ToolcallResult result_of(const bj::value& out) {
    ToolcallResult r;
    r.data = out.at("data");
    return r;
}

// Holds one tool with its graph, files and request. The constructor installs the map as the tools'
// file environment and the destructor puts the IDE's back, so two of these must not be alive
// together: the first to go would take the environment from the other.
struct ToolRun {
    std::shared_ptr<ScriptedGraph> graph = std::make_shared<ScriptedGraph>();
    std::shared_ptr<MapFiles> files = std::make_shared<MapFiles>();
    std::shared_ptr<chat::AgentContext> request = std::make_shared<chat::AgentContext>();
    SearchCodebaseTool tool{build_tool_definition(ToolName::search_codebase).value()};
    std::shared_ptr<model::CustomModel> model;

    ToolRun() {
        set_file_edit_environment(files);
        request->workspace_folders = std::vector<std::string>{"/w", "/v"};
    }
    ~ToolRun() { set_file_edit_environment(ide_file_edit_environment()); }

    // Builds a fresh service and context for each call around the same graph and request, so a
    // test can change folders, answers or model between two calls.
    SharedToolcallContext context() {
        auto service = std::make_shared<ToolcallServiceImpl>(
            std::make_shared<ToolcallRepositoryImpl>(), std::make_shared<UnavailableApplyOperations>(),
            std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<RememberedCommands>(), graph,
            std::make_shared<UnavailableTodoListService>(), std::make_shared<UnavailableDiagnosticService>(), nullptr,
            std::make_shared<web_search::UnavailableSearchService>());
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity("t1", "x", ToolcallStatus::running, "", "", "", ""));
        auto built = build_toolcall_context(entity, request, service, nullptr, nullptr, nullptr, nullptr, 0);
        if (!model) return built;
        auto with_model = std::make_shared<ToolcallContext>(*built);
        with_model->model = model;
        return with_model;
    }
    // The model's settings of the text: the assembly with its budget, or the renderer with its own.
    void settings(bool use_opt_logic, std::optional<std::int64_t> render_budget = std::nullopt) {
        // Starts from a new model, so nothing of an earlier settings call remains: settings(true)
        // after settings(false, 150) has no render budget.
        model = std::make_shared<model::CustomModel>();
        model->extra_config.emplace();
        model->extra_config->v2_search_codebase_use_opt_logic = use_opt_logic;
        model->extra_config->v2_search_codebase_max_tokens = render_budget;
    }
    std::expected<bj::value, ToolcallError> call(std::string params) {
        return run(tool.call(context(), "", bj::parse(params)));
    }
};

TEST(SearchCodebaseTool, SearchesTheRequestOrTheQueryInTheKeptDirectories) {
    ToolRun t;
    t.settings(true);
    t.graph->answers = {{chunk("code_chunk", "/w/a.rs", 2, 3, "x\ny")}};
    // The file has four lines: here the newline at the end doesn't open a fifth, unlike in a
    // chunk's content.
    t.files->files["/w/a.rs"] = "1\nx\ny\n4\n";
    auto out = t.call(R"({"query":"x","information_request":"the retry loop",
                          "target_directories":["src","/w","/wx/q","/v/lib",""]})");
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(t.graph->asked.size(), 1u);  // found at once: no second search
    EXPECT_EQ(t.graph->asked[0].first, "the retry loop");
    // A relative path goes under the first workspace folder: src becomes /w/src and the empty
    // string /w/. Absolute paths stay if they lie in a workspace folder, as /v/lib does in the
    // second. /wx/q merely begins with the same letters as /w and is dropped, so the match has to
    // respect path separators.
    EXPECT_EQ(t.graph->asked[0].second, (std::vector<std::string>{"/w/src", "/w", "/v/lib", "/w/"}));
    const auto& data = out->at("data");
    EXPECT_EQ(data.at("result"), "/w/a.rs (total 4 lines)\n```\n2| x\n3| y\n```\n");
    EXPECT_EQ(data.at("files"), bj::parse(R"([{"name":"a.rs","filePath":"/w/a.rs","range":
        {"startLineNumber":2,"startColumn":0,"endLineNumber":3,"endColumn":0}}])"));

    auto stored = run(t.tool.result_json(result_of(*out)));
    EXPECT_FALSE(stored.at("data").as_object().contains("result"));
    EXPECT_TRUE(stored.at("data").as_object().contains("files"));

    // Clearing restarts the script, so this call's question stands at index 0. An empty
    // information request counts as none, and the query is asked instead.
    t.graph->asked.clear();
    ASSERT_TRUE(t.call(R"({"query":"x","information_request":""})"));
    EXPECT_EQ(t.graph->asked.at(0).first, "x");
}

TEST(SearchCodebaseTool, AnEmptySearchIsRepeatedOnceWithoutDirectoriesThenReportsNothingFound) {
    ToolRun t;
    auto out = t.call(R"({"query":"q","target_directories":["src"]})");
    ASSERT_TRUE(out);
    // One question is kept per search, so 2 means a single repeat. The script has no answers, so
    // the second search is empty too and must not lead to a third.
    ASSERT_EQ(t.graph->asked.size(), 2u);
    EXPECT_TRUE(t.graph->asked[1].second.empty());
    EXPECT_EQ(out->at("data").at("result"), bj::value(search_codebase_nothing_found));
    EXPECT_TRUE(out->at("data").at("files").as_array().empty());
    const auto shown = run(t.tool.format_result(t.context(), bj::object{}, result_of(*out)));
    EXPECT_EQ(shown, std::string(search_preamble) + std::string(search_codebase_nothing_found));
    EXPECT_EQ(search_preamble.size(), 181u);

    t.request->workspace_folders.reset();
    EXPECT_EQ(t.call(R"({"query":"q"})").error().display(), "system error: Invalid workspace folder");
    // The folders are still unset here, yet the error is about the parameters: they are read
    // before the workspace is looked at.
    EXPECT_EQ(t.call(R"({"query":1})").error().kind, ToolcallError::Kind::InvalidParams);
}

TEST(SearchCodebaseTool, AWorktreeSearchesItsOriginalFolder) {
    ToolRun t;
    t.request->is_worktree = true;
    t.request->workspace_folders = std::vector<std::string>{"/tree"};
    t.request->original_workspace_folder = "/orig";
    // The question names the worktree's own folder as its project, while the directories in it are
    // moved to the original folder.
    t.graph->first_folder = "/tree";
    ASSERT_TRUE(t.call(R"({"query":"q","target_directories":["/tree/src","/elsewhere"]})"));
    // /tree/src becomes /orig/src, and /elsewhere lies outside the worktree and is dropped.
    // Nothing is found, so a repeat without directories follows, which is why the first question
    // is checked.
    EXPECT_EQ(t.graph->asked.at(0).second, std::vector<std::string>{"/orig/src"});
}

TEST(SearchCodebaseTool, WithoutTheAssemblySettingThePromptRendererWritesTheTextWithinItsBudget) {
    ToolRun t;
    bj::value folder = bj::object{
        {"folder", bj::object{{"file_path", "/w/src"}, {"folder_tree", "src/\n  a.rs"}, {"useful_files", bj::array{}},
                              {"provider", "ide"}}}};
    t.graph->answers = {{folder, chunk("file_top_level", "/w/b.rs", 7, 8, "fn go() {\n}"), chunk("code_chunk", "/w/a.rs", 2, 3, "x\ny")}};
    auto out = t.call(R"({"query":"x"})");
    ASSERT_TRUE(out) << out.error().display();
    // The renderer keeps the order of the variables, so the best hit comes last, where the
    // assembly would put it first. Snippets carry their range as an attribute, and their lines
    // have no numbers.
    EXPECT_EQ(out->at("data").at("result"), bj::value("<workspace path=\"/w\">\n"
                                                      "<snippet path=\"Folder /w/src/\">\nsrc/\n  a.rs\n</snippet>\n"
                                                      "<snippet path=\"/w/b.rs\" lines=\"7-8\">\nfn go() {\n}\n</snippet>\n"
                                                      "<snippet path=\"/w/a.rs\" lines=\"2-3\">\nx\ny\n</snippet>\n\n"
                                                      "</workspace>"));
    EXPECT_EQ(out->at("data").at("files").as_array().size(), 3u);

    // A small budget keeps the best (last) variable; the assembly setting takes the other road.
    t.settings(false, 150);
    t.graph->asked.clear();
    auto small = t.call(R"({"query":"x"})");
    ASSERT_TRUE(small);
    const std::string text(small->at("data").at("result").as_string());
    EXPECT_NE(text.find("/w/a.rs"), std::string::npos) << text;
    EXPECT_EQ(text.find("/w/b.rs"), std::string::npos) << text;
    t.settings(true);
    t.graph->asked.clear();
    auto assembled = t.call(R"({"query":"x"})");
    ASSERT_TRUE(assembled);
    EXPECT_EQ(std::string(assembled->at("data").at("result").as_string()).find("<workspace"), std::string::npos);
}

TEST(SearchCodebaseReferences, TheLastHundredVariablesNewestFirstAndNoneForFoldersAndClasses) {
    std::vector<bj::value> many;
    for (int i = 0; i < 150; ++i) many.push_back(chunk("code_chunk", "/w/f" + std::to_string(i), i, i, "x"));
    auto refs = build_file_references(many);
    // Of 150 variables the last 100 remain, numbers 50 to 149, in reverse, so 149 leads and 50
    // closes.
    ASSERT_EQ(refs.size(), 100u);
    EXPECT_EQ(refs.front().file_path, "/w/f149");
    EXPECT_EQ(refs.back().file_path, "/w/f50");

    auto odd = build_file_references({bj::object{{"folder", bj::object{{"file_path", "/w/src"}}}},
                                      chunk("class", "/w/k.rs", 1, 9, "class K"),
                                      bj::object{{"file", bj::object{{"file_path", "C:\\w\\m.rs"}}}}});
    // Folder and class keep a blank entry instead of being left out, so references and variables
    // still correspond one to one. The file was passed last and comes first; its name is found
    // behind a backslash too, and without lines it has no range.
    ASSERT_EQ(odd.size(), 3u);
    EXPECT_EQ(odd[0].name, "m.rs");
    EXPECT_FALSE(odd[0].range);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(odd[i].name, "");
        EXPECT_EQ(odd[i].file_path, "");
        EXPECT_FALSE(odd[i].range);
    }
}

}  // namespace
}  // namespace corvo::toolcall
