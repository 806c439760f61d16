// WebSearch over a fake search service (the request, the time limit, the failures, the text for the
// model and the stored form), the IDE diagnostics
// source's mapping and its failure without a tool-call context, and the Task tool of the catalogue.

#include "domain/agent_v3/tools/catalogue_creation.hpp"
#include "domain/agent_v3/tools/ide_diagnostics_source.hpp"
#include "domain/agent_v3/tools/task_tool.hpp"
#include "domain/agent_v3/tools/web_fetch_tool.hpp"
#include "domain/agent_v3/tools/web_search_tool.hpp"
#include "domain/web_search/content_fetch.hpp"
#include "domain/web_search/web_search_text.hpp"
#include "../../telemetry_events/support.hpp"

#include "tool_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
namespace ws = web_search;
using framework::tool::ToolContext;
using testing::call_tool;
using testing::run;
using testing::shown;

// Answers searches from a fixed result and keeps the requests it was sent. The answer and the
// delay can be changed between calls, which lets one fake cover success, failure and slowness.
class FakeSearch final : public ws::SearchService {
public:
    // Mutable because the service's search is a const method, and recording the request is the
    // only change it makes.
    mutable std::vector<ws::SearchRequest> requests;
    std::expected<ws::SearchReferenceData, ws::SearchError> answer = ws::SearchReferenceData{};
    std::chrono::milliseconds delay{0};

    // The request is recorded before the wait, so a search that is later timed out has still been
    // noted.
    boost::asio::awaitable<std::expected<ws::SearchReferenceData, ws::SearchError>> search_by_keywords(
        chat::AgentContext, ws::SearchRequest request) const override {
        requests.push_back(std::move(request));
        if (delay.count() > 0) {
            // Waits on the coroutine's own executor without blocking its thread, so the caller's
            // time limit can expire meanwhile.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return answer;
    }
    boost::asio::awaitable<std::expected<std::vector<ws::SearchReference>, ws::SearchError>> build_reference_links(
        chat::AgentContext, std::vector<std::string>, std::optional<std::size_t>,
        std::optional<ws::ReferenceLinkType>) const override {
        co_return std::vector<ws::SearchReference>{};
    }
};

// The title is built before the link is moved away; the other order would leave it without the
// link text. The description stays unset, which matters to the folding tests.
ws::SearchReference reference(std::string link, std::vector<std::string> snippets, std::string content) {
    ws::SearchReference r;
    r.title = "T " + link;
    r.link = std::move(link);
    r.snippets = std::move(snippets);
    r.content = std::move(content);
    return r;
}

// Builds the tool with fixed call details, so that a request's model, session and message can be
// traced back to the call. Tests shorten the limit to avoid a real wait.
std::shared_ptr<framework::tool::Tool> search_tool(std::shared_ptr<FakeSearch> fake,
                                                  std::chrono::steady_clock::duration limit = web_search_time_limit) {
    return framework::tool::make_tool<WebSearchTool>("search", bj::object{}, fake,
                         [](const ToolContext&) {
                             WebSearchCallInfo info;
                             info.model_name = "m1";
                             info.session_id = "s1";
                             info.message_id = "msg1";
                             return info;
                         },
                         limit);
}

TEST(WebSearchTool, FillsTheRequestFromTheParamsAndTheCall) {
    struct Case {
        bj::object params;
        std::uint32_t top_k;
        std::string lr;
    };
    // The first case leaves out both optional parameters: the count becomes 5 and the language
    // restriction stays empty. The second shows given values passed through unchanged.
    const Case cases[] = {
        {{{"query", "asio"}}, 5, ""},
        {{{"query", "asio"}, {"num", 3}, {"lr", "lang_de"}}, 3, "lang_de"},
    };
    for (const auto& c : cases) {
        // A new fake for each case keeps the count of requests at one.
        auto fake = std::make_shared<FakeSearch>();
        auto tool = search_tool(fake);
        call_tool(*tool, bj::value(c.params));
        ASSERT_EQ(fake->requests.size(), 1u);
        const auto& r = fake->requests[0];
        EXPECT_EQ(r.query, "asio");
        EXPECT_EQ(r.num, c.top_k);
        EXPECT_EQ(r.lr, c.lr);
        EXPECT_EQ(r.model_name, "m1");
        EXPECT_EQ(r.chat_session_id, "s1");
        EXPECT_EQ(r.user_message_id, "msg1");
    }
    // Without a query the call does not read.
    auto fake = std::make_shared<FakeSearch>();
    // The result is the "error: " kind, not "fail: ", and no request reaches the service: the
    // arguments are refused before the search begins.
    EXPECT_TRUE(shown(call_tool(*search_tool(fake), bj::value(bj::object{{"num", 2}}))).starts_with("error: "));
    EXPECT_TRUE(fake->requests.empty());
}

// The monitoring events sent while it lives, as JSON texts.
struct EventSink {
    // Shared with the installed callback, which therefore holds the list by itself and does not
    // point back into this object.
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
    // Installs a fixed privacy mode and a collecting sink for the whole process. Two of these must
    // not overlap, because the first one destroyed removes the sink for both.
    EventSink() {
        telemetry::set_privacy_mode_source(
            std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        telemetry::set_drelm_event_sink([events = events](telemetry::DrelmRoute, bj::object record) {
            events->push_back(bj::serialize(record));
        });
    }
    // Takes both settings back, so later tests in the same process do not write into this test's
    // list.
    ~EventSink() {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    // Both texts must occur in the same event. Left empty, the second one matches anything, as an
    // empty string is found in every string.
    bool has(std::string_view a, std::string_view b = "") const {
        for (const auto& e : *events)
            if (e.find(a) != std::string::npos && e.find(b) != std::string::npos) return true;
        return false;
    }
};

TEST(WebSearchTool, ATimeOutAndAServiceFailureAreSystemErrors) {
    EventSink sink;
    auto slow = std::make_shared<FakeSearch>();
    // A hundred times the limit of 20 milliseconds given below, so the limit expires first even on
    // a slow machine.
    slow->delay = std::chrono::milliseconds(2000);
    const std::string timed_out =
        shown(call_tool(*search_tool(slow, std::chrono::milliseconds(20)), bj::value(bj::object{{"query", "q"}})));
    EXPECT_NE(timed_out.find("system error: Web search timed out after 20 seconds"), std::string::npos) << timed_out;

    auto failing = std::make_shared<FakeSearch>();
    // The service's own message must reappear behind the tool's prefix, so the model learns what
    // went wrong.
    failing->answer = std::unexpected(ws::SearchError{ws::search_failure_code, "Failed to call search service"});
    const std::string failed = shown(call_tool(*search_tool(failing), bj::value(bj::object{{"query", "q"}})));
    EXPECT_NE(failed.find("system error: Web search failed: Failed to call search service"), std::string::npos)
        << failed;
    // Both failures went into the one sink, and the search covers all events, so the order in
    // which they arrived does not matter.
    EXPECT_TRUE(sink.has("tool_call_web_search", "10000001"));
    EXPECT_TRUE(sink.has("tool_call_web_search", "10000000"));
}

TEST(WebSearchTool, TheModelReadsTheNumberedReferencesAfterTheCitationNotice) {
    const std::string notice =
        "\n<citation_format_notice>\nIMPORTANT: When using information from these search results, you MUST follow "
        "the citation format guideline defined in the 'web_citation_guideline' tag.\n</citation_format_notice>\n\n";
    auto fake = std::make_shared<FakeSearch>();
    EventSink sink;
    // The default answer has no references. That is a success for the model, which gets the bare
    // notice, while the monitoring event reports the lack of results.
    EXPECT_EQ(shown(call_tool(*search_tool(fake), bj::value(bj::object{{"query", "q"}}))), notice);
    EXPECT_TRUE(sink.has("tool_call_web_search", "No search results found"));

    // The first reference has snippets and content; the second has neither. In the model's text
    // the second keeps its empty snippets element but has no content element.
    fake->answer = ws::SearchReferenceData{
        {reference("https://a", {"s1", "s2"}, "page a"), reference("https://b", {}, "")},
        ws::SearchReferenceStatus::Completed, std::nullopt, std::nullopt};
    const auto result = call_tool(*search_tool(fake), bj::value(bj::object{{"query", "q"}}));
    // The recorded result folds the snippets into the description.
    ASSERT_TRUE(result && std::holds_alternative<framework::tool::SuccessResponse>(*result));
    // The stored form for display is separate from the text for the model, so both are checked on
    // the same result.
    const auto& recorded = std::get<framework::tool::SuccessResponse>(*result).display_result;
    // Compared as serialized JSON, where the newline between the two snippets appears as the two
    // characters of its escape.
    EXPECT_EQ(bj::serialize(recorded.at("data").at("references").at(0).at("description")), R"("s1\ns2")");
    // The content is blanked in the recorded form only; the text for the model below still has
    // "page a".
    EXPECT_EQ(recorded.at("data").at("references").at(0).at("content"), "");
    EXPECT_EQ(shown(result),
              notice +
                  "<web_search_result no=\"1\">\n<website_link>https://a</website_link>\n<website_title>T "
                  "https://a</website_title>\n<website_snippets>\ns1\ns2\n</website_snippets>\n<website_content>\npage "
                  "a\n</website_content>\n</web_search_result>\n"
                  "<web_search_result no=\"2\">\n<website_link>https://b</website_link>\n<website_title>T "
                  "https://b</website_title>\n<website_snippets>\n</website_snippets>\n</web_search_result>\n");
}

TEST(WebSearchTool, TheStoredFormFoldsSnippetsOrContentIntoTheDescription) {
    ws::SearchReferenceData data;
    // One reference for each rule: snippets win over content, content is used when there are no
    // snippets, and a description already set wins over both.
    data.references = {reference("a", {"x", "y"}, "c1"), reference("b", {}, "c2"), reference("c", {"z"}, "c3")};
    data.references[2].description = "kept";
    auto stored = web_search::fold_search_references(data);
    ASSERT_EQ(stored.references.size(), 3u);
    EXPECT_EQ(stored.references[0].description, "x\ny");
    EXPECT_EQ(stored.references[1].description, "c2");
    EXPECT_EQ(stored.references[2].description, "kept");
    // Whatever was chosen for the description, the sources are emptied. Thus "c1" and "c3" are not
    // kept anywhere in the stored form.
    for (const auto& r : stored.references) {
        EXPECT_TRUE(r.snippets.empty());
        EXPECT_TRUE(r.content.empty());
    }
}

TEST(IdeDiagnosticsSource, TakesTheIdesDiagnosticsUnchangedAndFailsWithoutAContext) {
    context::Diagnostic d;
    d.uri = "/w/a.ts";
    d.message = "bad";
    d.severity = 8;
    // Four different numbers, so that a swap of line and character or of start and end shows up in
    // the comparison below.
    d.range = {3, 4, 5, 6};
    d.source = "ts";
    auto mapped = ide_diagnostics_of({d});
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_EQ(mapped[0].document, "/w/a.ts");
    // The severity number is passed on as it is, with no translation to another scale.
    EXPECT_EQ(mapped[0].severity, 8);
    EXPECT_EQ(std::tie(mapped[0].start_line, mapped[0].start_character, mapped[0].end_line, mapped[0].end_character),
              std::make_tuple(3u, 4u, 5u, 6u));
    EXPECT_EQ(mapped[0].source, "ts");

    // Always fails to build a context, so the diagnostics call has nothing to ask and must report
    // the reason.
    LegacyContextBuilder none = [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        return std::unexpected(std::string("no chat"));
    };
    // Calls the tool directly with typed parameters, without the JSON wrapper. The prefix
    // separates a call that gave no result from one that returned a result with failed status; the
    // tests below want the second.
    auto failed_of = [](DiagnosticsSourceFactory factory) {
        GetDiagnosticsTool tool("diagnostics", std::nullopt, bj::object{}, {}, std::move(factory));
        auto out = run(tool.call(ToolContext(), GetDiagnosticsParams{}));
        if (!out) return "error: " + out.error().text();
        return std::string(out->status == framework::tool::ToolcallStatus::failed ? "failed: " : "ok: ") +
               out->error_message;
    };
    // The builder's message is kept behind the tool's own prefix.
    EXPECT_EQ(failed_of(ide_diagnostics_sources(none)), "failed: Failed to get diagnostics: no chat");
    // A factory that gives no source fails the call instead of crashing it.
    EXPECT_TRUE(failed_of([](const ToolContext&) { return std::shared_ptr<DiagnosticsSource>(); })
                    .starts_with("failed: Failed to get diagnostics: "));
}

TEST(CatalogueTask, IsMadeOverTheGivenSubAgentsOnly) {
    // Starts without a list of sub-agents, which is an error and not the same as an empty list.
    ToolCreationInput input;
    auto without = create_task_tool(input);
    ASSERT_FALSE(without);
    EXPECT_TRUE(without.error().starts_with("Task: ")) << without.error();

    std::vector<TaskSubAgent> none;
    // The input refers to the vector by pointer, so the vector must outlive the creation calls. An
    // empty list is accepted and still gives a working tool.
    input.sub_agents = &none;
    auto empty = create_task_tool(input);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)->name(), "Task");

    std::vector<TaskSubAgent> listed{TaskSubAgent{"search", "Finds code", std::nullopt, std::vector<std::string>{"Grep"}}};
    input.sub_agents = &listed;
    // This time the tool is made through its catalogue entry, which shows that the entry leads to
    // the same creation and that the sub-agents reach the description.
    const auto* item = find_v3_tool(toolcall::ToolName::Task);
    ASSERT_TRUE(item);
    auto made = item->create(input);
    ASSERT_TRUE(made) << made.error();
    EXPECT_NE((*made)->description().find("Finds code"), std::string::npos) << (*made)->description();
}

TEST(CatalogueWebSearch, NeedsTheSearchServiceAndTheContexts) {
    auto services = std::make_shared<framework::TypeRegistry>();
    ToolCreationInput input;
    // The registry is shared with the input, so services added later are seen by the second
    // attempt without setting the input again.
    input.services = services;
    auto missing = create_web_search_tool(input);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("WebSearch: ")) << missing.error();
    // Registered under the pointer-to-const interface type. The explicit type matters, since
    // lookup goes by type and one deduced from the fake would be a different key.
    services->set_global<std::shared_ptr<const ws::SearchService>>(std::make_shared<FakeSearch>());
    services->set_global<LegacyContextBuilder>(
        [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
            return std::unexpected(std::string("none"));
        });
    // The context builder only ever fails, yet creation succeeds: a context is not needed until
    // the tool is called.
    auto made = create_web_search_tool(input);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "WebSearch");
}

TEST(CatalogueWebFetch, FetchesThroughTheSearchServiceInTheCallsContext) {
    auto services = std::make_shared<framework::TypeRegistry>();
    ToolCreationInput input;
    input.services = services;
    auto missing = create_web_fetch_tool(input);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("WebFetch: ")) << missing.error();
    services->set_global<std::shared_ptr<const ws::SearchService>>(std::make_shared<FakeSearch>());
    // Its message is what the call at the end must report, which proves that the registered
    // builder is the one consulted.
    services->set_global<LegacyContextBuilder>(
        [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
            return std::unexpected(std::string("no context here"));
        });
    auto made = create_web_fetch_tool(input);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "WebFetch");
    // The context fails first, so the fetch ends with the builder's reason and no page content is
    // needed for this test.
    auto failed = call_tool(**made, bj::value(bj::object{{"url", "https://example.com"}}));
    EXPECT_NE(shown(failed).find("Failed to fetch URL: no context here"), std::string::npos) << shown(failed);
}

TEST(ReferenceContents, TextsAreCutAtWholeCharactersWithANoteOfTheOmittedBytes) {
    // The bytes kept may be fewer than the limit, because a cut moves back to the start of a
    // character.
    struct Cut {
        std::string text;
        std::size_t limit;
        std::size_t kept;
    };
    const std::string cjk = "\xe4\xb8\xad";  // one 3-byte character
    std::string many_cjk;
    // Makes 6000 bytes, longer than the limit and not cut evenly by it.
    for (int i = 0; i < 2000; ++i) many_cjk += cjk;
    // For the 3-byte characters, 5120 bytes hold 1706 whole ones, and 1706 times 3 is 5118. A
    // limit of 2 holds none of them, so nothing is kept. A text exactly as long as the limit stays
    // whole, and one byte more loses just that byte.
    const Cut cuts[] = {
        {std::string(5120, 'a'), 5120, 5120},
        {std::string(5121, 'a'), 5120, 5120},
        {many_cjk, 5120, 5118},
        {cjk, 2, 0},
        {"", 10, 0},
        {"ab\xC3\xA9", 3, 2},  // a limit inside the two bytes of "é" cuts before it
        {"ab\xC3\xA9", 4, 4},
    };
    for (const auto& c : cuts) {
        // With a snippet the reference stays even without a text; the figures count the bytes kept.
        auto one = ws::truncate_reference_contents({reference("https://a", {"s"}, c.text)}, c.limit);
        ASSERT_EQ(one.references.size(), 1u);
        // Compares only the kept part, as a note may follow it. Where nothing is kept this holds
        // trivially, and the byte count in the metrics does the checking.
        EXPECT_EQ(one.references[0].content.substr(0, c.kept), c.text.substr(0, c.kept));
        EXPECT_EQ(one.metrics.content_item_count, 1u);
        EXPECT_EQ(one.metrics.truncated_content_length, c.kept) << c.text.size();
    }

    std::vector<ws::SearchReference> refs{reference("https://a", {}, std::string(100, 'x')),
                                          reference("https://b", {}, ""),
                                          reference("https://c", {"s"}, std::string(7000, 'y'))};
    // Without a limit the default of 5120 bytes applies: the 7000-byte text loses 1880, and the
    // 100-byte text is untouched.
    auto cut = ws::truncate_reference_contents(refs, std::nullopt);
    ASSERT_EQ(cut.references.size(), 2u);  // neither snippets nor content: dropped
    EXPECT_EQ(cut.references[0].content, std::string(100, 'x'));
    EXPECT_EQ(cut.references[1].content, std::string(5120, 'y') + "\n\n[... 1880 chars omitted ...]");
    const auto& m = cut.metrics;
    // The dropped reference counts nowhere, leaving two items. Before the cut they total 100 +
    // 7000 = 7100 bytes, 3550 on average; one was cut; afterwards they total 100 + 5120 = 5220,
    // 2610 on average. The omission note is not counted.
    EXPECT_EQ((std::array<std::uint64_t, 6>{m.content_item_count, m.total_content_length, m.avg_content_length,
                                             m.truncated_count, m.truncated_content_length,
                                             m.avg_truncated_content_length}),
              (std::array<std::uint64_t, 6>{2, 7100, 3550, 1, 5220, 2610}));

    // With no references the averages must come out as zero, so the division by the item count has
    // to be avoided.
    const auto none = ws::truncate_reference_contents({}, std::nullopt).metrics;
    EXPECT_EQ((std::array<std::uint64_t, 6>{none.content_item_count, none.total_content_length, none.avg_content_length,
                                             none.truncated_count, none.truncated_content_length,
                                             none.avg_truncated_content_length}),
              (std::array<std::uint64_t, 6>{}));
}

TEST(ReferenceContents, OnlyWebLinksStayAndPagesWithTextAreNotCrawledAgain) {
    std::vector<ws::SearchReference> refs{reference("https://a", {}, "page a"), reference("ftp://b", {}, "page b"),
                                          reference("HTTPS://c", {}, "page c"), reference("http://d", {}, "page d")};
    // Every web reference has its text already: no IDE command is sent.
    auto kept = run(ws::batch_fetch_content(refs, ws::ReferenceLinkType::search, std::size_t{4}, chat::AgentContext{}));
    ASSERT_TRUE(kept) << kept.error().display();
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].link, "https://a");
    // Ready texts are still cut: a limit of 4 keeps "page" and leaves out the space and the
    // letter.
    EXPECT_EQ((*kept)[0].content, "page\n\n[... 2 chars omitted ...]");
    EXPECT_EQ((*kept)[1].link, "http://d");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
