#include "domain/docset/docset_records.hpp"
#include "domain/memory/snapshot_records.hpp"
#include "domain/wiki/wiki_document_meta.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

std::string text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(KnowledgeRecords, DocsetItemsSnapshotsAndRequestBodies) {
    docset::DocsetItemDTO indexing{"t", docset::DocsetType::localfile, "/e", "p", 5, std::nullopt,
                                   docset::DocsetStatus::Indexing, std::nullopt, "proj", std::nullopt};
    memory::SnapshotDTO snapshot{"pi", {}, "tc", "m", "rule", {}, std::vector<std::string>{"k"}, {}, "project", 0,
                                 {}, 1, 2, "v1", "T", "C"};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text(indexing),
         R"({"tag":"t","type":"localfile","entry_point":"/e","prefix":"p","index_time":5,"create_time":null,"status":"Indexing","version":null,"project_id":"proj","relative_globs_to_load":null})"},
        {text(memory::SnapshotWithStatus{snapshot, memory::SnapshotStatus::outdated}),
         R"({"snapshot":{"picms_id":"pi","plan_item_id":null,"toolcall_id":"tc","memento_id":"m","snapshot_type":"rule","category":null,"keywords":["k"],"via":null,"scope":"project","hit_count":0,"last_used_at":null,"created_at":1,"updated_at":2,"version":"v1","title":"T","content":"C"},"status":"outdated"})"},
        {text(docset::DocumentSetInfoRequest{"td", 20, 1}), R"({"team_document_id":"td","page_size":20,"page_index":1})"},
        {text(docset::DocumentSetDiffRequest{1700000000}), R"({"timestamp":1700000000})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    const char* statuses[] = {"Finished", "Indexing", "Failed", "Unstarted"};
    const char* types[] = {"official", "custom", "localfile", "enterprise"};
    for (int code = 0; code < 4; ++code) {
        EXPECT_EQ(text(static_cast<docset::DocsetStatus>(code)), std::string("\"") + statuses[code] + "\"");
        EXPECT_EQ(text(static_cast<docset::DocsetType>(code)), std::string("\"") + types[code] + "\"");
    }
}

TEST(KnowledgeRecords, WikiDocumentMetadataFields) {
    auto parse = [](std::string_view s) { return boost::json::parse(s); };
    struct Case {
        boost::json::value meta;
        std::optional<std::string> hash;
        std::optional<std::string> chapter;
    } cases[] = {
        {parse(R"({"ContentHash":"H"})"), "H", std::nullopt},
        {parse(R"({"ContentHash":"H","content_hash":"h","chapter_number":"2.1"})"), "h", "2.1"},
        {parse(R"({"content_hash":7,"chapter_number":2})"), std::nullopt, std::nullopt},
        {parse(R"([1])"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wiki::wiki_content_hash(&c.meta), c.hash) << c.meta;
        EXPECT_EQ(wiki::wiki_chapter_number(&c.meta), c.chapter) << c.meta;
    }
    EXPECT_FALSE(wiki::wiki_content_hash(nullptr));
    EXPECT_FALSE(wiki::wiki_chapter_number(nullptr));
}

}  // namespace
}  // namespace corvo
