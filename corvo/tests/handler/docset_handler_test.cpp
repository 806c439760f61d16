// The "docset" service: bare replies per method, each method's own 990 text for data it cannot
// decode, the service's errors in the envelope with their log lines, unknown methods, and the index
// state as the IDE reads it.
#include "../telemetry_bridge/log_capture.hpp"
#include "fixture.hpp"

#include "domain/docset/docset_service.hpp"
#include "handler/docset/docset_handler.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::context_with;
using testing::make_request;
using testing::route_texts;

struct FakeDocsets final : docset::DocsetService {
    mutable std::vector<std::string> calls;
    std::optional<common::ServiceError> failure;
    std::optional<docset::ProjectDocumentsIndexStatus> status;
    ckg::IndexActionResponse deletion;

    template <class T>
    std::expected<T, common::ServiceError> answer(std::string call, T value) const {
        calls.push_back(std::move(call));
        if (failure) return std::unexpected(*failure);
        return value;
    }
    docset::DocsetOutcome<void> done(std::string call) const {
        calls.push_back(std::move(call));
        if (failure) return std::unexpected(*failure);
        return {};
    }

    boost::asio::awaitable<std::expected<docset::DocsetPassages, docset::DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext, std::vector<docset::DocsetEntry>, std::string, std::optional<std::string>,
        std::uint32_t) const override {
        co_return docset::DocsetPassages{};
    }
    boost::asio::awaitable<std::expected<docset::DocsetPassages, docset::DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext, std::vector<docset::LocalDocsetReference>, std::string,
        std::optional<std::string>) const override {
        co_return docset::DocsetPassages{};
    }
    boost::asio::awaitable<std::expected<docset::DocsetPassages, docset::DocsetError>> retrieve_doc_chunk(
        chat::AgentContext, std::vector<docset::DocsetEntry>, std::string) const override {
        co_return docset::DocsetPassages{};
    }
    boost::asio::awaitable<docset::DocsetOutcome<docset::IndexDeletion>> delete_ckg_docset_index(
        chat::AgentContext, std::string project_id) const override {
        co_return answer("delete " + project_id, deletion);
    }
    boost::asio::awaitable<docset::DocsetOutcome<void>> cancel_ckg_docset_index_build(
        chat::AgentContext, std::string project_id) const override {
        co_return done("cancel " + project_id);
    }
    boost::asio::awaitable<docset::DocsetOutcome<bool>> should_official_docset_update(
        chat::AgentContext, std::optional<std::string> version) const override {
        co_return answer("should_update " + version.value_or("none"), version.has_value());
    }
    boost::asio::awaitable<docset::DocsetOutcome<docset::PullLatestOfficialDocSetResponse>> pull_latest_official_docset(
        chat::AgentContext) const override {
        docset::PullLatestOfficialDocSetResponse latest;
        latest.version = "v2";
        docset::DocsetItemDTO set;
        set.tag = "cpp";
        set.entry_point = "https://d/";
        set.prefix = "https://d/";
        set.status = docset::DocsetStatus::Finished;
        latest.document_set_list.push_back(set);
        latest.code = 7;  // the handler answers its own code
        co_return answer("pull", latest);
    }
    boost::asio::awaitable<docset::DocsetOutcome<docset::GetDocSetStatusResponse>> fetch_online_docset_details(
        chat::AgentContext, std::vector<docset::DocsetItemDTO> sets, bool force_refresh) const override {
        co_return answer("details " + std::to_string(sets.size()) + (force_refresh ? " refresh" : " cached"),
                         docset::GetDocSetStatusResponse{});
    }
    boost::asio::awaitable<docset::DocsetOutcome<docset::DocsetItems>> retrieve_remote_docset_rag(
        chat::AgentContext, std::vector<docset::DocsetItemDTO> sets, std::string prompt,
        std::optional<docset::DocsetHistory> history) const override {
        docset::DocsetItems found{{"T", "https://d/t", "text", std::nullopt}};
        co_return answer("remote " + std::to_string(sets.size()) + " '" + prompt + "'" + (history ? " history" : ""),
                         found);
    }
    boost::asio::awaitable<docset::DocsetOutcome<void>> init_ckg_docset_project(
        chat::AgentContext, docset::DocsetVirtualProjectInitRequestParams params) const override {
        co_return done("init " + params.project_id + " " + params.uri);
    }
    boost::asio::awaitable<docset::DocsetOutcome<void>> add_ckg_docset_index(
        chat::AgentContext, docset::DocsetUrlCreateRequestParams params) const override {
        co_return done("add " + std::to_string(params.documents.size()));
    }
    boost::asio::awaitable<docset::DocsetOutcome<docset::DocsetLocalFilesCreateResponse>> init_ckg_local_docset_index(
        chat::AgentContext, docset::DocsetLocalFilesCreateRequestParams params) const override {
        co_return answer("local " + params.project_id + " " + std::to_string(params.relative_globs_to_load.size()),
                         docset::DocsetLocalFilesCreateResponse{0, "success", std::nullopt});
    }
    boost::asio::awaitable<docset::DocsetOutcome<std::optional<docset::ProjectDocumentsIndexStatus>>>
    get_ckg_docset_index_status(chat::AgentContext, docset::DocsetGetIndexStatusRequestParams params) const override {
        co_return answer("status " + params.project_id, status);
    }
    boost::asio::awaitable<docset::DocsetOutcome<docset::DocsetItems>> retrieve_ckg_docset_rag(
        chat::AgentContext, std::vector<docset::DocsetProjectIdentifier> sets, std::string prompt,
        std::optional<std::int32_t> entity_num) const override {
        std::string call = "ckg";
        for (const auto& s : sets) call += " " + s.project_id + "@" + s.uri + (s.relative_globs_to_load ? "+globs" : "");
        call += " '" + prompt + "'" + (entity_num ? " counted" : "");
        co_return answer(call, docset::DocsetItems{});
    }
};

class DocsetHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { context = context_with<docset::DocsetService>(docsets); }
    std::string call(std::string method, bj::value data) {
        auto replies = route_texts(make_request("docset", std::move(method), std::move(data)), context);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? std::string() : replies[0];
    }
    std::shared_ptr<FakeDocsets> docsets = std::make_shared<FakeDocsets>();
    std::shared_ptr<const HandlerContext> context;
};

std::string docset_error_reply(int code, const std::string& message) {
    return json::to_text(bj::object{{"message", message}, {"code", code}, {"data", nullptr}});
}

bj::value docset_set(const char* tag, const char* type, std::optional<const char*> project) {
    bj::object set{{"tag", tag}, {"type", type}, {"entry_point", std::string("https://") + tag + "/"},
                   {"prefix", "https://p/"}, {"status", "Unstarted"}};
    if (project) set["project_id"] = *project;
    return set;
}

TEST_F(DocsetHandlerTest, EachMethodAnswersItsBareRecord) {
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
        std::string heard;
    };
    const bj::array three_sets{docset_set("a", "custom", "p1"), docset_set("b", "official", std::nullopt),
                               docset_set("c", "localfile", "p3")};
    const std::vector<Case> cases{
        {"should_official_docset_update", bj::object{}, R"({"should_update":false,"code":0,"message":"success"})",
         "should_update none"},
        {"should_official_docset_update", "{\"version\":\"v1\"}", R"({"should_update":true,"code":0,"message":"success"})",
         "should_update v1"},
        // The data is not read.
        {"pull_latest_official_docset", "{not json",
         R"({"version":"v2","document_set_list":[{"tag":"cpp","type":"official","entry_point":"https://d/",)"
         R"("prefix":"https://d/","index_time":null,"create_time":null,"status":"Finished","version":null,)"
         R"("project_id":null,"relative_globs_to_load":null}],"code":0,"message":"success"})",
         "pull"},
        {"fetch_online_docset_details", bj::object{{"document_set_list", bj::array{}}},
         R"({"detailed_status_list":[],"code":null,"message":null})", "details 0 cached"},
        {"retrieve_remote_docset_rag", bj::object{{"document_set_list", three_sets}, {"user_prompt", "how"}},
         R"([{"title":"T","url":"https://d/t","content":"text","related_doc":null}])", "remote 3 'how'"},
        {"retrieve_remote_docset_rag", bj::object{}, R"([{"title":"T","url":"https://d/t","content":"text","related_doc":null}])",
         "remote 0 ''"},
        {"init_ckg_docset_project", bj::array{"p1", "https://d/"}, R"({"code":0,"message":"success"})",
         "init p1 https://d/"},
        {"init_ckg_localfile_docset_project",
         bj::object{{"project_id", "p2"}, {"uri", "file:///d"}, {"relative_globs_to_load", bj::array{"*.md"}}, {"x", 1}},
         R"({"code":0,"message":"success","blocked_files":null})", "local p2 1"},
        {"get_ckg_docset_index_status", bj::object{{"project_id", "p1"}}, "null", "status p1"},
        {"add_ckg_docset_index", bj::object{{"documents", bj::array{}}}, R"({"code":0,"message":"success"})", "add 0"},
        {"cancel_ckg_docset_index_build", bj::object{{"project_id", "p1"}}, R"({"code":0,"message":"success"})",
         "cancel p1"},
        {"delete_ckg_docset_index", bj::array{"p1"}, R"({"code":0,"message":null})", "delete p1"},
        {"retrieve_ckg_docset_rag", bj::object{{"document_set_list", three_sets}, {"user_prompt", "why"}}, "[]",
         "ckg p1@https://a/ p3@https://c/ 'why'"},
        {"retrieve_ckg_docset_rag", bj::object{}, "[]", "ckg ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + json::to_text(c.data));
        docsets->calls.clear();
        EXPECT_EQ(call(c.method, c.data), c.reply);
        EXPECT_EQ(docsets->calls, std::vector<std::string>{c.heard});
    }
}

TEST_F(DocsetHandlerTest, ADeletionAnswersTheGraphsCodeAndErrorAsASuccess) {
    docsets->deletion.code = 105;
    docsets->deletion.error = ckg::Error{"timed out", "stack"};
    EXPECT_EQ(call("delete_ckg_docset_index", bj::object{{"project_id", "p1"}}), R"({"code":105,"message":"timed out"})");
}

TEST_F(DocsetHandlerTest, TheIndexStateNamesFailedDocumentsAfterTheirUri) {
    docsets->status = docset::ProjectDocumentsIndexStatus{
        1, {{0, "https://d/a", ""}, {1, "https://d/b", "B"}, {2, "file:///Users/me/docs/guide.md", "parse_failed"}}};
    EXPECT_EQ(call("get_ckg_docset_index_status", "{\"project_id\":\"p1\"}"),
              R"({"status":1,"documents_status":[{"status":0,"uri":"https://d/a","name":"","error_type":null},)"
              R"({"status":1,"uri":"https://d/b","name":"B","error_type":null},)"
              R"({"status":2,"uri":"file:///Users/me/docs/guide.md","name":"guide.md","error_type":"parse_failed"}]})");
}

TEST(DocsetIndexState, AFailedDocumentIsNamedAfterTheLastSegmentOfItsPath) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"file:///Users/me/docs/guide.md", "guide.md"},
        {"file:///guide.md", ""},  // its only segment became the authority
        {"file:///Users/me/my notes.md", ""},
        {"file:///Users/me/caf\xC3\xA9.md", ""},
        {"file:///Users/me/my%20notes.md", "my%20notes.md"},
        {"https://d.example/docs/", ""},
        {"https://d.example/docs/page?x=1#top", "page"},
        {"https://d.example", ""},
        {"/local/notes.txt", "notes.txt"},
        {"d.example:443", ""},
        {"", ""},
        {"not a uri", ""},
        {"1x://h/p", ""},
    };
    for (const auto& [uri, name] : cases) EXPECT_EQ(failed_document_name(uri), name) << uri;

    auto normalized = normalize_index_status({3, {{2, "https://d/x/y.md", ""}, {4, "https://d/z", ""}}});
    EXPECT_EQ(normalized.status, 3);
    ASSERT_EQ(normalized.documents_status.size(), 2u);
    EXPECT_EQ(normalized.documents_status[0].name, "y.md");
    EXPECT_EQ(normalized.documents_status[0].error_type, std::optional<std::string>(""));
    EXPECT_EQ(normalized.documents_status[1].name, "");
    EXPECT_EQ(normalized.documents_status[1].error_type, std::nullopt);
}

// Data a method cannot decode: its own code 990 and text, no call of the service.
TEST_F(DocsetHandlerTest, DataThatDoesNotDecodeGetsEachMethodsOwnText) {
    const std::string empty = R"(Some(ErrorResponse { code: 1010001, message: "Validate data failed, data is empty", data: None }))";
    struct Case {
        std::string method;
        bj::value data;
        std::string message;  // the whole message, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases{
        {"fetch_online_docset_details", bj::object{},
         "[fetch_online_docset_details] Invalid request data. Error: Some(ErrorResponse { code: 1010001, message: "
         "\"Validate data failed, invalid json: missing field `document_set_list`\", data: None })"},
        {"fetch_online_docset_details", bj::object{{"document_set_list", bj::array{docset_set("a", "Custom", "p")}}},
         "[fetch_online_docset_details] Invalid request data. Error: Some(ErrorResponse { code: 1010001", true},
        {"retrieve_remote_docset_rag", "", "[retrieve_docset_rag] Invalid request data"},
        {"retrieve_remote_docset_rag", bj::object{{"document_set_list", bj::array{bj::object{{"tag", "t"}}}}},
         "[retrieve_docset_rag] Invalid request data"},
        {"retrieve_ckg_docset_rag", "", "[docset_handler][retrieve_ckg_docset_rag] Invalid request data, error: " + empty},
        {"init_ckg_docset_project", "", "[docset_handler][init_ckg_custom_url_docset_project] Invalid request data: " + empty},
        {"init_ckg_docset_project", bj::array{"p1"},
         "[docset_handler][init_ckg_custom_url_docset_project] Invalid request data: Some(ErrorResponse { code: "
         "1010001, message: \"Validate data failed, invalid json: invalid length 1, expected struct "
         "DocsetVirtualProjectInitRequestParams with 2 elements\", data: None })"},
        {"init_ckg_localfile_docset_project", bj::object{{"project_id", "p"}, {"uri", "file:///d"}},
         "[docset_handler][init_ckg_localfile_docset_project] Invalid request data"},
        {"get_ckg_docset_index_status", "not json",
         "[docset_handler][get_ckg_docset_index_status] Invalid request data: Some(ErrorResponse { code: 1010001, "
         "message: \"Validate data failed, invalid json: ",
         true},
        {"add_ckg_docset_index",
         bj::object{{"documents", bj::array{bj::object{{"uri", "u"}, {"name", "n"}, {"project_id", "p"}}}}},
         "[docset_handler][add_ckg_docset_index] Invalid request data"},
        {"cancel_ckg_docset_index_build", bj::object{}, "[docset_handler][cancel_ckg_index] Invalid request data"},
        {"delete_ckg_docset_index", bj::array{}, "[docset_handler][delete_ckg_docset_index] Invalid request data"},
        {"enterprise_get_document_set_lists",
         bj::object{{"page_size", 10}, {"page_index", 0}, {"order_by", "mtime"}}, "request data is invalid"},
        {"enterprise_get_document_set_info", bj::object{{"team_document_id", "t"}, {"page_size", "10"}, {"page_index", 0}},
         "request data is invalid"},
        {"enterprise_get_document_info", bj::object{{"team_document_id", "t"}}, "request data is invalid"},
        {"enterprise_get_document_set_diff", "", "request data is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + json::to_text(c.data));
        auto reply = bj::parse(call(c.method, c.data));
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply.at("code"), 990);
        EXPECT_TRUE(reply.at("data").is_null());
        const std::string message(reply.at("message").as_string());
        if (c.prefix) {
            EXPECT_TRUE(message.starts_with(c.message)) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
    EXPECT_TRUE(docsets->calls.empty());
    // The update check answers its refusal as a reply of its own, without a log line.
    bridge_test::LogCapture log;
    EXPECT_EQ(call("should_official_docset_update", ""), R"({"should_update":false,"code":990,"message":"request data is invalid"})");
    EXPECT_FALSE(log.contains("should_docset_update"));
    EXPECT_EQ(call("enterprise_get_document_set_info", ""), docset_error_reply(990, "request data is invalid"));
    EXPECT_TRUE(log.contains("warning [enterprise_get_document_set_info] dto validate failed: " + empty)) << log.joined();
}

TEST_F(DocsetHandlerTest, AServiceErrorIsLoggedInItsDebugFormAndAnsweredWithItsDisplayText) {
    common::ServiceError down;
    down.message = "ckg \"down\"";
    down.code = 5000;
    docsets->failure = down;
    struct Case {
        std::string method;
        bj::value data;
        std::string line;
    };
    const std::vector<Case> cases{
        {"should_official_docset_update", bj::object{{"version", "v"}}, "should_docset_update error: "},
        {"pull_latest_official_docset", nullptr, "pull_latest_official_docset error: "},
        {"fetch_online_docset_details", bj::object{{"document_set_list", bj::array{}}}, "fetch_online_docset_details error: "},
        {"retrieve_remote_docset_rag", bj::object{}, "retrieve_docset_rag error: "},
        {"init_ckg_docset_project", bj::object{{"project_id", "p"}, {"uri", "u"}}, "init_ckg_custom_url_docset_project error: "},
        {"init_ckg_localfile_docset_project",
         bj::object{{"project_id", "p"}, {"uri", "u"}, {"relative_globs_to_load", bj::array{}}},
         "init_ckg_localfile_docset_project error: "},
        {"get_ckg_docset_index_status", bj::object{{"project_id", "p"}}, "[docset_handler][get_ckg_docset_index_status] error: "},
        {"add_ckg_docset_index", bj::object{{"documents", bj::array{}}}, "add_ckg_docset_index error: "},
        {"cancel_ckg_docset_index_build", bj::object{{"project_id", "p"}}, "cancel_ckg_index error: "},
        {"delete_ckg_docset_index", bj::object{{"project_id", "p"}}, "delete_ckg_docset_index error: "},
        {"retrieve_ckg_docset_rag", bj::object{}, "[docset_handler][retrieve_ckg_docset_rag] error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        bridge_test::LogCapture log;
        EXPECT_EQ(call(c.method, c.data), docset_error_reply(5000, "System error: ckg \"down\""));
        EXPECT_TRUE(log.contains("error " + c.line + R"(System { message: "ckg \"down\"", code: 5000 })")) << log.joined();
    }
}

TEST_F(DocsetHandlerTest, AMethodOtherThanTheLiteralsIsUnknown) {
    for (const std::string method : {"Should_official_docset_update", "retrieve_ckg_docset_rag ", ""}) {
        bridge_test::LogCapture log;
        EXPECT_EQ(call(method, bj::object{}), docset_error_reply(1010003, "unknown method " + method));
        EXPECT_TRUE(log.contains("error [DocsetHandler] unknown method: " + method)) << log.joined();
    }
    EXPECT_TRUE(docsets->calls.empty());
}

}  // namespace
}  // namespace corvo::handler
