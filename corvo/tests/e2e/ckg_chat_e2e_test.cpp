// A chat turn through `corvo-host chat` asks a knowledge graph stand-in for the code relevant to
// the user's text; a service without the one-step retrieval is asked for the entities of the text
// and then for their relations.
#include "chat_cli_fixture.hpp"

#include "ckg_standin.hpp"

#include <algorithm>
#include <fstream>

namespace corvo::e2e {
namespace {

TEST_F(ChatCli, ATurnAsksTheCodeGraphForTheMessageAndFallsBackToEntitiesAndRelations) {
    test::CkgFixture fixture;
    fixture.entity_reply = R"pb(entities_by_user_message { project_id: "p" entity_id: "e1" })pb";
    fixture.relation_reply =
        R"pb(variables { code_chunk { file_path: "/w/a.rs" start_line: 1 end_line: 2 content: "fn retry() {}" } }
             references { file_path: "/w/a.rs" start_line: 1 end_line: 2 })pb";
    test::CkgStandIn standin(std::move(fixture));
    endpoint.script({completion("Done.", json::array{})});
    auto run = chat("where is the retry loop", {}, false, {{"CKG_PORT", std::to_string(standin.port())}});
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_NE(log.find("start ckg retrieve"), std::string::npos);
    EXPECT_NE(log.find("[CKGService] retrieve code chunk method not found, use fallback"), std::string::npos);
    EXPECT_EQ(log.find("ckg retrieve join error"), std::string::npos);
    // The turn's own retrieval: the plan asks nothing of its own.
    EXPECT_EQ(log.find("retrieve_workspace_related_context query"), std::string::npos);

    const auto calls = standin.calls();
    auto at = [&](const std::string& prefix) {
        return std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
    };
    const auto chunk = at("RetrieveCodeChunk where is the retry loop ");
    const auto entity = at("RetrieveEntity where is the retry loop");
    const auto relation = at("RetrieveRelation 1");
    ASSERT_NE(chunk, calls.end()) << ::testing::PrintToString(calls);
    ASSERT_NE(entity, calls.end()) << ::testing::PrintToString(calls);
    ASSERT_NE(relation, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_LT(chunk, entity);
    EXPECT_LT(entity, relation);
}

// A message that mentions a team's document set asks the code graph for its chunks, six at most,
// and the model reads what came back.
TEST_F(ChatCli, AMentionedEnterpriseDocumentSetIsRetrievedThroughTheCodeGraph) {
    test::CkgFixture fixture;
    fixture.doc_chunk_reply =
        R"pb(result { document_id: "d1" team_document_id: "team-doc-7" content: "Releases go out on Fridays." })pb";
    test::CkgStandIn standin(std::move(fixture));
    const auto doc = workspace().parent_path() / "doc.json";
    std::ofstream(doc) << R"({"tag":"Team handbook","entry_point":"doc-1","prefix":"","doc_type":"enterprise","project_id":"team-doc-7"})";
    extra_args = {"--mention-doc", doc.string()};
    endpoint.script({completion("On Fridays.", json::array{})});
    auto run = chat("when do releases go out", {}, false, {{"CKG_PORT", std::to_string(standin.port())}});
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;

    const auto calls = standin.calls();
    const auto asked = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.starts_with("RetrieveDocChunk [team-doc-7] when do releases go out 6 ");
    });
    EXPECT_NE(asked, calls.end()) << ::testing::PrintToString(calls);
    const auto requests = endpoint.requests();
    ASSERT_FALSE(requests.empty());
    const std::string& prompt = requests.front().body;
    EXPECT_NE(prompt.find("<document name=\\\"Team handbook\\\">\\nReleases go out on Fridays.\\n</document>"),
              std::string::npos)
        << prompt;
    const auto log = read_text(data() / "chat.log");
    EXPECT_EQ(log.find("Error rendering template"), std::string::npos) << log.substr(log.find("Error rendering template") - 100, 1200);
}

}  // namespace
}  // namespace corvo::e2e
