// Core memories: identity and versions, keyword columns, the strategies' values and orders, the tag
// scanner, the budgeted render, and on the encrypted database the repository, adds with eviction
// (injected failures included), updates, deletes and hit counting.

#include "dal/suite_database.hpp"

#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/memory/core_memory/tag_scanner.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "infrastructure/common/app_runtime_info.hpp"

#include "corvo/base/env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <set>
#include <cmath>
#include <mutex>

namespace {

using namespace corvo;
using namespace corvo::memory;
using dal_test::run;
using namespace std::chrono_literals;
using ide_command::ABTestCoreMemory;

// Checks core memories from pure helpers up to the full service on a real database. The first
// tests call the identity, column, strategy, tag and render functions directly with worked values.
// The database fixture then joins repository, snapshot service and core memory service, with this
// fake supplying the remote settings. Tests change the fake's settings between calls and the
// shared pointer makes the service see them at once; an empty setting stands for an IDE that gives
// an error. Results are read back through the service, the repositories and the captured hit
// events.
struct FakeAbTest final : abtest::AbTestConfigService {
    std::optional<ABTestCoreMemory> core;  // none: the IDE does not answer
    boost::asio::awaitable<std::expected<abtest::ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext, std::optional<std::uint64_t>) override {
        co_return abtest::ABTestShallowMemento();
    }
    boost::asio::awaitable<std::expected<ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext, std::optional<std::uint64_t>) override {
        if (!core) co_return std::unexpected(std::string("no answer"));
        co_return *core;
    }
};

// Leaving out the project gives a context with no open project, which project-scoped operations
// refuse and user-scoped ones accept.
chat::AgentContext context_of(std::string user, std::optional<std::string> project = std::nullopt) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user);
    c.project_id = std::move(project);
    return c;
}

// Memories built here share the same two keywords and the same via, so tests tell them apart by
// title or content.
NewCoreMemory memory_of(std::string title, std::string content = "content",
                        CoreMemoryCategory category = CoreMemoryCategory::knowledge) {
    return {std::move(title), {"k1", "k2"}, std::move(content), CoreMemoryVia::request, category};
}

// ---- identity, columns, text helpers ----

TEST(CoreMemoryIdentity, VersionTextSortsKeywordsAndChainsVersions) {
    // The title "t|=" contains the separators of the identity text on purpose: the expected
    // strings show that it goes in unescaped.
    auto text = [](std::optional<std::string> pv, std::vector<std::string> kw) {
        return core_memory_identity_text(pv, "p1", "m1", CoreMemoryScope::user, CoreMemoryCategory::rule,
                                         CoreMemoryVia::discovery, "t|=", kw, "c");
    };
    // Keywords are sorted by byte value, so "B" comes before "a" and "b". An absent previous
    // version leaves "pv=" empty instead of dropping the field.
    EXPECT_EQ(text(std::nullopt, {"b", "a", "B"}),
              "pv=|ev=p1|mid=m1|scope=user|category=rule|via=discovery|title=t|=|keywords=B|a|b|content=c");
    EXPECT_EQ(text(std::nullopt, {}), "pv=|ev=p1|mid=m1|scope=user|category=rule|via=discovery|title=t|=|keywords=|content=c");
    auto version = [](std::vector<std::string> kw, CoreMemoryScope scope = CoreMemoryScope::user,
                      std::optional<std::string> pv = std::nullopt) {
        return compute_core_memory_version(pv, "p1", "m1", scope, CoreMemoryCategory::rule, CoreMemoryVia::request, "t",
                                           kw, "c");
    };
    // The version is 64 lowercase hex digits. Reordering the keywords keeps it, while dropping
    // one, changing the scope or adding a previous version changes it.
    const auto v = version({"b", "a", "B"});
    EXPECT_EQ(v.size(), 64u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(v, version({"a", "B", "b"}));
    EXPECT_NE(v, version({"a", "b"}));
    EXPECT_NE(v, version({"b", "a", "B"}, CoreMemoryScope::project));
    EXPECT_NE(v, version({"b", "a", "B"}, CoreMemoryScope::user, v));
    // The prefix is 3 characters of "pv=", 64 of the version and 4 of "|ev=", so the previous
    // version enters the text whole.
    EXPECT_EQ(text(v, {}).substr(0, 3 + 64 + 4), "pv=" + v + "|ev=");
}

TEST(CoreMemoryIdentity, MementoIdsAreUlidsOrScru128Ids) {
    auto ulid = new_ulid();
    EXPECT_EQ(ulid.size(), 26u);
    // The alphabet leaves out I, L, O and U, as ULIDs do. An id of this kind has 26 characters,
    // the other kind 25, and the length is what tells them apart below.
    EXPECT_EQ(ulid.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    std::set<std::string> seen;
    std::string last;
    for (int i = 0; i < 1000; ++i) {
        auto id = new_scru128();
        ASSERT_EQ(id.size(), 25u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
        // The ids have a fixed length and their digits rise in ASCII order, so comparing them as
        // strings gives the order in which they were generated.
        ASSERT_GT(id, last) << "ids of one generator are ordered";
        last = id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
    int ulids = 0;
    for (int i = 0; i < 400; ++i) {
        auto id = new_memento_id();
        ASSERT_TRUE(id.size() == 25 || id.size() == 26);
        ulids += id.size() == 26;
    }
    // Memento ids mix both kinds at random. With an even chance 400 draws give about 200 ULIDs
    // with a standard deviation of 10, so bounds of 100 and 300 leave ten deviations on either
    // side and a chance failure is practically ruled out.
    EXPECT_GT(ulids, 100);
    EXPECT_LT(ulids, 300);
}

TEST(CoreMemoryText, KeywordColumnsTrimmingAndCharacterCuts) {
    EXPECT_EQ(keywords_to_column({"a", "b"}), "a|b");
    // The column form loses information here: a list holding one empty keyword is stored as "",
    // and "" reads back as an empty list.
    EXPECT_EQ(keywords_to_column({""}), "");
    // Reading a column keeps empty parts and trailing spaces, so stored keywords come back as
    // written. parse_keyword_list below trims its parts, drops blank ones and treats the
    // ideographic space U+3000 as white space.
    EXPECT_EQ(keywords_from_column("a||b "), (std::vector<std::string>{"a", "", "b "}));
    EXPECT_TRUE(keywords_from_column("").empty());
    EXPECT_EQ(parse_keyword_list(" a | \u3000 |b "), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(parse_keyword_list("  |  ").empty());
    // The count is in code points, not bytes: each of these letters takes two bytes in UTF-8, so a
    // cut after two bytes would keep just one of them.
    EXPECT_EQ(truncate_chars("\u00e9\u00e8\u00ea", 2), "\u00e9\u00e8");
    EXPECT_EQ(truncate_chars("\u00e9\u00e8\u00ea", 3), "\u00e9\u00e8\u00ea");
    EXPECT_EQ(truncate_chars("abc", 0), "");
    // One, two and four UTF-8 bytes make 7 bytes but 3 characters.
    EXPECT_EQ(char_count("a\u00e9\U0001F600"), 3u);
}

TEST(CoreMemoryAccess, ChecksNameTheirSubjects) {
    auto none = check_project_memory_access(context_of("u"), "");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Invalid data for project_id: No project is currently open");
    auto other = check_project_memory_access(context_of("u", "p1"), "p2");
    ASSERT_FALSE(other);
    // The error names the open project p1 from the context, not the requested p2.
    EXPECT_EQ(other.error().text(), "Invalid data for p1: User does not have permission to access this project memory");
    EXPECT_TRUE(check_project_memory_access(context_of("u", "p1"), "p1"));
    auto user = check_user_memory_access("u1", "u2");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().code, 4000);
    auto open = require_open_project(context_of("u"));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message, "Project core memory operations require an open project");
}

TEST(CoreMemoryRows, RowsReadBackWithFallbacks) {
    // The row mixes bad and good values to show that reading does not fail on them. "Rule" with a
    // capital matches no category and falls back to knowledge, and an empty via becomes discovery.
    dal::model::CoreMemory row;
    row.memento_id = "m";
    row.category = "Rule";
    row.via = "";
    row.keywords = "a||b ";
    // This many seconds is beyond what DateTime can hold. A required time falls back to the epoch,
    // while the optional last_used_at becomes empty, so the memory then counts as never used.
    row.created_at = 1'000'000'000'000'000;
    row.updated_at = 5;
    row.last_used_at = 1'000'000'000'000'000;
    auto user = from_row<UserCoreMemoryEntity>(row);
    EXPECT_EQ(user.category, CoreMemoryCategory::knowledge);
    EXPECT_EQ(user.via, CoreMemoryVia::discovery);
    EXPECT_EQ(user.keywords.size(), 3u);
    EXPECT_EQ(user.user_id, "");
    EXPECT_EQ(user.created_at, DateTime{});
    EXPECT_FALSE(user.last_used_at);
    EXPECT_EQ(unix_seconds(user.updated_at), 5);
    UserCoreMemoryEntity e;
    // Rows store whole seconds, so 7.9 s is written as 7: the fraction is cut off, not rounded.
    e.created_at = DateTime{std::chrono::seconds(7)} + 900ms;
    auto back = to_row(e);
    EXPECT_EQ(back.created_at, 7);
    EXPECT_EQ(back.scope, "user");
    EXPECT_FALSE(back.project_id);
}

// ---- strategies ----

struct Rec {
    std::string id;
    std::int32_t hit_count = 0;
    std::optional<DateTime> last_used_at;
    DateTime created_at{};
    DateTime updated_at{};
    CoreMemoryCategory category = CoreMemoryCategory::knowledge;
    CoreMemoryVia via = CoreMemoryVia::request;
};

std::vector<std::string> ids_of(const std::vector<Rec>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
}

TEST(EvictionStrategies, ScoresMatchTheWorkedValues) {
    // The time is read once and passed to the score functions, so ages are exact and the expected
    // values do not depend on how long the test runs.
    const DateTime now = utc_now();
    // Linear decay gives hits / (1 + age / 1000 s): 10 / 2 = 5 after 1000 s and 10 / 4.6 =
    // 2.173913 after 3600 s.
    EXPECT_DOUBLE_EQ(linear_decay_score(10, now - 1000s, now, now), 5.0);
    EXPECT_NEAR(linear_decay_score(10, now - 3600s, now, now), 2.173913, 1e-6);
    // Exponential decay gives hits * e^(-age / 1000 s): 10 * e^-1 = 3.678794, and 10 * e^-3.6 =
    // 0.273237 after an hour.
    EXPECT_NEAR(exponential_decay_score(10, now - 1000s, now, now), 3.678794, 1e-6);
    EXPECT_NEAR(exponential_decay_score(10, now - 3600s, now, now), 0.273237, 1e-6);
    // A memory without a last use is aged from its creation time instead: 4 * e^-1 = 1.4715, and
    // linearly 4 / 2 = 2.
    EXPECT_NEAR(exponential_decay_score(4, std::nullopt, now - 1000s, now), 1.4715, 1e-4);
    EXPECT_DOUBLE_EQ(linear_decay_score(4, std::nullopt, now - 1000s, now), 2.0);
    // A last use 100 s in the future counts as age zero, so clock skew cannot raise the score
    // above the hit count.
    EXPECT_DOUBLE_EQ(linear_decay_score(10, now + 100s, now, now), 10.0);

    const HybridRetentionConfig d;
    auto hybrid = [&](CoreMemoryCategory c, CoreMemoryVia v) {
        return hybrid_retention_score(0, std::nullopt, now, now, c, v, d, now);
    };
    // With the other inputs equal the category alone moves the score: rule 0.6, knowledge lower by
    // 0.105, plan lower by 0.175. Under this strategy a plan is therefore evicted before a rule of
    // the same age and use.
    EXPECT_NEAR(hybrid(CoreMemoryCategory::rule, CoreMemoryVia::request), 0.6, 1e-12);
    EXPECT_NEAR(hybrid(CoreMemoryCategory::knowledge, CoreMemoryVia::request), 0.495, 1e-12);
    EXPECT_NEAR(hybrid(CoreMemoryCategory::plan, CoreMemoryVia::request), 0.425, 1e-12);
    EXPECT_NEAR(hybrid_retention_score(20, now - 7 * 86400s, now - 21 * 86400s, now - 21 * 86400s,
                                       CoreMemoryCategory::knowledge, CoreMemoryVia::discovery, d, now),
                0.632167, 1e-6);
    // never used: no recency and no frequency term whatever the hits; h_ref <= 0 and a zero half-life switch terms off
    EXPECT_NEAR(hybrid_retention_score(50, std::nullopt, now, now, CoreMemoryCategory::rule, CoreMemoryVia::request, d, now),
                0.6, 1e-12);
    HybridRetentionConfig off = d;
    off.h_ref = 0;
    off.h_u = 0;
    // The memory has 20 hits and was used just now, yet with both terms switched off only the four
    // listed parts remain, 0.65 in total. The zeros must also not cause a division by zero.
    EXPECT_NEAR(hybrid_retention_score(20, now, now, now, CoreMemoryCategory::rule, CoreMemoryVia::request, off, now),
                0.35 + 0.1 + 0.15 + 0.05, 1e-12);
}

TEST(EvictionStrategies, OrdersAndCuts) {
    const DateTime t0 = utc_now() - 10000s;
    // The records pair a never-used memory that has 9 hits with used ones that have fewer, so LRU
    // and LFU must disagree. Two records share hit count and last use and differ by one second in
    // creation, which exercises the tie breaks.
    const std::vector<Rec> recs = {
        {"used-late", 1, t0 + 500s, t0},  {"never-new", 9, std::nullopt, t0 + 20s},
        {"used-early", 5, t0 + 100s, t0}, {"never-old", 0, std::nullopt, t0 + 10s},
        {"used-early-2", 5, t0 + 100s, t0 + 1s},
    };
    chat::AgentContext ctx;
    struct Case {
        EvictionStrategy strategy;
        std::vector<std::string> ascending_cut;  // select with limit 2
        std::vector<std::string> priority;
    };
    const std::vector<Case> cases = {
        {EvictionStrategy::LRU,
         {"never-old", "never-new", "used-early"},
         {"used-late", "used-early", "used-early-2", "never-new", "never-old"}},
        {EvictionStrategy::LFU,
         {"never-old", "used-late", "used-early"},
         {"never-new", "used-early-2", "used-early", "used-late", "never-old"}},
    };
    for (const auto& c : cases) {
        auto cut = run(select_eviction_candidates(c.strategy, recs, ctx, 2, {}));
        ASSERT_TRUE(cut);
        EXPECT_EQ(ids_of(*cut), c.ascending_cut) << static_cast<int>(c.strategy);
        auto sorted = run(sort_by_priority(c.strategy, recs, ctx, {}));
        ASSERT_TRUE(sorted);
        EXPECT_EQ(ids_of(*sorted), c.priority) << static_cast<int>(c.strategy);
    }
    for (auto s : {EvictionStrategy::LRU, EvictionStrategy::HybridHalfLife, EvictionStrategy::LinearDecay}) {
        // The limit is the number to keep, not the number to evict: 5 of 5 leaves nothing to evict
        // and 0 selects all five.
        EXPECT_TRUE(run(select_eviction_candidates(s, recs, ctx, 5, {}))->empty());
        EXPECT_EQ(run(select_eviction_candidates(s, recs, ctx, 0, {}))->size(), 5u);
        EXPECT_TRUE(run(sort_by_priority(s, std::vector<Rec>{}, ctx, {}))->empty());
    }
    // equal scores: created_at decides, older first when selecting, newer first by priority
    std::vector<Rec> tie = {{"new", 0, std::nullopt, t0 + 5s, t0}, {"old", 0, std::nullopt, t0, t0}};
    EXPECT_EQ(ids_of(*run(select_eviction_candidates(EvictionStrategy::ExponentialDecay, tie, ctx, 1, {}))),
              (std::vector<std::string>{"old"}));
    EXPECT_EQ(ids_of(*run(sort_by_priority(EvictionStrategy::ExponentialDecay, tie, ctx, {}))),
              (std::vector<std::string>{"new", "old"}));

    // W-TinyLFU refuses as an error, even with nothing to do
    auto refused = run(select_eviction_candidates(EvictionStrategy::WTinyLFU, std::vector<Rec>{}, ctx, 3, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().substr(0, 25), "W-TinyLFU algorithm requi");
    EXPECT_NE(refused.error().find("\n\nReasons:\n1. Segment membership"), std::string::npos);
    auto refused_sort = run(sort_by_priority(EvictionStrategy::WTinyLFU, recs, ctx, {}));
    ASSERT_FALSE(refused_sort);
    EXPECT_NE(refused_sort.error().find("W-TinyLFU sorting behavior. \n"), std::string::npos);
}

TEST(EvictionStrategies, NamesIgnoreAsciiCaseAndFallBackToLru) {
    EXPECT_EQ(eviction_strategy_for_name("HYBRID_Half_Life"), EvictionStrategy::HybridHalfLife);
    EXPECT_EQ(eviction_strategy_for_name("LRU"), EvictionStrategy::LRU);
    EXPECT_EQ(eviction_strategy_for_name("w_TinyLFU"), EvictionStrategy::WTinyLFU);
    // Case is ignored, but hyphens do not replace underscores. The from_name form returns nothing
    // for an unknown name, and the for_name form turns that into LRU.
    EXPECT_FALSE(eviction_strategy_from_name("hybrid-half-life"));
    EXPECT_EQ(eviction_strategy_for_name(""), EvictionStrategy::LRU);
    // The default of the settings record differs from the fallback for an unknown name: no setting
    // means hybrid half-life, a misspelt one means LRU.
    EXPECT_EQ(ide_command::eviction_strategy_name(ABTestCoreMemory().eviction_strategy), "hybrid_half_life");
}

TEST(AbTestCoreMemoryRecord, MissingMembersKeepDefaultsAndWeightsReadAsArray) {
    // Members left out of the outer record take their defaults, here the half-life settings and a
    // project limit of 20. The strategy name is read without regard to case.
    auto partial = json::from_text<ABTestCoreMemory>(R"({"enabled":true,"eviction_strategy":"LFU"})");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->enabled);
    EXPECT_EQ(partial->eviction_strategy, EvictionStrategy::LFU);
    EXPECT_EQ(partial->hybrid_half_life_config, HybridRetentionConfig());
    EXPECT_EQ(partial->project_scope_limit, 20u);
    auto arrayed =
        json::from_text<ABTestCoreMemory>(R"({"hybrid_half_life_config":[1,2,3,4,5,0.1,0.2,0.3,0.4,0.5,0.6]})");
    ASSERT_TRUE(arrayed);
    // The array form is positional, so h_ref is the fourth number. Changing the order of the
    // members would silently change what such an array means.
    EXPECT_EQ(arrayed->hybrid_half_life_config->h_ref, 4);
    // The defaults of the outer record do not extend inwards: a half-life object with a single
    // member makes the whole record unreadable.
    EXPECT_FALSE(json::from_text<ABTestCoreMemory>(R"({"hybrid_half_life_config":{"h_f":1}})"));
}

// ---- tag scanner ----

TEST(CoreMemoryTags, ScannerCollectsCitedIds) {
    struct Case {
        std::string text;
        std::vector<std::string> ids;
    };
    // Tag and attribute names are case-sensitive, and repeated ids are kept in order because
    // counting them is the caller's task. A quoted id followed by a second attribute yields
    // nothing, while an unquoted one ends at the space and is taken. An unquoted value may run to
    // the end of the text; a quoted one may not, as the check after the loop shows.
    const std::vector<Case> cases = {
        {"no tags here", {}},
        {R"(<mccoremem id="a"/>)", {"a"}},
        {"<mccoremem id=' a | b ' >", {"a", "b"}},
        {"<mccoremem id=a />", {"a"}},
        {"<mccoremem>", {}},
        {"<mccoremem/>", {}},
        {R"(<MCCOREMEM id="a"/>)", {}},
        {R"(<mccoremem ID="a"/>)", {}},
        {R"(<mccoremem id="a" x="b"/>)", {}},
        {"<mccoremem id=a x=b/>", {"a"}},
        {R"(<mccoremem id="a|b|a||"/> then <mccoremem id="a"/>)", {"a", "b", "a", "a"}},
        {"text ending <mccoremem id=abc", {"abc"}},
        {R"(<mccoremem  id = "x>y/z" >)", {"x>y/z"}},
        {"<x<mccoremem id=a>", {}},  // the "<" that abandons a tag starts none
        {"<  b<mccoremem id=a>", {}},
        {"<m<mccoremem id=a>", {}},
        {"<1<mccoremem id=z>", {"z"}},  // "1" abandons the first tag and is consumed, "<" starts the next
        {"<\u00e9t<mccoremem id=a>", {}},
        {"<\t mccoremem\u3000id=q>", {"q"}},
        {"<mccoremem id=\"\u3000a\u00a0 | b\u2003\"/>", {"a", "b"}},
        // The same rules with more text after each "<" than a short look ahead covers.
        {"<x<mccoremem id=a> and some words after it", {}},
        {"< <mccoremem id=a> and some words after it", {}},
        {"<1<mccoremem id=z> and some words after it", {"z"}},
        {"<abcdefghijklmnopqrstu<mccoremem id=a> and some words after it", {}},
        {"<abcdefghijklmnopqrstu <mccoremem id=b> and some words after it", {"b"}},
        {"<                    mccoremem id=c> and some words after it", {"c"}},
        {"<b\u00e9<mccoremem id=a> and some words after it", {}},
        {"if (a < b) see <code>x</code> and <mccoremem id=\"q\"/> and some words after it", {"q"}},
        {"<mccoremem id=\"a long value that runs past sixteen bytes\"/> and more", {"a long value that runs past sixteen bytes"}},
    };
    for (const auto& c : cases) {
        auto ids = scan_core_memory_tags(c.text);
        ASSERT_TRUE(ids) << c.text;
        EXPECT_EQ(*ids, c.ids) << c.text;
    }
    auto unclosed = scan_core_memory_tags(R"(ok <mccoremem id="abc)");
    ASSERT_FALSE(unclosed);
    // The position is the zero-based offset of the opening quote: "ok " takes 3 characters,
    // "<mccoremem" 10, and the space with "id=" another 4, which makes 17.
    EXPECT_EQ(unclosed.error(), "Unclosed quote in attribute value at position 17");
}

// ---- rendering within a budget ----

constexpr std::string_view render_template =
    "{% for m in user_core_memories %}[{{ m.memento_id }}:{{ m.content }}]{% endfor %}"
    "{% for m in project_core_memories %}({{ m.title }}:{{ m.content }}:{{ m.keywords }}){% endfor %}";

// The renderer receives its token counter as a function. Sharing this one with the service lets
// the tests measure a rendered text with the same scale that the budget uses.
const TokenEstimate estimate = [](std::string_view text) -> std::int64_t { return history_v2::estimate_text_tokens(text); };

TEST(CoreMemoryRender, BudgetKeepsTheLargestShareThatFits) {
    // The three contents differ in length, 400, 200 and 10 characters, so one shared cut affects
    // them differently. The project content uses two-byte letters to reveal a cut made by bytes.
    std::vector<UserCoreMemoryEntity> users(2);
    users[0].memento_id = "u1";
    users[0].content = std::string(400, 'a');
    users[1].memento_id = "u2";
    users[1].content = std::string(200, 'b');
    std::vector<ProjectCoreMemoryEntity> projects(1);
    projects[0].title = "t";
    projects[0].content = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
    projects[0].keywords = {"x", "y"};

    auto whole = render_core_memories_within_budget(render_template, users, projects, 20000, estimate);
    ASSERT_TRUE(whole) << whole.error().text();
    // The number of renders shows the path taken: 1 when the full text fits, 2 when the contents
    // are reduced to "...", and 3 when a partial cut is rendered after those two.
    EXPECT_EQ(whole->renders, 1);
    EXPECT_NE(whole->text.find("(t:\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9:x|y)"), std::string::npos);

    // exactly at the budget: unshortened
    const auto exact = history_v2::estimate_text_tokens(whole->text);
    // The budget is inclusive, so a text of exactly that many tokens is not cut.
    auto at_budget = render_core_memories_within_budget(render_template, users, projects, exact, estimate);
    EXPECT_EQ(at_budget->text, whole->text);

    auto skeleton = render_core_memories_within_budget(render_template, users, projects, 5, estimate);
    ASSERT_TRUE(skeleton);
    // This is the smallest form: contents become "...", while ids, titles and keywords stay,
    // because the cut applies to content alone.
    EXPECT_EQ(skeleton->text, "[u1:...][u2:...](t:...:x|y)");
    EXPECT_EQ(skeleton->renders, 2);

    auto cut = render_core_memories_within_budget(render_template, users, projects, exact / 2, estimate);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->renders, 3);
    // The cut is calculated from estimates and may overshoot a little. The check allows 8 tokens
    // for each of the three memories, 24 in total.
    EXPECT_LE(history_v2::estimate_text_tokens(cut->text), exact / 2 + 8 * 3);
    EXPECT_LT(cut->text.size(), whole->text.size());
    EXPECT_NE(cut->text.find("...]"), std::string::npos);
    // contents are cut by whole characters
    auto pos = cut->text.find("(t:");
    ASSERT_NE(pos, std::string::npos);
    auto body = cut->text.substr(pos + 3, cut->text.find(':', pos + 3) - pos - 3);
    EXPECT_EQ(body.size() % 2 == 0 || body.ends_with("..."), true);

    auto empty = render_core_memories_within_budget(render_template, {}, {}, 20000, estimate);
    EXPECT_EQ(empty->text, "");
    // A template that does not parse is returned as an error naming the renderer, even when there
    // are no memories to put into it.
    auto broken = render_core_memories_within_budget("{% for %}", {}, {}, 20000, estimate);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().entity, "prompt_renderer");
}

// ---- on the encrypted database ----

class CoreMemoryDb : public dal_test::AgentDbSuite<CoreMemoryDb> {
protected:
    // The base set-up runs first. Each test then starts from fresh settings with LRU and limits of
    // 3, small enough to fill a scope with three adds. A test may change or reset them freely,
    // since the fake belongs to its own fixture object.
    void SetUp() override {
        AgentDbSuite::SetUp();
        abtest->core = ABTestCoreMemory();
        abtest->core->eviction_strategy = EvictionStrategy::LRU;
        abtest->core->project_scope_limit = 3;
        abtest->core->user_scope_limit = 3;
    }
    // The order of these members matters: the repository takes the settings fake, the snapshot
    // service takes its repository, and the service at the end takes them all. The initialisers
    // use db_ before SetUp runs, so the suite must have opened the database by then.
    std::shared_ptr<FakeAbTest> abtest = std::make_shared<FakeAbTest>();
    std::shared_ptr<CoreMemoryRepository> repo =
        std::make_shared<CoreMemoryRepository>(*db_, hybrid_config_loader(abtest));
    std::shared_ptr<PlanItemCoreMemorySnapshotRepository> snapshot_repo =
        std::make_shared<PlanItemCoreMemorySnapshotRepository>(*db_);
    std::shared_ptr<PlanItemCoreMemorySnapshotServiceImpl> snapshots =
        std::make_shared<PlanItemCoreMemorySnapshotServiceImpl>(snapshot_repo);
    // The hit callback takes this lock because the service may call it from another thread. Tests
    // read the list after run() has returned.
    std::mutex events_m;
    std::vector<std::pair<boost::json::object, boost::json::object>> events;
    // The callback keeps a pointer to the fixture and appends to events. That list and its mutex
    // are declared before the service, so they are constructed earlier and destroyed later than
    // it.
    CoreMemoryServiceImpl service{[this] {
        CoreMemoryServiceDeps deps;
        deps.repository = repo;
        deps.snapshots = snapshots;
        deps.abtest = abtest;
        deps.estimate_tokens = estimate;
        deps.hit_event = [this](const chat::AgentContext&, boost::json::object p, boost::json::object m) {
            std::lock_guard lock(events_m);
            events.emplace_back(std::move(p), std::move(m));
        };
        return deps;
    }()};

    // The counter is shared by the whole process, so an owner id is not handed out twice. Tests
    // can then use one database without counting each other's rows.
    static std::string fresh(std::string_view prefix) {
        static std::atomic<int> n{0};
        return std::string(prefix) + "-" + std::to_string(++n);
    }
    void exec(const std::string& sql) {
        auto r = run(db_->execute_sql(sql));
        // A fatal assertion in a helper leaves the helper, not the calling test, so the test goes
        // on after a failed statement.
        ASSERT_TRUE(r) << r.error().display();
    }
    std::vector<std::string> titles(const chat::AgentContext& ctx) {
        // The strategy is named explicitly so that the listing does not depend on the current
        // settings. The titles are sorted afterwards, so comparisons check which memories exist
        // and not their rank.
        auto listed = run(service.list_scope<ProjectCoreMemoryEntity>(ctx, std::string("lru")));
        EXPECT_TRUE(listed);
        std::vector<std::string> out;
        for (const auto& m : *listed) out.push_back(m.title);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CoreMemoryDb, RepositoryRoundTripsAndMatchesOwnerAndScope) {
    const auto user = fresh("u");
    auto e = new_user_core_memory(user, new_memento_id(), memory_of("t"));
    e.keywords = {"alpha", "beta"};
    e.version = "v";
    auto stored = run(repo->insert(e));
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->keywords, e.keywords);
    // Times are compared in whole seconds because the row does not keep fractions.
    EXPECT_EQ(unix_seconds(stored->created_at), unix_seconds(e.created_at));
    EXPECT_FALSE(stored->last_used_at);
    EXPECT_FALSE(run(repo->insert(e))) << "a memento id is unique";

    // The right id and owner under the wrong scope is a successful lookup with no result, not an
    // error. The outer expected reports database failures and the inner optional reports absence.
    auto as_project = run(repo->find<ProjectCoreMemoryEntity>(e.memento_id, user));
    ASSERT_TRUE(as_project);
    EXPECT_FALSE(*as_project);
    EXPECT_EQ(*run(repo->count<UserCoreMemoryEntity>(user)), 1u);
    EXPECT_EQ(*run(repo->count<ProjectCoreMemoryEntity>(user)), 0u);

    auto other = *stored;
    // An update matches on owner as well as id. With a foreign owner no row matches, which is
    // reported as 4040 instead of passing as a silent success.
    other.user_id = "someone-else";
    auto missing = run(repo->update(other));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 4040);
    EXPECT_EQ(missing.error().text(), "Core memory not found with id " + e.memento_id + " not found");

    // batch: one transaction, read back in input order; a duplicate id rolls all back
    std::vector<ProjectCoreMemoryEntity> batch;
    const auto project = fresh("p");
    // The ids are deliberately not in alphabetical order. A read that followed the key would
    // return a, b, c, so finding c first and b last proves that input order is restored.
    for (const char* id : {"c-" , "a-", "b-"}) {
        ProjectCoreMemoryEntity p;
        p.memento_id = std::string(id) + project;
        p.project_id = project;
        p.title = id;
        batch.push_back(p);
    }
    auto inserted = run(repo->batch_insert(batch));
    ASSERT_TRUE(inserted);
    ASSERT_EQ(inserted->size(), 3u);
    EXPECT_EQ((*inserted)[0].title, "c-");
    EXPECT_EQ((*inserted)[2].title, "b-");
    auto dup = batch;
    // The first id is new and the other two exist already. The first insert could succeed by
    // itself, so the count staying at 3 shows that it was rolled back with the rest.
    dup[0].memento_id = "fresh-" + project;
    EXPECT_FALSE(run(repo->batch_insert(dup)));
    EXPECT_EQ(*run(repo->count<ProjectCoreMemoryEntity>(project)), 3u);

    // hit counts: one statement, first delta of a repeated id, unknown ids not counted
    auto changed = run(repo->update_hit_counts({{batch[0].memento_id, 2}, {batch[1].memento_id, 1},
                                                {batch[0].memento_id, 9}, {"nothing", 1}}));
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 2u);
    auto hit = run(repo->find<ProjectCoreMemoryEntity>(batch[0].memento_id, project));
    // The repeated id carries deltas 2 and 9. The result is 2, neither 9 nor the sum 11, so
    // callers must add up repeats before calling. The update also sets the last use.
    EXPECT_EQ((*hit)->hit_count, 2);
    EXPECT_TRUE((*hit)->last_used_at);
    EXPECT_EQ(*run(repo->update_hit_counts({})), 0u);
    EXPECT_EQ(run(repo->get_core_memory_scope_by_id(batch[1].memento_id))->value(), CoreMemoryScope::project);
    EXPECT_FALSE(*run(repo->get_core_memory_scope_by_id("nothing")));
    // Removing an unknown id succeeds with false, so the caller has to look at the value to learn
    // whether anything was deleted.
    EXPECT_FALSE(*run(repo->remove<ProjectCoreMemoryEntity>("nothing", project)));

    // W-TinyLFU: the listing fails with the refusal, the process goes on
    auto refused = run(repo->list_by_strategy<ProjectCoreMemoryEntity>(context_of(user, project), project, "W_TINYLFU"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("W-TinyLFU"), std::string::npos);
}

TEST_F(CoreMemoryDb, AddsEvictWithinTheLimitAndPairSnapshots) {
    const auto project = fresh("p");
    const auto ctx = context_of(fresh("u"), project);
    for (const char* t : {"m1", "m2", "m3"}) {
        auto r = run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan-1", memory_of(t)));
        ASSERT_TRUE(r) << r.error().text();
        // With a limit of 3 the first three adds fit, so none of them reports an eviction.
        EXPECT_FALSE(r->eviction_snapshot);
    }
    auto adds = run(snapshot_repo->list_by_toolcall_and_type("plan-1", CoreMemorySnapshotType::Add));
    EXPECT_EQ(adds->size(), 3u);

    // full: the least recently used (never used, oldest created) goes, paired with the new one
    auto fourth = run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan-2", memory_of("m4")));
    ASSERT_TRUE(fourth) << fourth.error().text();
    ASSERT_TRUE(fourth->eviction_snapshot);
    EXPECT_EQ(fourth->eviction_snapshot->snapshot_type, CoreMemorySnapshotType::EvictionOut);
    EXPECT_EQ(titles(ctx).size(), 3u);
    auto pair = run(snapshot_repo->list_item_snapshots_by_toolcall("plan-2"));
    // The two snapshots under this tool call are the new memory and the one evicted for it.
    EXPECT_EQ(pair->size(), 2u);

    // a batch of 2 into a full scope of 3 with limit 3: two evicted, each paired
    auto batch = run(service.add_core_memories<ProjectCoreMemoryEntity>(ctx, "plan-3", {memory_of("b1"), memory_of("b2")}));
    ASSERT_TRUE(batch) << batch.error().text();
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_TRUE((*batch)[0].eviction_snapshot);
    EXPECT_TRUE((*batch)[1].eviction_snapshot);
    EXPECT_EQ(titles(ctx).size(), 3u);

    // limit 0: every stored memory goes and the new one is stored; surplus evictions get delete snapshots
    abtest->core->project_scope_limit = 0;
    auto alone = run(service.add_core_memories<ProjectCoreMemoryEntity>(ctx, "plan-4", {memory_of("z")}));
    ASSERT_TRUE(alone);
    EXPECT_EQ(titles(ctx), (std::vector<std::string>{"z"}));
    auto deletes = run(snapshot_repo->list_by_toolcall_and_type("plan-4", CoreMemorySnapshotType::Delete));
    // Three memories are evicted for one new one: the first is paired with it, and the other two
    // are recorded as deletes.
    EXPECT_EQ(deletes->size(), 2u);

    // user batch: a surplus eviction is reported as its own item
    abtest->core->user_scope_limit = 1;
    const auto uctx = context_of(fresh("u"));
    // Both memories are stored although the limit is 1: the limit decides which older memories go
    // and does not shorten the batch itself.
    ASSERT_TRUE(run(service.add_core_memories<UserCoreMemoryEntity>(uctx, "t1", {memory_of("a"), memory_of("b")})));
    auto user_batch = run(service.add_core_memories<UserCoreMemoryEntity>(uctx, "t2", {memory_of("c")}));
    ASSERT_TRUE(user_batch);
    // Adding one to the two stored with a limit of 1 evicts 2 + 1 - 1 = 2. The first item pairs
    // the new memory with one eviction; the second has no memory and holds just the surplus
    // snapshot.
    ASSERT_EQ(user_batch->size(), 2u);
    EXPECT_TRUE((*user_batch)[0].memory && (*user_batch)[0].eviction_snapshot);
    EXPECT_FALSE((*user_batch)[1].memory);
    EXPECT_EQ((*user_batch)[1].eviction_snapshot->snapshot_type, CoreMemorySnapshotType::Delete);

    // no open project: nothing changes
    auto no_project = run(service.add_core_memory<ProjectCoreMemoryEntity>(context_of("u"), "p", memory_of("x")));
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error().code, 4000);
}

TEST_F(CoreMemoryDb, AnAddWhoseInsertFailsKeepsTheMemoriesItWouldEvict) {
    const auto project = fresh("p");
    const auto ctx = context_of(fresh("u"), project);
    for (const char* t : {"k1", "k2", "k3"})
        ASSERT_TRUE(run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan", memory_of(t))));
    // The trigger makes the database itself refuse a row with this title, so the failure comes
    // after the service has chosen what to evict. Other titles are unaffected.
    exec("CREATE TRIGGER IF NOT EXISTS cm_fail_insert BEFORE INSERT ON core_memory WHEN NEW.title = 'boom' "
         "BEGIN SELECT RAISE(ABORT, 'injected insert failure'); END");
    auto failed = run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan-x", memory_of("boom")));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("injected insert failure"), std::string::npos);
    // The scope was full, so an eviction was due. The old memories survive because the failed
    // insert leaves them in place; deleting them first, outside a shared transaction, would have
    // lost one.
    EXPECT_EQ(titles(ctx), (std::vector<std::string>{"k1", "k2", "k3"}));
    auto batch = run(service.add_core_memories<ProjectCoreMemoryEntity>(ctx, "plan-y", {memory_of("ok"), memory_of("boom")}));
    ASSERT_FALSE(batch);
    EXPECT_EQ(titles(ctx), (std::vector<std::string>{"k1", "k2", "k3"}));
    // The valid first memory of the batch is dropped along with the failing one, and no snapshots
    // remain that describe changes which did not happen.
    EXPECT_TRUE(run(snapshot_repo->list_item_snapshots_by_toolcall("plan-y"))->empty());

    // a delete that fails is reported and the add goes on; the memory stays paired
    exec("CREATE TRIGGER IF NOT EXISTS cm_fail_delete BEFORE DELETE ON core_memory WHEN OLD.title = 'k1' "
         "BEGIN SELECT RAISE(ABORT, 'injected delete failure'); END");
    auto kept = run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan-z", memory_of("k4")));
    // The triggers are dropped before the assertions, because a fatal assertion would leave the
    // test and the triggers would stay in the database for later tests.
    exec("DROP TRIGGER cm_fail_insert");
    exec("DROP TRIGGER cm_fail_delete");
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_TRUE(kept->eviction_snapshot);
    EXPECT_EQ(kept->eviction_snapshot->title, "k1");
    // A failed eviction costs space, not data: the scope holds 4 memories, one over its limit of
    // 3, and the snapshot still names k1.
    EXPECT_EQ(titles(ctx), (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
}

TEST_F(CoreMemoryDb, ConcurrentAddsOfOneOwnerStayWithinTheLimit) {
    const auto project = fresh("p");
    const auto ctx = context_of(fresh("u"), project);
    // Running the adds on the task runtime lets them overlap. Counting, evicting and inserting
    // must act as one step for an owner, or two adds could see the same free place and both take
    // it.
    auto ex = base::task_runtime().executor();
    std::vector<std::future<DomainResult<CoreMemoryAddResult<ProjectCoreMemoryEntity>>>> adds;
    for (int i = 0; i < 12; ++i)
        adds.push_back(boost::asio::co_spawn(
            ex, service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan", memory_of("c" + std::to_string(i))),
            boost::asio::use_future));
    for (auto& f : adds) ASSERT_TRUE(f.get());
    // Twelve adds succeed and 3 memories remain, so 9 were evicted along the way. An exact count
    // also catches evicting too many.
    EXPECT_EQ(*run(repo->count<ProjectCoreMemoryEntity>(project)), 3u);
}

TEST_F(CoreMemoryDb, UpdatesChainVersionsAndDeletesRecordSnapshots) {
    const auto ctx = context_of(fresh("u"), fresh("p"));
    auto added = run(service.add_core_memory<UserCoreMemoryEntity>(ctx, "plan", memory_of("t", "same")));
    ASSERT_TRUE(added);
    const auto& m = *added->memory;
    // The new text equals the old one. The version still changes because the previous version is
    // part of the hashed identity, so an update can be detected even when the content is
    // unchanged.
    auto first = run(service.update_core_memory<UserCoreMemoryEntity>(ctx, "plan-u", m.memento_id, memory_of("t", "same")));
    ASSERT_TRUE(first) << first.error().text();
    auto second = run(service.update_core_memory<UserCoreMemoryEntity>(ctx, "plan-u", m.memento_id, memory_of("t", "same")));
    ASSERT_TRUE(second);
    EXPECT_NE(first->version, m.version);
    EXPECT_NE(second->version, first->version);
    // An update keeps the hit count and creation time, so editing a memory does not reset its
    // standing for eviction.
    EXPECT_EQ(second->hit_count, m.hit_count);
    EXPECT_EQ(second->created_at, m.created_at);
    EXPECT_GE(second->updated_at, m.updated_at);
    // rows without a plan item id never collide in the composite index: both updates keep both snapshots
    EXPECT_EQ(run(snapshot_repo->list_item_snapshots_by_toolcall("plan-u"))->size(), 4u);

    // The check answers 0 for the current version, 2 for a stale one and 1 when the memory does
    // not exist. All three are successful results, not errors.
    EXPECT_EQ(*run(service.check_core_memory_version(ctx, {m.memento_id, CoreMemoryScope::user, second->version})), 0);
    EXPECT_EQ(*run(service.check_core_memory_version(ctx, {m.memento_id, CoreMemoryScope::user, m.version})), 2);
    EXPECT_EQ(*run(service.check_core_memory_version(ctx, {"none", CoreMemoryScope::user, ""})), 1);

    // This entry point refuses the plain Delete kind, and it does so before touching the row: the
    // memory can still be read afterwards.
    auto wrong_kind = run(service.delete_core_memory_with_snapshot<UserCoreMemoryEntity>(
        ctx, m.memento_id, CoreMemorySnapshotType::Delete));
    ASSERT_FALSE(wrong_kind);
    EXPECT_EQ(wrong_kind.error().message, "Unsupported snapshot type: InfluenceDelete");
    EXPECT_TRUE(*run(service.get_core_memory<UserCoreMemoryEntity>(ctx, m.memento_id)));

    // Deleting a user memory as a project memory finds nothing and leaves the row alone, which the
    // successful delete below depends on.
    auto as_project = run(service.delete_core_memory<ProjectCoreMemoryEntity>(ctx, "plan-d", m.memento_id));
    ASSERT_FALSE(as_project);
    EXPECT_EQ(as_project.error().entity, "Project core memory not found");
    auto deleted = run(service.delete_core_memory<UserCoreMemoryEntity>(ctx, "plan-d", m.memento_id));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->content, "same");
    EXPECT_FALSE(*run(service.get_core_memory<UserCoreMemoryEntity>(ctx, m.memento_id)));
    EXPECT_EQ(run(snapshot_repo->list_by_toolcall_and_type("plan-d", CoreMemorySnapshotType::Delete))->size(), 1u);

    // The repository answers an unknown id with an empty optional; the service turns that into an
    // error, so its callers get either a scope or a failure.
    auto scope = run(service.get_core_memory_scope_by_id("nowhere"));
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().text(), "Invalid data for core_memory_repository: Core memory with ID nowhere not found");
}

TEST_F(CoreMemoryDb, HitsCountCitationsSendEventsAndRecordReferences) {
    const auto ctx = context_of(fresh("u"), fresh("p"));
    auto x = run(service.add_core_memory<UserCoreMemoryEntity>(ctx, "plan", memory_of("x")));
    auto y = run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan", memory_of("y")));
    ASSERT_TRUE(x && y);
    const auto xid = x->memory->memento_id, yid = y->memory->memento_id;
    // The text cites x three times, twice in one tag and once unquoted, y once, and an id that
    // does not exist. It also mixes the quoting styles the scanner accepts.
    const std::string text = "see <mccoremem id=\"" + xid + "|" + xid + "\"/> and <mccoremem id='" + yid +
                             " | unknown'> and again <mccoremem id=" + xid + ">";
    auto counted = run(service.hit_core_memories_from_text(ctx, "plan-h", text));
    ASSERT_TRUE(counted) << counted.error().text();
    EXPECT_EQ(*counted, 2u);
    // Citations from text count once for each memory: x goes from 0 to 1 despite three citations,
    // and the unknown id adds nothing, which makes 2 memories counted.
    EXPECT_EQ((*run(service.get_core_memory<UserCoreMemoryEntity>(ctx, xid)))->hit_count, 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first.at("scope").as_string(), "user");
    EXPECT_EQ(events[0].first.at("plan_item_id").as_string(), "plan-h");
    EXPECT_EQ(events[0].second.at("hit_delta").as_uint64(), 1u);
    auto refs = run(snapshot_repo->list_by_plan_item_and_type("plan-h", CoreMemorySnapshotType::Reference));
    // References are stored under the plan item, one for each memory hit, and the unknown id
    // leaves no record.
    EXPECT_EQ(refs->size(), 2u);

    events.clear();
    // Recording ids directly does count repeats, unlike the text path: x gets a delta of 2, so its
    // count goes from 1 to 3. There is still a single event for it, carrying the sum.
    auto twice = run(service.record_core_memory_hits(ctx, "plan-k", {xid, xid, yid}));
    ASSERT_TRUE(twice);
    EXPECT_EQ((*run(service.get_core_memory<UserCoreMemoryEntity>(ctx, xid)))->hit_count, 3);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second.at("hit_delta").as_uint64(), 2u);

    EXPECT_EQ(*run(service.hit_core_memories_from_text(ctx, "plan", "nothing cited")), 0u);
    // Text without tags gives 0, but a tag with an open quote is an error, so the caller can tell
    // unreadable text from text that cites nothing.
    auto bad = run(service.hit_core_memories_from_text(ctx, "plan", "<mccoremem id=\"open"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().entity, "text_parser");
}

TEST_F(CoreMemoryDb, SwitchesAndTheTurnsRender) {
    const auto ctx = context_of(fresh("u"), fresh("p"));
    abtest->core->enabled = false;
    // The remote switch is tested with no model settings. With it on, a model's own setting can
    // still disable core memory, unless the second argument is true, as the check with the same
    // settings shows.
    EXPECT_EQ(*run(service.get_core_memory_type(ctx, false, std::nullopt)), CoreMemoryType::disabled_by_remote);
    abtest->core->enabled = true;
    model::ModelExtraConfig off;
    off.core_memory_disabled = true;
    EXPECT_EQ(*run(service.get_core_memory_type(ctx, false, off)), CoreMemoryType::disabled_by_model);
    EXPECT_EQ(*run(service.get_core_memory_type(ctx, true, off)), CoreMemoryType::enabled);
    // From here on the IDE gives no answer. The strategy name falls back to the default record
    // instead of the fixture's LRU, and the add and the render below still have to work.
    abtest->core.reset();
    EXPECT_EQ(run(service.get_eviction_strategy_name(ctx)), "hybrid_half_life");

    // The same type gives false when the second argument is true. An absent type counts as
    // disabled, so an undecided turn gets no memories.
    EXPECT_FALSE(CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(CoreMemoryType::enabled, true));
    EXPECT_TRUE(CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(CoreMemoryType::enabled_by_env, false));
    EXPECT_FALSE(CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(
        CoreMemoryType::disabled_for_cloud_workflow_as_core_memory_not_supported, false));
    EXPECT_FALSE(CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(std::nullopt, false));

    ASSERT_TRUE(run(service.add_core_memory<UserCoreMemoryEntity>(ctx, "plan", memory_of("t", "remember this"))));
    CoreMemoryTurn turn{agent_v3::AgentType::builder_v3, CoreMemoryType::enabled, false};
    auto rendered = run(service.get_core_memories_rendered_variable(ctx, turn, model::CustomModel(), false));
    ASSERT_TRUE(rendered);
    EXPECT_NE(rendered->find("remember this"), std::string::npos);
    turn.core_memory_type = CoreMemoryType::disabled_by_user;
    EXPECT_FALSE(run(service.get_core_memories_rendered_variable(ctx, turn, model::CustomModel(), false)));
}

// The obtainer "core_memory" reads its request from JSON and answers the rendered memories as a
// string, null when the turn gets none; a request it cannot read is an error, not an empty answer.
TEST_F(CoreMemoryDb, TheContextObtainerAnswersTheTurnsRenderedMemories) {
    abtest->core->enabled = true;
    const auto ctx = context_of(fresh("u"), fresh("p"));
    ASSERT_TRUE(run(service.add_core_memory<UserCoreMemoryEntity>(ctx, "plan", memory_of("t", "user likes tabs"))));
    ASSERT_TRUE(run(service.add_core_memory<ProjectCoreMemoryEntity>(ctx, "plan", memory_of("t", "build with ninja"))));
    // The request goes through the JSON encoder, so the test covers the decoding that obtain()
    // does as well as the rendering.
    auto request = [&](std::optional<CoreMemoryType> type) {
        CoreMemoryObtainRequest r;
        r.agent_context = ctx;
        r.agent_type = agent_v3::AgentType::builder_v3;
        r.core_memory_type = type;
        return json::encode(r);
    };
    auto enabled = run(service.obtain(request(CoreMemoryType::enabled)));
    ASSERT_TRUE(enabled) << enabled.error().message;
    ASSERT_TRUE(enabled->is_string()) << boost::json::serialize(*enabled);
    const std::string text(enabled->as_string());
    EXPECT_NE(text.find("user likes tabs"), std::string::npos) << text;
    EXPECT_NE(text.find("build with ninja"), std::string::npos) << text;
    // The direct call with the same turn gives the reference text. Comparing whole strings ensures
    // that the obtainer adds no rendering of its own.
    auto expected = run(service.get_core_memories_rendered_variable(
        ctx, CoreMemoryTurn{agent_v3::AgentType::builder_v3, CoreMemoryType::enabled, false}, model::CustomModel(),
        false));
    ASSERT_TRUE(expected);
    EXPECT_EQ(text, *expected);

    // A turn without a type and one disabled by the user both give JSON null inside a successful
    // result, which callers must keep apart from an error.
    for (auto type : {std::optional<CoreMemoryType>(), std::optional(CoreMemoryType::disabled_by_user)}) {
        auto none = run(service.obtain(request(type)));
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->is_null()) << boost::json::serialize(*none);
    }

    // The request lacks its context. The error has to name the missing member, so that a sender
    // can see what to correct.
    auto bad = run(service.obtain(boost::json::value{{"agent_type", "builder_v3"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 4000);
    EXPECT_NE(bad.error().message.find("agent_context"), std::string::npos) << bad.error().message;

    // Asked by name through the context obtainer service, the same text comes back.
    auto core = std::make_shared<CoreMemoryServiceImpl>([this] {
        CoreMemoryServiceDeps deps;
        deps.repository = repo;
        deps.snapshots = snapshots;
        deps.abtest = abtest;
        deps.estimate_tokens = estimate;
        return deps;
    }());
    // Only core_memory is asked for here, so the rule service can be built on null dependencies.
    plan::ContextObtainerServiceImpl obtainers(core, std::make_shared<rules::RuleServiceImpl>(nullptr, nullptr),
                                               std::make_shared<ChatMemoryServiceImpl>());
    auto got = run(obtainers.obtain_context({"core_memory"}, request(CoreMemoryType::enabled)));
    // The answer is a list of name and value pairs with one entry for the one name asked.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "core_memory");
    EXPECT_EQ(got[0].second, boost::json::value(boost::json::string(text)));
}

TEST(CoreMemoryIncidental, ModelsThatKeepCoreMemoryOnAreListedOnce) {
    auto ab = std::make_shared<FakeAbTest>();
    using model::ModelConfigInfo;
    // A detail's extra configuration is kept as raw JSON text, so tests can pass an absent or
    // unreadable one as well as a valid one.
    auto detail = [](std::optional<std::string> extra, std::optional<std::string> icon = std::nullopt) {
        model::ModelDetailInfo d;
        d.model_extra_config = std::move(extra);
        if (icon) d.icon = std::map<std::string, std::string>{{"light", *icon}};
        return d;
    };
    auto entry = [](std::string name, std::vector<model::ModelDetailInfo> details, bool invisible = false) {
        ModelConfigInfo e;
        e.config_name = name + "-config";
        e.display_config.emplace();
        e.display_config->display_name = std::move(name);
        e.model_detail_list = std::move(details);
        if (invisible) e.is_invisible_to_user = true;
        return e;
    };
    const std::string off = R"({"core_memory_disabled":true})";
    // Alpha appears in both catalogues with different icons, and its first detail is off while its
    // second is on. Zeta is listed before it to reveal missing sorting. Auto and the invisible
    // Hidden must not be listed, and neither details of Loose have a readable configuration.
    std::map<model::RawChatFunction, std::vector<ModelConfigInfo>> catalogues = {
        {model::RawChatFunction::vond_coder,
         {entry("Zeta", {detail("{}", "z")}), entry("Alpha", {detail(off), detail("{}", "first")}),
          entry("Auto", {detail("{}")}), entry("Hidden", {detail(off)}, true)}},
        {model::RawChatFunction::chat_v3,
         {entry("Alpha", {detail("{}", "second")}), entry("Loose", {detail(std::nullopt), detail("not json")})}},
    };
    CoreMemoryServiceDeps deps;
    deps.abtest = ab;
    // The lambda refers to the local map and looks it up when called, so erasing an entry later
    // changes what the service sees. The map must outlive the service calls.
    deps.catalogue = [&](chat::AgentContext, model::RawChatFunction f)
        -> boost::asio::awaitable<std::optional<std::vector<ModelConfigInfo>>> {
        auto it = catalogues.find(f);
        if (it == catalogues.end()) co_return std::nullopt;
        co_return it->second;
    };
    CoreMemoryServiceImpl service(deps);
    ab->core = ABTestCoreMemory();
    ab->core->enabled = false;
    // The switched-off case is checked only where neither the product provider nor the environment
    // variable would make the outcome differ from the remote setting.
    if (common::app_runtime_info().product_provider != "tamsin" &&
        !base::read_env_var(base::env::force_enable_core_memory)) {
        auto hidden = run(service.get_core_memory_incidental_configuration(context_of("u")));
        EXPECT_FALSE(hidden.should_display_core_memory_memory_panel);
        EXPECT_TRUE(hidden.enabled_model_names.empty());
    }
    ab->core->enabled = true;
    auto shown = run(service.get_core_memory_incidental_configuration(context_of("u")));
    EXPECT_TRUE(shown.should_display_core_memory_memory_panel);
    EXPECT_FALSE(shown.is_all_model_enabled);
    // Two names remain, sorted and without repeats. Alpha is listed because one of its details is
    // on, while its other, disabled detail is enough to make is_all_model_enabled false. Its icon
    // comes from the first catalogue's enabled detail, not from the later duplicate.
    ASSERT_EQ(shown.enabled_model_names.size(), 2u);
    EXPECT_EQ(shown.enabled_model_names[0].name, "Alpha");
    EXPECT_EQ(shown.enabled_model_names[0].icon->at("light"), "first");
    EXPECT_EQ(shown.enabled_model_names[1].name, "Zeta");

    // Without the first catalogue no disabled detail is left, so the flag turns true. Alpha from
    // the second catalogue is the one name listed; Loose is not, since nothing readable says that
    // it is on.
    catalogues.erase(model::RawChatFunction::vond_coder);
    auto loose = run(service.get_core_memory_incidental_configuration(context_of("u")));
    EXPECT_TRUE(loose.is_all_model_enabled) << "details without readable extra configuration change nothing";
    EXPECT_EQ(loose.enabled_model_names.size(), 1u);
}

}  // namespace
