// The web search service against the mock back end: the request body, the reading of the reply
// and its code, the conversion of hits, the telemetry of a search, and the fallback when the IDE
// cannot crawl (no IDE is connected here: every crawl command fails).

#include "../http/mock_backend.hpp"
#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"

#include "ai_config/source.hpp"
#include "domain/web_search/content_fetch.hpp"
#include "domain/web_search/search_service.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvo::web_search {
namespace {

namespace bj = boost::json;
using http_test::json_reply;
using http_test::MockBackend;

class SentEvents {
public:
    SentEvents() {
        telemetry::set_privacy_mode_source(
            std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        telemetry::set_drelm_event_sink([events = events_](telemetry::DrelmRoute, bj::object record) {
            events->push_back(bj::serialize(record));
        });
    }
    ~SentEvents() {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    std::vector<std::string> named(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& e : *events_)
            if (e.find("\"" + std::string(name) + "\"") != std::string::npos) out.push_back(e);
        return out;
    }

private:
    std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
};

WebSearchReference hit(WebSearchSource source, std::optional<std::vector<std::string>> snippets,
                       std::optional<std::string> description) {
    WebSearchReference h;
    h.source = source;
    h.title = "t";
    h.uri = "https://x";
    h.icon = "i";
    h.snippets = std::move(snippets);
    h.description = std::move(description);
    return h;
}

TEST(WebSearchRecords, HitsConvertWithTheSnippetRuleOfTheirEngine) {
    using V = std::vector<std::string>;
    struct Case {
        WebSearchReference hit;
        V snippets;
    };
    const Case cases[] = {
        {hit(WebSearchSource::brave, std::nullopt, "d"), {}},
        {hit(WebSearchSource::you, V{"", ""}, "d"), {"", ""}},
        {hit(WebSearchSource::nimbra, V{"a"}, std::nullopt), {"a"}},
        {hit(WebSearchSource::pagora, std::nullopt, "d"), {"d"}},
        {hit(WebSearchSource::pagora, std::nullopt, std::nullopt), {""}},
        {hit(WebSearchSource::mirabu, V{"", ""}, "d"), {"d"}},
        {hit(WebSearchSource::mirabu, V{"", "x"}, "d"), {"", "x"}},
    };
    for (const auto& c : cases) {
        SearchReference r = convert_web_search_reference(c.hit);
        EXPECT_EQ(r.snippets, c.snippets) << json::debug_form(c.hit);
        EXPECT_EQ(r.link, "https://x");
        EXPECT_EQ(r.favicon, "i");
        EXPECT_EQ(r.description, c.hit.description.value_or(""));
        EXPECT_FALSE(r.context_id);
    }
    // An IDE reference given as {} reads with every text empty.
    auto empty = json::from_text<SearchReference>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, SearchReference{});
}

class SearchServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ai_config::BootConfig boot;
        boot.agent.domain = backend.url();
        ai_config::update_boot_config(boot);
        context.user_info.user_id = "u-1";
        context.user_info.token = "tok";
    }
    void TearDown() override { ai_config::update_boot_config(ai_config::BootConfig{}); }

    std::expected<SearchReferenceData, SearchError> search(std::string lr = "lang_en") {
        SearchRequest request{"asio", 5, std::move(lr), "m1", "msg-1", "chat-1"};
        return http_test::run(service.search_by_keywords(context, std::move(request)));
    }

    MockBackend backend;
    SearchServiceImpl service;
    chat::AgentContext context;
};

TEST_F(SearchServiceTest, TheBodyCarriesTheIdsCrossedAndLeavesOutAnEmptyLr) {
    backend.answer(200, R"({"references":[],"code":0})");
    SentEvents events;
    auto found = search();
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->status, SearchReferenceStatus::Completed);
    EXPECT_TRUE(found->references.empty());
    EXPECT_FALSE(found->error_code);
    ASSERT_TRUE(search(""));
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/ide/v1/web_search");
    EXPECT_EQ(requests[0].body, R"({"user_input":"asio","top_k":5,"model_name":"m1","session_id":"msg-1",)"
                                R"("conversation_id":"chat-1","lr":"lang_en"})");
    EXPECT_EQ(requests[1].body, R"({"user_input":"asio","top_k":5,"model_name":"m1","session_id":"msg-1",)"
                                R"("conversation_id":"chat-1"})");
    // No hit needs crawling: only the search's own event.
    const auto sent = events.named("kesto_corvo_web_search_request");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(events.named("kesto_corvo_crawler_content").empty());
    EXPECT_EQ(sent[0].find("errorCode"), std::string::npos) << sent[0];
}

TEST_F(SearchServiceTest, AReplyCodeAnUnreadableReplyAndADeadBackEndFailTheSearch) {
    struct Case {
        const char* name;
        int status;
        std::string reply;
        std::string error_code;  // in the event
    };
    const std::string hits = R"([{"source":"brave","title":"t","uri":"https://x","icon":"i","content":"c"}])";
    const Case cases[] = {
        {"code 7 with hits", 200, R"({"references":)" + hits + R"(,"code":7,"message":"busy"})", R"("errorCode":"7")"},
        {"no references", 200, R"({"code":0})", R"("errorCode":")"},
        {"unknown source", 200, R"({"references":[{"source":"bing","title":"t","uri":"u","icon":"i"}]})",
         R"("errorCode":")"},
        {"server error", 500, R"({"message":"down"})", R"("errorCode":")"},
    };
    for (const auto& c : cases) {
        backend.answer(c.status, c.reply);
        SentEvents events;
        auto found = search();
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().code, 10000000) << c.name;
        EXPECT_EQ(found.error().message, "Failed to call search service") << c.name;
        const auto sent = events.named("kesto_corvo_web_search_request");
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_NE(sent[0].find(c.error_code), std::string::npos) << c.name << ": " << sent[0];
        EXPECT_NE(sent[0].find("search_references: query=asio, num=5, model_name=m1"), std::string::npos) << sent[0];
    }
}

TEST_F(SearchServiceTest, WhenTheCrawlFailsTheHitsAreCutAndThoseWithoutTextOrSnippetsGo) {
    const std::string long_page(6000, 'p');
    bj::array refs{
        bj::object{{"source", "you"}, {"title", "long"}, {"uri", "https://a"}, {"icon", "i"}, {"content", long_page}},
        bj::object{{"source", "you"}, {"title", "bare"}, {"uri", "https://b"}, {"icon", "i"}},
        bj::object{{"source", "you"}, {"title", "no scheme"}, {"uri", "c.example"}, {"icon", "i"}, {"snippets", {"s"}}},
        bj::object{{"source", "pagora"}, {"title", "described"}, {"uri", "https://d"}, {"icon", "i"},
                   {"description", "about d"}},
    };
    backend.answer(200, bj::serialize(bj::object{{"references", refs}}));
    SentEvents events;
    auto found = search();
    ASSERT_TRUE(found) << found.error().display();
    std::vector<std::string> titles;
    for (const auto& r : found->references) titles.push_back(r.title);
    // "bare" has neither text nor snippets; the link without a scheme stays on this road.
    EXPECT_EQ(titles, (std::vector<std::string>{"long", "no scheme", "described"}));
    EXPECT_EQ(found->references[0].content, std::string(5120, 'p') + "\n\n[... 880 chars omitted ...]");
    EXPECT_EQ(found->references[2].snippets, std::vector<std::string>{"about d"});
    // The search was reported a success before the crawl, which failed on its own.
    const auto searched = events.named("kesto_corvo_web_search_request");
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0].find("errorCode"), std::string::npos) << searched[0];
    const auto crawled = events.named("kesto_corvo_crawler_content");
    ASSERT_EQ(crawled.size(), 1u);
    EXPECT_NE(crawled[0].find("batch_fetch_content: references=https://b,https://d"), std::string::npos) << crawled[0];
}

TEST_F(SearchServiceTest, LinksAreFetchedOnlyWhenThereAreWebLinks) {
    auto none = http_test::run(service.build_reference_links(context, {}, std::nullopt, std::nullopt));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A link without a scheme is dropped before any crawl; nothing is left to send.
    auto bare = http_test::run(service.build_reference_links(context, {"example.com"}, std::nullopt, std::nullopt));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->empty());
    // A web link is crawled, and a failed crawl fails the fetch.
    auto failed = http_test::run(service.build_reference_links(context, {"https://e"}, std::nullopt, std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to fetch content");
    EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace corvo::web_search
