// A chat turn through `corvo-host chat` asks a knowledge graph stand-in for the code relevant to
// the user's text; a service without the one-step retrieval is asked for the entities of the text
// and then for their relations.
#include "chat_cli_fixture.hpp"

#include "ckg_standin.hpp"

#include <algorithm>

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

}  // namespace
}  // namespace corvo::e2e
