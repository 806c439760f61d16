// Tool names and statuses, slimming of stored tool calls, tool-call entities and the tool-call map.
#include "domain/toolcall/slim_toolcall.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "domain/toolcall/toolcall_repository.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;

TEST(ToolName, EveryValueRoundTripsAndOnlyExactTextsParse) {
    std::set<std::string> seen;
    for (auto n : all_tool_names()) {
        auto text = tool_name_as_str(n);
        EXPECT_TRUE(seen.insert(text).second) << text;
        EXPECT_EQ(parse_tool_name(text), n) << text;
        EXPECT_EQ(json::to_json_text(n), "\"" + text + "\"");
        EXPECT_EQ(json::from_text<ToolName>("\"" + text + "\"").value(), n);
    }
    EXPECT_EQ(seen.size(), 92u);
    struct Case {
        std::string text;
        ToolName value;
    } cases[] = {
        {"Glob", ToolName::Glob},       {"glob", ToolName::unknown},       {"GLOB", ToolName::unknown},
        {" Glob", ToolName::unknown},   {"", ToolName::unknown},           {"unknown", ToolName::unknown},
        {"LS", ToolName::LS},           {"NotifyUser", ToolName::NotifyUser}, {"browser_lock", ToolName::browser_lock},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tool_name(c.text), c.value) << c.text;
    EXPECT_EQ(static_cast<int>(ToolName::Glob), 50);
    EXPECT_EQ(static_cast<int>(ToolName::unknown), 36);
    EXPECT_EQ(static_cast<int>(ToolName::browser_navigate), 74);
    EXPECT_EQ(static_cast<int>(ToolName::NotifyUser), 91);

    auto bad = json::from_text<ToolName>("\"glob\"");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("unknown variant `glob`, expected one of `view_file`, `view_files`"))
        << bad.error().message;
    EXPECT_NE(bad.error().message.find("`NotifyUser`"), std::string::npos);
}

TEST(ToolcallStatus, TextsReadExactlyElseRunning) {
    struct Case {
        std::string text;
        ToolcallStatus status;
    } cases[] = {{"success", ToolcallStatus::success},   {"partial_success", ToolcallStatus::partial_success},
                 {"failed", ToolcallStatus::failed},     {"skipped", ToolcallStatus::skipped},
                 {"running", ToolcallStatus::running},   {"no_need_execute", ToolcallStatus::no_need_execute},
                 {"Success", ToolcallStatus::running},   {"", ToolcallStatus::running}};
    for (const auto& c : cases) EXPECT_EQ(toolcall_status_from_text(c.text), c.status) << c.text;
}

chat::MessagePlanItem plan_item(std::string name, bj::value params, bj::value result) {
    chat::MessagePlanItem item;
    item.id = "p1";
    item.thought = "t";
    item.tool_call_info.id = "c1";
    item.tool_call_info.name = std::move(name);
    item.tool_call_info.params = std::move(params);
    item.tool_call_info.result = std::move(result);
    item.tool_call_info.already_emitted_run_event = true;
    return item;
}

TEST(SlimToolcall, EachGroupDropsOrCutsItsBulk) {
    const bj::value changes = bj::parse(
        R"({"status":"success","data":{"changes":[{"file_path":"a","new_content":"n","old_content":"o"},7]}})");
    struct Case {
        std::string name;
        std::string params;
        std::string result;
        std::string want_params;
        std::string want_result;
    } cases[] = {
        {"Read", "{}", R"({"status":"success","data":{"x":1}})", "{}", R"({"status":"success"})"},
        {"Read", "{}", R"("text")", "{}", R"("text")"},
        {"Read", "{}", "null", "{}", "null"},
        {"view_files", "{}", R"({"status":"success"})", "{}", R"({"status":"success"})"},
        {"edit_file_update", R"({"new_str":"x","content":"c"})", bj::serialize(changes), R"({"new_str":"x","content":"c"})",
         R"({"status":"success","data":{"changes":[{"file_path":"a"},7]}})"},
        {"search_by_regex", "{}", R"({"data":{"results":[{"file_path":"a","lines":[{"line_number":1,"content":"x"}]}]}})",
         "{}", R"({"data":{"results":[{"file_path":"a","lines":[{"line_number":1}]}]}})"},
        {"Write", R"({"content":"c","file_path":"a"})", R"({"status":"running","data":{"changes":[{"new_content":"n"}]}})",
         R"({"content":"c","file_path":"a"})", R"({"status":"running","data":{"changes":[{}]}})"},
        {"Write", R"({"content":"c","file_path":"a"})", R"({"status":"success","data":{"changes":[{"new_content":"n"}]}})",
         R"({"file_path":"a"})", R"({"status":"success","data":{"changes":[{}]}})"},
        {"edit_file", R"({"old_str":"o","new_str":"n","x":1})", R"({"status":3})", R"({"x":1})", R"({"status":3})"},
        {"run_command", R"({"content":"c"})", R"({"data":{"changes":[{"new_content":"n"}]}})", R"({"content":"c"})",
         R"({"data":{"changes":[{"new_content":"n"}]}})"},
    };
    for (const auto& c : cases) {
        auto in = plan_item(c.name, bj::parse(c.params), bj::parse(c.result));
        auto out = slim_toolcall_result_data(in);
        EXPECT_EQ(json::to_text(out.tool_call_info.params), c.want_params) << c.name << " " << c.result;
        EXPECT_EQ(json::to_text(out.tool_call_info.result), c.want_result) << c.name << " " << c.result;
        EXPECT_EQ(out.id, "p1");
        EXPECT_EQ(out.tool_call_info.id, "c1");
        EXPECT_TRUE(out.tool_call_info.already_emitted_run_event);
        EXPECT_EQ(json::to_text(in.tool_call_info.result), json::to_text(bj::parse(c.result)));  // input untouched
    }
}

TEST(SlimToolcall, ShowDiffContentsAreCutAtCharacterBoundaries) {
    std::string ascii(5000001, 'a');
    std::string multi = std::string(4999999, 'a') + "\xC3\xA9" + "b";  // the 5,000,000th byte is inside é
    bj::object change{{"new_content", ascii}, {"old_content", multi}};
    bj::value result = bj::object{{"data", bj::object{{"changes", bj::array{change, 5}}}}};
    auto out = slim_toolcall_result_data(plan_item("show_diff_fc", bj::object{}, result));
    const auto& c = out.tool_call_info.result.at("data").at("changes").at(0);
    EXPECT_EQ(c.at("new_content").as_string().size(), 5000000u);
    EXPECT_EQ(c.at("old_content").as_string().size(), 4999999u);
    EXPECT_EQ(out.tool_call_info.result.at("data").at("changes").at(1), bj::value(5));
}

TEST(ToolcallEntity, NewEntitiesAndTheirStoredTextsReadBack) {
    auto a = new_toolcall_entity(std::nullopt, "Read", ToolcallStatus::running, "{}", "{}", "u", "c");
    auto b = new_toolcall_entity(std::nullopt, "Read", ToolcallStatus::running, "{}", "{}", "u", "c");
    EXPECT_EQ(a.id.size(), 24u);
    EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a.display_params.is_null());
    EXPECT_EQ(a.counter, 0u);
    EXPECT_EQ(json::to_text(a.display_result),
              R"({"status":"running","error_message":"","data":null,"render":null,"is_truncated":null,)"
              R"("interrupt":null,"images":null})");
    EXPECT_EQ(new_toolcall_entity("x", "n", ToolcallStatus::failed, "", "", "", "").id, "x");

    EXPECT_EQ(format_toolcall_result("not json").status, ToolcallStatus::running);
    EXPECT_EQ(format_toolcall_result("not json").error_message, "");
    auto r = format_toolcall_result(R"({"status":"partial_success","error_message":"e","data":{"a":1}})");
    EXPECT_EQ(r.status, ToolcallStatus::partial_success);
    EXPECT_EQ(r.error_message, "e");
    EXPECT_EQ(format_toolcall_params("{}"), bj::value(bj::object{}));
    EXPECT_TRUE(format_toolcall_params("").is_null());
}

TEST(ToolcallRepository, GetSaveAndUpdateOverTheMap) {
    ToolcallRepositoryImpl repo;
    ToolcallMap map;
    EXPECT_TRUE(repo.get_toolcalls({}, map).empty());
    auto a = new_toolcall_entity("a", "Read", ToolcallStatus::running, "{}", "{}", "", "");
    repo.save_toolcall(a, map);
    auto got = repo.get_toolcalls({"a", "x", "a"}, map);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].id, "a");

    a.name = "Write";
    repo.save_toolcall(a, map);
    EXPECT_EQ(repo.get_toolcalls({"a"}, map).at(0).name, "Write");

    EXPECT_FALSE(repo.update_toolcall("x", {{"name", "y"}}, map));
    EXPECT_EQ(map.size(), 1u);
    auto updated =
        repo.update_toolcall("a", {{"status", "Success"}, {"name", "n1"}, {"name", "n2"}, {"thought", "t"}}, map);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->status, ToolcallStatus::running);
    EXPECT_EQ(updated->name, "n2");
    updated = repo.update_toolcall("a", {{"status", "failed"}, {"params", "p"}, {"result", "r"}}, map);
    EXPECT_EQ(updated->status, ToolcallStatus::failed);
    EXPECT_EQ(map.get("a")->params, "p");
    EXPECT_EQ(map.get("a")->result, "r");
}

}  // namespace
}  // namespace corvo::toolcall
