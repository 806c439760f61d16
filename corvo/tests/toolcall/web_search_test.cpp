/*
 * Runs the web search tool against a scripted search service and checks the outgoing request, the
 * rendered text, the stored record and the failures. Each test first sets the answer and delay of
 * the shared search_ object, then calls the tool through a freshly built context whose service
 * holds that same object. A successful call yields JSON, which is read back into a ToolcallResult
 * before it goes to format_result for the model's text or to result_json for the record. The
 * script may be changed between calls, since it is read when the search runs.
 */
#include "domain/toolcall/tool_definition.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/web_search.hpp"
#include "domain/web_search/web_search_text.hpp"

#include "toolcall_test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace corvo::toolcall {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Answers each search as scripted and keeps the requests it got.
class ScriptedSearch final : public web_search::SearchService {
public:
    // Starts as a success with no references, because a default std::expected holds a
    // default-built value.
    std::expected<web_search::SearchReferenceData, web_search::SearchError> answer;
    std::chrono::milliseconds delay{0};
    // Mutable because search_by_keywords is const in the interface, yet has to log what it was
    // asked.
    mutable std::vector<web_search::SearchRequest> requests;

    boost::asio::awaitable<std::expected<web_search::SearchReferenceData, web_search::SearchError>> search_by_keywords(
        chat::AgentContext, web_search::SearchRequest request) const override {
        // Logged before the delay, so a search the tool gives up on still counts as a request.
        requests.push_back(request);
        if (delay.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Returns a copy, so one scripted answer serves several calls in a test.
        co_return answer;
    }
    boost::asio::awaitable<std::expected<std::vector<web_search::SearchReference>, web_search::SearchError>>
    build_reference_links(chat::AgentContext, std::vector<std::string>, std::optional<std::size_t>,
                          std::optional<web_search::ReferenceLinkType>) const override {
        co_return std::vector<web_search::SearchReference>{};
    }
};

// The link ends with the title, so the title is copied rather than moved: it is still needed on
// the following line.
web_search::SearchReference reference(std::string title, std::vector<std::string> snippets, std::string content,
                                      std::string description = "") {
    web_search::SearchReference r;
    r.title = title;
    r.link = "https://example.test/" + title;
    r.snippets = std::move(snippets);
    r.content = std::move(content);
    r.description = std::move(description);
    return r;
}

// Compared byte for byte, newlines included. It precedes the rendered references, and for an empty
// answer it is the whole text.
const std::string notice =
    "\n<citation_format_notice>\nIMPORTANT: When using information from these search results, you MUST follow the "
    "citation format guideline defined in the 'web_citation_guideline' tag.\n</citation_format_notice>\n\n";

class WebSearch : public ::testing::Test {
protected:
    // Built anew for each call. The chat id, message id and model name set here are the values the
    // first test expects to find in the search request.
    SharedToolcallContext context() {
        auto service = std::make_shared<ToolcallServiceImpl>(
            std::make_shared<ToolcallRepositoryImpl>(), std::make_shared<UnavailableApplyOperations>(),
            std::make_shared<snapshot::UnavailableAgentSnapshotService>(), std::make_shared<RememberedCommands>(),
            std::make_shared<ckg::CKGService>(), std::make_shared<UnavailableTodoListService>(),
            std::make_shared<UnavailableDiagnosticService>(), nullptr, search_);
        auto entity = std::make_shared<const ToolcallEntity>(
            new_toolcall_entity("w1", "WebSearch", ToolcallStatus::running, "{}", "{}", "", ""));
        auto agent = std::make_shared<AgentInfo>();
        agent->chat_session_id = "chat-7";
        agent->message_id = "turn-3";
        auto model = std::make_shared<model::CustomModel>();
        model->model_name = "model-x";
        return build_toolcall_context(entity, std::make_shared<chat::AgentContext>(), service, model, agent, nullptr,
                                      nullptr, 0);
    }
    std::expected<bj::value, ToolcallError> call(bj::value params) {
        return test::run(tool_.call(context(), "", std::move(params)));
    }

    // Shared with the service in every context, so a test can rescript it after the fixture is
    // built.
    std::shared_ptr<ScriptedSearch> search_ = std::make_shared<ScriptedSearch>();
    // The short limit of 200 ms lets the time-out test finish quickly.
    WebSearchTool tool_{build_tool_definition(ToolName::WebSearch).value(), 200ms};
};

TEST_F(WebSearch, RequestCarriesTheQueryCountLanguageModelAndIds) {
    search_->answer = web_search::SearchReferenceData{
        {reference("a", {"s"}, "")}, web_search::SearchReferenceStatus::Completed, std::nullopt, std::nullopt};
    ASSERT_TRUE(call(bj::object{{"query", "asio strands"}}));
    ASSERT_TRUE(call(bj::object{{"query", "q"}, {"num", 3}, {"lr", "lang_de"}}));
    ASSERT_EQ(search_->requests.size(), 2u);
    const auto& first = search_->requests[0];
    EXPECT_EQ(first.query, "asio strands");
    // The call gave no "num" and no "lr", so this is the default count of 5 and, below, an empty
    // language.
    EXPECT_EQ(first.num, 5u);
    EXPECT_EQ(first.lr, "");
    EXPECT_EQ(first.model_name, "model-x");
    EXPECT_EQ(first.chat_session_id, "chat-7");
    EXPECT_EQ(first.user_message_id, "turn-3");
    EXPECT_EQ(search_->requests[1].num, 3u);
    EXPECT_EQ(search_->requests[1].lr, "lang_de");
}

TEST_F(WebSearch, ReferencesAreTheDataRenderedWithNumbersAndFoldedInTheRecord) {
    search_->answer = web_search::SearchReferenceData{
        {reference("a", {"one", "two"}, "page text"), reference("b", {}, "", "kept")},
        web_search::SearchReferenceStatus::Completed, std::nullopt, std::nullopt};
    auto out = call(bj::object{{"query", "q"}});
    ASSERT_TRUE(out) << out.error().display();
    auto result = json::from_value<ToolcallResult>(*out);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, ToolcallStatus::success);
    EXPECT_EQ(result->data.at("status"), "Completed");
    EXPECT_EQ(result->data.at("references").as_array().size(), 2u);

    // Reference b has no snippets and no content: its snippets element is still printed, empty,
    // while the content element is left out. Its description "kept" does not appear in this text.
    EXPECT_EQ(test::run(tool_.format_result(context(), bj::object(), *result)),
              notice +
                  "<web_search_result no=\"1\">\n<website_link>https://example.test/a</website_link>\n"
                  "<website_title>a</website_title>\n<website_snippets>\none\ntwo\n</website_snippets>\n"
                  "<website_content>\npage text\n</website_content>\n</web_search_result>\n"
                  "<web_search_result no=\"2\">\n<website_link>https://example.test/b</website_link>\n"
                  "<website_title>b</website_title>\n<website_snippets>\n</website_snippets>\n</web_search_result>\n");

    // Folding joins the snippets "one" and "two" with a newline into the description, then empties
    // snippets and content. Reference b has nothing to fold and keeps its own description.
    auto record = test::run(tool_.result_json(*result));
    const auto& refs = record.at("data").at("references").as_array();
    EXPECT_EQ(refs.at(0).at("description"), "one\ntwo");
    EXPECT_EQ(refs.at(0).at("snippets").as_array().size(), 0u);
    EXPECT_EQ(refs.at(0).at("content"), "");
    EXPECT_EQ(refs.at(1).at("description"), "kept");

    // With neither snippets nor a description, the content becomes the description.
    auto folded = web_search::fold_search_references({{reference("c", {}, "only content")}, {}, {}, {}});
    EXPECT_EQ(folded.references.at(0).description, "only content");
}

TEST_F(WebSearch, FailuresTimeOutsAndEmptyAnswers) {
    search_->answer = std::unexpected(web_search::SearchError{0, "backend down"});
    auto failed = call(bj::object{{"query", "q"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "system error: Web search failed: backend down");

    search_->answer = web_search::SearchReferenceData{};
    // Five seconds outlasts the fixture's 200 ms, so the call ends in a time-out. The expected
    // text names 20 seconds whatever shorter limit the tool was built with.
    search_->delay = 5s;
    auto slow = call(bj::object{{"query", "q"}});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().display(), "system error: Web search timed out after 20 seconds");

    // The delay must go back to zero, or this call would time out like the one before.
    search_->delay = 0ms;
    auto empty = call(bj::object{{"query", "q"}});
    ASSERT_TRUE(empty);
    auto result = json::from_value<ToolcallResult>(*empty);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, ToolcallStatus::success);
    // An empty answer is a success whose text is the notice alone; the same data with a failed
    // status, below, gives a fixed short text instead.
    EXPECT_EQ(test::run(tool_.format_result(context(), bj::object(), *result)), notice);
    result->status = ToolcallStatus::failed;
    EXPECT_EQ(test::run(tool_.format_result(context(), bj::object(), *result)), "Search failed");

    // Without "query" the parameters cannot be read, so the call fails with an error rather than a
    // failed result.
    auto bad = call(bj::object{{"num", 2}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().display().find("deserialize params error: ") != std::string::npos) << bad.error().display();
}

}  // namespace
}  // namespace corvo::toolcall
