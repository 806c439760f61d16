#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/marker_tools.hpp"
#include "domain/agent_v3/tools/web_fetch_tool.hpp"

#include "tool_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::ToolcallStatus;
using framework::tool::ToolContext;
using testing::call_tool;
using testing::run;
using testing::shown;

// ---- GetDiagnostics ----

IdeDiagnostic diag(std::optional<std::string> document, std::string message, std::int64_t severity) {
    // The four positions get different values, so a serialised range with two of them swapped
    // would no longer match. The source stays unset here; a test that needs one assigns it
    // afterwards.
    IdeDiagnostic d;
    d.document = std::move(document);
    d.message = std::move(message);
    d.severity = severity;
    d.start_line = 1;
    d.start_character = 2;
    d.end_line = 3;
    d.end_character = 4;
    return d;
}

// The diagnostics answered and the requests seen.
class FakeDiagnostics final : public DiagnosticsSource {
public:
    // Starts out as a success holding an empty list, since that is what a default-constructed
    // std::expected contains. Both coroutines return a copy of it, so it can be replaced between
    // calls without touching results already handed out.
    std::expected<std::vector<IdeDiagnostic>, std::string> answer;
    std::vector<std::string> requests;

    boost::asio::awaitable<std::expected<std::vector<IdeDiagnostic>, std::string>> all_files() override {
        // The asterisk stands for the request without a path, which lets one vector record both
        // kinds of request in the order they came.
        requests.push_back("*");
        co_return answer;
    }
    boost::asio::awaitable<std::expected<std::vector<IdeDiagnostic>, std::string>> document(std::string path) override {
        requests.push_back(path);
        co_return answer;
    }
};

// The lambda holds its own reference to the fake and hands out that same object for any context. A
// change the test makes through its own pointer after this call is therefore seen by the tool.
GetDiagnosticsTool diagnostics_tool(std::shared_ptr<FakeDiagnostics> fake) {
    return GetDiagnosticsTool("diagnostics", std::nullopt, bj::object{}, {},
                              [fake](const ToolContext&) -> std::shared_ptr<DiagnosticsSource> { return fake; });
}

// Malformed escapes are kept as text instead of being rejected: %2 is too short and %zz is not
// hexadecimal, yet the %41 right after it still becomes A. Rejection comes later, when the decoded
// bytes are not UTF-8. The index in that message counts decoded bytes, so /a%C3 turns into three
// bytes with the unfinished sequence at index 2, not at its place in the URI.
TEST(GetDiagnosticsTool, FileUrisAreDecodedForTheServiceAndOtherTextsPassUnchanged) {
    struct Case {
        std::string uri;
        std::string expected;  // the path, or the error behind "!"
    };
    const std::vector<Case> cases = {
        {"file:///ws/a%20b.ts", "/ws/a b.ts"},
        {"file:///ws/a%2", "/ws/a%2"},
        {"file:///ws/a%zz%41", "/ws/a%zzA"},
        {"file:///ws/caf%C3%A9.ts", "/ws/caf\xc3\xa9.ts"},
        {"file:///ws/plain.ts", "/ws/plain.ts"},
        {"src/rel.ts", "src/rel.ts"},
        {"file:///%FF", "!Failed to decode URI: invalid utf-8 sequence of 1 bytes from index 1"},
        {"file:///a%C3", "!Failed to decode URI: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        auto got = diagnostics_request_path(c.uri);
        // The exclamation mark keeps an error apart from a path in the single expected column, so
        // a failed decode cannot pass for a successful one with the same text.
        EXPECT_EQ(got ? *got : "!" + got.error(), c.expected) << c.uri;
    }
}

// Severity 8 counts as error, 4 as warning and 1 as hint; 3 has no name and sorts ahead of them
// all. Groups then appear in the order their file is first met in the sorted list. Here the code 3
// entry opens /ws/a.ts, the two errors open the group without a document, the warning opens /ws/a
// b.ts, and the hint joins the group that /ws/a.ts already has.
TEST(GetDiagnosticsTool, SortsBySeverityCutsLongMessagesAndGroupsByFile) {
    const std::string two_thousand(2000, 'x');
    std::string accented;
    // Each of the 2001 characters takes two bytes in UTF-8, 4002 bytes in total, so a limit
    // counted in bytes would cut at a different place than one counted in characters.
    for (int i = 0; i < 2001; ++i) accented += "\xc3\xa9";
    std::vector<IdeDiagnostic> found = {
        diag("/ws/a.ts", "hint", 1),          diag(std::nullopt, two_thousand, 8),
        diag("/ws/a b.ts", accented, 4),      diag("/ws/a.ts", "odd", 3),
        diag(std::nullopt, "second error", 8),
    };
    // One entry with a source and the others without show both encodings: the given text, or an
    // explicit null that keeps the key present.
    found[0].source = "ts";
    const bj::value groups = bj::parse(diagnostics_text(found, std::nullopt));
    ASSERT_TRUE(groups.is_array());
    const auto& list = groups.get_array();
    ASSERT_EQ(list.size(), 3u);
    // The unknown code first, then the errors in service order, the warning, the hint.
    EXPECT_EQ(list[0].at("uri"), "file:///ws/a.ts");
    EXPECT_EQ(list[1].at("uri"), "unknown");
    EXPECT_EQ(list[2].at("uri"), "file:///ws/a%20b.ts");
    const auto& a = list[0].at("diagnostics").get_array();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].at("severity"), "Unknown");
    EXPECT_EQ(a[1].at("severity"), "Hint");
    EXPECT_EQ(a[1].at("source"), "ts");
    EXPECT_TRUE(a[0].at("source").is_null());
    // Comparing the serialised text also fixes the order of the keys, which Boost.JSON objects
    // keep as inserted.
    EXPECT_EQ(bj::serialize(a[1].at("range")), R"({"start":{"line":1,"character":2},"end":{"line":3,"character":4}})");
    const auto& unknown = list[1].at("diagnostics").get_array();
    ASSERT_EQ(unknown.size(), 2u);
    EXPECT_EQ(unknown[0].at("message").get_string(), two_thousand);  // exactly 2000 characters stay whole
    EXPECT_EQ(unknown[1].at("message"), "second error");
    std::string cut = std::string(list[2].at("diagnostics").get_array()[0].at("message").get_string());
    // 2000 characters of two bytes are 4000 bytes. The dots come on top of the limit, so a cut
    // message is slightly longer than the longest uncut one.
    EXPECT_EQ(cut, accented.substr(0, 4000) + "...");  // 2000 characters, not bytes

    // Two-space indentation; an empty list is "[]".
    EXPECT_TRUE(diagnostics_text({diag("/a", "m", 8)}, std::nullopt).starts_with("[\n  {\n    \"uri\": \"file:///a\""));
    EXPECT_EQ(diagnostics_text({}, std::nullopt), "[]");
    // When a path was asked for, an empty result still names that file with an empty list, unlike
    // the bare brackets of an unrestricted request.
    EXPECT_EQ(diagnostics_text({}, std::string("/ws/x.ts")), "[\n  {\n    \"uri\": \"file:///ws/x.ts\",\n    \"diagnostics\": []\n  }\n]");
}

TEST(GetDiagnosticsTool, AnOutputCutAtTheLimitSaysHowManyDiagnosticsWereLeftOut) {
    std::vector<IdeDiagnostic> many;
    // Sixty messages of 1900 characters make 114000 characters, more than twice the 50000 allowed.
    // Every message is below the 2000 character cut, so what goes missing here is whole
    // diagnostics and not message ends. The remainder by 3 spreads them over three files.
    for (int i = 0; i < 60; ++i) many.push_back(diag("/ws/f" + std::to_string(i % 3) + ".ts", std::string(1900, 'e'), 8));
    // The limit has to hold for both shapes of answer, the one grouped by file and the one for a
    // single requested file.
    for (const std::optional<std::string>& uri : {std::optional<std::string>(), std::optional<std::string>("/ws/f0.ts")}) {
        const std::string text = diagnostics_text(many, uri);
        // The notice follows the JSON on a line of its own that opens with a parenthesis. No line
        // of the indented JSON starts that way, so the last such position is the end of the JSON
        // part.
        const std::size_t json_end = text.rfind("\n(");
        ASSERT_NE(json_end, std::string::npos) << text.substr(text.size() - 200);
        // Parsing proves that the shortened part is still a complete document: the cut drops
        // entire diagnostics and closes the brackets again.
        const bj::value groups = bj::parse(text.substr(0, json_end));
        std::size_t kept = 0;
        for (const auto& g : groups.get_array()) kept += g.at("diagnostics").get_array().size();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, many.size());
        // The number in the notice is checked against what was really kept, so kept and left out
        // must add up to 60.
        EXPECT_EQ(text.substr(json_end), "\n(" + std::to_string(many.size() - kept) +
                                             " more diagnostics left out: the answer is limited to 50000 characters)");
    }
    // Nothing is said when everything fits.
    EXPECT_EQ(diagnostics_text({diag("/a", "m", 8)}, std::nullopt).find("left out"), std::string::npos);
}

// One tool and one fake serve the whole sequence, so the recorded requests pile up from call to
// call and the order of the calls matters for the counts below.
TEST(GetDiagnosticsTool, CallsAskTheServiceAndTurnItsFailuresIntoFailedResults) {
    auto fake = std::make_shared<FakeDiagnostics>();
    fake->answer = std::vector<IdeDiagnostic>{diag("/ws/a.ts", "bad", 8)};
    const auto tool = diagnostics_tool(fake);

    auto all = run(tool.call(ToolContext(), GetDiagnosticsParams{}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->status, ToolcallStatus::success);
    EXPECT_EQ(all->error_message, "");
    EXPECT_EQ(bj::parse(all->data).get_array().size(), 1u);
    // The model is shown the data text as it stands, as one JSON string and not as a parsed array.
    auto shown_text = run(tool.format_result(ToolContext(), std::nullopt, *all));
    EXPECT_EQ(*shown_text, bj::value(bj::string(all->data)));

    auto one = run(tool.call(ToolContext(), GetDiagnosticsParams{"file:///ws/a%20b.ts"}));
    ASSERT_TRUE(one);
    // The fake still answers with a diagnostic of /ws/a.ts. The group carries the requested file
    // all the same, so the request decides the name here and not the document inside the
    // diagnostic.
    EXPECT_EQ(bj::parse(one->data).get_array()[0].at("uri"), "file:///ws/a%20b.ts");
    EXPECT_EQ(fake->requests, (std::vector<std::string>{"*", "/ws/a b.ts"}));

    // From here on the service refuses. The call itself still succeeds and the refusal travels in
    // the status and message of the result, which is why the outer value is asserted to be
    // present.
    fake->answer = std::unexpected(std::string("command timed out"));
    auto failed = run(tool.call(ToolContext(), GetDiagnosticsParams{"src/a.ts"}));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, ToolcallStatus::failed);
    EXPECT_EQ(failed->error_message, "Failed to get diagnostics: command timed out");
    EXPECT_EQ(failed->data, "");
    auto undecodable = run(tool.call(ToolContext(), GetDiagnosticsParams{"file:///%FF"}));
    EXPECT_EQ(undecodable->error_message,
              "Failed to get diagnostics: Failed to decode URI: invalid utf-8 sequence of 1 bytes from index 1");
    // The three are the asterisk, the decoded path with the blank, and src/a.ts, which was
    // recorded although the service then failed it.
    EXPECT_EQ(fake->requests.size(), 3u);  // the undecodable URI never reached the service
}

// ---- WebFetch ----

web_search::SearchReference page(std::string title, std::string content) {
    // Link, snippets and context id get values that must not survive the fetch. The encoded result
    // further down has the requested link, an empty snippet list and no context id at all.
    web_search::SearchReference r;
    r.title = std::move(title);
    r.link = "https://elsewhere";
    r.snippets = {"snippet"};
    r.content = std::move(content);
    r.favicon = "icon";
    r.description = "about";
    r.context_id = "ctx";
    return r;
}

// The rewrite looks at the start of the URL and nowhere else. Replacing every occurrence would
// change the addresses carried inside a query, as in the second and third case, and so ask for a
// different page.
TEST(WebFetchTool, OnlyALeadingPlainSchemeBecomesHttps) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://a.example/x", "https://a.example/x"},
        {"http://a.example/?next=http://b.example/&and=http://c", "https://a.example/?next=http://b.example/&and=http://c"},
        {"https://a.example/?u=http://b", "https://a.example/?u=http://b"},
        {"ftp://a.example", "ftp://a.example"},
        {"a.example/http://b", "a.example/http://b"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(normalise_fetch_url(url), expected) << url;
}

TEST(WebFetchTool, TheFirstPageComesBackUnderTheRequestedLinkAndNoPageIsASuccessWithoutContent) {
    std::vector<std::string> asked;
    // The fetcher reads this list by reference at the moment of the call, so clearing it later
    // makes the same tool see a crawl without pages. It is declared before the tool and so
    // outlives the lambda that refers to it.
    std::vector<web_search::SearchReference> pages = {page("One", "first content"), page("Two", "second")};
    WebFetchTool tool("fetch", bj::object{},
                      [&](ToolContext, std::string url)
                          -> boost::asio::awaitable<std::expected<std::vector<web_search::SearchReference>, std::string>> {
                          asked.push_back(url);
                          co_return pages;
                      });
    auto fetched = run(tool.call(ToolContext(), WebFetchParams{"http://a.example/?u=http://b"}));
    ASSERT_TRUE(fetched);
    // The upgrade to https happens before the fetcher is asked, and the same upgraded URL becomes
    // the link of the reference. The second page is dropped.
    EXPECT_EQ(asked, std::vector<std::string>{"https://a.example/?u=http://b"});
    EXPECT_EQ(bj::serialize(json::encode(*fetched)),
              R"({"status":"success","error_message":"","data":{"references":[{"title":"One","link":"https://a.example/?u=http://b","snippets":[],"content":"first content","favicon":"icon","description":"about"}],"status":"Completed","error_code":null,"error_msg":null},"render":null,"is_truncated":null,"interrupt":null,"images":null})");
    EXPECT_EQ(*run(tool.format_result(ToolContext(), std::nullopt, *fetched)), bj::value("first content"));

    pages.clear();
    auto nothing = run(tool.call(ToolContext(), WebFetchParams{"https://b.example"}));
    ASSERT_TRUE(nothing);
    // Two statuses are at work: the tool call succeeded, while the search status inside the data
    // says Failed and carries the reason. The model gets an empty text and not that reason.
    EXPECT_EQ(nothing->status, ToolcallStatus::success);
    EXPECT_TRUE(nothing->data.references.empty());
    EXPECT_EQ(nothing->data.status, web_search::SearchReferenceStatus::Failed);
    EXPECT_EQ(nothing->data.error_msg, "No content fetched");
    EXPECT_EQ(*run(tool.format_result(ToolContext(), std::nullopt, *nothing)), bj::value(""));
}

// Errors here leave through the error side of the result, unlike the diagnostics tool, which
// reports a failed service inside a successful one.
TEST(WebFetchTool, FailuresAndTimeOutsAreExecuteErrorsAndMissingParamsAreInvalid) {
    auto failing = framework::tool::make_tool<WebFetchTool>(
        "fetch", bj::parse(R"({"type":"object"})"),
        [](ToolContext, std::string)
            -> boost::asio::awaitable<std::expected<std::vector<web_search::SearchReference>, std::string>> {
            co_return std::unexpected(std::string("code: 7, message: crawler down"));
        });
    EXPECT_EQ(shown(call_tool(*failing, bj::parse(R"({"url":"https://x"})"))),
              "fail: failed to execute tool WebFetch, message Failed to fetch URL: code: 7, message: crawler down");
    // No url, or no arguments at all: the schema is the type the tool expected.
    const auto& typed = std::static_pointer_cast<const framework::tool::TypedToolWrapper<WebFetchTool>>(failing)->typed();
    // Absent parameters and parameters without a url must end in the same error, so neither
    // reaches the crawler.
    for (const auto& params : {std::optional<WebFetchParams>(), std::optional<WebFetchParams>(WebFetchParams())}) {
        auto none = run(typed.call(ToolContext(), params));
        ASSERT_FALSE(none);
        const auto* invalid = std::get_if<framework::core::tool_error::InvalidParam>(&none.error());
        ASSERT_NE(invalid, nullptr);
        EXPECT_EQ(invalid->tool_name, "WebFetch");
        EXPECT_EQ(invalid->param_type, R"({"type":"object"})");
        EXPECT_EQ(invalid->message, "Params is missing");
    }
    // Through the wrapper the text shows the tool and the expected type, but not the message
    // checked above.
    EXPECT_EQ(shown(call_tool(*failing, bj::parse("{}"))),
              R"(fail: invalid param for tool WebFetch expect param_type {"type":"object"})");

    // A crawler that never answers: the limit (lowered here) ends the wait.
    WebFetchTool silent(
        "fetch", bj::object{},
        [](ToolContext, std::string)
            -> boost::asio::awaitable<std::expected<std::vector<web_search::SearchReference>, std::string>> {
            // The hour is far beyond the 20 millisecond limit, so the coroutine can't finish by
            // itself during the test and the return below is not reached. Without a working limit
            // the test would hang here instead of failing.
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(boost::asio::use_awaitable);
            co_return std::vector<web_search::SearchReference>{};
        },
        std::chrono::milliseconds(20));
    auto timed_out = run(silent.call(ToolContext(), WebFetchParams{"https://x"}));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "failed to execute tool WebFetch, message Failed to fetch URL: deadline has elapsed");
}

TEST(WebFetchTool, LargeTextsAreReplacedByTheSavedFileNotice) {
    // The fetcher is left empty because process_output works on a text it is given and starts no
    // fetch.
    WebFetchTool tool("fetch", bj::object{}, {});
    // With no explicit first argument, 500 characters pass whole and 501 are replaced, so the pair
    // sits on both sides of the boundary.
    const std::string fits(500, 'a');
    EXPECT_EQ(run(tool.process_output(std::nullopt, fits)), fits);
    const std::string text = run(tool.process_output(std::nullopt, std::string(501, 'b')));
    EXPECT_TRUE(text.starts_with("<persisted-output>\nOutput too large (")) << text;
    EXPECT_TRUE(text.ends_with("\n...\n</persisted-output>"));
    EXPECT_EQ(run(tool.process_output(10, "0123456789")), "0123456789");
}

// ---- CompactFake and NotifyUser ----

TEST(MarkerTools, AnyCallAnswersAnEmptySuccessAndShowsTheModelNothing) {
    auto compact = framework::tool::make_tool<CompactFakeTool>("compact", bj::object{});
    auto notify = framework::tool::make_tool<NotifyUserTool>("notify", bj::object{});
    // The flags and texts vary on purpose, including an empty summary and an empty file list,
    // since none of them may change the answer.
    for (const auto& [tool, arguments] :
         std::vector<std::pair<std::shared_ptr<framework::tool::Tool>, std::string>>{
             {compact, R"({"summary":"all so far","is_finish":true,"hide":false})"},
             {compact, R"({"summary":"","is_finish":false,"hide":true})"},
             {notify, R"({"file_paths":["/ws/a.md"],"explanation":"look"})"},
             {notify, R"({"file_paths":[],"explanation":"no files"})"}}) {
        auto result = call_tool(*tool, bj::parse(arguments));
        ASSERT_TRUE(result) << arguments;
        // std::get throws when the response is of another kind, so a failure answer ends the test
        // here and is not compared field by field.
        const auto& success = std::get<framework::tool::SuccessResponse>(*result);
        EXPECT_EQ(success.toolmessage_result, bj::value("")) << arguments;
        EXPECT_EQ(success.original_result.at("status"), "success");
        EXPECT_EQ(success.original_result.at("error_message"), "");
    }
    EXPECT_EQ(std::get<framework::tool::SuccessResponse>(*call_tool(*compact, bj::parse(R"({"summary":"s","is_finish":true,"hide":false})"))).original_result.at("data"), bj::object{});
    // NotifyUser's file list may be empty but not missing.
    EXPECT_FALSE(call_tool(*notify, bj::parse(R"({"explanation":"no files"})")));
    // The names come from the tool classes; the first argument given to make_tool above has no
    // influence on them.
    EXPECT_EQ(compact->name(), "CompactFake");
    EXPECT_EQ(notify->name(), "NotifyUser");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
