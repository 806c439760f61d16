#include "domain/wiki/wiki_meta_records.hpp"
#include "domain/wiki/wiki_request_args.hpp"

#include <gtest/gtest.h>

namespace corvo::wiki {
namespace {

template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("<decoded>") : r.error().message;
}

TEST(WikiMetaRecords, CatalogEntryReadsObjectsAndShortArraysAndLeavesAnAbsentChapterOut) {
    const MetaCatalogEntry bare{"h", "f", std::nullopt};
    const MetaCatalogEntry numbered{"h", "f", "1.2"};
    struct Case {
        std::string text;
        MetaCatalogEntry want;
    } cases[] = {
        {R"({"content_hash":"h","file_path":"f"})", bare},
        {R"({"content_hash":"h","file_path":"f","chapter_number":null})", bare},
        {R"({"x":{"y":[1,{}]},"file_path":"f","z":null,"content_hash":"h","w":3,"chapter_number":"1.2"})", numbered},
        {R"(["h","f"])", bare},
        {R"(["h","f",null])", bare},
        {R"(["h","f","1.2"])", numbered},
    };
    for (const auto& c : cases) {
        auto got = json::from_text<MetaCatalogEntry>(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    EXPECT_EQ(json::to_json_text(bare), R"({"content_hash":"h","file_path":"f"})");
    EXPECT_EQ(json::to_json_text(numbered), R"({"content_hash":"h","file_path":"f","chapter_number":"1.2"})");
}

TEST(WikiMetaRecords, CatalogEntryRefusals) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"content_hash":"h","file_path":"f","file_path":"g"})", "duplicate field `file_path`"},
        {R"({"file_path":"f"})", "missing field `content_hash`"},
        {R"({"content_hash":"h"})", "missing field `file_path`"},
        {R"({})", "missing field `content_hash`"},
        {R"({"content_hash":1,"file_path":"f"})", "invalid type: integer `1`, expected a string"},
        {R"({"content_hash":"h","file_path":"f","chapter_number":2})", "invalid type: integer `2`, expected a string"},
        {R"([])", "invalid length 0, expected struct MetaCatalogEntry with 3 elements"},
        {R"(["h"])", "invalid length 1, expected struct MetaCatalogEntry with 3 elements"},
        {R"(["h","f","1","x"])", "invalid length 4, expected fewer elements in array"},
        {R"("h")", "invalid type: string \"h\", expected struct MetaCatalogEntry"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<MetaCatalogEntry>(c.text), c.message) << c.text;
}

TEST(WikiMetaRecords, CatalogueIsAMapWhoseRepeatedKeyKeepsTheLastEntryAndWhoseBadEntryFailsIt) {
    auto empty = json::from_text<MetaCatalogs>("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    auto repeated = json::from_text<MetaCatalogs>(
        R"({"1":{"content_hash":"old","file_path":"a"},"2":["h","b","2"],"1":{"content_hash":"new","file_path":"a"}})");
    ASSERT_TRUE(repeated) << repeated.error().message;
    EXPECT_EQ(*repeated, (MetaCatalogs{{"1", {"new", "a", std::nullopt}}, {"2", {"h", "b", "2"}}}));
    EXPECT_EQ(json::to_json_text(*repeated),
              R"({"1":{"content_hash":"new","file_path":"a"},"2":{"content_hash":"h","file_path":"b","chapter_number":"2"}})");

    EXPECT_EQ(error_of<MetaCatalogs>(R"([{"content_hash":"h","file_path":"a"}])"),
              "invalid type: sequence, expected a map");
    EXPECT_EQ(error_of<MetaCatalogs>(R"({"1":["h","a"],"2":{"file_path":"b"}})"), "missing field `content_hash`");
}

TEST(WikiMetaRecords, VersionEntryReadsObjectsAndArrays) {
    const MetaVersionEntry plain{3, std::nullopt, {}};
    struct Case {
        std::string text;
        MetaVersionEntry want;
    } cases[] = {
        {R"({"version_id":3,"catalogs":{}})", plain},
        {R"({"version_id":3,"status":null,"catalogs":{}})", plain},
        {R"([3,null,{}])", plain},
        {R"({"extra":[1,{"a":null}],"version_id":-1,"status":{"commit_id":"abc1234"},"catalogs":{"c":["h","f"]}})",
         MetaVersionEntry{-1, MetaStatusInfo{std::nullopt, "abc1234", std::nullopt}, {{"c", {"h", "f", std::nullopt}}}}},
    };
    for (const auto& c : cases) {
        auto got = json::from_text<MetaVersionEntry>(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
    EXPECT_EQ(json::to_json_text(plain), R"({"version_id":3,"status":null,"catalogs":{}})");
}

TEST(WikiMetaRecords, VersionEntryRefusals) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"version_id":2147483648,"catalogs":{}})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"version_id":1.5,"catalogs":{}})", "invalid type: floating point `1.5`, expected i32"},
        {R"({"version_id":3})", "missing field `catalogs`"},
        {R"({"catalogs":{}})", "missing field `version_id`"},
        {R"({"version_id":3,"catalogs":{},"version_id":4})", "duplicate field `version_id`"},
        {R"({"version_id":3,"catalogs":{"c":["h"]}})",
         "invalid length 1, expected struct MetaCatalogEntry with 3 elements"},
        {R"([3,null])", "invalid length 2, expected struct MetaVersionEntry with 3 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct MetaVersionEntry"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<MetaVersionEntry>(c.text), c.message) << c.text;
}

TEST(WikiRequestArgs, MissingOrNullMembersAreAbsentAndTheRecordsNameThemselvesInErrors) {
    auto status = json::from_text<GetWikiStatusArgs>(R"({"workspace_path":null,"other":1})");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->workspace_path);
    auto clear = json::from_text<ClearWikiArgs>(R"(["/w"])");
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->workspace_path, "/w");
    auto progress = json::from_text<UpdateProgressStatusArgs>(R"(["/w",null,"completed"])");
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->workspace_path, "/w");
    EXPECT_FALSE(progress->version_id);
    EXPECT_EQ(progress->progress_status, "completed");
    auto diff = json::from_text<PrepareDiffCacheArgs>("{}");
    ASSERT_TRUE(diff);
    EXPECT_FALSE(diff->workspace_path);

    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {error_of<GetWikiStatusArgs>("[]"), "invalid length 0, expected struct GetWikiStatusArgs with 1 element"},
        {error_of<GetWikiStatusArgs>(R"(["/a","/b"])"), "invalid length 2, expected fewer elements in array"},
        {error_of<GetWikiStatusArgs>("5"), "invalid type: integer `5`, expected struct GetWikiStatusArgs"},
        {error_of<ClearWikiArgs>(R"({"workspace_path":"/a","workspace_path":"/b"})"),
         "duplicate field `workspace_path`"},
        {error_of<ClearWikiArgs>("null"), "invalid type: null, expected struct ClearWikiArgs"},
        {error_of<UpdateProgressStatusArgs>(R"(["/w",1])"),
         "invalid length 2, expected struct UpdateProgressStatusArgs with 3 elements"},
        {error_of<UpdateProgressStatusArgs>(R"({"version_id":1.5})"),
         "invalid type: floating point `1.5`, expected i32"},
        {error_of<UpdateProgressStatusArgs>(R"("x")"), "invalid type: string \"x\", expected struct UpdateProgressStatusArgs"},
        {error_of<PrepareDiffCacheArgs>("[]"), "invalid length 0, expected struct PrepareDiffCacheArgs with 1 element"},
        {error_of<PrepareDiffCacheArgs>("false"), "invalid type: boolean `false`, expected struct PrepareDiffCacheArgs"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace corvo::wiki
