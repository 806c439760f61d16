/*
 * Pins the exact JSON, debug text and decoding errors of the docset, snapshot, wiki, code graph,
 * rule and reply records. Encoding checks build a record, turn it into text and compare whole
 * strings, so key order, nulls and enum spellings all count. Decoding checks go the other way
 * through json::from_text and look at either the record or the error message. The tests share no
 * state, so a failing case points at one record's field list or reader.
 */
#include "domain/adapter/gateway_calls.hpp"
#include "domain/ckg/ckg_records.hpp"
#include "domain/docset/docset_records.hpp"
#include "domain/memory/snapshot_records.hpp"
#include "domain/rules/rule_metadata.hpp"
#include "domain/wiki/wiki_document_meta.hpp"
#include "handler/reply_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

// Encodes first and prints second, so enums, plain records and nested records all go through the
// same path in the comparisons below.
std::string text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(KnowledgeRecords, DocsetItemsSnapshotsAndRequestBodies) {
    // Fields are filled by position, so reordering the struct's members changes what these values
    // mean. Unset optionals are expected as null, not left out: the missing create_time prints as
    // "create_time":null.
    docset::DocsetItemDTO indexing{"t", docset::DocsetType::localfile, "/e", "p", 5, std::nullopt,
                                   docset::DocsetStatus::Indexing, std::nullopt, "proj", std::nullopt};
    memory::SnapshotDTO snapshot{"pi", {}, "tc", "m", "rule", {}, std::vector<std::string>{"k"}, {}, "project", 0,
                                 {}, 1, 2, "v1", "T", "C"};
    // The status wrapper keeps the snapshot under its own key beside "status" instead of merging
    // the fields. In the snapshot itself, keywords set to one entry gives ["k"], while the unset
    // category and via give null.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text(indexing),
         R"({"tag":"t","type":"localfile","entry_point":"/e","prefix":"p","index_time":5,"create_time":null,"status":"Indexing","version":null,"project_id":"proj","relative_globs_to_load":null})"},
        {text(memory::SnapshotWithStatus{snapshot, memory::SnapshotStatus::outdated}),
         R"({"snapshot":{"picms_id":"pi","plan_item_id":null,"toolcall_id":"tc","memento_id":"m","snapshot_type":"rule","category":null,"keywords":["k"],"via":null,"scope":"project","hit_count":0,"last_used_at":null,"created_at":1,"updated_at":2,"version":"v1","title":"T","content":"C"},"status":"outdated"})"},
        {text(adapter::DocumentSetInfoRequest{"td", 20, 1}), R"({"team_document_id":"td","page_size":20,"page_index":1})"},
        {text(adapter::DocumentSetDiffRequest{1700000000}), R"({"timestamp":1700000000})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    const char* statuses[] = {"Finished", "Indexing", "Failed", "Unstarted"};
    const char* types[] = {"official", "custom", "localfile", "enterprise"};
    // Ties each numeric code to its spelling, so reordering the enumerators fails here. Code 1,
    // for example, must print as "Indexing" for a status and "custom" for a type.
    for (int code = 0; code < 4; ++code) {
        EXPECT_EQ(text(static_cast<docset::DocsetStatus>(code)), std::string("\"") + statuses[code] + "\"");
        EXPECT_EQ(text(static_cast<docset::DocsetType>(code)), std::string("\"") + types[code] + "\"");
    }
}

TEST(KnowledgeRecords, WikiDocumentMetadataFields) {
    auto parse = [](std::string_view s) { return boost::json::parse(s); };
    // When both spellings are present, content_hash wins over ContentHash, so the second case
    // gives "h" and not "H". A number is not converted to text: 7 and 2 both read as no value, as
    // does metadata that is an array instead of an object.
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
    // A null pointer is accepted input and means no metadata, so callers need not check first.
    EXPECT_FALSE(wiki::wiki_content_hash(nullptr));
    EXPECT_FALSE(wiki::wiki_chapter_number(nullptr));
}

TEST(KnowledgeRecords, CodeGraphProjectReadsAndPrintsForTheInitLog) {
    // The record reads from an object or from an array in field order. A null path and an absent
    // one both become None, and the unknown key x is skipped. The debug text escapes quotes and
    // backslashes again, so the printed id looks as it did in the JSON.
    struct Case {
        std::string text;
        std::string debug;
    } cases[] = {
        {R"({"project_id":"p1"})", R"(CKGProject { project_id: "p1", storage_path: None })"},
        {R"({"storage_path":null,"project_id":"p1","x":[]})", R"(CKGProject { project_id: "p1", storage_path: None })"},
        {R"(["a\"b\\c","/data/ckg"])", R"(CKGProject { project_id: "a\"b\\c", storage_path: Some("/data/ckg") })"},
    };
    for (const auto& c : cases) {
        auto got = json::from_text<ckg::CKGProject>(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(json::debug_form(*got), c.debug) << c.text;
    }
    auto missing = json::from_text<ckg::CKGProject>(R"({"storage_path":"/s"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `project_id`");
    // In array form each position must be present, even the optional one: ["p"] fails with length
    // 1, although an object without storage_path is accepted.
    auto short_array = json::from_text<ckg::CKGProject>(R"(["p"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message, "invalid length 1, expected struct CKGProject with 2 elements");
    auto wrong = json::from_text<ckg::CKGProject>("3");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: integer `3`, expected struct CKGProject");

    // An empty ignore list still prints its brackets, so the log line keeps the same shape.
    EXPECT_EQ(ckg::init_project_log_text({"p1", std::nullopt}, {"node_modules", "dist"}),
              R"([CKG] init project CKGProject { project_id: "p1", storage_path: None }, ignore_path: ["node_modules", "dist"])");
    EXPECT_EQ(ckg::init_project_log_text({"p1", "/s"}, {}),
              R"([CKG] init project CKGProject { project_id: "p1", storage_path: Some("/s") }, ignore_path: [])");
}

TEST(KnowledgeRecords, DebugTextsOfBuildStatusAndExternalDocuments) {
    ckg::ProjectBuildStatus build{1, 0.5, 10, 2, 12, false, {{2, "file:///a", "a"}}, 5000, true, 6000};
    EXPECT_EQ(json::debug_form(build),
              "ProjectBuildStatus { status: 1, progress: 0.5, success_index_files: 10, failed_index_files: 2, "
              "total_index_files: 12, empty_project: false, documents_status: [DocumentBuildStatus { status: 2, "
              R"(uri: "file:///a", name: "a" }], file_limit: 5000, exceeded_limit: true, actual_total_files: 6000 })");
    // JSON has no spelling for NaN, so the number is written as null. The cleared list is still
    // written, as [], and not dropped.
    build.progress = std::numeric_limits<double>::quiet_NaN();
    build.documents_status.clear();
    EXPECT_EQ(text(build),
              R"({"status":1,"progress":null,"success_index_files":10,"failed_index_files":2,"total_index_files":12,)"
              R"("empty_project":false,"documents_status":[],"file_limit":5000,"exceeded_limit":true,"actual_total_files":6000})");

    // Debug text differs from JSON in how it shows optionals and enums: a set index_time is
    // Some(3), an unset tag is None, and the status appears as Some(Indexing) without quotes.
    handler::DocsetExternalDocumentVariablesDTO doc{
        "T", "u", "c",
        handler::DocsetExternalDocumentRelatedDocDTO{std::nullopt, "custom", "/e", "p", 3, docset::DocsetStatus::Indexing,
                                                     std::nullopt, "proj"}};
    EXPECT_EQ(json::debug_form(doc),
              R"(DocsetExternalDocumentVariablesDTO { title: "T", url: "u", content: "c", related_doc: )"
              R"(Some(DocsetExternalDocumentRelatedDocDTO { tag: None, type: "custom", entry_point: "/e", prefix: "p", )"
              R"(index_time: Some(3), status: Some(Indexing), version: None, project_id: Some("proj") }) })");
}

TEST(KnowledgeRecords, DocsetDetailRequestNeedsItsListAndRuleFrontMatterReadsCamelCase) {
    // The list is required but may be empty, whereas force_refresh may be left out and then reads
    // as false.
    auto missing = json::from_text<docset::FetchOnlineDocsetDetailParams>(R"({"force_refresh":true})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `document_set_list`");
    auto empty = json::from_text<docset::FetchOnlineDocsetDetailParams>(R"({"document_set_list":[]})");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->document_set_list.empty());
    EXPECT_FALSE(empty->force_refresh);

    // Only the camelCase key alwaysApply is read. The snake_case and capitalised spellings count
    // as unknown keys, so the second case yields default metadata even though always_apply is true
    // there. The array form follows field order, with null for no globs.
    struct Case {
        std::string text;
        rules::RuleMetadata want;
    } cases[] = {
        {R"({"globs":["*.ts"],"alwaysApply":true,"description":"d","other":1})",
         {std::vector<std::string>{"*.ts"}, true, "d"}},
        {R"({"always_apply":true,"AlwaysApply":false})", {}},
        {R"([null,false,"d"])", {std::nullopt, false, "d"}},
    };
    for (const auto& c : cases) {
        auto got = json::from_text<rules::RuleMetadata>(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // A bare string is neither of the two accepted shapes, and the error quotes the value it
    // found.
    auto wrong = json::from_text<rules::RuleMetadata>(R"("x")");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, R"(invalid type: string "x", expected struct RuleMetadata)");
}

}  // namespace
}  // namespace corvo
