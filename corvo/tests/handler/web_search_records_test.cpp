/*
 * Pins the exact JSON text, debug text and decoding error messages of the web search records, so a
 * change in a key name, member order or default shows up as a string mismatch. Text goes in
 * through json::from_text and comes back out through json::to_json_text or json::debug_form, and
 * one case makes the trip through json::encode and json::from_value instead. The tests share no
 * state and can run in any order. Two treatments of a missing value are kept apart: some optional
 * members are written as null, while context_id is dropped from the JSON.
 */
#include "domain/records/web_search/web_search_records.hpp"

#include <gtest/gtest.h>

namespace corvo::web_search {
namespace {

// Returns a marker when decoding succeeds, so input that should have failed appears as a readable
// mismatch in the comparison instead of error() being called on a result that holds a value.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("<decoded>") : r.error().message;
}

TEST(WebSearchRecords, SearchReferenceDataIsWrittenWithNullsAndStatusByName) {
    // The last nullopt inside the reference is context_id; the two after the status are error_code
    // and error_msg.
    SearchReferenceData data{{{"T", "https://e/x", {"s1", "s2"}, "c", "https://e/i", "d", std::nullopt}},
                             SearchReferenceStatus::InProgress, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_json_text(data),
              R"({"references":[{"title":"T","link":"https://e/x","snippets":["s1","s2"],"content":"c",)"
              R"("favicon":"https://e/i","description":"d"}],"status":"InProgress",)"
              R"("error_code":null,"error_msg":null})");
    // Unlike the JSON, the debug form does show the absent context_id, as None.
    EXPECT_EQ(json::debug_form(data),
              R"(SearchReferenceData { references: [SearchReference { title: "T", link: "https://e/x", )"
              R"(snippets: ["s1", "s2"], content: "c", favicon: "https://e/i", description: "d", context_id: None }], )"
              R"(status: InProgress, error_code: None, error_msg: None })");
    EXPECT_EQ(json::debug_form(SearchReferenceData{{}, SearchReferenceStatus::Failed, 5, "quota"}),
              R"(SearchReferenceData { references: [], status: Failed, error_code: Some(5), error_msg: Some("quota") })");

    // The array index is the enumerator's numeric value, so InProgress must stay 2; reordering the
    // enum breaks this loop even if the names are unchanged.
    const char* names[] = {"Completed", "Failed", "InProgress"};
    for (int code = 0; code < 3; ++code)
        EXPECT_EQ(json::to_json_text(static_cast<SearchReferenceStatus>(code)), std::string("\"") + names[code] + "\"");
    // Equality here also needs the omitted context_id key to decode back to nullopt.
    auto back = json::from_value<SearchReferenceData>(json::encode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
}

TEST(WebSearchRecords, ServiceAnswerReadsSourcesByLowerCaseNameAndKeepsMissingSnippetsApart) {
    auto got = json::from_text<WebSearchResponse>(
        R"({"references":[{"source":"brave","title":"T","uri":"u","icon":"i"},)"
        R"({"source":"pagora","title":"T2","uri":"u2","icon":"i2","snippets":[],"description":"d","content":"c"}],)"
        R"("code":0})");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->references.size(), 2u);
    EXPECT_EQ(got->references[0].source, WebSearchSource::brave);
    EXPECT_FALSE(got->references[0].snippets);
    // An empty array must decode to an optional holding an empty vector; a nullopt would compare
    // unequal, which keeps "sent none" distinct from "did not say".
    EXPECT_EQ(got->references[1].snippets, std::vector<std::string>{});
    EXPECT_EQ(got->code, 0);
    EXPECT_FALSE(got->message);
    // The debug form capitalises the source as Brave, although the JSON spelling is brave.
    EXPECT_EQ(json::debug_form(got->references[0]),
              R"(WebSearchReference { source: Brave, title: "T", uri: "u", icon: "i", snippets: None, )"
              R"(description: None, content: None })");

    const char* sources[] = {"you", "pagora", "nimbra", "mirabu", "brave"};
    for (int code = 0; code < 5; ++code)
        EXPECT_EQ(json::to_json_text(static_cast<WebSearchSource>(code)), std::string("\"") + sources[code] + "\"");
}

TEST(WebSearchRecords, DecodingErrorsNameTheRecords) {
    // Each row decodes while the table is being built, and the loop below only compares strings.
    // Variant names are case-sensitive, so the debug spelling Brave is rejected as JSON. An empty
    // array fails for WebSearchResponse, whereas SearchReference accepts one; its limit is seven
    // elements, so the row with eight reports length 8.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {error_of<WebSearchResponse>("[]"), "invalid length 0, expected struct WebSearchResponse with 3 elements"},
        {error_of<WebSearchResponse>("1"), "invalid type: integer `1`, expected struct WebSearchResponse"},
        {error_of<WebSearchResponse>(R"({"references":["x"]})"),
         "invalid type: string \"x\", expected struct WebSearchReference"},
        {error_of<WebSearchReference>(R"({"source":"Brave","title":"T","uri":"u","icon":"i"})"),
         "unknown variant `Brave`, expected one of `you`, `pagora`, `nimbra`, `mirabu`, `brave`"},
        {error_of<SearchReferenceData>("null"), "invalid type: null, expected struct SearchReferenceData"},
        {error_of<SearchReferenceData>(R"({"references":[],"status":"inProgress"})"),
         "unknown variant `inProgress`, expected one of `Completed`, `Failed`, `InProgress`"},
        {error_of<SearchReferenceData>(R"({"references":[true],"status":"Failed"})"),
         "invalid type: boolean `true`, expected struct SearchReference"},
        {error_of<SearchReference>(R"({"title":7})"), "invalid type: integer `7`, expected a string"},
        {error_of<SearchReference>(R"({"title":null})"), "invalid type: null, expected a string"},
        // A short array takes the defaults of the members it lacks; a long one fails.
        {error_of<SearchReference>(R"(["t","l",[],"c","f","d",null,1])"),
         "invalid length 8, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every key of a reference may be missing; context_id is written only when there is one, and the
// null that older records wrote for it reads as none.
TEST(WebSearchRecords, ReferenceKeysAreDefaultedAndContextIdLeftOutWhenAbsent) {
    // Objects match by key and ignore unknown ones such as extra; arrays match by position, so
    // ["t","l"] fills title and link and leaves the rest at their defaults.
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"{}", R"({"title":"","link":"","snippets":[],"content":"","favicon":"","description":""})"},
        {R"({"link":"l","context_id":null})",
         R"({"title":"","link":"l","snippets":[],"content":"","favicon":"","description":""})"},
        {R"({"title":"t","context_id":"c1","extra":1})",
         R"({"title":"t","link":"","snippets":[],"content":"","favicon":"","description":"","context_id":"c1"})"},
        {R"(["t","l",["s"],"c","f","d","c2"])",
         R"({"title":"t","link":"l","snippets":["s"],"content":"c","favicon":"f","description":"d","context_id":"c2"})"},
        {"[]", R"({"title":"","link":"","snippets":[],"content":"","favicon":"","description":""})"},
        {R"(["t","l"])", R"({"title":"t","link":"l","snippets":[],"content":"","favicon":"","description":""})"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<SearchReference>(c.text);
        // A failed decode ends the whole test here, before *r is dereferenced, so later rows are
        // not tried.
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(json::to_json_text(*r), c.written) << c.text;
    }
    // Defaults also apply to a reference nested in a list. The missing error_code and error_msg
    // come back out as null, while the missing context_id stays out of the text.
    auto data = json::from_text<SearchReferenceData>(R"({"references":[{}],"status":"Failed"})");
    ASSERT_TRUE(data);
    EXPECT_EQ(json::to_json_text(*data),
              R"({"references":[{"title":"","link":"","snippets":[],"content":"","favicon":"","description":""}],)"
              R"("status":"Failed","error_code":null,"error_msg":null})");
}

}  // namespace
}  // namespace corvo::web_search
