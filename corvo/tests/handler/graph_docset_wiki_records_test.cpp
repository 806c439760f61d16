/*
 * Decodes JSON text into request, reply and stored records for the code graph, docsets, wikis and
 * model retry, then checks the resulting values, the exact error messages and the text written
 * back. Failure tables go through outcome, which turns a decode into a string, and check, which
 * compares the strings row by row. Tests that need the value itself use decoded. Many rows feed
 * the same record both as an object with keys and as an array of positions, because the two forms
 * differ in what may be left out. No state is shared between tests.
 */
#include "domain/ckg/ckg_requests.hpp"
#include "domain/docset/docset_index_records.hpp"
#include "domain/plan/retry_model_info.hpp"
#include "domain/wiki/wiki_calls.hpp"
#include "domain/wiki/wiki_catalog_records.hpp"
#include "domain/wiki/wiki_meta_records.hpp"
#include "domain/wiki/wiki_repo_records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvo {
namespace {

// Folds success and failure into one string, so a table can expect either. A decode that wrongly
// succeeds shows up as the word decoded next to the message that was wanted.
template <class T>
std::string outcome(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("decoded") : r.error().message;
}

// The expectation does not stop the test: after a failed decode the caller goes on with a default
// T. A later comparison with a default record would then hold, but the test is already marked as
// failed, with the input text and the error in its output. T must be default constructible.
template <class T>
T decoded(std::string_view text) {
    auto r = json::from_text<T>(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : T{};
}

// Both strings are computed while the table is being built, so all the decodes of a table have run
// before check compares its first row.
struct Case {
    std::string got;
    std::string want;
};

// Failures are reported from this one line, so the zero-based index is what leads back to the row.
// A mismatch does not stop the rows after it.
void check(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Crosses 23 records with four JSON values that are neither object nor array, 92 decodes in all,
// then looks at the same error one level down. Arrays and objects are left out of the crossing
// because both are accepted forms of a record.
TEST(GraphDocsetWikiRecords, WrongJsonTypeNamesTheRecord) {
    struct Named {
        // The name is spelled out here because it has to match the text in the error message
        // exactly; renaming a record means changing both.
        std::string name;
        // Every instantiation of outcome has the same signature whatever its T, which is what lets
        // decoders of unrelated records sit in one array.
        std::function<std::string(std::string_view)> decode;
    } records[] = {
        {"DocsetDocument", outcome<docset::DocsetDocument>},
        {"DocsetUrlCreateRequestParams", outcome<docset::DocsetUrlCreateRequestParams>},
        {"DocSetStatusListItem", outcome<docset::DocSetStatusListItem>},
        {"PageListItem", outcome<docset::PageListItem>},
        {"CKGInitRequest", outcome<ckg::CKGInitRequest>},
        {"CKGSetupRequest", outcome<ckg::CKGSetupRequest>},
        {"CKGUpdatePortRequest", outcome<ckg::CKGUpdatePortRequest>},
        {"CKGGetBuildStatusRequest", outcome<ckg::CKGGetBuildStatusRequest>},
        {"CKGCancelIndexRequest", outcome<ckg::CKGCancelIndexRequest>},
        {"CKGDeleteIndexRequest", outcome<ckg::CKGDeleteIndexRequest>},
        {"CKGCursorMoveRequest", outcome<ckg::CKGCursorMoveRequest>},
        {"CKGDocumentActionRequest", outcome<ckg::CKGDocumentActionRequest>},
        {"CKGDocumentActionFile", outcome<ckg::CKGDocumentActionFile>},
        {"CKGIsCKGEnabledForNonWorkspaceScenarioRequest", outcome<ckg::CKGIsCKGEnabledForNonWorkspaceScenarioRequest>},
        {"WikiCatalog", outcome<wiki::WikiCatalog>},
        {"WikiCatalogItem", outcome<wiki::WikiCatalogItem>},
        {"WikiContentItem", outcome<wiki::WikiContentItem>},
        {"WikiMeta", outcome<wiki::WikiMeta>},
        {"WikiRepoInfo", outcome<wiki::WikiRepoInfo>},
        {"RetryModelInfo", outcome<plan::RetryModelInfo>},
        {"ClearWikiResponse", outcome<wiki::ClearWikiResponse>},
        {"GetWikiRepoInfoResponse", outcome<wiki::GetWikiRepoInfoResponse>},
        {"UpdateWikiProgressStatusResponse", outcome<wiki::UpdateWikiProgressStatusResponse>},
    };
    // The second member is how the message renders the value: strings in double quotes, numbers
    // and booleans in backticks, null bare.
    struct Wrong {
        const char* text;
        const char* shown;
    } wrongs[] = {{R"("x")", R"(string "x")"}, {"7", "integer `7`"}, {"true", "boolean `true`"}, {"null", "null"}};
    // A null in place of the whole record is refused even where all members are optional.
    // CKGSetupRequest, for one, accepts an empty object in a later test but not null here.
    for (const auto& r : records)
        for (const auto& w : wrongs)
            EXPECT_EQ(r.decode(w.text), std::string("invalid type: ") + w.shown + ", expected struct " + r.name);

    // Nested records name themselves where they stand.
    check({
        {outcome<docset::DocsetUrlCreateRequestParams>(R"({"documents":[1]})"),
         "invalid type: integer `1`, expected struct DocsetDocument"},
        {outcome<ckg::CKGDocumentActionRequest>(R"({"method":"m","file_paths":[],"files":["f"]})"),
         R"(invalid type: string "f", expected struct CKGDocumentActionFile)"},
        {outcome<ckg::CKGInitRequest>(
             R"({"ignore_file_limit":false,"projects":[5],"workspace_id":"","global_storage_path":"","device_id":""})"),
         "invalid type: integer `5`, expected struct CKGProject"},
        {outcome<wiki::GetWikiRepoInfoResponse>(R"({"repo_info":"r"})"),
         R"(invalid type: string "r", expected struct WikiRepoInfo)"},
        {outcome<wiki::WikiCatalog>(R"({"item":[1]})"), "invalid type: sequence, expected struct WikiCatalogItem"},
        {outcome<wiki::WikiMeta>(R"({"current_version_id":1,"versions":[[]]})"),
         "invalid length 0, expected struct MetaVersionEntry with 3 elements"},
    });
}

// In object form an optional key may be absent, but these requests want every position in array
// form. CKGInitRequest decodes from five keys, yet an array of six is refused because it has seven
// positions, even though the last one is optional. Too short an array reports the length received
// against the length expected; too long a one asks for fewer elements. Number limits are tested
// one step outside: 2147483648 for an i32 and 4294967296 for a u32.
TEST(GraphDocsetWikiRecords, GraphRequestsRequiredOptionalAndArrayForms) {
    check({
        // Extra keys are skipped; optional members may be null or missing.
        {outcome<ckg::CKGInitRequest>(
             R"({"ignore_file_limit":true,"projects":[],"workspace_id":"w","global_storage_path":"/g","device_id":"d","zz":1})"),
         "decoded"},
        {outcome<ckg::CKGInitRequest>(
             R"({"ignore_file_limit":true,"workspace_id":"w","global_storage_path":"/g","device_id":"d"})"),
         "missing field `projects`"},
        {outcome<ckg::CKGInitRequest>(R"([true,[],"w","/g","d",null])"),
         "invalid length 6, expected struct CKGInitRequest with 7 elements"},
        {outcome<ckg::CKGCancelIndexRequest>(R"({"project_id":"p","workspace_id":"w"})"),
         "missing field `clear_code_indexing_cache`"},
        {outcome<ckg::CKGDeleteIndexRequest>(R"({"workspace_id":"w","clear_code_indexing_cache":true})"),
         "missing field `project_id`"},
        {outcome<ckg::CKGCancelIndexRequest>(R"(["p"])"),
         "invalid length 1, expected struct CKGCancelIndexRequest with 3 elements"},
        {outcome<ckg::CKGCancelIndexRequest>(R"(["p",null,false,1])"),
         "invalid length 4, expected fewer elements in array"},
        {outcome<ckg::CKGCancelIndexRequest>(R"({"project_id":"p","project_id":"q","clear_code_indexing_cache":true})"),
         "duplicate field `project_id`"},
        {outcome<ckg::CKGSetupRequest>(R"({"login_status":3})"), "invalid value: 3, expected one of: 0, 1, 2"},
        {outcome<ckg::CKGSetupRequest>(R"({"login_status":-1})"), "invalid value: -1, expected one of: 0, 1, 2"},
        {outcome<ckg::CKGSetupRequest>(R"({"login_status":"1"})"), R"(invalid type: string "1", expected i64)"},
        {outcome<ckg::CKGUpdatePortRequest>(R"({"port":-1})"), "invalid value: integer `-1`, expected u32"},
        {outcome<ckg::CKGUpdatePortRequest>(R"({"port":4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {outcome<ckg::CKGUpdatePortRequest>(R"({"port":80.5})"), "invalid type: floating point `80.5`, expected u32"},
        {outcome<ckg::CKGUpdatePortRequest>("{}"), "missing field `port`"},
        {outcome<ckg::CKGCursorMoveRequest>(R"({"project_id":"p","file":"f","line":2147483648,"user_id":"u","version":"v"})"),
         "invalid value: integer `2147483648`, expected i32"},
        {outcome<ckg::CKGCursorMoveRequest>(R"({"project_id":"p","file":"f","line":1,"user_id":"u"})"),
         "missing field `version`"},
        {outcome<ckg::CKGDocumentActionRequest>(R"({"method":"document_create","files":[]})"),
         "missing field `file_paths`"},
        {outcome<ckg::CKGDocumentActionFile>(R"({"file_path":"a"})"), "missing field `project_path`"},
        {outcome<ckg::CKGIsCKGEnabledForNonWorkspaceScenarioRequest>("{}"), "missing field `user_id`"},
    });

    // An explicit null and a missing key lead to the same default record, so a reader cannot tell
    // them apart afterwards.
    EXPECT_EQ(decoded<ckg::CKGGetBuildStatusRequest>(R"({"workspace_id":null})"), ckg::CKGGetBuildStatusRequest{});
    // The unknown key is skipped, which leaves an empty object in effect.
    EXPECT_EQ(decoded<ckg::CKGGetBuildStatusRequest>(R"({"other":1})"), ckg::CKGGetBuildStatusRequest{});
    // The null holds the place of the optional workspace, so that false lands in the third
    // position. Leaving it out would shift false into the second.
    EXPECT_EQ(decoded<ckg::CKGCancelIndexRequest>(R"(["p",null,false])"),
              (ckg::CKGCancelIndexRequest{"p", std::nullopt, false}));
    // Same shape as the cancel request, but in object form, where the optional workspace can
    // simply be missing.
    EXPECT_EQ(decoded<ckg::CKGDeleteIndexRequest>(R"({"project_id":"p","clear_code_indexing_cache":true})"),
              (ckg::CKGDeleteIndexRequest{"p", std::nullopt, true}));
    // Null counts as not given, whereas a number outside 0 to 2, such as 3 or -1 in the table
    // above, is an error and does not fall back to empty.
    EXPECT_EQ(decoded<ckg::CKGSetupRequest>(R"({"login_status":null})").login_status, std::nullopt);
    EXPECT_EQ(decoded<ckg::CKGSetupRequest>("{}").login_status, std::nullopt);
    // Builds the text for each accepted code, for instance {"login_status":2}, so the whole closed
    // set is covered.
    for (int code : {0, 1, 2})
        EXPECT_EQ(decoded<ckg::CKGSetupRequest>(R"({"login_status":)" + std::to_string(code) + "}").login_status,
                  ckg::LoginStatusCode{code});
    // The largest u32 is accepted; the table above refuses the number one higher.
    EXPECT_EQ(decoded<ckg::CKGUpdatePortRequest>(R"({"port":4294967295})").port, 4294967295u);
    // The lower bound, given as a one-element array. Port 0 decodes like any other number, so the
    // range check is that of the type alone.
    EXPECT_EQ(decoded<ckg::CKGUpdatePortRequest>(R"([0])").port, 0u);

    // The action name is kept as sent, letter case included.
    auto action = decoded<ckg::CKGDocumentActionRequest>(
        R"({"method":"Document_Create","file_paths":["/a"],"files":[{"file_path":"/a","project_path":"/"},["/b","/p"]]})");
    // The two files arrive in different forms, one as an object and one as an array, and end up as
    // equal kinds of entries in the order sent.
    EXPECT_EQ(action, (ckg::CKGDocumentActionRequest{"Document_Create", {"/a"}, {{"/a", "/"}, {"/b", "/p"}}}));

    // All seven positions are filled. The fifth is an empty string, which stays an empty string,
    // while the null in the sixth becomes an absent value; the projects mix both forms in the same
    // way as the files above.
    auto init = decoded<ckg::CKGInitRequest>(
        R"([false,[{"project_id":"/p","storage_path":null},["/q","/s"]],"w","/g","",null,true])");
    EXPECT_EQ(init, (ckg::CKGInitRequest{false,
                                         {{"/p", std::nullopt}, {"/q", "/s"}},
                                         "w",
                                         "/g",
                                         "",
                                         std::nullopt,
                                         true}));
}

// Covers the required keys of a document, the shapes the create request refuses, and the text
// written for a docset status.
TEST(GraphDocsetWikiRecords, DocsetDocumentsAndPageStatus) {
    const char* keys[] = {"uri", "name", "content", "project_id"};
    // Drops one key per round and expects the error to name that key. With name left out the text
    // is {"uri":"v","content":"v","project_id":"v"}. Comparing k with left_out compares pointers,
    // which works because both are taken from the same array.
    for (const char* left_out : keys) {
        // The text starts as a single brace, so a size above 1 means a key has already been
        // written and a comma is due.
        std::string text = "{";
        for (const char* k : keys)
            if (k != left_out) text += std::string(text.size() > 1 ? "," : "") + "\"" + k + "\":\"v\"";
        text += "}";
        EXPECT_EQ(outcome<docset::DocsetDocument>(text), std::string("missing field `") + left_out + "`") << text;
    }
    // A null for documents is a type error, not a missing field: only the empty object gives the
    // second message. The nested array of three shows that the length check also applies to a
    // document inside the list.
    check({
        {outcome<docset::DocsetUrlCreateRequestParams>("[]"),
         "invalid length 0, expected struct DocsetUrlCreateRequestParams with 1 element"},
        {outcome<docset::DocsetUrlCreateRequestParams>(R"([[["u","n","c"]]])"),
         "invalid length 3, expected struct DocsetDocument with 4 elements"},
        {outcome<docset::DocsetUrlCreateRequestParams>(R"({"documents":null})"),
         "invalid type: null, expected a sequence"},
        {outcome<docset::DocsetUrlCreateRequestParams>("{}"), "missing field `documents`"},
        {outcome<docset::DocSetStatusListItem>(R"({"document_page_list":[]})"), "missing field `document_set`"},
        {outcome<docset::PageListItem>(R"({"title":"t","url":"u"})"), "missing field `status`"},
    });
    // One document comes as an array and one as an object. The empty content is a value in its own
    // right and satisfies the required key.
    EXPECT_EQ(decoded<docset::DocsetUrlCreateRequestParams>(
                  R"({"documents":[["u","n","c","p"],{"uri":"u2","name":"n2","content":"","project_id":"p"}]})"),
              (docset::DocsetUrlCreateRequestParams{{{"u", "n", "c", "p"}, {"u2", "n2", "", "p"}}}));

    // A page's absent error and time are written as null; the set keeps all its keys.
    auto item = decoded<docset::DocSetStatusListItem>(
        R"({"document_set":{"tag":"t","type":"custom","entry_point":"e","prefix":"p","status":"Failed"},)"
        R"("document_page_list":[{"title":"T","url":"U","status":"crawling"},["T2","U2","failed","boom",17]]})");
    // The comparison is on text, so it pins the key order too: index_time and create_time are
    // written before status although the input never had them. The second page came in as five
    // bare values and goes out with keys.
    EXPECT_EQ(json::to_json_text(item),
              R"({"document_set":{"tag":"t","type":"custom","entry_point":"e","prefix":"p","index_time":null,)"
              R"("create_time":null,"status":"Failed","version":null,"project_id":null,"relative_globs_to_load":null},)"
              R"("document_page_list":[{"title":"T","url":"U","status":"crawling","error_msg":null,"update_time":null},)"
              R"({"title":"T2","url":"U2","status":"failed","error_msg":"boom","update_time":17}]})");
}

// All members of the two records are optional in object form, so {} decodes and is written as nine
// and five nulls. The array forms still need every position. Within the item only title and
// content are checked for type and for duplicates by these rows.
TEST(GraphDocsetWikiRecords, WikiCatalogueAndContentItems) {
    check({
        {json::to_json_text(decoded<wiki::WikiCatalog>("{}")),
         R"({"catalog_id":null,"repo_id":null,"name":null,"description":null,"order":null,"parent_id":null,)"
         R"("layer_level":null,"item":null,"extra_info":null})"},
        {json::to_json_text(decoded<wiki::WikiContentItem>("{}")),
         R"({"item_id":null,"catalog_id":null,"repo_id":null,"title":null,"content":null})"},
        {outcome<wiki::WikiCatalog>(R"({"order":2.5})"), "invalid type: floating point `2.5`, expected i32"},
        {outcome<wiki::WikiCatalog>(R"({"layer_level":3000000000})"),
         "invalid value: integer `3000000000`, expected i32"},
        {outcome<wiki::WikiCatalog>(R"({"order":"1"})"), R"(invalid type: string "1", expected i32)"},
        {outcome<wiki::WikiCatalog>(R"(["c1"])"), "invalid length 1, expected struct WikiCatalog with 9 elements"},
        {outcome<wiki::WikiContentItem>(R"(["c1"])"),
         "invalid length 1, expected struct WikiContentItem with 5 elements"},
        {outcome<wiki::WikiCatalog>(R"({"name":"a","name":"b"})"), "duplicate field `name`"},
        {outcome<wiki::WikiCatalog>(R"({"item":{"title":"a","title":"b"}})"), "duplicate field `title`"},
        {outcome<wiki::WikiCatalog>(R"({"item":{"content":3}})"), "invalid type: integer `3`, expected a string"},
    });

    // The item keeps its further keys, in the order received, after title and content.
    auto entry = decoded<wiki::WikiCatalog>(
        R"({"catalog_id":"c","order":-2,"item":{"x":[1,{"y":null}],"title":"T","content":null,"z":"w"},)"
        R"("extra_info":{"content_hash":"h","nested":[[1],{"a":[]}]}})");
    // Must be fatal, because the next lines read through the optional.
    ASSERT_TRUE(entry.item);
    EXPECT_EQ(entry.item->title, "T");
    EXPECT_EQ(entry.item->content, std::nullopt);
    // The key z stood after content in the input and x before title; both now follow the two known
    // keys, x still ahead of z. The nested values in item and extra_info come back unchanged.
    EXPECT_EQ(json::to_json_text(entry),
              R"({"catalog_id":"c","repo_id":null,"name":null,"description":null,"order":-2,"parent_id":null,)"
              R"("layer_level":null,"item":{"title":"T","content":null,"x":[1,{"y":null}],"z":"w"},)"
              R"("extra_info":{"content_hash":"h","nested":[[1],{"a":[]}]}})");
    // The first text wrote absent members as null, and reading it again gives an equal record, so
    // writing loses nothing that equality looks at.
    EXPECT_EQ(decoded<wiki::WikiCatalog>(json::to_json_text(entry)), entry);

    // Null for the item means no item at all, unlike the empty object further down.
    auto bare = decoded<wiki::WikiCatalog>(R"({"item":null,"extra_info":null})");
    EXPECT_FALSE(bare.item);
    EXPECT_FALSE(bare.extra_info);
    // An empty object in the eighth position gives an item that is present but empty. The ninth
    // shows that extra_info takes any JSON value, here a plain string.
    auto scalar_extra = decoded<wiki::WikiCatalog>(R"([null,null,null,null,null,null,null,{},"free"])");
    EXPECT_EQ(scalar_extra.item, wiki::WikiCatalogItem{});
    EXPECT_EQ(scalar_extra.extra_info, boost::json::value("free"));

    // A null in the middle keeps the later positions aligned: t is still the title and # T the
    // content.
    auto content = decoded<wiki::WikiContentItem>(R"(["i","c",null,"t","# T"])");
    EXPECT_EQ(json::to_json_text(content),
              R"({"item_id":"i","catalog_id":"c","repo_id":null,"title":"t","content":"# T"})");
}

// In these replies a missing code becomes 0 and a missing message becomes empty, but null is
// refused for both. Having a default is therefore not the same as being optional, as repo_info is,
// where null is fine.
TEST(GraphDocsetWikiRecords, WikiRepositoryRepliesDefaultTheirCodeAndMessage) {
    using wiki::ClearWikiResponse;
    using wiki::GetWikiRepoInfoResponse;
    using wiki::UpdateWikiProgressStatusResponse;
    // Equal to a default reply, which shows that the default code is 0 and that the other two
    // members may be missing.
    EXPECT_EQ(decoded<GetWikiRepoInfoResponse>(R"({"code":0})"), GetWikiRepoInfoResponse{});
    EXPECT_EQ(decoded<GetWikiRepoInfoResponse>(R"({"repo_info":null,"code":10001})").code, 10001);
    // One element is enough here, since the two after repo_info have defaults. The empty array
    // fails in the table below because repo_info has no default position to fall back on.
    EXPECT_EQ(decoded<GetWikiRepoInfoResponse>("[null]"), GetWikiRepoInfoResponse{});
    auto found = decoded<GetWikiRepoInfoResponse>(
        R"({"message":"ok","repo_info":{"repo_id":"r","last_commit_id":"abc","created_at":"2024-01-01","x":1}})");
    // Guards the reads through repo_info that follow.
    ASSERT_TRUE(found.repo_info);
    EXPECT_EQ(found.repo_info->last_commit_id, "abc");
    EXPECT_EQ(found.repo_info->created_at, "2024-01-01");
    EXPECT_EQ(found.message, "ok");
    // The unknown key x is gone, whereas a catalogue item would have kept it. Members that were
    // never sent are written as null.
    EXPECT_EQ(json::to_json_text(*found.repo_info),
              R"({"repo_id":"r","user_id":null,"chat_session_id":null,"workspace_path":null,"name":null,)"
              R"("progress_status":null,"wiki_present_status":null,"recovery_checkpoint":null,)"
              R"("last_commit_id":"abc","extend_info":null,"created_at":"2024-01-01","updated_at":null})");

    // With both members defaulted, the empty object and the empty array are equally valid.
    EXPECT_EQ(decoded<ClearWikiResponse>("{}"), ClearWikiResponse{});
    EXPECT_EQ(decoded<ClearWikiResponse>("[]"), ClearWikiResponse{});
    // Shows that code is the first position and that the message after it may be cut off.
    EXPECT_EQ(decoded<ClearWikiResponse>("[5]"), (ClearWikiResponse{5, ""}));
    EXPECT_EQ(decoded<UpdateWikiProgressStatusResponse>(R"({"message":"m","code":-3})"),
              (UpdateWikiProgressStatusResponse{-3, "m"}));
    // Defaults are written out in full, not skipped, so a reader finds both keys each time.
    EXPECT_EQ(json::to_json_text(ClearWikiResponse{}), R"({"code":0,"message":""})");
    EXPECT_EQ(json::to_json_text(UpdateWikiProgressStatusResponse{7, "x"}), R"({"code":7,"message":"x"})");

    // The third element in [0,"",1] is one too many for a record of two. A numeric created_at is
    // not turned into text but refused.
    check({
        {outcome<GetWikiRepoInfoResponse>("[]"),
         "invalid length 0, expected struct GetWikiRepoInfoResponse with 3 elements"},
        {outcome<GetWikiRepoInfoResponse>(R"({"code":null})"), "invalid type: null, expected i32"},
        {outcome<ClearWikiResponse>(R"({"code":null})"), "invalid type: null, expected i32"},
        {outcome<UpdateWikiProgressStatusResponse>(R"({"message":null})"), "invalid type: null, expected a string"},
        {outcome<ClearWikiResponse>(R"({"code":1,"code":2})"), "duplicate field `code`"},
        {outcome<ClearWikiResponse>("[0,\"\",1]"), "invalid length 3, expected fewer elements in array"},
        {outcome<GetWikiRepoInfoResponse>(R"({"repo_info":{"created_at":1700000000}})"),
         "invalid type: integer `1700000000`, expected a string"},
    });
}

// The status reply combines optional parts, defaulted code and message, and unsigned 64-bit
// counters. Its array form may stop after the second position, and that holds for its operations
// after their first as well.
TEST(GraphDocsetWikiRecords, WikiStatusReplyAndItsParts) {
    using wiki::GetWikiStatusResponse;
    auto counted = decoded<GetWikiStatusResponse>(R"({"catalogs":[],"status":null,"catalog_total":12})");
    EXPECT_EQ(counted.catalogs, std::vector<wiki::WikiCatalog>{});
    EXPECT_FALSE(counted.status);
    EXPECT_FALSE(counted.operations);
    EXPECT_EQ(counted.code, 0);
    EXPECT_EQ(counted.catalog_total, 12u);
    // One check for three counters that were not sent: they are unsigned, so they cannot cancel
    // each other out as negative numbers could.
    EXPECT_EQ(counted.content_ready + counted.update_total + counted.update_ready, 0u);

    // Catalogs and status have to be there in array form, even if status is null; the remaining
    // seven positions take their defaults. With only the first, [[]], the table below expects a
    // length error.
    auto positional = decoded<GetWikiStatusResponse>("[[],null]");
    EXPECT_EQ(positional.catalogs, std::vector<wiki::WikiCatalog>{});
    EXPECT_FALSE(positional.status);
    // An empty object yields a status that is present with nothing set, which differs from the
    // null above.
    EXPECT_EQ(decoded<GetWikiStatusResponse>(R"({"status":{}})").status, wiki::WikiStatus{});

    // Here is_active is a number, not a boolean, and version_id may be negative. The second
    // operation is an array of one, and its two missing members become empty.
    auto full = decoded<GetWikiStatusResponse>(
        R"({"status":{"progress_status":"running","is_active":1,"version_id":-2,"commit_id":null,"x":true},)"
        R"("operations":[{"catalog_id":"c1","operation_type":"update","progress_status":"done"},["c2"]],)"
        R"("update_total":18446744073709551615})");
    ASSERT_TRUE(full.status);
    EXPECT_EQ(full.status->progress_status, "running");
    EXPECT_EQ(full.status->is_active, 1);
    EXPECT_EQ(full.status->version_id, -2);
    EXPECT_FALSE(full.status->commit_id);
    ASSERT_TRUE(full.operations);
    EXPECT_EQ(*full.operations, (std::vector<wiki::WikiOperation>{{"c1", "update", "done"},
                                                                  {"c2", std::nullopt, std::nullopt}}));
    // This is 2 to the power 64 minus 1, the top of the counter's range. A detour through a signed
    // integer or a double could not hold it exactly.
    EXPECT_EQ(full.update_total, 18446744073709551615u);
    EXPECT_EQ(decoded<wiki::WikiOperation>("{}"), wiki::WikiOperation{});
    // An absent operation type is written as null and not dropped from the text.
    EXPECT_EQ(json::to_json_text(wiki::WikiOperation{"c", std::nullopt, "p"}),
              R"({"catalog_id":"c","operation_type":null,"progress_status":"p"})");

    // Two kinds of refusal appear for a counter: -1 is an integer outside the range and gives an
    // invalid value, while 1.5 is not an integer and gives an invalid type.
    check({
        {outcome<GetWikiStatusResponse>("[[]]"), "invalid length 1, expected struct GetWikiStatusResponse with 9 elements"},
        {outcome<GetWikiStatusResponse>(R"({"catalog_total":-1})"), "invalid value: integer `-1`, expected u64"},
        {outcome<GetWikiStatusResponse>(R"({"content_ready":1.5})"), "invalid type: floating point `1.5`, expected u64"},
        {outcome<GetWikiStatusResponse>(R"({"code":null})"), "invalid type: null, expected i32"},
        {outcome<GetWikiStatusResponse>(R"({"status":"s"})"), R"(invalid type: string "s", expected struct WikiStatus)"},
        {outcome<GetWikiStatusResponse>(R"({"operations":{}})"), "invalid type: map, expected a sequence"},
        {outcome<GetWikiStatusResponse>(R"({"operations":[5]})"), "invalid type: integer `5`, expected struct WikiOperation"},
        {outcome<GetWikiStatusResponse>(R"({"status":{"is_active":"1"}})"), R"(invalid type: string "1", expected i32)"},
        {outcome<GetWikiStatusResponse>(R"({"code":1,"code":2})"), "duplicate field `code`"},
    });
}

// Reads a stored wiki description with its versions and writes it back. Unlike most records above,
// the status and catalogue entries inside it leave out absent members instead of writing null.
TEST(GraphDocsetWikiRecords, WikiMetaFileReadsAndWrites) {
    auto meta = decoded<wiki::WikiMeta>(
        R"({"current_version_id":3,"versions":[{"version_id":2,"status":{},"catalogs":{}},)"
        R"({"version_id":3,"catalogs":{"/w/a.md":{"content_hash":"h","file_path":"/w/a.md"}}}],"status":null})");
    EXPECT_EQ(meta.current_version_id, 3);
    // Catches a wrong number of versions before the longer text comparison.
    ASSERT_EQ(meta.versions.size(), 2u);
    EXPECT_TRUE(meta.catalogs.empty());
    EXPECT_FALSE(meta.status);
    // Version 2 had an empty status and keeps {}, version 3 had none and gets null, so the two
    // cases stay distinct. The top-level catalogs key was missing and is written as an empty map.
    EXPECT_EQ(json::to_json_text(meta),
              R"({"current_version_id":3,"versions":[{"version_id":2,"status":{},"catalogs":{}},)"
              R"({"version_id":3,"status":null,"catalogs":{"/w/a.md":{"content_hash":"h","file_path":"/w/a.md"}}}],)"
              R"("status":null,"catalogs":{}})");

    // The middle status member is left unset on purpose to show the gap: session_id is followed
    // directly by generate_type in the text. The chapter number, when set, is written after the
    // path.
    wiki::WikiMeta current{4, {}, wiki::MetaStatusInfo{"s", std::nullopt, "full"},
                           {{"/w/b.md", {"", "/w/b.md", "1.2"}}}};
    EXPECT_EQ(json::to_json_text(current),
              R"({"current_version_id":4,"versions":[],"status":{"session_id":"s","generate_type":"full"},)"
              R"("catalogs":{"/w/b.md":{"content_hash":"","file_path":"/w/b.md","chapter_number":"1.2"}}})");
    // Keys that were skipped on writing come back as absent, so the round trip gives an equal
    // record.
    EXPECT_EQ(decoded<wiki::WikiMeta>(json::to_json_text(current)), current);

    // Only the version number and the version list are required. An empty array does not pass for
    // an empty map of catalogs.
    check({
        {outcome<wiki::WikiMeta>(R"({"versions":[]})"), "missing field `current_version_id`"},
        {outcome<wiki::WikiMeta>(R"({"current_version_id":1})"), "missing field `versions`"},
        {outcome<wiki::WikiMeta>(R"({"current_version_id":1,"versions":[],"catalogs":[]})"),
         "invalid type: sequence, expected a map"},
    });
}

// Only config_name is taken from the input; reason is an unknown key and is skipped whatever it
// contains.
TEST(GraphDocsetWikiRecords, RetryModelFromTheErrorExtra) {
    EXPECT_EQ(decoded<plan::RetryModelInfo>(R"({"config_name":"m-2","reason":{"a":1}})").config_name, "m-2");
    EXPECT_EQ(decoded<plan::RetryModelInfo>(R"(["m-3"])").config_name, "m-3");
    check({
        {outcome<plan::RetryModelInfo>("{}"), "missing field `config_name`"},
        {outcome<plan::RetryModelInfo>(R"({"config_name":"a","config_name":"b"})"), "duplicate field `config_name`"},
        {outcome<plan::RetryModelInfo>(R"({"config_name":null})"), "invalid type: null, expected a string"},
        {outcome<plan::RetryModelInfo>("[]"), "invalid length 0, expected struct RetryModelInfo with 1 element"},
    });
    // Input that is not JSON gives a failed result and throws nothing. Only the failure is checked
    // here, not the wording.
    EXPECT_FALSE(json::from_text<plan::RetryModelInfo>(""));
    EXPECT_FALSE(json::from_text<plan::RetryModelInfo>("config_name"));
}

}  // namespace
}  // namespace corvo
