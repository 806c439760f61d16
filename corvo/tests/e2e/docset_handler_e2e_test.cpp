// The "docset" service through corvo-host: the official, online and team document sets against a
// scripted back end, and the virtual projects of document sets against a knowledge graph stand-in;
// every method once, its bare reply, and the back end's or graph's requests it made.
#include "handler_calls.hpp"

#include "ckg_standin.hpp"
#include "http/mock_backend.hpp"

#include <algorithm>
#include <fstream>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;
using http_test::MockBackend;

json::object docset_request(const std::string& method, json::value data) {
    return user_request("docset", method, std::move(data));
}

// The stand-in's calls about virtual projects, documents and indexes, without set-up and pings.
std::vector<std::string> docset_graph_calls(const test::CkgStandIn& standin) {
    auto calls = standin.calls();
    // The space in "Init " matters: it drops the plain set-up call but keeps "InitVirtualProjects
    // ...", which the test wants to see.
    std::erase_if(calls, [](const std::string& c) {
        return c == "Ping" || c.starts_with("SetUp ") || c.starts_with("RefreshToken ") || c.starts_with("Init ");
    });
    return calls;
}

TEST(DocsetHandlerE2E, TheBackEndMethodsAnswerBareRecords) {
    MockBackend backend;
    // The set as the back end sends it, with the optional fields left out.
    const std::string set = R"({"tag":"t","type":"official","entry_point":"https://d/","prefix":"https://d/",)"
                            R"("status":"Finished"})";
    // The same set as the host writes it: the absent optional fields come back as explicit nulls
    // in a fixed order. Replies are compared as text, so the order of keys counts.
    const std::string set_written = R"({"tag":"t","type":"official","entry_point":"https://d/","prefix":"https://d/",)"
                                    R"("index_time":null,"create_time":null,"status":"Finished","version":null,)"
                                    R"("project_id":null,"relative_globs_to_load":null})";
    // Nine replies, handed out in order. Eight go to the cases below that reach the back end, and
    // the closing 500 goes to the failed call after the loop. A new case that calls the back end
    // needs its reply at the matching place.
    backend.script({
        http_test::json_reply(200, R"({"should_update":true})"),
        http_test::json_reply(200, R"({"version":"v9","document_set_list":[)" + set + "]}"),
        http_test::json_reply(200, R"({"detailed_status_list":[{"document_set":)" + set +
                                       R"(,"document_page_list":[{"title":"P","url":"https://d/p","status":"ok"}]}]})"),
        http_test::json_reply(200, R"({"item_list":[{"title":"T","url":"https://d/t","content":"c"}]})"),
        http_test::json_reply(200, R"({"code":0,"message":"ok","data":null})"),
        http_test::json_reply(200, R"({"data":{"id":"d1","name":"n","description":"","mtime":1,)"
                                   R"("documents":{"items":[],"count":0}}})"),
        http_test::json_reply(200, R"({"url":"https://x/doc"})"),
        http_test::json_reply(200, R"({"code":3,"message":"m","data":[["s1","n",2]]})"),
        http_test::json_reply(500, R"({"code":123,"message":"bad"})"),
    });
    // The boot record names the scripted back end as the gateway, which is how the host's calls
    // end up there.
    HostOptions options{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                        .boot_config = boot_record_with_gateway(backend.url())};
    IpcHost host(options);

    struct Case {
        std::string method;
        json::value data;
        std::string reply;
    };
    // The order of cases follows the scripted replies. The first and the last make no request: one
    // has no version, the other is an unknown method, since names are matched with their case. In
    // the diff case the row ["s1","n",2] becomes an object with id, name and status, and the back
    // end's own code 3 and message are not passed on. Its timestamp, 8589934592, is 2 to the power
    // 33 and so does not fit in 32 bits.
    const std::vector<Case> cases{
        // Without a version the answer needs no back end.
        {"should_official_docset_update", json::object{}, R"({"should_update":true,"code":0,"message":"success"})"},
        {"should_official_docset_update", json::object{{"version", "v1"}},
         R"({"should_update":true,"code":0,"message":"success"})"},
        {"pull_latest_official_docset", "not read",
         R"({"version":"v9","document_set_list":[)" + set_written + R"(],"code":0,"message":"success"})"},
        {"fetch_online_docset_details", json::object{{"document_set_list", json::array{json::parse(set)}}},
         R"({"detailed_status_list":[{"document_set":)" + set_written +
             R"(,"document_page_list":[{"title":"P","url":"https://d/p","status":"ok","error_msg":null,)"
             R"("update_time":null}]}],"code":null,"message":null})"},
        {"retrieve_remote_docset_rag", json::object{{"document_set_list", json::array{json::parse(set)}}, {"user_prompt", "how"}},
         R"([{"title":"T","url":"https://d/t","content":"c","related_doc":null}])"},
        {"enterprise_get_document_set_lists",
         json::object{{"page_size", 10}, {"page_index", 0}, {"order_by", "mtime"}, {"sort", "desc"}},
         R"({"code":0,"message":"ok","data":null})"},
        {"enterprise_get_document_set_info", json::object{{"team_document_id", "d1"}, {"page_size", 5}, {"page_index", 0}},
         R"({"code":0,"message":null,"data":{"id":"d1","name":"n","description":"","status":null,"mtime":1,)"
         R"("documents":{"items":[],"count":0},"size":null},"count":null})"},
        {"enterprise_get_document_info", json::object{{"team_document_id", "d1"}, {"document_id", "x"}},
         R"({"url":"https://x/doc"})"},
        {"enterprise_get_document_set_diff", json::object{{"timestamp", 8589934592}},
         R"([{"id":"s1","name":"n","status":2}])"},
        {"Enterprise_get_document_set_diff", json::object{},
         R"({"message":"unknown method Enterprise_get_document_set_diff","code":1010003,"data":null})"},
    };
    // The numbering goes on after the loop, so the ten cases are requests 1 to 10 and the failed
    // call is 11.
    int id = 0;
    for (const auto& c : cases) EXPECT_EQ(reply_of(host, ++id, docset_request(c.method, c.data)), c.reply) << c.method;

    // A failed team-document call keeps the back end's code and is logged with its time.
    auto failed = json::parse(reply_of(host, ++id, docset_request("enterprise_get_document_info",
                                                                  json::object{{"team_document_id", "d1"}, {"document_id", "y"}})));
    // Asserted first, because the lookups below need an object.
    ASSERT_TRUE(failed.is_object()) << json::serialize(failed);
    EXPECT_NE(failed.at("code"), 0);
    EXPECT_TRUE(failed.at("data").is_null());

    const auto requests = backend.requests();
    // Ten cases less the two that need no back end, plus the failed call, make nine.
    ASSERT_EQ(requests.size(), 9u);
    // In the order the requests were made, each entry lining up with the scripted reply of the
    // same index. The document URL path appears twice, the second time for the call answered with
    // 500.
    const std::vector<std::string> targets{
        "/api/ide/v1/documentrag/official/check_should_update", "/api/ide/v1/documentrag/official/latest_document_sets",
        "/api/ide/v1/documentrag/custom/document_sets_status",   "/api/ide/v1/documentrag/retrieve",
        "/api/v1/knowledgebase/teamDoc/getDocumentSetLists",      "/api/v1/knowledgebase/teamDoc/getDocumentSetInfo",
        "/api/v1/knowledgebase/teamDoc/getDocumentUrl",           "/api/v1/knowledgebase/teamDoc/getDocumentSetDiff",
        "/api/v1/knowledgebase/teamDoc/getDocumentUrl"};
    for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(requests[i].target, targets[i]) << i;
    // The first recorded request carries "v1", so the call without a version really was answered
    // without the back end.
    EXPECT_EQ(parse(requests[0].body).at("version"), "v1");
    EXPECT_EQ(parse(requests[3].body).at("query"), "how");
    // Compared as text: the paging fields are passed on with their names and order unchanged.
    EXPECT_EQ(requests[4].body, R"({"page_size":10,"page_index":0,"order_by":"mtime","sort":"desc"})");
    // The large timestamp must arrive as the same integer, neither cut to 32 bits nor written as a
    // floating-point number.
    EXPECT_EQ(requests[7].body, R"({"timestamp":8589934592})");
    // The host is finished before its error output is searched, so the log line has been written
    // by then.
    EXPECT_EQ(host.finish(), 0);
    EXPECT_NE(host.child().stderr_text().find("[enterprise_get_document_info] adapter error: "), std::string::npos);
}

TEST(DocsetHandlerE2E, TheVirtualProjectMethodsReachTheKnowledgeGraph) {
    TempDir workspace;
    {
        // The inner block closes the file, so its content is on disk before the host is asked to
        // load the folder's *.md files.
        std::ofstream(workspace.path() / "guide.md") << "notes";
    }
    test::CkgFixture fixture;
    fixture.virtual_projects_reply = "code: 0";
    // Two documents in one project. The one with status 2 carries "parse_failed" as its name: the
    // host must report that as error_type and take the name from the uri's last part, "guide.md".
    // The one with status 0 keeps its name "B" and gets a null error_type.
    fixture.documents_index_status_reply = R"pb(
        projects_status { key: "p-url" value { status: 1 documents_status { status: 2 uri: "file:///docs/a/guide.md" name: "parse_failed" }
                                                          documents_status { status: 0 uri: "https://d/b" name: "B" } } }
    )pb";
    // Retrieval takes two steps: the entity found here for the user's prompt leads to the relation
    // request, whose reply is set next.
    fixture.entity_reply = R"pb(entities_by_user_message { project_id: "p-url" entity_id: "e1" })pb";
    // The expected passage joins two parts of this reply: its content is the variable's text,
    // while its title and url, and the related document's tag and entry point, come from the
    // reference.
    fixture.relation_reply = R"pb(variables { text { content: "the passage" } } references { name: "Intro" uri: "https://d/intro" })pb";
    // Started before the host, which is told the port through CKG_PORT.
    test::CkgStandIn standin(fixture);
    HostOptions options;
    options.workspace = workspace.path();
    options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CKG_PORT", std::to_string(standin.port())}};
    IpcHost host(options);

    const std::string local = "file://" + workspace.path().string();
    const std::string done = R"({"code":0,"message":"success"})";
    struct Case {
        std::string method;
        json::value data;
        std::string reply;
    };
    // The cases share one host and depend on their order. The first initialises "p-url", so its
    // status request goes straight to the graph, while "p-new" has to be initialised on the way.
    // The deletion comes after the cases that use the project. The last case has no project id and
    // must be refused with code 990.
    const std::vector<Case> cases{
        {"init_ckg_docset_project", json::object{{"project_id", "p-url"}, {"uri", "https://d/"}}, done},
        {"add_ckg_docset_index",
         json::object{{"documents", json::array{json::object{
                                        {"uri", "https://d/a"}, {"name", "A"}, {"content", "text"}, {"project_id", "p-url"}}}}},
         done},
        {"get_ckg_docset_index_status", json::object{{"project_id", "p-url"}},
         R"({"status":1,"documents_status":[{"status":2,"uri":"file:///docs/a/guide.md","name":"guide.md",)"
         R"("error_type":"parse_failed"},{"status":0,"uri":"https://d/b","name":"B","error_type":null}]})"},
        // Not initialised by this process: initialised first, and the graph knows nothing of it.
        {"get_ckg_docset_index_status", json::object{{"project_id", "p-new"}}, "null"},
        {"init_ckg_localfile_docset_project",
         json::object{{"project_id", "p-local"}, {"uri", local}, {"relative_globs_to_load", json::array{"*.md"}}},
         R"({"code":0,"message":"success","blocked_files":null})"},
        {"retrieve_ckg_docset_rag",
         json::object{{"document_set_list",
                       json::array{json::object{{"tag", "d"}, {"type", "custom"}, {"entry_point", "https://d/"},
                                                {"prefix", "https://d/"}, {"status", "Finished"}, {"project_id", "p-url"}}}},
                      {"user_prompt", "how"}},
         R"([{"title":"Intro","url":"https://d/intro","content":"the passage","related_doc":{"tag":"Intro",)"
         R"("type":"custom","entry_point":"https://d/intro","prefix":"https://d/intro","index_time":null,)"
         R"("status":"Finished","version":null,"project_id":"p-url"}}])"},
        {"cancel_ckg_docset_index_build", json::object{{"project_id", "p-url"}}, done},
        {"delete_ckg_docset_index", json::object{{"project_id", "p-url"}}, R"({"code":0,"message":null})"},
        {"cancel_ckg_docset_index_build", json::object{}, R"({"message":"[docset_handler][cancel_ckg_index] Invalid request data","code":990,"data":null})"},
    };
    int id = 0;
    for (const auto& c : cases) EXPECT_EQ(reply_of(host, ++id, docset_request(c.method, c.data)), c.reply) << c.method;

    // Nine cases make ten calls: the status of "p-new" and the retrieval take two each, and the
    // refused cancel takes none. "p-new" is initialised with an empty uri because its request gave
    // just an id. The flag after the brackets is true for the local folder and false for the other
    // two projects.
    EXPECT_EQ(docset_graph_calls(standin),
              (std::vector<std::string>{"InitVirtualProjects [p-url|https://d/] false 10001", "DocumentCreate [] [] 10001",
                                        "GetDocumentsIndexStatus [p-url]", "InitVirtualProjects [p-new|] false 10001",
                                        "GetDocumentsIndexStatus [p-new]",
                                        "InitVirtualProjects [p-local|" + local + "] true 10001", "RetrieveEntity how",
                                        "RetrieveRelation 1", "CancelIndex p-url 10001", "DeleteIndex p-url 10001"}));
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
