// The Read-tool excerpt of a file: line widths, line endings, byte limits and truncation, long
// lines, offsets near the 32-bit limit, and the rules block within its budget.
#include "domain/context_enricher/file_excerpt.hpp"

#include "context_enricher/enricher_fakes.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace corvo::context_enricher {
namespace {

// Every line ends in a line feed and carries its own number, so a wrong start or a skipped line
// shows in the text: n = 12 gives "a1" to "a12", and the final line feed adds no thirteenth line.
std::string numbered_lines(int n, std::size_t width = 1) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += std::string(width, 'a') + std::to_string(i) + "\n";
    return out;
}

// Goes straight to the builder, with no services and no rules block. A failed build is reported
// without ending the test and then gives an empty string, so the caller's own comparison normally
// fails as well.
std::string excerpt(std::string_view content, std::optional<std::int32_t> offset = std::nullopt,
                    std::optional<std::int32_t> limit = std::nullopt, ReadSettings settings = {}) {
    auto body = build_content_excerpt(content, offset, limit, settings);
    EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
    return body ? body->text : std::string();
}

TEST(ContentExcerpt, LineNumbersArePaddedToTheLastNumbersWidth) {
    EXPECT_EQ(excerpt("x\ny\n"), "1\u2192x\n2\u2192y");
    // Twelve lines need two columns, so 1 to 9 get one leading space and 10 gets none; 150 lines
    // need three, so 1 gets two spaces and 10 gets one.
    auto twelve = excerpt(numbered_lines(12));
    EXPECT_TRUE(twelve.starts_with(" 1\u2192a1\n 2\u2192a2\n"));
    EXPECT_NE(twelve.find("\n 9\u2192a9\n10\u2192a10\n"), std::string::npos);
    auto five = excerpt(numbered_lines(5));
    EXPECT_TRUE(five.starts_with("1\u2192a1\n"));
    auto hundred_fifty = excerpt(numbered_lines(150));
    EXPECT_TRUE(hundred_fifty.starts_with("  1\u2192"));
    EXPECT_NE(hundred_fifty.find("\n 10\u2192a10\n"), std::string::npos);
    EXPECT_NE(hundred_fifty.find("\n150\u2192a150"), std::string::npos);
    // An offset and limit: the numbers count from the offset.
    EXPECT_EQ(excerpt(numbered_lines(12), 9, 2), " 9\u2192a9\n10\u2192a10");
    // Numbering off: one header line with the range.
    ReadSettings plain;
    plain.number_lines = false;
    EXPECT_EQ(excerpt("a\nb\nc", 2, std::nullopt, plain), "Content from line 2 to line 3:\nb\nc");
}

TEST(ContentExcerpt, CarriageReturnsBeforeLineFeedsAreDropped) {
    EXPECT_EQ(excerpt("a\r\nb\n"), "1\u2192a\n2\u2192b");
    // The last carriage return has no line feed after it, so it belongs to the line's text and
    // stays.
    EXPECT_EQ(excerpt("a\r\nb\r"), "1\u2192a\n2\u2192b\r");
}

// Every line of the window is shown as it is: an empty last line, a window of one empty line, a
// line that still ends in a carriage return, and a first line cut to nothing by the budget.
TEST(ContentExcerpt, EmptyLinesAndTrailingCarriageReturnsAreShown) {
    ReadSettings plain;
    plain.number_lines = false;
    ReadSettings nothing;
    nothing.max_content_bytes = 0;
    nothing.enable_truncation = true;
    struct Case {
        std::string_view content;
        std::optional<std::int32_t> offset;
        ReadSettings settings;
        // In the cases below a final line feed ends a line and does not open another, so "x\n\n"
        // is two lines and "a\n\n\n" is three. Of two carriage returns before a line feed only the
        // last is dropped.
        std::string expected;
    } cases[] = {
        {"x\n\n", std::nullopt, {}, "1\u2192x\n2\u2192"},
        {"x\n\n", 2, {}, "2\u2192"},
        {"a\n\n\n", std::nullopt, {}, "1\u2192a\n2\u2192\n3\u2192"},
        {"a\r\r\nb", std::nullopt, {}, "1\u2192a\r\n2\u2192b"},
        {"x\n\n", std::nullopt, plain, "Content from line 1 to line 2:\nx\n"},
        {"abc\n", std::nullopt, nothing,
         "File content truncated due to size limit (0KB). First 0KB included below:\n\n1\u2192"},
    };
    for (const auto& c : cases) {
        auto body = build_content_excerpt(c.content, c.offset, std::nullopt, c.settings);
        ASSERT_TRUE(body) << c.content;
        EXPECT_EQ(body->text, c.expected) << c.content;
    }
}

TEST(ContentExcerpt, OffsetsPastTheEndAndThe32BitEdge) {
    // An empty file has no lines, so even the default offset of 1 is past its end. The warning
    // comes back as the text of a successful excerpt, not as an error.
    EXPECT_EQ(excerpt(""),
              "<system-reminder>\nWarning: the file exists but is shorter than the provided offset (1). The file has "
              "0 lines.\n</system-reminder>");
    EXPECT_EQ(excerpt("a\nb", INT32_MAX),
              "<system-reminder>\nWarning: the file exists but is shorter than the provided offset (2147483647). The "
              "file has 2 lines.\n</system-reminder>");
    // S - 1 + L overflows 32 bits here; in 64 bits the end is simply the last line.
    EXPECT_EQ(excerpt("a\nb\nc", 2, INT32_MAX), "2\u2192b\n3\u2192c");
    // A limit below 2 reads one line; an offset below 2 starts at line 1.
    EXPECT_EQ(excerpt("a\nb\nc", -5, 0), "1\u2192a");
}

TEST(ContentExcerpt, OverTheByteLimitFailsOrTruncates) {
    std::string big;
    // 3000 lines of 101 bytes make 303000 bytes, which is 295 whole KB and far over the default
    // limit of 131072.
    for (int i = 0; i < 3000; ++i) big += std::string(100, 'x') + "\n";
    auto failed = build_content_excerpt(big, std::nullopt, std::nullopt, ReadSettings{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "Failed to read file: selected content size (295KB) exceeds the limit of 128KB. Please use offset and "
              "limit parameters to read specific portions of the file, or use the Grep tool to search for specific "
              "content.");

    ReadSettings truncating;
    truncating.enable_truncation = true;
    auto truncated = build_content_excerpt(big, std::nullopt, std::nullopt, truncating);
    ASSERT_TRUE(truncated);
    // A truncated excerpt also turns the rules block off, so rules are not added after content
    // that has already used up the budget.
    EXPECT_FALSE(truncated->rules_allowed);
    const std::string notice = "File content truncated due to size limit (128KB). First 128KB included below:\n\n";
    ASSERT_TRUE(truncated->text.starts_with(notice));
    auto lines = split_content_lines(std::string_view(truncated->text).substr(notice.size()));
    // 1297 lines of 101 bytes take 130997 bytes and one more would make 131098, over 131072. The
    // line number prefixes are therefore not counted against the limit; with them, fewer lines
    // would fit.
    ASSERT_EQ(lines.size(), 1297u);
    EXPECT_EQ(lines.front(), "   1\u2192" + std::string(100, 'x'));
    // The 75 bytes left over stay unused: a later line that does not fit is dropped whole, and
    // only a first line is cut.
    EXPECT_EQ(lines.back(), "1297\u2192" + std::string(100, 'x'));

    // A first line over a 100-byte limit is cut at the limit and building stops.
    ReadSettings small;
    // 100 bytes is less than one KB, so the notice rounds it down to 0KB.
    small.max_content_bytes = 100;
    small.enable_truncation = true;
    auto cut = build_content_excerpt(std::string(150, 'y') + "\nz", std::nullopt, std::nullopt, small);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->text, "File content truncated due to size limit (0KB). First 0KB included below:\n\n1\u2192" +
                             std::string(100, 'y'));
    // The cut falls on a character boundary.
    auto wide = build_content_excerpt(std::string(99, 'y') + "\u00e9\u00e9", std::nullopt, std::nullopt, small);
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->text.ends_with("1\u2192" + std::string(99, 'y')));
}

TEST(ContentExcerpt, LongLinesKeepTheirFirst2000Characters) {
    std::string line;
    // Two-byte characters tell a count of characters from a count of bytes: the line has 2500
    // characters but 5000 bytes, so 500 are omitted after the first 2000. Counting bytes would
    // show 1000 characters and report 3000 omitted.
    for (int i = 0; i < 2500; ++i) line += "\u00e9";
    auto text = excerpt(line + "\nb");
    std::string first;
    for (int i = 0; i < 2000; ++i) first += "\u00e9";
    EXPECT_EQ(text, "1\u2192" + first + "[... 500 chars omitted ...]\n2\u2192b");
}

using test::Fakes;
using test::run;

RuleDetail detail(std::string path, std::string mode, std::string content = "body",
                  std::optional<boost::json::value> metadata = std::nullopt) {
    return {.file_path = std::move(path),
            .content = std::move(content),
            .metadata = std::move(metadata),
            .mode = std::move(mode)};
}

// Member order matters: services is built from fakes, so fakes must be declared, and so
// initialised, first. The request holds a pointer to context, which the fixture keeps alive across
// reads.
struct RulesFixture {
    Fakes fakes;
    chat::AgentContext context;
    EnricherServices services = fakes.services();

    // Runs the whole read, rules included, to its end. The byte limit travels through the model's
    // extra config, and the default of 131072 is 128KB.
    Excerpt read(std::string content, std::uint64_t max_bytes = 131072) {
        auto model = std::make_shared<model::CustomModel>();
        model->extra_config.emplace().v3_read_max_content_byte_size = max_bytes;
        ExcerptRequest request{"/w/a.ts", content, std::nullopt, std::nullopt, true, &context, "m", model};
        auto r = run(read_content_excerpt(services, std::move(request)));
        EXPECT_TRUE(r.has_value());
        // The excerpt is moved out together with its rule claims, so the claims last as long as
        // the caller keeps the result. Dropping the result ends them at once.
        return r ? std::move(*r) : Excerpt{};
    }
};

TEST(MatchingRules, RelevantRulesThenTheRequestableList) {
    RulesFixture f;
    // The list mixes what is kept with what is dropped: a repeat of r1.md once trimmed, and a
    // blank path. The metadata of r2.md is a string instead of an object, which costs it the Globs
    // line but not its place.
    f.fakes.ide->rules["/w/a.ts"] = {
        detail("r1.md", "alwaysApply", "one", boost::json::object{{"globs", boost::json::array{"*.ts", "*.js"}}}),
        detail(" r1.md ", "manual"),  // the same path once trimmed
        detail("  ", "manual"),
        detail("req.md", "modelDecision", "x", boost::json::object{{"description", "when needed"}}),
        detail("r2.md", "applyToSpecificFiles", "two", boost::json::value("not front matter")),
    };
    auto out = f.read("line");
    EXPECT_EQ(out.text,
              "1\u2192line\n\nRules relevant to this file:\n\nRule Name: r1.md\nGlobs: *.ts, *.js\n\n```\none\n```"
              "\n\nRule Name: r2.md\n\n```\ntwo\n```\n\n<agent_requestable_workspace_rules description=\"These are "
              "workspace-level rules that the agent should follow. They can request the full details of the rule "
              "with the Read tool.\">\n- req.md: when needed\n</agent_requestable_workspace_rules>");
    // req.md comes before r2.md in the input but last here, because the requestable list is
    // written after the relevant rules.
    EXPECT_EQ(out.attached_rule_paths, (std::vector<std::string>{"r1.md", "r2.md", "req.md"}));
}

TEST(MatchingRules, BudgetStopsTheRelevantListAndRefusedRulesAreSkipped) {
    RulesFixture f;
    f.context.chat_session_id = "s";
    f.fakes.ide->rules["/w/a.ts"] = {detail("refused.md", "alwaysApply"), detail("big.md", "alwaysApply", std::string(600, 'b')),
                                     detail("small.md", "alwaysApply", "s"), detail("req.md", "modelDecision")};
    f.fakes.rules->service->refused = {"refused.md"};
    // With 400 bytes in all, the 600-byte body of big.md cannot fit, whatever the headings take.
    auto out = f.read("line", 400);
    // big.md does not fit, so small.md is not tried; the requestable list still fits.
    EXPECT_EQ(out.attached_rule_paths, (std::vector<std::string>{"req.md"}));
    // The heading of the relevant list is written even when no rule under it fits, and the
    // requestable block follows it directly.
    EXPECT_NE(out.text.find("\n\nRules relevant to this file:\n\n<agent_requestable"), std::string::npos);
    // All four rules are asked for before the budget is applied, so big.md and small.md hold
    // claims that must be given back.
    EXPECT_EQ(f.fakes.rules->service->asked.size(), 4u);
    // The claims of the rules left out end, so a later read in the message may still attach them.
    EXPECT_EQ(f.fakes.rules->service->released, (std::vector<std::string>{"big.md", "small.md"}));
}

TEST(MatchingRules, ClaimsOfAnExcerptLeftUnrecordedEndWithIt) {
    RulesFixture f;
    f.context.chat_session_id = "s";
    f.fakes.ide->rules["/w/a.ts"] = {detail("a.md", "alwaysApply"), detail("b.md", "alwaysApply")};
    f.fakes.rules->service->refused = {"b.md"};
    // A reference, so the checks after each scope see what the excerpt's destructor adds to the
    // list.
    auto& released = f.fakes.rules->service->released;
    {
        auto out = f.read("line");
        EXPECT_EQ(out.attached_rule_paths, (std::vector<std::string>{"a.md"}));
        EXPECT_TRUE(released.empty()) << "held while the excerpt lives";
    }
    EXPECT_EQ(released, (std::vector<std::string>{"a.md"})) << "a refused rule was never this reader's claim";
    {
        auto out = f.read("line");
        // Once recorded, the excerpt no longer releases its claims when it is destroyed, so the
        // count below stays at the one release from the first scope.
        out.rule_claims.recorded();
    }
    EXPECT_EQ(released.size(), 1u) << "a recording ends the claims itself";
}

TEST(MatchingRules, FailedRequestGivesNoRulesAndAWarning) {
    // The capture must exist before the read, or the warning would be logged unseen.
    bridge_test::LogCapture log;
    RulesFixture f;
    f.fakes.ide->rules_error = "IDE gone";
    // A failure to get the rules does not fail the read: the fixture still expects a result, and
    // the content comes back without a rules heading.
    auto out = f.read("line");
    EXPECT_EQ(out.text, "1\u2192line");
    EXPECT_TRUE(log.contains("[Read::collect_matching_rules_for_file] getRulesDetails on-demand failed for /w/a.ts: IDE gone"));
}

}  // namespace
}  // namespace corvo::context_enricher
