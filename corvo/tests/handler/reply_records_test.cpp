#include "fixture.hpp"

#include "handler/base_handler.hpp"
#include "handler/reply_records.hpp"
#include "handler/todo_list.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::run;

TEST(ReplyRecords, ExactJsonTextWithNullForEveryAbsentMember) {
    DocsetExternalDocumentRelatedDocDTO full{"v1", "official", "https://e/x", "/docs", -5,
                                             DocsetIndexStatus::Unstarted, "2", "p"};
    struct Case {
        bj::value value;
        std::string text;
    } cases[] = {
        {json::encode(ExtractSkillZipResponse{false, std::nullopt, "bad zip"}),
         R"({"success":false,"target_path":null,"error":"bad zip"})"},
        {json::encode(ExtractSkillZipResponse{true, "/s/a", std::nullopt}),
         R"({"success":true,"target_path":"/s/a","error":null})"},
        {json::encode(ExtractCollectionZipResponse{true, "/tmp/c", {}, std::nullopt}),
         R"({"success":true,"temp_dir":"/tmp/c","skills":[],"error":null})"},
        {json::encode(ExtractCollectionZipResponse{true, std::nullopt, {{"n", "skill", "a/b"}}, std::nullopt}),
         R"({"success":true,"temp_dir":null,"skills":[{"name":"n","type":"skill","path":"a/b"}],"error":null})"},
        {json::encode(GetTodoListFeatureStatusResponse{true}), R"({"enabled":true})"},
        {json::encode(ResponseBase{}), R"({"code":null,"message":null})"},
        {json::encode(CheckShouldUpdateOfficialDocSetResponse{true, std::nullopt, std::nullopt}),
         R"({"should_update":true,"code":null,"message":null})"},
        {json::encode(CheckShouldUpdateOfficialDocSetResponse{false, 3, "m"}),
         R"({"should_update":false,"code":3,"message":"m"})"},
        {json::encode(DocsetExternalDocumentRelatedDocDTO{std::nullopt, "t", "e", "p", {}, {}, {}, {}}),
         R"({"tag":null,"type":"t","entry_point":"e","prefix":"p","index_time":null,"status":null,"version":null,"project_id":null})"},
        {json::encode(full),
         R"({"tag":"v1","type":"official","entry_point":"https://e/x","prefix":"/docs","index_time":-5,"status":"Unstarted","version":"2","project_id":"p"})"},
        {json::encode(DocsetExternalDocumentVariablesDTO{"T", "u", "c", std::nullopt}),
         R"({"title":"T","url":"u","content":"c","related_doc":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_text(c.value), c.text);

    const char* names[] = {"Finished", "Indexing", "Failed", "Unstarted"};
    DocsetIndexStatus states[] = {DocsetIndexStatus::Finished, DocsetIndexStatus::Indexing, DocsetIndexStatus::Failed,
                                  DocsetIndexStatus::Unstarted};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(json::to_text(json::encode(states[i])), std::string("\"") + names[i] + "\"");
}

TEST(ReplyRecords, DocsetRepliesAreSentBareAndOthersInTheEnvelope) {
    auto captured = std::make_shared<Captured>();
    BaseHandler base(std::make_unique<CapturingSender>(captured), std::make_shared<telemetry::DrelmExtras>(),
                     std::make_shared<ServiceModule>());
    std::vector<DocsetExternalDocumentVariablesDTO> none;
    ASSERT_TRUE(run(base.send(none)));
    ASSERT_TRUE(run(base.send(CheckShouldUpdateOfficialDocSetResponse{true, 0, "ok"})));
    ASSERT_TRUE(run(base.send_success(GetTodoListFeatureStatusResponse{false})));
    EXPECT_EQ(captured->texts(), (std::vector<std::string>{
                                     "[]",
                                     R"({"should_update":true,"code":0,"message":"ok"})",
                                     R"({"message":"success","code":0,"data":{"enabled":false}})",
                                 }));
}

}  // namespace
}  // namespace corvo::handler
