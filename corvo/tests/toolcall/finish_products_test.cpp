/*
 * Checks how the tool calls of a turn become the finish result: previews, changed documents,
 * changed code files and changed skills. The first table tests the folder filter by itself, the
 * middle tests send built messages through the whole conversion, and the last two run the finish
 * tool on stored task content. Small builders make the messages, so a test states only the tool
 * name, the file changes and the status. Across the tests, totals match the files left in their
 * list, and a call that cannot be read is logged and passed over without spoiling the rest.
 */
#include "domain/toolcall/tools/finish_products.hpp"

#include "domain/toolcall/tools/finish.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "support/chat_context_fake.hpp"

#include "telemetry_bridge/log_capture.hpp"
#include "toolcall_test_support.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>
#include <string>
#include <vector>

namespace corvo::toolcall {
namespace {

// One row for the filter, which edits its changes, totals and paths in place. The first fields are
// its input, and the kept ones are what must be left afterwards.
struct PruneCase {
    const char* name;
    std::vector<std::string> folders;
    // The key is independent of the path inside the entry. The filter judges the path, then
    // removes by key.
    std::map<std::string, ChangedFileLines> changes;
    ChangedLineTotals totals;
    // Holds keys of the map, not file paths. It has an order of its own and may contain repeats or
    // keys the map lacks.
    std::vector<std::string> paths;
    std::vector<std::string> kept_keys;
    ChangedLineTotals kept_totals;
    std::vector<std::string> kept_paths;
};

// Removing an entry takes its counts off the totals. In the first row 5 and 5 less 2 and 4 leave 3
// and 1. In the second row 2 less 7 and 3 less 9 stop at 0 and do not wrap around.
TEST(PruneChangesOutsideFolders, KeepsOnlyChangesInsideTheFoldersAndLowersTheTotals) {
    // Paths are folded before they are compared: "/w/new/../kept.txt" becomes "/w/kept.txt" and
    // stays, while "/w/../up.txt" becomes "/up.txt" and goes. A relative path is joined to the
    // first folder, so "../out.rs" leaves "/w" and is removed.
    const std::vector<PruneCase> cases = {
        {"one inside, one outside",
         {"/w"},
         {{"a", {"/w/src/a.rs", 3, 1}}, {"b", {"/etc/b.conf", 2, 4}}},
         {5, 5},
         {"a", "b"},
         {"a"},
         {3, 1},
         {"a"}},
        {"totals smaller than the removed counts end at 0",
         {"/w"},
         {{"b", {"/x/b", 7, 9}}},
         {2, 3},
         {"b"},
         {},
         {0, 0},
         {}},
        {"a path that does not exist is judged as written, '..' folded",
         {"/w"},
         {{"n", {"/w/new/../kept.txt", 1, 0}}, {"u", {"/w/../up.txt", 1, 1}}},
         {2, 1},
         {"n", "u"},
         {"n"},
         {1, 0},
         {"n"}},
        {"a relative path is taken in the first folder",
         {"/w", "/v"},
         {{"r", {"src/rel.rs", 1, 1}}, {"o", {"../out.rs", 2, 2}}},
         {3, 3},
         {"r", "o"},
         {"r"},
         {1, 1},
         {"r"}},
        {"an empty path stays; a key without an entry stays; a removed key goes wherever it is",
         {"/w"},
         {{"e", {"", 1, 1}}, {"b", {"/x/b", 1, 1}}},
         {2, 2},
         {"b", "ghost", "e", "b"},
         {"e"},
         {1, 1},
         {"ghost", "e"}},
        {"no folders: nothing is removed",
         {},
         {{"b", {"/x/b", 1, 1}}},
         {1, 1},
         {"b"},
         {"b"},
         {1, 1},
         {"b"}},
    };
    // Copied on purpose, since the filter changes its arguments and the table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        prune_changes_outside_folders(c.folders, c.changes, c.totals, c.paths);
        std::vector<std::string> keys;
        // The map yields its keys in sorted order, so kept_keys has to be written sorted as well.
        for (const auto& [key, change] : c.changes) keys.push_back(key);
        EXPECT_EQ(keys, c.kept_keys);
        EXPECT_EQ(c.totals.insert_line_count, c.kept_totals.insert_line_count);
        EXPECT_EQ(c.totals.delete_line_count, c.kept_totals.delete_line_count);
        EXPECT_EQ(c.paths, c.kept_paths);
    }
}

namespace bj = boost::json;
using agent_v3::tools::FinishDataProducts;

// Wraps a tool call as a plan item message, the kind the conversion looks at in these tests.
chat::MessageInfo tool_call(std::string name, bj::value params, bj::value result) {
    chat::MessageInfo info;
    info.message_type = chat::MessageInfoType::plan_item;
    chat::MessagePlanItem item;
    // The id is built before the name is moved on the next line. Calls with the same name share an
    // id, which the log checks rely on.
    item.tool_call_info.id = "call-" + name;
    item.tool_call_info.name = std::move(name);
    item.tool_call_info.params = std::move(params);
    item.tool_call_info.result = std::move(result);
    info.plan_item = std::move(item);
    return info;
}

// A file tool's stored result: one change per (path, action, inserted, deleted[, new content]).
struct Change {
    // The fifth value is the old content and the sixth the new one. A change that has only new
    // content passes std::nullopt in fifth place.
    Change(std::string p, std::string a, int i, int d, std::optional<std::string> o = std::nullopt,
           std::optional<std::string> n = std::nullopt)
        : path(std::move(p)), action(std::move(a)), inserted(i), deleted(d), old_content(std::move(o)),
          new_content(std::move(n)) {}
    std::string path;
    std::string action;
    int inserted;
    int deleted;
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
};

// The status is a JSON value and not a string because a stored status can be a text or a number,
// and the tests below use both.
bj::value file_result(std::vector<Change> changes, bj::value status = "success", bool can_show_diff = false) {
    bj::array list;
    for (const auto& c : changes) {
        bj::object o{{"file_path", c.path},
                     {"file_action", c.action},
                     {"diff_info", {{"insert_line_count", c.inserted}, {"delete_line_count", c.deleted}}}};
        // Missing contents leave their key out of the object instead of writing null.
        if (c.old_content) o["old_content"] = *c.old_content;
        if (c.new_content) o["new_content"] = *c.new_content;
        list.push_back(std::move(o));
    }
    return bj::object{{"status", std::move(status)},
                      {"error_message", ""},
                      {"data", {{"changes", std::move(list)}, {"can_show_diff", can_show_diff}}}};
}

// The braces passed as inputs hold, in order, the workspace folders, whether paths are
// case-sensitive, and whether files under .agents/skills count as skills.
FinishDataProducts convert(std::vector<chat::MessageInfo> messages, FinishProductInputs inputs = {}) {
    return test::run(convert_task_content_to_products(std::move(messages), std::move(inputs)));
}

// Keeps the order of the list, and gives an entry without a path a visible marker, so that it
// shows up in a comparison instead of throwing.
std::vector<std::string> paths_of(const framework::tool::ChangedFiles& files) {
    std::vector<std::string> out;
    for (const auto& f : files.file_diff_infos) out.push_back(f.file_path.value_or("<none>"));
    return out;
}

// Code and documents are filtered separately, each with its own total. The code changes add up to
// 5 and 5, and dropping the outside file's 2 and 4 leaves 3 and 1. The documents go from 12
// inserted lines to 5.
TEST(FinishProducts, ChangesOutsideTheWorkspaceFoldersArePrunedAndTheTotalsLowered) {
    auto products = convert(
        {tool_call("edit_file_update", bj::object{}, file_result({{"/w/src/a.ts", "modified", 3, 1}})),
         tool_call("write_to_file", bj::object{}, file_result({{"/etc/outside.conf", "added", 2, 4}})),
         tool_call("write_to_product_document", bj::object{},
                   file_result({{"/w/docs/prd.md", "added", 5, 0}, {"/elsewhere/prd.md", "added", 7, 0}}))},
        FinishProductInputs{{"/w"}, true, true});
    EXPECT_EQ(paths_of(products.changed_codes), std::vector<std::string>{"/w/src/a.ts"});
    EXPECT_EQ(products.changed_codes.total_diff_info.insert_line_count, 3u);
    EXPECT_EQ(products.changed_codes.total_diff_info.delete_line_count, 1u);
    EXPECT_EQ(paths_of(products.changed_docs), std::vector<std::string>{"/w/docs/prd.md"});
    EXPECT_EQ(products.changed_docs.total_diff_info.insert_line_count, 5u);

    // Without workspace folders every change stays.
    auto all = convert({tool_call("write_to_file", bj::object{}, file_result({{"/etc/outside.conf", "added", 2, 4}}))},
                       FinishProductInputs{{}, true, true});
    EXPECT_EQ(paths_of(all.changed_codes), std::vector<std::string>{"/etc/outside.conf"});
    EXPECT_EQ(all.changed_codes.total_diff_info.delete_line_count, 4u);
}

// What counts is the tool's name, not the shape of its result: both calls carry a well-formed
// change and still add nothing.
TEST(FinishProducts, AContentWithoutFileCallsGivesEmptyProductsWithUnchangedTotals) {
    auto products =
        convert({tool_call("run_command", bj::object{}, file_result({{"/w/a", "added", 1, 0}})),
                 tool_call("no_such_tool", bj::object{}, file_result({{"/w/b", "added", 1, 0}}))});
    // The exact text also fixes the key order, and that empty lists are written as [] and a
    // missing path as null.
    EXPECT_EQ(json::to_text(json::encode(products)),
              R"({"previews":[],"changed_docs":{"total_diff_info":{"file_action":"unchanged","file_path":null,)"
              R"("insert_line_count":0,"delete_line_count":0},"file_diff_infos":[]},"changed_codes":{"total_diff_info":)"
              R"({"file_action":"unchanged","file_path":null,"insert_line_count":0,"delete_line_count":0},)"
              R"("file_diff_infos":[]},"changed_skills":{"skills":[]}})");
}

// The first change of a file sets its path spelling and counts. With letter case folded, the later
// edit of 5 and 5 is not added, so 2 and 0 stay. With case-sensitive paths the two spellings are
// two files, giving 2 + 5 = 7 inserted and 0 + 5 = 5 deleted.
TEST(FinishProducts, RecordingFollowsTheFirstChangeOfAFileAndSkipsUnfinishedCalls) {
    struct Case {
        const char* name;
        bool case_sensitive;
        std::vector<chat::MessageInfo> messages;
        std::vector<std::string> paths;
        std::uint64_t inserted;
        std::uint64_t deleted;
    };
    const std::vector<Case> cases = {
        {"vemo:// paths add nothing", true,
         {tool_call("Edit", bj::object{}, file_result({{"vemo://plan/x.md", "added", 9, 9}, {"/w/a", "added", 1, 0}}))},
         {"/w/a"}, 1, 0},
        {"letter case folds when paths are not case-sensitive", false,
         {tool_call("Write", bj::object{}, file_result({{"/w/Src/App.ts", "added", 2, 0}})),
          tool_call("Edit", bj::object{}, file_result({{"/w/src/app.ts", "modified", 5, 5}}))},
         {"/w/Src/App.ts"}, 2, 0},
        {"and stays apart when they are", true,
         {tool_call("Write", bj::object{}, file_result({{"/w/Src/App.ts", "added", 2, 0}})),
          tool_call("Edit", bj::object{}, file_result({{"/w/src/app.ts", "modified", 5, 5}}))},
         {"/w/Src/App.ts", "/w/src/app.ts"}, 7, 5},
        {"failed, partial, skipped, running and not-needed calls are not recorded", true,
         {tool_call("Edit", bj::object{}, file_result({{"/w/f", "added", 1, 0}}, "failed")),
          tool_call("Edit", bj::object{}, file_result({{"/w/p", "added", 1, 0}}, "partial_success")),
          tool_call("Edit", bj::object{}, file_result({{"/w/n", "added", 1, 0}}, 5)),
          tool_call("write_to_file", bj::object{{"file_path", "/w/r"}, {"content", "x"}},
                    file_result({{"/w/r", "added", 1, 0}}, "running")),
          tool_call("Write", bj::object{}, file_result({{"/w/s", "added", 1, 0}}, "skipped")),
          tool_call("Edit", bj::object{}, file_result({{"/w/ok", "added", 1, 0}}, 0))},
         {"/w/ok"}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto products = convert(c.messages, FinishProductInputs{{}, c.case_sensitive, true});
        EXPECT_EQ(paths_of(products.changed_codes), c.paths);
        EXPECT_EQ(products.changed_codes.total_diff_info.insert_line_count, c.inserted);
        EXPECT_EQ(products.changed_codes.total_diff_info.delete_line_count, c.deleted);
    }
}

// When a later call brings new content, the counts reported by the calls are replaced by a
// comparison of the first old content with the last new one. From "a, b" to "x, y, z" no line
// survives, so 3 are inserted and 2 deleted, whatever the stored 1/1 and 9/9 say.
TEST(FinishProducts, ALaterContentOfAFileIsRecountedAgainstItsFirstOldContent) {
    auto products = convert(
        {tool_call("write_to_file", bj::object{}, file_result({{"/w/a", "modified", 1, 1, "a\nb\n", "a\nB\n"}})),
         tool_call("edit_file_update", bj::object{}, file_result({{"/w/a", "modified", 9, 9, "a\nB\n", "x\ny\nz\n"}})),
         tool_call("edit_file_update", bj::object{}, file_result({{"/w/b", "added", 4, 0, std::nullopt, "1\n"}}))},
        FinishProductInputs{{}, true, true});
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(products.changed_codes.file_diff_infos.size(), 2u);
    const auto& a = products.changed_codes.file_diff_infos[0];
    EXPECT_EQ(a.insert_line_count, 3u);
    EXPECT_EQ(a.delete_line_count, 2u);
    // The second file had one content only: its own counts stand.
    EXPECT_EQ(products.changed_codes.file_diff_infos[1].insert_line_count, 4u);
    // The total is built from the recounted values: 3 + 4 inserted, and 2 + 0 deleted.
    EXPECT_EQ(products.changed_codes.total_diff_info.insert_line_count, 7u);
    EXPECT_EQ(products.changed_codes.total_diff_info.delete_line_count, 2u);
}

// Both spellings of the preview tool are accepted, and a repeated address is dropped. The last
// three calls are malformed in different ways: a number as the address, a number where the change
// data belongs, and a plain text as the whole result.
TEST(FinishProducts, PreviewsAreKeptOncePerUrlAndBadCallsAreLogged) {
    // The capture has to exist before the conversion runs, or its log lines would be missed.
    bridge_test::LogCapture logs("%v", spdlog::level::info);
    auto products = convert({
        tool_call("open_preview", bj::object{{"preview_url", "http://localhost:3000"}}, bj::object{}),
        tool_call("open_preview", bj::object{{"preview_url", "http://localhost:3000"}}, bj::object{}),
        tool_call("OpenPreview", bj::object{{"preview_url", "http://localhost:4000"}}, bj::object{}),
        tool_call("open_preview", bj::object{{"preview_url", 5}}, bj::object{}),
        tool_call("edit_file_update", bj::object{}, bj::object{{"data", 1}}),
        tool_call("write_to_product_document", bj::object{}, bj::value("nope")),
    });
    ASSERT_EQ(products.previews.size(), 2u);
    EXPECT_EQ(products.previews[0].preview_url, "http://localhost:3000");
    EXPECT_EQ(products.previews[1].preview_url, "http://localhost:4000");
    // Each kind of call logs under its own prefix, here Preview, EditCode and EditDoc, and the
    // line includes the call itself, so the failing one can be found.
    EXPECT_TRUE(logs.contains("Preview: convert ChatAssistantTaskContent to FinishResultProducts, parse "
                              "MessageToolcall { id: \"call-open_preview\""));
    EXPECT_TRUE(logs.contains("EditCode: convert ChatAssistantTaskContent to FinishResultProducts, "
                              "parse_and_record_file_change toolcall MessageToolcall { id: \"call-edit_file_update\""));
    EXPECT_TRUE(logs.contains("EditDoc: convert ChatAssistantTaskContent to FinishResultProducts, "
                              "parse_and_record_file_change toolcall: MessageToolcall {"));
}

// A SKILL.md in a folder below a skills directory becomes a skill and leaves the code list. One
// lying directly in the skills directory has no folder to name it and stays a code change. One
// written by the document tool stays a document.
TEST(FinishProducts, SkillFilesBecomeSkillsAndLeaveTheCodeChanges) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto root = std::filesystem::temp_directory_path() / ("finish-skills-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / ".vemo/skills/pdf");
    std::filesystem::create_directories(root / ".vemo/skills/bare");
    // Name and description come from the file on disk, so it must really exist. Without
    // frontmatter, as in the next file, the folder name is used and the description is empty. The
    // .agents file is not created at all and gets the same fallback.
    std::ofstream(root / ".vemo/skills/pdf/SKILL.md") << "---\nname: pdf-tools\ndescription: Reads PDFs\n---\nbody\n";
    std::ofstream(root / ".vemo/skills/bare/SKILL.md") << "no frontmatter\n";
    const std::string r = root.string();
    // Builds a new list per call, because the conversion is run twice and takes its messages by
    // value.
    auto messages = [&] {
        return std::vector<chat::MessageInfo>{
            tool_call("Write", bj::object{},
                      file_result({{r + "/.vemo/skills/pdf/SKILL.md", "added", 4, 0},
                                   {r + "/.vemo/skills/bare/SKILL.md", "added", 1, 0},
                                   {r + "/.vemo/skills/SKILL.md", "added", 1, 0},
                                   {r + "/.agents/skills/x/SKILL.md", "added", 1, 0},
                                   {r + "/src/main.rs", "modified", 2, 1}})),
            tool_call("write_to_product_document", bj::object{},
                      file_result({{r + "/.vemo/skills/doc/SKILL.md", "added", 1, 0}}))};
    };
    // Keyed by path, so the check does not depend on the order of the skills. The first text joins
    // the skill name and the folder name, which differ only when frontmatter gives another name.
    auto names = [](const FinishDataProducts& p) {
        std::map<std::string, std::pair<std::string, std::string>> out;
        for (const auto& s : p.changed_skills.skills) out[s.file_path] = {s.skill_name + "/" + s.folder_name, s.description};
        return out;
    };
    auto enabled = convert(messages(), FinishProductInputs{{}, true, true});
    using Skill = std::pair<std::string, std::string>;
    EXPECT_EQ(names(enabled), (std::map<std::string, Skill>{
                                  {r + "/.agents/skills/x/SKILL.md", {"x/x", ""}},
                                  {r + "/.vemo/skills/bare/SKILL.md", {"bare/bare", ""}},
                                  {r + "/.vemo/skills/pdf/SKILL.md", {"pdf-tools/pdf", "Reads PDFs"}},
                              }));
    EXPECT_EQ(paths_of(enabled.changed_codes),
              (std::vector<std::string>{r + "/.vemo/skills/SKILL.md", r + "/src/main.rs"}));
    // Only the two remaining code files count: 1 + 2 = 3. The inserted lines of the three skill
    // files are gone from the total.
    EXPECT_EQ(enabled.changed_codes.total_diff_info.insert_line_count, 3u);
    EXPECT_EQ(paths_of(enabled.changed_docs), std::vector<std::string>{r + "/.vemo/skills/doc/SKILL.md"});

    // With the switch off, the .agents file is an ordinary code change again, which makes three
    // entries. The files under .vemo/skills/pdf and .vemo/skills/bare still stay out of the code
    // list.
    auto disabled = convert(messages(), FinishProductInputs{{}, true, false});
    EXPECT_EQ(names(disabled).count(r + "/.agents/skills/x/SKILL.md"), 0u);
    EXPECT_EQ(disabled.changed_codes.file_diff_infos.size(), 3u);
    std::filesystem::remove_all(root);
}

// A turn whose assistant message holds `content` as its task content.
class TaskContentChat final : public corvo::testing::ChatContextEntityFake {
public:
    explicit TaskContentChat(bj::value content) : content_(std::move(content)) {}
    boost::asio::awaitable<std::optional<chat::TurnContentMessage>> get_turn_content_message() override {
        // The content is copied out, so the turn can be read more than once.
        co_return chat::TurnContentMessage{"u1", chat::TaskContent{"t1", "", content_}};
    }

private:
    bj::value content_;
};

// Runs the finish tool with just the two parts of the context this test supplies: the request with
// its workspace folders, and a caller whose chat returns the given content.
std::expected<bj::value, ToolcallError> run_finish(bj::value content, std::vector<std::string> folders) {
    auto context = std::make_shared<ToolcallContext>();
    chat::AgentContext request;
    request.workspace_folders = std::move(folders);
    context->request = std::make_shared<const chat::AgentContext>(std::move(request));
    context->caller = std::make_shared<const ChatContextCaller>(std::make_shared<TaskContentChat>(std::move(content)));
    // value() throws if no definition can be built, so a broken definition stops the test here.
    FinishTool tool(build_tool_definition(ToolName::finish).value());
    return test::run(tool.call(context, "", bj::parse(R"({"summary":"done"})")));
}

TEST(FinishToolProducts, TheTurnsChangesOutsideTheWorkspaceAreLeftOutOfTheResult) {
    bj::array messages;
    // The messages are encoded to JSON first, so the tool has to read them back from stored
    // content as well as convert them.
    messages.push_back(json::encode(tool_call("write_to_file", bj::object{}, file_result({{"/w/in.ts", "added", 4, 0}}))));
    messages.push_back(json::encode(tool_call("edit_file_update", bj::object{}, file_result({{"/x/out.ts", "modified", 6, 2}}))));
    auto out = run_finish(bj::object{{"task_id", "t1"}, {"user_message_id", "u1"}, {"messages", messages}}, {"/w"});
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->at("status"), "success");
    const auto& data = out->at("data");
    // The result's summary is empty although the call passed "done".
    EXPECT_EQ(data.at("summary"), "");
    const auto& codes = data.at("products").at("changed_codes");
    EXPECT_EQ(json::to_text(codes.at("file_diff_infos")),
              R"([{"file_action":"added","file_path":"/w/in.ts","insert_line_count":4,"delete_line_count":0}])");
    // The outside file's 6 and 2 are taken off the sums of 10 and 2, which leaves 4 and 0.
    EXPECT_EQ(codes.at("total_diff_info").at("insert_line_count"), 4);
    EXPECT_EQ(codes.at("total_diff_info").at("delete_line_count"), 0);
}

// Content that cannot be read does not fail the call. The tool still answers, with products set to
// null instead of an empty set, and the reason goes to the log.
TEST(FinishToolProducts, TaskContentThatDoesNotReadGivesNoProductsAndOneErrorLine) {
    bridge_test::LogCapture logs("%v", spdlog::level::info);
    // A bare number is valid JSON but not the object that task content has to be.
    auto out = run_finish(bj::value(5), {"/w"});
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(json::to_text(out->at("data")), R"({"summary":"","products":null})");
    EXPECT_TRUE(logs.contains("finish tool run, parse task content error: "));
}

}  // namespace
}  // namespace corvo::toolcall
