// The code user message resolver: mentioned files, figma files and symbols.

#include "../telemetry_bridge/log_capture.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace resolver_test {
namespace {

namespace fs = std::filesystem;

// Each test gets a scratch directory whose name carries the process id, so test processes running
// at the same time do not touch each other's files. Tests in one process reuse the same path,
// which is why TearDown empties it again.
class Mentions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("res22-mentions-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // A value inherited from the shell would otherwise decide the linter switch for tests that
        // never set it.
        unsetenv("VEMO_ENABLE_MENTION_LINTER_ERROR");
    }
    void TearDown() override {
        fs::remove_all(dir_);
        unsetenv("VEMO_ENABLE_MENTION_LINTER_ERROR");
    }
    // Binary mode keeps NULs and newlines exactly as given. The temporary stream closes at the end
    // of its statement, so the bytes are on disk before the path is returned.
    std::string file(const std::string& name, const std::string& bytes) {
        auto p = (dir_ / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir_;
};

// A document's errors as the diagnostics service gives them; the paths it was asked for.
class MentionDiagnostics final : public diagnostic::DiagnosticService {
public:
    // Keyed by the exact path asked for; a path that is absent here gives an error, not an empty
    // result.
    std::map<std::string, diagnostic::DocumentDiagnostics> documents;
    std::vector<std::pair<std::string, std::uint16_t>> asked;

    asio::awaitable<std::expected<diagnostic::DocumentDiagnostics, std::string>> get_document_diagnostics(
        chat::AgentContext, std::string file_path, std::uint16_t min_severity) override {
        // Recorded before the lookup, so a request that fails still counts as asked.
        asked.emplace_back(file_path, min_severity);
        auto found = documents.find(file_path);
        if (found == documents.end()) co_return std::unexpected(std::string("Failed to get document: gone"));
        co_return found->second;
    }
    asio::awaitable<std::expected<diagnostic::Records, std::string>> get_file_diagnostics(
        chat::AgentContext, std::vector<diagnostic::DiagnosticLookup>, std::uint16_t) override {
        co_return diagnostic::Records{};
    }
    asio::awaitable<std::expected<diagnostic::DocumentDiagnostics, std::string>> get_document_by_uri(
        chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) override {
        // Goes through the path lookup, so requests by URI also land in `asked`.
        co_return co_await get_document_diagnostics(std::move(ctx), std::move(file_path), min_severity);
    }
    asio::awaitable<std::expected<diagnostic::Records, std::string>> get_diagnostics(chat::AgentContext,
                                                                                    std::uint16_t) override {
        co_return diagnostic::Records{};
    }
};

// Runs one resolve from start to result. Leaving out `diagnostics` leaves the lookup an empty
// function, which differs from a lookup that returns null.
std::optional<ContextResolverResult> resolve_with(const FakeTooling& tooling, context::ContextResolverContext c,
                                                  std::shared_ptr<MentionDiagnostics> diagnostics = nullptr) {
    // The tooling lives on the test's stack, so the shared pointer gets a deleter that does
    // nothing. The caller's object must outlive the resolver.
    auto shared = std::shared_ptr<const IdeTooling>(&tooling, [](const IdeTooling*) {});
    CodeUserMessageResolver::DiagnosticsLookup lookup;
    if (diagnostics) lookup = [diagnostics] { return diagnostics; };
    CodeUserMessageResolver resolver(shared, std::move(lookup));
    return run(resolver.resolve(std::move(c)));
}

TEST(BinaryContent, Windows) {
    // The explicit lengths are needed because a plain literal would stop at its first NUL. Both
    // strings hold six bytes, with the NULs at odd offsets for little-endian and at even offsets
    // for big-endian.
    const std::string utf16le("a\0b\0c\0", 6), utf16be("\0a\0b\0c", 6);
    // The last two rows pin the edge of the inspected window: a NUL at offset 511 is the final
    // byte of the first 512 and counts, while one at offset 600 is past them and does not.
    struct Case {
        const char* name;
        std::string bytes;
        bool binary;
    } cases[] = {
        {"empty", "", false},
        {"plain text", "hello\nworld", false},
        {"NUL in text", std::string("ab\0cd", 5), true},
        {"UTF-16 little-endian ASCII", utf16le, false},
        {"UTF-16 big-endian ASCII", utf16be, false},
        {"NUL only after 512 bytes", std::string(600, 'x') + std::string(1, '\0'), false},
        {"NUL at byte 511", std::string(511, 'x') + std::string(1, '\0'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_binary_content(c.bytes), c.binary) << c.name;
}

TEST_F(Mentions, FilesFigmaAndDuplicates) {
    FakeTooling tooling;
    tooling.documents["/w/a.ts"] = "one\ntwo\n";
    tooling.documents["/w/empty.ts"] = "";
    auto c = base_context();
    auto& m = c.mention_context.emplace();
    // Four mentions give two entries: the repeated a.ts collapses, the empty file stays, and
    // gone.ts has no document in the tooling.
    m.hash_files = std::vector<chat::MentionHashFile>{
        {"/w/a.ts", std::nullopt}, {"/w/a.ts", std::nullopt}, {"/w/empty.ts", std::nullopt}, {"/w/gone.ts", std::nullopt}};
    // The same path again, but as a figma mention. It is kept, so duplicates are judged within one
    // kind of mention and not across kinds.
    m.hash_figma = std::vector<chat::MentionFigma>{{{{"/w/a.ts"}}}};
    auto r = resolve_with(tooling, c);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, "code_user_message");
    const auto& vars = *r->render_context->hash_codes;
    const auto& refs = *r->references;
    ASSERT_EQ(vars.size(), 3u);  // a.ts as file, empty.ts, a.ts as figma; gone.ts dropped
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(vars[0].file->provider, "file");
    // The end line equals the number of lines, and a closing newline adds none: "one\ntwo\n" gives
    // 2 and the empty file gives 0.
    EXPECT_EQ(refs[0].end_line, 2u);
    EXPECT_EQ(refs[0].reference_type->code, 5);
    EXPECT_EQ(refs[0].file_name, "a.ts");
    EXPECT_EQ(*vars[1].file->content, "");
    EXPECT_EQ(refs[1].end_line, 0u);
    EXPECT_EQ(vars[2].file->provider, "figma");
}

TEST_F(Mentions, BinaryFileGetsThePlaceholderWithoutAskingTheIde) {
    FakeTooling tooling;
    // The NULs at offsets 4 and 5 do not follow a UTF-16 pattern, so these eight bytes count as
    // binary.
    auto bin = file("blob.bin", std::string("PK\x03\x04\0\0zz", 8));
    auto le = file("le.txt", std::string("h\0i\0", 4));
    // The IDE's text differs from the bytes on disk, so the content checked below shows which
    // source was used.
    tooling.documents[le] = "hi";
    auto c = base_context();
    c.mention_context.emplace().hash_files = std::vector<chat::MentionHashFile>{{bin, std::nullopt}, {le, std::nullopt}};
    auto r = resolve_with(tooling, c);
    ASSERT_TRUE(r);
    const auto& vars = *r->render_context->hash_codes;
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(*vars[0].file->content, "[Binary file - content not provided]");
    // The placeholder is a single line, and its reference runs from 0 to 1.
    EXPECT_EQ((*r->references)[0].start_line, 0u);
    EXPECT_EQ((*r->references)[0].end_line, 1u);
    EXPECT_EQ(*vars[1].file->content, "hi");
    // Only the text file reaches the IDE. The binary check has to come first, on the disk bytes,
    // or blob.bin would show up in this log too.
    EXPECT_EQ(tooling.call_log(), std::vector<std::string>{"document " + le});
}

TEST_F(Mentions, PastChatFallsBackToTheDisk) {
    FakeTooling tooling;
    // The tooling is given no document for this path, so the content can only come from the disk.
    auto p = file("chat.md", "x\ny");
    auto c = base_context();
    // The same path under two schemes. One entry remains, and it carries the scheme of the first
    // mention.
    c.mention_context.emplace().hash_files = std::vector<chat::MentionHashFile>{{p, "past_chat"}, {p, "file"}};
    auto r = resolve_with(tooling, c);
    ASSERT_TRUE(r);
    const auto& vars = *r->render_context->hash_codes;
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(*vars[0].file->content, "x\ny");
    // Two lines without a closing newline still count as 2.
    EXPECT_EQ((*r->references)[0].end_line, 2u);
    EXPECT_EQ((*r->references)[0].scheme, std::optional<std::string>("past_chat"));
}

TEST_F(Mentions, LinterSwitch) {
    struct Case {
        const char* name;
        const char* env;
        bool model_flag;
        bool decoupled;
        bool linter;
    } cases[] = {
        {"env true", "true", false, false, true},
        {"env True falls back to the model: off", "True", false, false, false},
        {"env True falls back to the model: on", "True", true, false, true},
        {"unset, model on", nullptr, true, false, true},
        {"decoupled wins", "true", true, true, false},
    };
    // Only the exact text "true" switches the linter on through the environment; "True" is ignored
    // and the model flag decides. Decoupled mode turns it off even when both are on.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.env) setenv("VEMO_ENABLE_MENTION_LINTER_ERROR", k.env, 1);
        else unsetenv("VEMO_ENABLE_MENTION_LINTER_ERROR");
        FakeTooling tooling;
        tooling.documents["/w/a.ts"] = "bad\n";
        // A fresh service for each case, so `asked` holds only this case's requests.
        auto diagnostics = std::make_shared<MentionDiagnostics>();
        diagnostic::DiagnosticRecord boom;
        boom.message = "boom";
        boom.range = {1, 1, 1, 4};
        boom.severity = diagnostic::DiagnosticSeverity::error;
        diagnostics->documents["/w/a.ts"] = diagnostic::document_diagnostics("bad\n", {boom});
        auto c = base_context();
        c.decouple_enabled = k.decoupled;
        // The optional config is created only when the flag is wanted, so the other cases also
        // cover a model without this setting.
        if (k.model_flag) c.model_info.extra_config.emplace().v2_detect_hash_mention_file_linter_error = true;
        c.mention_context.emplace().hash_files = std::vector<chat::MentionHashFile>{{"/w/a.ts", std::nullopt}};
        auto r = resolve_with(tooling, c, diagnostics);
        ASSERT_TRUE(r);
        const auto& f = *(*r->render_context->hash_codes)[0].file;
        EXPECT_EQ(f.linter_error.has_value(), k.linter);
        if (k.linter) {
            // The diagnostics procedure's block, asked for errors only.
            EXPECT_EQ(*f.linter_error, diagnostic::format_mention_linter_errors(diagnostic::to_ide_records({boom}), "bad\n"));
            // The comparison above uses the same formatter on both sides, so this line checks
            // separately that the message really is in the block.
            EXPECT_NE(f.linter_error->find("Err\t| boom"), std::string::npos);
            // Exactly one request, with 8 as the lowest severity, the value the error diagnostics
            // carry.
            EXPECT_EQ(diagnostics->asked, (std::vector<std::pair<std::string, std::uint16_t>>{{"/w/a.ts", 8}}));
        }
    }
}

TEST_F(Mentions, SymbolsByKind) {
    FakeTooling tooling;
    // The key joins the path and the first line of the requested range. The mentions start at 9
    // and the editor counts from 1, hence 10.
    tooling.texts["/w/s.ts:10"] = "body";
    auto c = base_context();
    // One symbol of each kind, then an exact repeat of the last one, which is dropped: four
    // mentions give three entries.
    c.mention_context.emplace().hash_symbols = std::vector<chat::MentionHashSymbol>{
        {"/w/s.ts", "Widget", chat::MentionSymbolKind::Class, 9, 11, std::nullopt},
        {"/w/s.ts", "run", chat::MentionSymbolKind::Function, 9, 11, std::nullopt},
        {"/w/s.ts", "x", chat::MentionSymbolKind::Unknown, 9, 11, std::nullopt},
        {"/w/s.ts", "x", chat::MentionSymbolKind::Unknown, 9, 11, std::nullopt}};
    auto r = resolve_with(tooling, c);
    ASSERT_TRUE(r);
    const auto& vars = *r->render_context->hash_codes;
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0].class_->name, "Widget");
    EXPECT_EQ(vars[0].class_->content, "body");
    EXPECT_EQ(vars[0].class_->start_line, 10);
    EXPECT_EQ(vars[0].class_->end_line, 13);
    // A function mention arrives as a method with an empty name, although the mention said "run".
    EXPECT_EQ(vars[1].method->name, "");
    EXPECT_EQ(vars[2].code_chunk->provider, "code");
    const auto& ref = (*r->references)[0];
    // References count from 0, so the editor range 10 to 13 becomes 9 to 12.
    EXPECT_EQ(ref.start_line, 9u);
    EXPECT_EQ(ref.end_line, 12u);
    EXPECT_EQ(ref.reference_type->code, 1);
    EXPECT_EQ(tooling.ranges[0].range, (EditorRange{10, 1, 13, 1}));
}

TEST_F(Mentions, NoWorkspaceOrNoMentions) {
    FakeTooling tooling;
    auto c = base_context();
    // A context without folders and a missing workspace context both give no result at all.
    c.workspace_context->workspace_folders.clear();
    EXPECT_FALSE(resolve_with(tooling, c));
    c.workspace_context.reset();
    EXPECT_FALSE(resolve_with(tooling, c));
    // Having a workspace but no mentions is a different outcome: a result exists, its list is
    // empty, and a log line says so.
    bridge_test::LogCapture logs(spdlog::level::info);
    auto r = resolve_with(tooling, base_context());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->render_context->hash_codes->empty());
    EXPECT_TRUE(logs.contains("resolve_hash_contexts response empty"));
}

}  // namespace
}  // namespace resolver_test
