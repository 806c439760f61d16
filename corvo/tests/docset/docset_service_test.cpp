// The document-set service: the parameter check of a set added from the web, the back end's
// official and crawled sets against the mock back end, and the virtual projects and retrieval over
// the process-wide code knowledge graph client connected to a stand-in service.

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/docset/docset_references.hpp"
#include "domain/docset/docset_service_impl.hpp"

#include "ckg_standin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace corvo::docset {
namespace {

using http_test::MockBackend;
using http_test::Step;
using namespace std::chrono_literals;

Step json_reply(std::string body) {
    Step s;
    s.status = 200;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

chat::AgentContext user_context() {
    chat::AgentContext c;
    c.user_info.user_id = "u-1";
    c.user_info.token = "tok";
    return c;
}

// index_time, create_time, version and relative_globs_to_load stay unset, which is why the
// expected retrieval body shows them as null.
DocsetItemDTO web_set() {
    DocsetItemDTO set;
    set.tag = "cpp";
    set.type = DocsetType::custom;
    set.entry_point = "https://en.cppreference.com/w/";
    set.prefix = "https://en.cppreference.com/";
    set.status = DocsetStatus::Finished;
    set.project_id = "p-web";
    return set;
}

// The end of the request bodies compared below, closing brace included. It has no leading comma,
// so the part before it must end in a comma, or be just "{" when a request has no members of its
// own. operator+ needs it turned into a std::string first.
constexpr std::string_view client_tail = R"("ide_product_name":"kesto-rs-server","ide_version":"","extension_version":null})";

TEST(DocsetParams, WebSetTextsAreCheckedInOrder) {
    struct Case {
        std::string tag, entry_point, prefix;
        std::optional<std::string> error;
    };
    // Each text row breaks a rule while the earlier ones hold, and some break a later rule too,
    // which shows the order. With all three empty, only the tag is named; with an ftp entry point
    // and "not a url" as prefix, the entry point's scheme is reported first. The accepted rows
    // show that the scheme may be in capitals, that the prefix may be on another host, and that a
    // tag of one space is not empty.
    const std::vector<Case> cases = {
        {"", "", "", "Invalid parameter: tag is empty"},
        {"t", "", "x", "Invalid parameter: entry_point is empty"},
        {"t", "https://a.example/", "", "Invalid parameter: prefix is empty"},
        {"t", "docs.example.com/guide", "https://a", "Invalid parameter: entry_point is not a valid URL"},
        {"t", "ftp://files.example/", "not a url", "Invalid parameter: entry_point is not a valid HTTP(S) URL"},
        {"t", "https://a.example/docs", "/docs", "Invalid parameter: prefix is not a valid URL"},
        {"t", "https://a.example/docs", "file:///docs", "Invalid parameter: prefix is not a valid HTTP(S) URL"},
        {"t", "HTTPS://A.EXAMPLE/docs", "http://other.example/", std::nullopt},
        {" ", "http://a.example", "http://a.example", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry_point + " | " + c.prefix);
        auto got = validate_docset_params(c.tag, c.entry_point, c.prefix);
        if (!c.error) {
            EXPECT_TRUE(got.has_value());
            continue;
        }
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, common::ServiceError::Kind::system);
        EXPECT_EQ(got.error().code, 990);
        EXPECT_EQ(got.error().message, *c.error);
    }
}

// backend is declared before service because the service is built from backend.url(); in the other
// order it would ask an object that does not exist yet.
class DocsetBackendTest : public ::testing::Test {
protected:
    MockBackend backend;
    DocsetServiceImpl service{http_test::gateway_clients(backend.url())};
    chat::AgentContext context = user_context();
};

TEST_F(DocsetBackendTest, OfficialUpdateCheckSendsTheVersionAndReadsTheReplyCode) {
    // Without a known version the answer is yes at once, and the back end is not asked.
    auto no_version = http_test::run(service.should_official_docset_update(context, std::nullopt));
    ASSERT_TRUE(no_version);
    EXPECT_TRUE(*no_version);
    EXPECT_TRUE(backend.requests().empty());

    struct Case {
        std::string reply;
        // Unset when the reply must turn into a failure; code and message are compared only then.
        std::optional<bool> update;
        std::int32_t code = 0;
        std::string message;
    };
    // The presence of a code decides, not its value. The first reply has none and gives its
    // should_update; the second has code 0 and still fails, with "Unknown error" for want of a
    // message; the third fails with 7 although should_update is true.
    const std::vector<Case> cases = {
        {R"({"should_update":false})", false, 0, ""},
        {R"({"should_update":false,"code":0})", std::nullopt, 0, "Unknown error"},
        {R"({"should_update":true,"code":7,"message":"busy"})", std::nullopt, 7, "busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        backend.script({json_reply(c.reply)});
        // An empty string is a version, unlike nullopt above: the request goes out with
        // "version":"".
        auto got = http_test::run(service.should_official_docset_update(context, std::string()));
        EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/documentrag/official/check_should_update");
        EXPECT_EQ(backend.requests().back().body, std::string(R"({"version":"",)") + std::string(client_tail));
        if (c.update) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.update);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

TEST_F(DocsetBackendTest, PullAndDetailsSendTheClientTailAndFailWithTheirCodes) {
    backend.script({json_reply(R"({"version":"v9","document_set_list":[]})")});
    auto pulled = http_test::run(service.pull_latest_official_docset(context));
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->version, "v9");
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/documentrag/official/latest_document_sets");
    // This request has no members of its own, so the body is the brace followed directly by the
    // tail.
    EXPECT_EQ(backend.requests().back().body, "{" + std::string(client_tail));

    backend.script({json_reply(R"({"detailed_status_list":[],"code":7,"message":"busy"})")});
    // An empty list of sets is still sent, whereas retrieve_remote_docset_rag answers an empty
    // list without a request.
    auto details = http_test::run(service.fetch_online_docset_details(context, {}, false));
    ASSERT_FALSE(details);
    // The reply's code 7 is replaced by 5000 and just its message is kept; the update check passes
    // the 7 on.
    EXPECT_EQ(details.error().code, 5000);
    EXPECT_EQ(details.error().message, "busy");
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/documentrag/custom/document_sets_status");
    EXPECT_EQ(backend.requests().back().body,
              R"({"document_set_list":[],"force_refresh":false,)" + std::string(client_tail));
}

TEST(DocsetBackend, AnUnreachableBackEndFailsEachOperationWithItsCode) {
    DocsetServiceImpl service{http_test::gateway_clients(http_test::dead_url())};
    const auto context = user_context();
    auto update = http_test::run(service.should_official_docset_update(context, std::string("v1")));
    auto pull = http_test::run(service.pull_latest_official_docset(context));
    auto details = http_test::run(service.fetch_online_docset_details(context, {web_set()}, true));
    // A set has to be given here: with an empty list the call would succeed without trying to
    // reach the back end.
    auto retrieved = http_test::run(service.retrieve_remote_docset_rag(context, {web_set()}, "q", std::nullopt));
    ASSERT_FALSE(update);
    ASSERT_FALSE(pull);
    ASSERT_FALSE(details);
    ASSERT_FALSE(retrieved);
    EXPECT_EQ(update.error().code, 5000);
    // The pull reports 990 where the other three report 5000, so callers cannot test for one
    // common code.
    EXPECT_EQ(pull.error().code, 990);
    EXPECT_EQ(details.error().code, 5000);
    EXPECT_EQ(retrieved.error().code, 5000);
    EXPECT_FALSE(pull.error().message.empty());
}

TEST_F(DocsetBackendTest, RemoteRetrievalSendsSetsPromptAndHistory) {
    // No sets means nothing to search: the result is an empty success and no request is made.
    auto none = http_test::run(service.retrieve_remote_docset_rag(context, {}, "q", std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(backend.requests().empty());

    // A null item_list is read as an empty list, not as a decoding error.
    backend.script({json_reply(R"({"item_list":null})")});
    // The query is empty too, yet the request is sent, since a set was given. The history pairs
    // become messages with role and content in their order.
    auto empty = http_test::run(
        service.retrieve_remote_docset_rag(context, {web_set()}, "", DocsetHistory{{1, "hi"}, {2, "yo"}}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/documentrag/retrieve");
    // Compared as text, so the order of the members counts, and unset fields must be written as
    // null, not left out.
    EXPECT_EQ(backend.requests().back().body,
              R"({"document_set_list":[{"tag":"cpp","type":"custom","entry_point":"https://en.cppreference.com/w/",)"
              R"("prefix":"https://en.cppreference.com/","index_time":null,"create_time":null,"status":"Finished",)"
              R"("version":null,"project_id":"p-web","relative_globs_to_load":null}],"query":"",)"
              R"("query_context":{"messages":[{"role":1,"content":"hi"},{"role":2,"content":"yo"}]},)" +
                  std::string(client_tail));

    // A code in the reply, even 0, makes the retrieval fail, and the item that came with it is
    // dropped.
    backend.script({json_reply(R"({"code":0,"item_list":[{"title":"a","url":"u","content":"c"}]})")});
    auto coded = http_test::run(service.retrieve_remote_docset_rag(context, {web_set()}, "q", std::nullopt));
    ASSERT_FALSE(coded);
    EXPECT_EQ(coded.error().code, 5000);
    EXPECT_EQ(coded.error().message, "Unknown error");
}

TEST_F(DocsetBackendTest, TheResolverFormTurnsItemsIntoPassages) {
    backend.script({json_reply(
        R"({"item_list":[{"title":"Vector","url":"https://d/v","content":"push_back","related_doc":)"
        R"({"tag":"cpp","type":"official","entry_point":"e","prefix":"p","index_time":12,"status":"Finished"}}]})")});
    DocsetEntry entry;
    entry.tag = "cpp";
    entry.entry_point = "e";
    entry.prefix = "p";
    entry.doc_type = "official";
    // This overload takes DocsetEntry values and a fifth argument, and returns passages whose set
    // details are text: the number 12 in index_time comes back as "12". On the way out, doc_type
    // is sent as the set's type.
    auto got = http_test::run(service.retrieve_remote_docset_rag(context, {entry}, "vector", std::nullopt, 0));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].title, "Vector");
    EXPECT_EQ((*got)[0].content, "push_back");
    EXPECT_EQ((*got)[0].related_doc.index_time, "12");
    EXPECT_EQ((*got)[0].related_doc.status, "Finished");
    EXPECT_NE(backend.requests().back().body.find(R"("type":"official")"), std::string::npos);
}

// ---- references of a chat message ----

context::ExternalDocument document(std::string title, std::string url, std::string content = "",
                                   std::string set_type = "custom") {
    // The fixed entry_point and project_id can be recognised later: a reference of type enterprise
    // carries them as document_id and team_document_id.
    context::ExternalDocument d;
    d.title = std::move(title);
    d.url = std::move(url);
    d.content = std::move(content);
    d.related_doc.type = std::move(set_type);
    d.related_doc.entry_point = "doc-7";
    d.related_doc.project_id = "team-3";
    return d;
}

TEST(DocReferences, OneReferencePerLinkTypedByItsSetAndScheme) {
    // Six documents give five references. B has the same link as A and is dropped, so the first
    // title stays. C differs from A only in the case of the scheme, which makes it another link
    // and, since just lower-case schemes count as http, a file. E is typed by its set, whatever
    // its link; F's "Enterprise" is not "enterprise", so its link decides and gives http.
    auto refs = build_doc_references({document("A", "https://d/x"), document("B", "https://d/x"),
                                      document("C", "HTTPS://d/x"), document("D", "/local/notes.md"),
                                      document("E", "/team/doc", "", "enterprise"),
                                      document("F", "https://e", "", "Enterprise")});
    ASSERT_EQ(refs.size(), 5u);
    EXPECT_EQ(refs[0].title, "A");
    EXPECT_EQ(refs[0].type, "http");
    EXPECT_EQ(refs[1].type, "file");
    EXPECT_EQ(refs[2].type, "file");
    EXPECT_EQ(refs[3].type, "enterprise");
    EXPECT_EQ(json::to_json_text(refs[3]),
              R"({"type":"enterprise","title":"E","link":"/team/doc","favicon":"","snippet":"",)"
              R"("enterprise":{"document_id":"doc-7","team_document_id":"team-3"}})");
    EXPECT_EQ(refs[4].type, "http");
    // Without an enterprise part the member is left out of the JSON altogether, not written as
    // null.
    EXPECT_EQ(json::to_json_text(refs[4]), R"({"type":"http","title":"F","link":"https://e","favicon":"","snippet":""})");
    EXPECT_TRUE(build_doc_references({}).empty());
}

TEST(DocReferences, SnippetsEndAtTwoHundredColumns) {
    std::string cjk;
    for (int i = 0; i < 150; ++i) cjk += "\xE4\xB8\x80";  // U+4E00, two columns each
    struct Case {
        std::string content;
        // Length of the expected snippet in bytes, which differs from its 200 columns as soon as
        // the text is not plain ASCII.
        std::size_t bytes;
    };
    // Worked out: 200 columns hold 100 of the CJK characters, at 3 bytes each 300 bytes. The
    // newline takes no column, so "line" and 196 of the 199 b's fill the 200, which is 4 + 1 + 196
    // = 201 bytes. In the last row 199 a's and the e fill the line, the accent adds 2 bytes to
    // make 202, and z is cut off.
    const std::vector<Case> cases = {
        {std::string(300, 'a'), 200},
        {std::string(200, 'a'), 200},
        {cjk, 300},
        {"line\n" + std::string(199, 'b'), 201},
        {std::string(199, 'a') + "e\xCC\x81" + "z", 202},  // the combining accent costs nothing
    };
    for (const auto& c : cases) {
        auto refs = build_doc_references({document("T", "https://d/" + std::to_string(c.bytes), c.content)});
        ASSERT_EQ(refs.size(), 1u);
        EXPECT_EQ(refs[0].snippet, c.content.substr(0, c.bytes)) << c.content.size();
    }
}

// ---- the code knowledge graph ----

using Sets = std::vector<DocsetProjectIdentifier>;
constexpr std::optional<std::int32_t> no_count;

class DocsetGraphTest : public ::testing::Test {
protected:
    DocsetGraphTest() { http_test::run(reset()); }
    static boost::asio::awaitable<void> reset() {
        auto client = co_await ckg::shared_ckg_client().write();
        client->grpc_client.reset();
        client->port.reset();
        client->zuka_client.reset();
        client->prefer_zuka = client->use_zuka = false;
        auto setup = co_await ckg::setup_context_store().write();
        setup->reset();
        // An id left over from an earlier test would count as initialised, and the
        // InitVirtualProjects call that the tests look for would not be made.
        auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().write();
        ids->clear();
    }
    void connect(const test::CkgStandIn& standin) {
        http_test::run(ckg::CKGServiceImpl().update_port(static_cast<std::uint32_t>(standin.port())));
    }
    static bool registered(const std::string& id) {
        // The id is a parameter of the coroutine, not a capture, so the coroutine frame owns its
        // copy and does not depend on the temporary lambda.
        return http_test::run([](std::string id) -> boost::asio::awaitable<bool> {
            auto ids = co_await INITIALIZED_VIRTUAL_PROJECT_IDS().read();
            co_return ids->contains(id);
        }(id));
    }
    DocsetServiceImpl service;
    chat::AgentContext context = user_context();
};

TEST_F(DocsetGraphTest, InitialisingWithoutAClientFailsAndRegistersNothing) {
    DocsetVirtualProjectInitRequestParams params{"p-1", "https://d/"};
    auto got = http_test::run(service.init_ckg_docset_project(context, params));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 5000);
    EXPECT_NE(got.error().message.find("grpc client not initialized"), std::string::npos);
    // A failed attempt must not leave the id behind, or later calls would skip an initialisation
    // that never happened.
    EXPECT_FALSE(registered("p-1"));
}

TEST_F(DocsetGraphTest, RetrievalPairsVariablesWithReferencesLastFirst) {
    test::CkgFixture fixture;
    fixture.entity_reply = R"pb(entities_by_user_message { project_id: "p-web" entity_id: "e1" })pb";
    // Variables and references are matched by position: "first passage" with Intro, the code chunk
    // with Guide. Extra has no partner and is dropped. The code chunk holds no text, so its
    // passage has empty content but still takes its place; skipping it would shift the pairs. The
    // code 3 comes without an error and does not fail the call.
    fixture.relation_reply = R"pb(
        variables { text { content: "first passage" } }
        variables { code_chunk { content: "not text" } }
        references { name: "Intro" uri: "https://d/intro" }
        references { name: "Guide" uri: "https://d/guide" }
        references { name: "Extra" uri: "https://d/extra" }
        code: 3
    )pb";
    test::CkgStandIn standin(fixture);
    connect(standin);

    http_test::LogCapture log;
    // The same project is given twice, and the result still has just the two pairs.
    auto got = http_test::run(service.retrieve_ckg_docset_rag(
        context, Sets{{"p-web", "https://d/", std::nullopt}, {"p-web", "https://d/", std::nullopt}}, "how", no_count));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 2u);
    // The pairs come out in reverse, so index 0 is the last pair, Guide, and index 1 the first,
    // Intro.
    const auto& last = (*got)[0];
    const auto& first = (*got)[1];
    EXPECT_EQ(last.title, "Guide");
    EXPECT_EQ(last.content, "");
    ASSERT_TRUE(last.related_doc);
    // Only the Intro pair names p-web; this one has no project id, although both sets given name
    // that project.
    EXPECT_EQ(last.related_doc->project_id, std::nullopt);
    EXPECT_EQ(first.title, "Intro");
    EXPECT_EQ(first.url, "https://d/intro");
    EXPECT_EQ(first.content, "first passage");
    ASSERT_TRUE(first.related_doc);
    EXPECT_EQ(first.related_doc->type, "custom");
    // The set details are made up from the reference: its name becomes the tag, and its uri both
    // entry_point and prefix.
    EXPECT_EQ(first.related_doc->tag, std::optional<std::string>("Intro"));
    EXPECT_EQ(first.related_doc->entry_point, "https://d/intro");
    EXPECT_EQ(first.related_doc->prefix, "https://d/intro");
    EXPECT_EQ(first.related_doc->status, DocsetStatus::Finished);
    EXPECT_EQ(first.related_doc->project_id, std::optional<std::string>("p-web"));
    // The stand-in knows no virtual projects: both initialisations failed and the retrieval went on.
    EXPECT_FALSE(registered("p-web"));
    EXPECT_TRUE(log.contains("has not been initialized by ckg yet, invoking init_ckg_docset_project..."));
    // The user's message must reach the graph even though the initialisation before it failed.
    const auto calls = standin.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RetrieveEntity how"), calls.end());
}

TEST_F(DocsetGraphTest, AddedDocumentsGoOutInOneDocumentCreate) {
    test::CkgStandIn standin(test::CkgFixture{});
    connect(standin);
    // The two documents differ in host and project, so a client that split the work by either
    // would make two calls. The count of 1 below rules that out.
    DocsetUrlCreateRequestParams params{{{"https://d/a", "A", "text a", "p-1"}, {"https://e/b", "B", "text b", "p-2"}}};
    auto got = http_test::run(service.add_ckg_docset_index(context, params));
    ASSERT_TRUE(got) << got.error().text();
    const auto calls = standin.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DocumentCreate [] [] u-1"), 1);
    // Adding documents registers nothing.
    EXPECT_FALSE(registered("p-1"));
}

// The calls about virtual projects, without the set-up ones.
std::vector<std::string> project_calls(const test::CkgStandIn& standin) {
    auto calls = standin.calls();
    std::erase_if(calls, [](const std::string& c) {
        return !c.starts_with("InitVirtualProjects ") && !c.starts_with("GetDocumentsIndexStatus ");
    });
    return calls;
}

// The state of a set's virtual project: a project this process has not initialised is initialised
// first (without a URI) and then asked for; one it has goes straight to the status call.
TEST_F(DocsetGraphTest, IndexStatusInitialisesAnUnknownProjectOnceAndReturnsItsEntry) {
    test::CkgFixture fixture;
    // This reply lets the initialisation succeed; with a fixture that does not set it, as in the
    // retrieval test, the initialisation fails.
    fixture.virtual_projects_reply = "code: 0";
    // The key p-1 appears with status 9 and again with status 1, so taking the first match would
    // fail the comparison, and so would taking the entry of "other".
    fixture.documents_index_status_reply = R"pb(
        projects_status { key: "p-1" value { status: 9 } }
        projects_status { key: "other" value { status: 1 } }
        projects_status { key: "p-1" value { status: 1 documents_status { status: 2 uri: "file:///d/a.md" name: "parse_failed" }
                                                        documents_status { status: 0 uri: "https://d/b" name: "B" } } }
        code: 3
    )pb";
    test::CkgStandIn standin(fixture);
    connect(standin);
    auto first = http_test::run(service.get_ckg_docset_index_status(context, {"p-1"}));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(first->has_value());
    // The later entry of a key given twice; a code without an error is no failure.
    const ProjectDocumentsIndexStatus expected{
        1, {{2, "file:///d/a.md", "parse_failed"}, {0, "https://d/b", "B"}}};
    EXPECT_EQ(**first, expected);
    EXPECT_TRUE(registered("p-1"));

    // p-2 is initialised but has no entry in the reply. That is a success without a value, which
    // callers must tell apart from an error.
    auto none = http_test::run(service.get_ckg_docset_index_status(context, {"p-2"}));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->has_value());
    auto again = http_test::run(service.get_ckg_docset_index_status(context, {"p-1"}));
    ASSERT_TRUE(again && again->has_value());

    // The exact list in order: p-1 is initialised and asked for, then p-2 likewise, and the last
    // query for p-1 adds a status call alone. Five calls for three queries.
    EXPECT_EQ(project_calls(standin), (std::vector<std::string>{"InitVirtualProjects [p-1|] false u-1", "GetDocumentsIndexStatus [p-1]",
                                               "InitVirtualProjects [p-2|] false u-1", "GetDocumentsIndexStatus [p-2]",
                                               "GetDocumentsIndexStatus [p-1]"}));
}

TEST_F(DocsetGraphTest, IndexStatusFailsOnTheGraphsErrorOrAFailedInitialisation) {
    {
        test::CkgFixture fixture;
        fixture.virtual_projects_reply = "code: 0";
        // The reply holds a usable entry for p-1 as well as an error; the error wins, and its
        // message becomes the message of the failure.
        fixture.documents_index_status_reply =
            R"pb(projects_status { key: "p-1" value { status: 1 } } error { message: "index gone" stack: "s" })pb";
        test::CkgStandIn standin(fixture);
        connect(standin);
        auto refused = http_test::run(service.get_ckg_docset_index_status(context, {"p-1"}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, common::ServiceError::Kind::system);
        EXPECT_EQ(refused.error().code, 5000);
        EXPECT_EQ(refused.error().message, "index gone");
    }
    http_test::run(reset());
    test::CkgFixture fixture;
    fixture.virtual_projects_reply = R"pb(error: "no such store")pb";
    // An answer for p-3 is ready, but it must not be reached: the failed initialisation ends the
    // call before the status is asked for.
    fixture.documents_index_status_reply = R"pb(projects_status { key: "p-3" value { status: 1 } })pb";
    test::CkgStandIn standin(fixture);
    connect(standin);
    // The second round shows that a failure is not remembered as done: p-3 stays unregistered, so
    // the initialisation is tried again. That makes two InitVirtualProjects calls and no status
    // call.
    for (int round = 0; round < 2; ++round) {
        auto failed = http_test::run(service.get_ckg_docset_index_status(context, {"p-3"}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, 5000);
        EXPECT_EQ(failed.error().message, "no such store");
        EXPECT_FALSE(registered("p-3"));
    }
    EXPECT_EQ(project_calls(standin), (std::vector<std::string>{"InitVirtualProjects [p-3|] false u-1",
                                               "InitVirtualProjects [p-3|] false u-1"}));
}

TEST_F(DocsetGraphTest, AnEmptySelectionAsksNothing) {
    http_test::LogCapture log;
    // No client is connected here, so success shows that the empty list is answered before the
    // graph is needed.
    auto got = http_test::run(service.retrieve_ckg_docset_rag(context, Sets{}, "how", no_count));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_TRUE(log.contains("[docset_service] retrieve_ckg_docset_rag got empty `projects` list, return empty list"));
}

// ---- sets of local files ----

const char* upload_block_rule =
    R"({"rule_id":9,"tenant_id":"t","rule_name":"no secrets","rule_type":1,"scene_type":3,"execution_points":[1],)"
    R"("action_type":1,"is_enabled":true,"rule_details":[{"rule_detail_id":"d1","rule_detail_name":"secret id",)"
    R"("regex_pattern":"SECRET-\\d+","sequence":1}]})";
// Differs from the rule above in its scene_type, 1 instead of 3, so the check of uploaded files
// has to leave it out.
const char* chat_block_rule =
    R"({"rule_id":10,"tenant_id":"t","rule_name":"chat only","rule_type":1,"scene_type":1,"execution_points":[1],)"
    R"("action_type":1,"is_enabled":true,"rule_details":[]})";

// Builds a small tree of files, one for each way the check can treat a file, and collects audit
// messages in memory in place of the service's own sender. Without a call to use_rules the context
// has no security rules at all.
class LocalDocsetTest : public ::testing::Test {
protected:
    LocalDocsetTest() {
        // The process id and the test's name keep tests that run side by side in separate
        // directories; leftovers under the same name are removed before the tree is written.
        root = std::filesystem::temp_directory_path() /
               ("docset-local-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        write("docs/a/blocked.md", "intro SECRET-42 end");
        write("docs/a/clean.md", "nothing to see");
        write("docs/a/legacy.txt", "caf\xE9 SECRET-7");  // Latin-1, not UTF-8
        write("docs/a/a.b.md", "fine");
        write("docs/a/notes.MD", "SECRET-1 but not examined");
        write("docs/a/.md", "SECRET-2 but no extension");
        std::filesystem::create_directories(root / "docs/img");
        // The target does not exist, so a glob finds the link but opening it fails.
        std::filesystem::create_symlink(root / "docs/missing.md", root / "docs/a/gone.md");
        context.user_info.name = "Ada";
    }
    ~LocalDocsetTest() override { std::filesystem::remove_all(root); }
    void write(const std::string& relative, const std::string& text) {
        std::filesystem::create_directories((root / relative).parent_path());
        // Binary mode keeps the bytes as given, among them the lone 0xE9 of the Latin-1 file. The
        // temporary stream closes at the end of the statement, so the text is on disk before the
        // service reads it.
        std::ofstream(root / relative, std::ios::binary) << text;
    }
    void use_rules(std::initializer_list<const char*> records) {
        // Creates the list anew, so a second call replaces the earlier rules instead of adding to
        // them.
        context.security_rules.emplace();
        for (const char* r : records) {
            auto dto = json::from_text<protocol::ContentSecurityRuleDto>(r);
            ASSERT_TRUE(dto) << r;
            context.security_rules->push_back(*dto);
        }
    }
    DocsetLocalFilesCreateRequestParams params(std::vector<std::string> globs) const {
        return {"p-local", "file://" + root.string(), std::move(globs)};
    }

    std::filesystem::path root;
    chat::AgentContext context = user_context();
    // Guards audits, which the service's callback fills. Both are declared before service and so
    // outlive it, which the callback needs because it reaches them through this.
    std::mutex mutex;
    std::vector<std::string> audits;
    DocsetServiceImpl service{adapter::gateway_client, [this](const chat::AgentContext&, std::string message) {
                                  std::lock_guard lock(mutex);
                                  audits.push_back(std::move(message));
                              }};
};

TEST_F(LocalDocsetTest, BlockedFilesStayOutAndTheOthersPassByTheirRelativePath) {
    use_rules({chat_block_rule, upload_block_rule});
    http_test::LogCapture log;
    // The first glob finds blocked.md, clean.md, a.b.md, .md and the dangling link. The others
    // stand for an empty glob, a file in another encoding, a glob without a match, an extension in
    // capitals, a name that is all extension, and a directory.
    auto got = http_test::run(service.check_local_files_content_security(
        context, params({"docs/**/*.md", "", "docs/a/*.txt", "none/*.md", "docs/a/*.MD", "docs/a/.md", "docs/img"})));
    std::vector<std::string> blocked;
    for (const auto& b : got.blocked) {
        blocked.push_back(b.glob);
        EXPECT_EQ(b.error_type, "content_security_blocked");
        EXPECT_EQ(b.rule_name, "no secrets");
        EXPECT_EQ(b.uri, "file://" + (root / b.glob).string());
    }
    // The Latin-1 file is checked as read with U+FFFD; the dangling link cannot be read and stays out.
    EXPECT_EQ(blocked, (std::vector<std::string>{"docs/a/blocked.md", "docs/a/legacy.txt"}));
    EXPECT_EQ(got.passed, (std::vector<std::string>{"docs/a/.md", "docs/a/a.b.md", "docs/a/clean.md", "none/*.md",
                                                    "docs/a/notes.MD", "docs/a/.md", "docs/img"}));
    EXPECT_TRUE(log.contains("[docset_service] Found 1 applicable rules for KnowledgeUpload+Block"));
    EXPECT_TRUE(log.contains("[docset_service] Failed to read file for content security check: " +
                             (root / "docs/a/gone.md").string()));
    std::lock_guard lock(mutex);
    // One message for each blocked file. It carries the matched text SECRET-42 and not the whole
    // line, and names the user set in the fixture.
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(audits[0], "Ada hit content security rule, rule: no secrets, file: docs/a/blocked.md, content: SECRET-42");
}

TEST_F(LocalDocsetTest, WithoutUploadRulesEveryGlobPassesUnread) {
    auto none = http_test::run(service.check_local_files_content_security(context, params({"docs/**/*.md", ""})));
    EXPECT_TRUE(none.blocked.empty());
    // The globs come back unexpanded, and the empty one is kept, unlike in the test above: with no
    // rule to apply, the files are not looked up at all.
    EXPECT_EQ(none.passed, (std::vector<std::string>{"docs/**/*.md", ""}));
    // A rule for another scene has the same effect as no rules.
    use_rules({chat_block_rule});
    auto other = http_test::run(service.check_local_files_content_security(context, params({"docs/**/*.md"})));
    EXPECT_EQ(other.passed, (std::vector<std::string>{"docs/**/*.md"}));
    EXPECT_TRUE(audits.empty());
}

TEST_F(LocalDocsetTest, ASetWhoseFilesAreAllBlockedIsNotSentToTheGraph) {
    use_rules({upload_block_rule});
    // The empty glob adds nothing, so after the check no file is left to index.
    auto got = http_test::run(service.init_ckg_local_docset_index(context, params({"docs/a/blocked.md", ""})));
    ASSERT_TRUE(got);
    // The result is a success with code 0 although nothing was indexed; a caller learns of the
    // blocking from message and blocked_files.
    EXPECT_EQ(got->code, 0);
    EXPECT_EQ(got->message, std::optional<std::string>("All files are blocked by content security"));
    ASSERT_TRUE(got->blocked_files);
    ASSERT_EQ(got->blocked_files->size(), 1u);
    EXPECT_EQ((*got->blocked_files)[0].glob, "docs/a/blocked.md");
    // No code graph client is connected: had the set been sent, the call would have failed.
}

}  // namespace
}  // namespace corvo::docset
