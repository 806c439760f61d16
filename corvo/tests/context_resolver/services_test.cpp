// Lint errors, problems, web search, docsets, rules, file diff and the knowledge graph.

#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include "../rules/rule_service_stub.hpp"
#include "../telemetry_bridge/log_capture.hpp"
#include "ckg_standin.hpp"
#include "domain/ckg/ckg_client.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace resolver_test {
namespace {

namespace bj = boost::json;

// Every event the emitter finishes, by name.
struct PrivacyOff final : telemetry::PrivacyModeSource {
    // Answers off for every event context, so what the sink receives does not depend on a privacy
    // source set elsewhere.
    telemetry::PrivacyMode privacy_mode(const telemetry::DrelmEventContext*) const override { return telemetry::PrivacyMode::off; }
};

// Collects telemetry records for as long as it lives. The constructor installs the privacy source
// and the sink through free functions, and the destructor takes both away again. The sink holds
// `this`, so the object has to stay where it was built.
class EventSink {
public:
    EventSink() {
        telemetry::set_privacy_mode_source(std::make_shared<PrivacyOff>());
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            // Records can arrive from a background thread while the test reads, so both sides take
            // the mutex.
            std::lock_guard lock(m_);
            records_.push_back(std::move(record));
        });
    }
    // The body runs before the members are destroyed, so the sink is replaced while the mutex and
    // the vector still exist.
    ~EventSink() {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    // Returns copies of the matching records. The match is a substring search over the whole
    // serialized record, so a name that appears in some other field matches too.
    std::vector<bj::object> named(std::string_view name) {
        // This wait comes before the lock because the sink needs the same mutex: holding it here
        // would block the very deliveries being waited for. It is limited to five seconds.
        telemetry::wait_background_idle(std::chrono::seconds(5));
        std::lock_guard lock(m_);
        std::vector<bj::object> out;
        for (const auto& r : records_)
            if (bj::serialize(r).find(std::string(name)) != std::string::npos) out.push_back(r);
        return out;
    }

private:
    std::mutex m_;
    std::vector<bj::object> records_;
};

// A shared pointer that owns nothing, for tooling on the test's stack; the test's object must
// outlive the resolver that gets it.
std::shared_ptr<const IdeTooling> borrowed(const FakeTooling& t) {
    return std::shared_ptr<const IdeTooling>(&t, [](const IdeTooling*) {});
}

// Gives an empty list both when the errors are unset and when they are an empty list. Tests that
// care about the difference check the optional itself.
std::vector<std::string> messages_of(const ContextResolverResult& r) {
    std::vector<std::string> out;
    if (r.render_context->lint_errors)
        for (const auto& d : *r.render_context->lint_errors) out.push_back(d.message);
    return out;
}

TEST(LintErrors, FilterCapOrderAndReport) {
    struct Case {
        const char* name;
        std::vector<context::Diagnostic> reply;
        std::size_t kept;
        std::size_t errors;
        std::string first;
    };
    std::vector<context::Diagnostic> many;
    for (int i = 0; i < 150; ++i) many.push_back(diagnostic(4, "w" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) many.push_back(diagnostic(8, "e" + std::to_string(i)));
    // The first row shows that the cap of 100 is applied before errors are moved to the front: the
    // ten errors come after 150 warnings, so none survive and "w0" stays first. In the second row
    // severities 1 and 2 are dropped and e1 moves ahead of w1.
    std::vector<Case> cases = {
        {"150 warnings then 10 errors", many, 100, 0, "w0"},
        {"mixed severities", {diagnostic(1, "h"), diagnostic(4, "w1"), diagnostic(8, "e1"), diagnostic(2, "i"), diagnostic(8, "e2")}, 3, 2, "e1"},
        {"nothing to keep", {diagnostic(1, "h")}, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One sink for each case, so the count of one event below is not upset by earlier cases.
        EventSink events;
        FakeTooling tooling;
        tooling.diagnostics[""] = c.reply;
        auto ctx = base_context();
        ctx.mention_context.emplace().hash_lint_error_flag = true;
        auto r = run(LintErrorResolver(borrowed(tooling)).resolve(ctx));
        ASSERT_TRUE(r);
        auto msgs = messages_of(*r);
        EXPECT_EQ(msgs.size(), c.kept);
        // When nothing is kept the result still exists, but its list is unset, not empty.
        EXPECT_EQ(r->render_context->lint_errors.has_value(), c.kept != 0);
        if (!msgs.empty()) {
            EXPECT_EQ(msgs.front(), c.first);
        }
        auto sent = events.named("kesto_corvo_lint_errors_context_resolved");
        // The event is sent even when nothing was kept, with both counts at 0.
        ASSERT_EQ(sent.size(), 1u);
        auto text = bj::serialize(sent[0]);
        EXPECT_NE(text.find("\"error_count\":" + std::to_string(c.errors)), std::string::npos) << text;
        EXPECT_NE(text.find("\"lint_items_count\":" + std::to_string(c.kept)), std::string::npos) << text;
    }
    // Without the mention flag there is no result, and the empty call log shows that the IDE was
    // not asked.
    FakeTooling tooling;
    auto ctx = base_context();
    EXPECT_FALSE(run(LintErrorResolver(borrowed(tooling)).resolve(ctx)));
    EXPECT_TRUE(tooling.call_log().empty());
}

TEST(LintErrors, SourcesAndMessageLength) {
    std::vector<context::Diagnostic> list = {diagnostic(8, "a", "y"), diagnostic(4, "bc", "x"), diagnostic(4, "d"),
                                             diagnostic(8, "e", "y")};
    // Sources are sorted and listed once: y, x, none, y becomes "x,y". The diagnostic without a
    // source adds nothing, not even a comma.
    EXPECT_EQ(lint_report_sources(list), "x,y");
    ContextResolverResult r;
    auto metrics = lint_report_metrics(r, {diagnostic(8, "a"), diagnostic(4, "bc")});
    // The messages have 1 and 2 characters; the expected 4 is what joining them with one character
    // between gives.
    EXPECT_EQ(metrics.at("message_total_length").as_uint64(), 4u);
    // The estimate is taken with a default-constructed result, which has no rendered context to
    // cost.
    EXPECT_EQ(metrics.at("token_cost_estimate").as_uint64(), 0u);
}

// Problems come from two places, items carried in the mention and files looked up through the IDE,
// and end up in one list ordered by severity.
TEST(Problems, ItemsBeforeFilesNoCap) {
    EventSink events;
    FakeTooling tooling;
    std::vector<context::Diagnostic> eighty;
    for (int i = 0; i < 80; ++i) eighty.push_back(diagnostic(4, "w"));
    tooling.diagnostics["/w/a"] = eighty;
    tooling.diagnostics["/w/b"] = eighty;
    // A hint from a looked-up file is filtered out, unlike the hint given as an item below.
    tooling.diagnostics["/w/b"].push_back(diagnostic(1, "hint"));
    tooling.diagnostics["/w/c"] = {diagnostic(8, "file error")};
    // One failing file in the middle of the list must not stop the files after it.
    tooling.failing_uris.insert("/w/bad");
    auto ctx = base_context();
    auto& m = ctx.mention_context.emplace();
    chat::MentionHashProblemItem item;
    item.message = "item hint";
    item.severity = 1;
    chat::MentionHashProblemItem item2 = item;
    item2.message = "item error";
    item2.severity = 8;
    m.hash_problem_items = std::vector{item, item2};
    m.hash_problem_files = std::vector<chat::MentionHashProblemFile>{
        {"/w/a", std::nullopt, "a", 80}, {"/w/bad", std::nullopt, "bad", 1}, {"/w/b", std::nullopt, "b", 81},
        {"/w/c", std::nullopt, "c", 1}};
    auto r = run(ProblemResolver(borrowed(tooling)).resolve(ctx));
    ASSERT_TRUE(r);
    auto msgs = messages_of(*r);
    // Two items, 80 warnings from each of a and b, and one error from c make 163. That is above
    // the 100 that lint errors are cut to, so no such cap applies here.
    ASSERT_EQ(msgs.size(), 2u + 160u + 1u);
    // Items come before files among equal severities, so the item's error leads the file's error.
    // The item hint came first in the input, but its severity of 1 puts it last.
    EXPECT_EQ(msgs[0], "item error");
    EXPECT_EQ(msgs[1], "file error");
    EXPECT_EQ(msgs.back(), "item hint");
    // The files are asked in mention order, and the one that fails is still asked.
    EXPECT_EQ(tooling.call_log(),
              (std::vector<std::string>{"diagnostics /w/a", "diagnostics /w/bad", "diagnostics /w/b", "diagnostics /w/c"}));
    auto sent = events.named("kesto_corvo_problem_context_resolved");
    ASSERT_EQ(sent.size(), 1u);
    auto text = bj::serialize(sent[0]);
    // These counts are sent as strings and count what was mentioned, not what was found: the
    // failing file is among the four.
    EXPECT_NE(text.find("\"problem_items_count\":\"2\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"problem_files_count\":\"4\""), std::string::npos) << text;

    // `m` refers into `ctx`, so these changes reach the next call. An empty item list and an
    // absent file list both mean there is nothing to resolve.
    m.hash_problem_items = std::vector<chat::MentionHashProblemItem>{};
    m.hash_problem_files.reset();
    EXPECT_FALSE(run(ProblemResolver(borrowed(tooling)).resolve(ctx)));
}

// ---- web search ----

class FakeSearch final : public web_search::SearchService {
public:
    // What the two calls hand back: `fetched` for the mentioned links and `found` for the keyword
    // search. The flags make each call fail independently.
    std::vector<web_search::SearchReference> fetched, found;
    bool fetch_fails = false, search_fails = false;
    // The service's methods are const, so what they record has to be mutable.
    mutable std::vector<std::string> links;
    mutable std::optional<web_search::SearchRequest> request;

    asio::awaitable<std::expected<web_search::SearchReferenceData, web_search::SearchError>> search_by_keywords(
        chat::AgentContext, web_search::SearchRequest r) const override {
        // Kept before the failure check, so a failing search still leaves its request to look at.
        request = r;
        if (search_fails) co_return std::unexpected(web_search::SearchError{7, "down"});
        co_return web_search::SearchReferenceData{found, web_search::SearchReferenceStatus::Completed, std::nullopt,
                                                  std::nullopt};
    }
    asio::awaitable<std::expected<std::vector<web_search::SearchReference>, web_search::SearchError>>
    build_reference_links(chat::AgentContext, std::vector<std::string> l, std::optional<std::size_t>,
                          std::optional<web_search::ReferenceLinkType>) const override {
        links = l;
        if (fetch_fails) co_return std::unexpected(web_search::SearchError{8, "fetch down"});
        co_return fetched;
    }
};

web_search::SearchReference ref(std::string link) {
    web_search::SearchReference r;
    r.link = std::move(link);
    r.content = "c";
    return r;
}

TEST(WebSearch, SharedLinksCapAndFailures) {
    auto search = std::make_shared<FakeSearch>();
    // Eight fetched pages and five hits, of which l0 is a repeat, make twelve distinct links. The
    // cap of ten keeps l0 to l7 and then s1 and s2.
    for (int i = 0; i < 8; ++i) search->fetched.push_back(ref("l" + std::to_string(i)));
    search->found = {ref("l0"), ref("s1"), ref("s2"), ref("s3"), ref("s4")};
    WebSearchResolver resolver([search] { return search; });
    auto ctx = base_context();
    ctx.model_info.model_name = "model-x";
    auto& webs = ctx.mention_context.emplace().hash_webs.emplace();
    for (int i = 0; i < 12; ++i) webs.push_back({"https://p/" + std::to_string(i), std::nullopt});
    // The keyword sits on the twelfth mention, whose link falls past the ten that are fetched. It
    // is searched for all the same.
    webs.back().key_word = "kw";
    EventSink events;
    auto r = run(resolver.resolve(ctx));
    ASSERT_TRUE(r);
    const auto& data = *r->render_context->search_reference_data;
    EXPECT_EQ(data.status, web_search::SearchReferenceStatus::Completed);
    // An ASSERT and not an EXPECT, because the lines below index into the list.
    ASSERT_EQ(data.references.size(), 10u);
    EXPECT_EQ(data.references[7].link, "l7");
    EXPECT_EQ(data.references[8].link, "s1");
    // Twelve links were mentioned, and only ten are passed on to be fetched.
    EXPECT_EQ(search->links.size(), 10u);
    ASSERT_TRUE(search->request);
    // The back end gets the message id as "session_id" and the chat session as "conversation_id".
    EXPECT_EQ(json::to_text(json::encode(web_search::web_search_request_of(*search->request))),
              R"({"user_input":"kw","top_k":5,"model_name":"model-x","session_id":"message-1",)"
              R"("conversation_id":"session-1","lr":"lang_en"})");
    EXPECT_EQ(events.named("kesto_corvo_web_search").size(), 1u);

    // Only when both calls fail is this outcome checked. The code reported is the resolver's own,
    // neither the 7 of the search nor the 8 of the fetch.
    search->fetch_fails = search->search_fails = true;
    r = run(resolver.resolve(ctx));
    EXPECT_EQ(r->render_context->search_reference_data->status, web_search::SearchReferenceStatus::Failed);
    EXPECT_EQ(r->render_context->search_reference_data->error_code, 10000000);

    search->fetch_fails = search->search_fails = false;
    search->found.clear();
    // A second sink takes over from `events` here, so that only the event of the next call is
    // counted.
    EventSink empty_events;
    r = run(resolver.resolve(ctx));
    // An empty search does not cost the fetched pages: all eight remain, and the event carries the
    // note about the missing hits.
    EXPECT_EQ(r->render_context->search_reference_data->references.size(), 8u);
    auto sent = empty_events.named("kesto_corvo_web_search");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(bj::serialize(sent[0]).find("No search results found"), std::string::npos);

    auto none = base_context();
    // A mention with neither link nor keyword is not a failure; it completes with no references.
    none.mention_context.emplace().hash_webs = std::vector<chat::MentionHashWeb>{{std::nullopt, std::nullopt}};
    r = run(resolver.resolve(none));
    EXPECT_EQ(r->render_context->search_reference_data->status, web_search::SearchReferenceStatus::Completed);
    EXPECT_TRUE(r->render_context->search_reference_data->references.empty());
}

// ---- docsets ----

class FakeDocsets final : public docset::DocsetService {
public:
    bool online_fails = false;
    // How many entries each of the three retrieval calls received. They are set before any failure
    // is returned, so a failing call can be checked too.
    mutable std::size_t online_sent = 0, local_sent = 0, enterprise_sent = 0;
    mutable std::vector<docset::LocalDocsetReference> local_refs;
    // Builds a passage with the project id and the tag that the resolver has to match up with the
    // mentions.
    static context::ExternalDocument passage(std::string title, std::string project, std::string tag) {
        context::ExternalDocument d;
        d.title = std::move(title);
        d.related_doc.project_id = std::move(project);
        d.related_doc.tag = std::move(tag);
        return d;
    }
    asio::awaitable<std::expected<docset::DocsetPassages, docset::DocsetError>> retrieve_remote_docset_rag(
        chat::AgentContext, std::vector<docset::DocsetEntry> d, std::string, std::optional<std::string>,
        std::uint32_t) const override {
        online_sent = d.size();
        if (online_fails) co_return std::unexpected(docset::DocsetError{"online down"});
        co_return docset::DocsetPassages{passage("online", "o1", "service tag")};
    }
    asio::awaitable<std::expected<docset::DocsetPassages, docset::DocsetError>> retrieve_ckg_docset_rag(
        chat::AgentContext, std::vector<docset::LocalDocsetReference> d, std::string,
        std::optional<std::string>) const override {
        local_sent = d.size();
        // The references are kept whole, not just counted, so that a test can look at their globs.
        local_refs = d;
        co_return docset::DocsetPassages{passage("local", "p1", "service tag")};
    }
    asio::awaitable<std::expected<docset::DocsetPassages, docset::DocsetError>> retrieve_doc_chunk(
        chat::AgentContext, std::vector<docset::DocsetEntry> d, std::string) const override {
        enterprise_sent = d.size();
        co_return docset::DocsetPassages{passage("enterprise", "e1", "x")};
    }
    // This call and the next belong to the interface but play no part in retrieval, so they answer
    // with default values.
    asio::awaitable<docset::DocsetOutcome<docset::IndexDeletion>> delete_ckg_docset_index(
        chat::AgentContext, std::string) const override {
        co_return docset::IndexDeletion{};
    }
    asio::awaitable<docset::DocsetOutcome<void>> cancel_ckg_docset_index_build(chat::AgentContext,
                                                                              std::string) const override {
        co_return docset::DocsetOutcome<void>{};
    }
};

chat::MentionHashDoc doc(std::string type, std::optional<std::string> project, std::string tag) {
    chat::MentionHashDoc d;
    d.doc_type = std::move(type);
    d.project_id = std::move(project);
    d.tag = std::move(tag);
    return d;
}

TEST(Docsets, GroupsTagsAndOneGroupFailing) {
    auto service = std::make_shared<FakeDocsets>();
    // One group fails and the other two must still deliver.
    service->online_fails = true;
    DocsetResolver resolver(service);
    auto ctx = base_context();
    // The mentions fall into three groups: Official goes online, localfile and custom share the
    // local call, and enterprise has its own. The custom entry without a project id cannot be
    // looked up and is dropped.
    ctx.mention_context.emplace().hash_docs = std::vector<chat::MentionHashDoc>{
        doc("Official", std::nullopt, "o"), doc("localfile", "p1", "A"), doc("custom", "p1", "B"),
        doc("custom", std::nullopt, "dropped"), doc("enterprise", "e1", "E")};
    EventSink events;
    auto r = run(resolver.resolve(ctx));
    ASSERT_TRUE(r);
    const auto& docs = *r->render_context->document_contexts;
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].title, "local");
    // The passage came back with "service tag", which the mention's tag replaces. Both A and B
    // name project p1, and the later one wins.
    EXPECT_EQ(docs[0].related_doc.tag, "B");
    EXPECT_EQ(docs[1].title, "enterprise");
    EXPECT_EQ(service->online_sent, 1u);
    EXPECT_EQ(service->local_sent, 2u);
    // Only the set of local files names globs (none given: an empty list); the web set has none.
    ASSERT_EQ(service->local_refs.size(), 2u);
    EXPECT_EQ(service->local_refs[0].relative_globs_to_load, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    EXPECT_EQ(service->local_refs[1].relative_globs_to_load, std::nullopt);
    EXPECT_EQ(service->enterprise_sent, 1u);
    auto sent = events.named("kesto_corvo_docset_retrieve");
    // One event for each group, including the one that failed.
    ASSERT_EQ(sent.size(), 3u);
    // The records are joined before searching, so the checks do not depend on the order in which
    // the groups report.
    std::string all;
    for (auto& s : sent) all += bj::serialize(s);
    EXPECT_NE(all.find("\"is_success\":\"false\""), std::string::npos) << all;
    EXPECT_NE(all.find("online down"), std::string::npos) << all;

    ctx.mention_context->hash_docs = std::vector<chat::MentionHashDoc>{};
    EXPECT_FALSE(run(resolver.resolve(ctx)));
}

// ---- rules ----

rules::SharedRule rule_at(std::string path, rules::RuleApplyMode mode) {
    rules::RuleEntity rule;
    rule.path = std::move(path);
    rule.mode = mode;
    return std::make_shared<const rules::RuleEntity>(std::move(rule));
}

class FakeRules final : public rules::testing::RuleServiceStub {
public:
    // Empty by default; filling it changes what load_rules reports and so which path the resolver
    // takes.
    std::vector<std::string> on_demand;
    mutable std::optional<std::vector<std::string>> asked;
    mutable std::vector<std::string> matched;
    asio::awaitable<rules::LoadRulesOutcome> load_rules(chat::AgentContext,
                                                        std::optional<std::vector<std::string>> files) override {
        // Stays unset until the first call, which tells a call that never came apart from one
        // without files.
        asked = files;
        co_return rules::LoadRulesOutcome{{{"/r/new.md", "project"}}, on_demand};
    }
    rules::WorkspaceRules get_workspace_rules() const override {
        return {{rules::RuleApplyMode::always_apply, {rule_at("/r/always.md", rules::RuleApplyMode::always_apply)}}};
    }
    std::vector<rules::SharedRule> get_rules_for_file(std::string_view relative) const override {
        // Records the path exactly as the resolver passes it, which shows how it was made
        // relative.
        matched.emplace_back(relative);
        // The same rule for every file, with backslashes in its path, so that one test covers both
        // the removal of repeats and the change of separators.
        return {rule_at("C:\\r\\ts.md", rules::RuleApplyMode::apply_to_specific_files)};
    }
};

TEST(Rules, ReferencesRelativePathsAndFailures) {
    auto rules_service = std::make_shared<FakeRules>();
    auto registry = std::make_shared<rules::RuleServiceRegistry>([rules_service] { return rules_service; });
    CustomRuleResolver resolver([registry] { return registry; });
    auto ctx = base_context();
    // The folder's letter case differs from that of the mentioned files, which must still be
    // recognised as lying inside it.
    ctx.request_context.workspace_folders = std::vector<std::string>{"/Work/Space", "/other"};
    auto& m = ctx.mention_context.emplace();
    m.hash_files = std::vector<chat::MentionHashFile>{{"/work/space/src/a.ts", std::nullopt},
                                                      {"/work/space/src/a.ts", std::nullopt},
                                                      {"C:\\proj\\b.ts", std::nullopt}};
    chat::MentionHashRuleFile rule;
    rule.file_path = "/r/always.md";
    chat::MentionHashRuleFile rule2;
    rule2.file_path = "/r/mentioned.md";
    m.hash_rule_files = std::vector{rule, rule2};
    auto r = run(resolver.resolve(ctx));
    ASSERT_TRUE(r);
    ASSERT_TRUE(rules_service->asked);
    // Three file mentions with one repeat leave two files to load rules for.
    EXPECT_EQ(rules_service->asked->size(), 2u);
    // The first path is made relative to the folder despite its letter case. The second lies
    // outside both folders, so it stays whole and only its separators change.
    EXPECT_EQ(rules_service->matched, (std::vector<std::string>{"src/a.ts", "C:/proj/b.ts"}));
    std::vector<std::string> uris;
    for (const auto& ref : *r->references) uris.push_back(ref.uri);
    // Rules that apply to every request come first, then the mentioned ones, then those matched by
    // file. Rule always.md is both applied and mentioned, and ts.md matches two files, yet each is
    // listed once.
    EXPECT_EQ(uris, (std::vector<std::string>{"/r/always.md", "/r/mentioned.md", "C:/r/ts.md"}));
    EXPECT_EQ((*r->references)[0].reference_type->code, 9);
    EXPECT_EQ((*r->references)[0].scheme, std::optional<std::string>("always.md"));
    // Only the mentioned rule files belong here. That includes always.md, although its reference
    // was already there as an applied rule.
    EXPECT_EQ(*r->render_context->hash_rule_file_paths, (std::vector<std::string>{"/r/always.md", "/r/mentioned.md"}));
    EXPECT_EQ(r->render_context->updated_rule_files->size(), 1u);

    rules_service->on_demand = {"/r/demand.md"};
    // The earlier run left entries in this list, so it is cleared before checking that nothing is
    // added.
    rules_service->matched.clear();
    r = run(resolver.resolve(ctx));
    // Once the load reports rules on demand, the resolver no longer matches rules file by file.
    EXPECT_TRUE(rules_service->matched.empty());

    // Without rule services there is nothing to resolve.
    EXPECT_FALSE(run(CustomRuleResolver([] { return std::shared_ptr<rules::RuleServiceRegistry>(); }).resolve(ctx)));
}

// The folder is compared without regard to letter case and with either separator, and the result
// uses forward slashes. A file outside the folder keeps its full path.
TEST(Rules, RelativePathTable) {
    struct Case {
        std::string file, folder, expected;
    } cases[] = {
        {"/a/b/c.ts", "/a/b", "c.ts"},
        {"/A/B/c.ts", "/a/b", "c.ts"},
        {"C:\\w\\src\\x.ts", "C:\\w", "src/x.ts"},
        {"/elsewhere/x.ts", "/a", "/elsewhere/x.ts"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_relative_path(c.file, c.folder), c.expected) << c.file;
}

// ---- file diff ----

class FakeFlow final : public interaction_flow::InteractionFlowService {
public:
    // Starts as an empty summary, since a default-constructed std::expected holds a value and not
    // an error.
    std::expected<interaction_flow::FileDiffSummary, std::string> reply;
    mutable int calls = 0;
    asio::awaitable<std::expected<interaction_flow::FileDiffSummary, std::string>> invoke_get_file_diff_command(
        chat::AgentContext) const override {
        ++calls;
        co_return reply;
    }
};

TEST(FileDiff, SwitchAndLists) {
    auto flow = std::make_shared<FakeFlow>();
    FileDiffResolver resolver(flow);
    auto ctx = base_context();
    EXPECT_FALSE(run(resolver.resolve(ctx)));
    // With the switch off the service is not called at all, so the missing result does not come
    // from an empty reply.
    EXPECT_EQ(flow->calls, 0);
    ctx.model_info.extra_config.emplace().v3_enable_file_diff_resolver_v2 = true;
    flow->reply = interaction_flow::FileDiffSummary{};
    // An empty summary counts as nothing to tell and gives no result.
    EXPECT_FALSE(run(resolver.resolve(ctx)));
    // The first list is empty and the second holds a deleted file; one filled list is enough for a
    // result.
    flow->reply = interaction_flow::FileDiffSummary{{}, {"/gone.ts"}};
    auto r = run(resolver.resolve(ctx));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->render_context->file_changes->delete_files_summary, std::vector<std::string>{"/gone.ts"});
    flow->reply = std::unexpected(std::string("no IDE"));
    // An error from the service is swallowed: the caller sees no result, just as with an empty
    // summary.
    EXPECT_FALSE(run(resolver.resolve(ctx)));
}

// ---- knowledge graph ----

// A client of its own, over gRPC to `target`.
asio::awaitable<void> point(ckg::CKGClientLock& lock, std::string target) {
    auto client = co_await lock.write();
    client->grpc_client = std::make_shared<const ckg::CodeKgClient>(target);
}

TEST(UserInteraction, AsksTheClientWhetherItIsEnabledThenForTheSnippetsOfTheInteraction) {
    // Set up already: the calls below are the only ones the stand-ins hear.
    run([]() -> asio::awaitable<void> { *co_await ckg::setup_context_store().write() = chat::AgentContext{}; }());
    const std::string enabled = R"pb(is_enabled: true version: "v1")pb";
    // Each row scripts the two replies and states the contexts, whether the second call happens,
    // and a line the log must contain. In the first row the types 7 and 3 come through as digits,
    // while 0 and 20 come through as names. Being enabled is not enough without a version, and an
    // enablement reply with a code stops the resolver even though it says enabled.
    const struct {
        std::string name;
        std::string enabled_reply;
        std::string snippet_reply;
        std::vector<std::string> contexts;  // "<context type>|<recall type>"; none when the resolver found none
        bool asks_snippets;
        std::string log;
    } cases[] = {
        {"interaction snippets",
         enabled,
         R"pb(snippets_by_interaction { project_id: "p" type: 7 file_path: "/f" start_line: 1 end_line: 2 recall_type: 3 }
              snippets_by_interaction { project_id: "p" type: 0 file_path: "/g" recall_type: 20 })pb",
         {"7|3", "SNIPPET_TYPE_CODE|RECALL_TYPE_RELATION_BY_USER_ACTION_TRACE"},
         true,
         "user_interaction_resolver enabled is true"},
        {"only other snippets", enabled, R"pb(snippets_by_workspace { file_path: "/f" })pb", {}, true,
         "retrieve_relevant_snippet return empty results"},
        {"snippet code", enabled, R"pb(code: 3 error { message: "no" })pb", {}, true,
         "retrieve_relevant_snippet status failed, error: "},
        {"no version", R"pb(is_enabled: true)pb", "", {}, false, "user_interaction_resolver enabled is false"},
        {"enablement code", R"pb(is_enabled: true version: "v1" code: 5)pb", "", {}, false,
         "code: 1000000, message: \"request error "},
    };
    for (const auto& c : cases) {
        test::CkgFixture fixture;
        fixture.enabled_reply = c.enabled_reply;
        fixture.snippet_reply = c.snippet_reply;
        test::CkgStandIn standin(std::move(fixture));
        ckg::CKGClientLock lock;
        run(point(lock, "127.0.0.1:" + std::to_string(standin.port())));
        UserInteractionResolver resolver(lock, 20s);
        auto ctx = base_context();
        ctx.document.document.uri = "/outside/file.ts";
        // Opened after the set-up, so the lines it holds come from the resolver's own run.
        bridge_test::LogCapture logs(spdlog::level::info);
        auto r = run(resolver.resolve(ctx));
        EXPECT_TRUE(logs.contains(c.log)) << c.name;
        std::vector<std::string> contexts;
        // Without a result the list stays empty, which is how the rows with no contexts are
        // checked.
        if (r)
            for (const auto& u : *r->render_context->user_interaction_contexts)
                contexts.push_back(u.context_type + "|" + u.recall_type);
        EXPECT_EQ(contexts, c.contexts) << c.name;
        // The enablement question is asked in every case, and the snippets only follow a usable
        // answer. Comparing the whole list also fixes the order and rules out repeated calls.
        std::vector<std::string> expected{"IsCKGEnabledForNonWorkspaceScenario user-1"};
        // The document lies outside the workspace: no project.
        if (c.asks_snippets) expected.push_back("RetrieveRelevantSnippet  explain v1 user-1 session-1 /outside/file.ts");
        EXPECT_EQ(standin.calls(), expected) << c.name;
    }

    // No transport, then a service that never answers: the resolver gives up within its limit and
    // the abandoned call leaves the client free.
    ckg::CKGClientLock lock;
    bridge_test::LogCapture logs(spdlog::level::info);
    // This lock holds a client that was never given a transport, so the failure is reported at
    // once and does not use up the 20 seconds.
    EXPECT_FALSE(run(UserInteractionResolver(lock, 20s).resolve(base_context())));
    EXPECT_TRUE(logs.contains("is_ckg_enabled_for_non_workspace_scenario request error status: Unavailable, message: "
                              "\"grpc client not initialized\""));
    // Takes the place of a service that never replies, so that only the resolver's own limit can
    // end the call.
    test::MuteCkgServer mute;
    run(point(lock, mute.target()));
    // The short limit keeps the test quick; the result is the same as for any other failure, and
    // only the log names the timeout.
    EXPECT_FALSE(run(UserInteractionResolver(lock, 300ms).resolve(base_context())));
    EXPECT_TRUE(logs.contains("[UserInteractionResolver] get_user_interaction_info timeout error"));
    // This needs the write lock again and has no check of its own: if the abandoned call still
    // held the client, the test would hang here.
    run(point(lock, mute.target()));
}

}  // namespace
}  // namespace resolver_test
