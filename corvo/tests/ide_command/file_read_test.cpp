// Reading a file's text: from the local disk in the encoding the IDE names (byte order marks,
// labels, undecodable bytes, what is not a regular file, the size bound), and through "readFile"
// with its two forms of answer and the local read behind the second.

#include "../telemetry_bridge/log_capture.hpp"
#include "ide_host.hpp"

#include "domain/ide_command/file_read.hpp"
#include "domain/ide_command/typed_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace ic = corvo::ide_command;
using namespace ide_test;

// A temporary directory owned by one test and removed with everything in it when the object goes
// out of scope, so files of the same name in different tests never meet.
class FileReadDir {
public:
    FileReadDir() {
        // Must be a writable array, because mkdtemp replaces the X characters in place with the
        // unique part of the name.
        char name[] = "/tmp/corvo_file_read_XXXXXX";
        root_ = ::mkdtemp(name);
    }
    ~FileReadDir() {
        std::error_code ec;
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        fs::remove_all(root_, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        auto p = root_ / name;
        // Binary mode keeps the bytes exactly as given, which the decoding tests depend on. The
        // stream is a temporary, so it is flushed and closed at the end of this statement, before
        // the path is handed out.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// "text" or "error: <kind> <message>", and whether the decode warning was logged.
struct LocalRead {
    std::string outcome;
    bool warned = false;
};

// Runs one local read to its end and folds text or error into a single string, so that a table row
// needs only one expected value.
LocalRead read_local(const std::string& path, const std::string& label) {
    // Must exist before the read starts, or the warning would be missed.
    corvo::bridge_test::LogCapture log(spdlog::level::warn);
    auto r = run(ic::read_file_as_string(path, label));
    LocalRead out;
    // The message comes last, so an error without one leaves a trailing space, as in "error:
    // PathNotFoundError 0 ".
    out.outcome = r ? *r : "error: " + std::string(r.error().kind_name()) + " " + std::to_string(r.error().code) +
                               " " + r.error().message;
    // The label is part of the searched text, so a decode warning about another label does not
    // count.
    out.warned = log.contains("[read_file_as_string] decode " + label);
    return out;
}

}  // namespace

// The order under test: a byte order mark decides first, then the label, and an unknown label
// means UTF-8. If decoding fails, the raw bytes are read again as lossy UTF-8 and a warning is
// logged.
TEST(ReadFileAsString, DecodesByLabelAndMarkAndFallsBackToLossyUtf8) {
    FileReadDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::string label;
        std::string text;
        bool warned;
    };
    // Texts with zero bytes are given an explicit length, or they would end at the first zero.
    // Literals are split after a hex escape where the next letter is also a hex digit. In the bad
    // GBK row, 0x81 cannot pair with 0x20, so the second reading turns 0x81 into one U+FFFD and
    // keeps the space. The last row shows that this second reading starts from the first byte, so
    // the mark stays in the text.
    const Case cases[] = {
        {"empty, any label", "", "gbk", "", false},
        {"plain UTF-8", "abc", "utf-8", "abc", false},
        {"UTF-8 mark left out", "\xEF\xBB\xBF" "abc", "", "abc", false},
        {"GBK", "\xD6\xD0\xCE\xC4", "gbk", "\xE4\xB8\xAD\xE6\x96\x87", false},
        {"label trimmed, any case", "\xD6\xD0\xCE\xC4", " GBK ", "\xE4\xB8\xAD\xE6\x96\x87", false},
        {"a mark wins over the label", std::string("\xFF\xFE" "a\0b\0", 6), "gbk", "ab", false},
        {"UTF-16BE mark", std::string("\xFE\xFF\0a", 4), "utf-8", "a", false},
        {"unknown label is UTF-8", "\xC3\xA9", "no-such-encoding", "\xC3\xA9", false},
        {"x-user-defined", "a\x80", "x-user-defined", "a\xEF\x9E\x80", false},
        {"bad GBK: lossy UTF-8 of the raw bytes", "a\x81\x20", "gbk", "a\xEF\xBF\xBD ", true},
        {"replacement encoding", "ab", "iso-2022-kr", "ab", true},
        {"invalid UTF-8 after a mark keeps the mark", "\xEF\xBB\xBF" "a\xFF", "utf-8",
         "\xEF\xBB\xBF" "a\xEF\xBF\xBD", true},
    };
    // Gives every row its own file, f0, f1 and so on.
    int n = 0;
    for (const auto& c : cases) {
        auto path = dir.write("f" + std::to_string(n++), c.bytes);
        auto got = read_local(path, c.label);
        EXPECT_EQ(got.outcome, c.text) << c.name;
        EXPECT_EQ(got.warned, c.warned) << c.name;
    }
}

// A path that is not a regular file must end in an error instead of a read: a pipe without a
// writer can block the reader, and /dev/zero has no end.
TEST(ReadFileAsString, ReadsOnlyRegularFilesWithinTheBound) {
    FileReadDir dir;
    auto fifo = (dir.root() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string prefix = "error: Unknown -1 [read_file_as_string] read file error: ";
    // A missing file has its own kind, with code 0 and an empty message, unlike the other
    // failures, which are Unknown with code -1.
    EXPECT_EQ(read_local((dir.root() / "missing").string(), "").outcome, "error: PathNotFoundError 0 ");
    for (const auto& path : {dir.root().string(), fifo, std::string("/dev/zero")}) {
        auto got = read_local(path, "utf-8");
        // rfind from position 0 tests for a prefix; the rest of the message differs by path and is
        // left open.
        EXPECT_EQ(got.outcome.rfind(prefix, 0), 0u) << path << ": " << got.outcome;
        EXPECT_FALSE(got.warned) << path;
    }
    // Five bytes are read under a limit of 4 and then of 5. The first is refused and the second
    // accepted, so the limit is inclusive, and the variable is looked up at each read. It is unset
    // before the checks, so later tests get the default again.
    auto five = dir.write("five", "12345");
    ::setenv("CORVO_READ_FILE_MAX_BYTES", "4", 1);
    auto over = read_local(five, "");
    ::setenv("CORVO_READ_FILE_MAX_BYTES", "5", 1);
    auto at = read_local(five, "");
    ::unsetenv("CORVO_READ_FILE_MAX_BYTES");
    EXPECT_EQ(over.outcome, prefix + "the file is larger than 4 bytes");
    EXPECT_EQ(at.outcome, "12345");
}

// "readFile" answered by the IDE played here; the local file lies in the workspace folder.
TEST(ReadFileCommand, TakesTheIdesTextOrReadsTheFileInTheReportedEncoding) {
    FileReadDir dir;
    dir.write("zh.txt", "\xD6\xD0\xCE\xC4");
    // Each test uses its own connection number and session. Messages written to a connection stay
    // queued for the life of the process, so a shared number could hand one test another's
    // leftovers.
    connect_session(190, "s190");
    auto context = context_of("s190");
    // Relative paths such as zh.txt are resolved against this folder when the file is read from
    // disk.
    context.workspace_folders = std::vector<std::string>{dir.root().string()};
    struct Case {
        const char* name;
        std::string path;
        std::string reply;
        std::string expected;  // the data, or "error: " and the error's display
    };
    const std::string absolute = (dir.root() / "zh.txt").string();
    // fromEditor decides the source: when true, content is the answer; when false, content is
    // ignored and the file is read in the named encoding, so "x" must not appear. The positional
    // form lists content, fromEditor, encoding, dirty, exist. Absent data is the empty text, while
    // an explicit null is an error.
    const Case cases[] = {
        {"the text itself", "zh.txt", R"({"code":0,"data":"abc"})", "abc"},
        {"no data: the empty text", "zh.txt", R"({"code":0})", ""},
        {"an editor's text", "zh.txt",
         R"({"code":0,"data":{"content":"x","fromEditor":true,"encoding":"utf-8","dirty":true,"exist":true}})", "x"},
        {"positional record", "zh.txt", R"({"code":0,"data":["x",true,"utf-8",false,true]})", "x"},
        {"disk text in GBK, relative to the workspace folder", "zh.txt",
         R"({"code":0,"data":{"content":"x","fromEditor":false,"encoding":"gbk","dirty":false,"exist":true,"more":1}})",
         "\xE4\xB8\xAD\xE6\x96\x87"},
        {"disk text by its absolute path", absolute,
         R"({"code":0,"data":{"content":"x","fromEditor":false,"encoding":"gbk","dirty":false,"exist":true}})",
         "\xE4\xB8\xAD\xE6\x96\x87"},
        {"missing on disk", "gone.txt",
         R"({"code":0,"data":{"content":"x","fromEditor":false,"encoding":"utf-8","dirty":false,"exist":true}})",
         "error: File does not exist."},
        {"a record without encoding", "zh.txt",
         R"({"code":0,"data":{"content":"x","fromEditor":false,"dirty":false,"exist":true}})",
         "error: command error: data did not match any variant of untagged enum ViewFileResult"},
        {"null data", "zh.txt", R"({"code":0,"data":null})",
         "error: command error: data did not match any variant of untagged enum ViewFileResult"},
    };
    for (const auto& c : cases) {
        // The call is started, not run, because it cannot finish until this thread plays the IDE
        // and answers it.
        auto fut = start(ic::invoke_read_file_command(context, c.path));
        auto call = next_call(190);
        ASSERT_TRUE(call) << c.name;
        // args is an array holding one string that is itself JSON text, hence the two conversions.
        // The comparison is on text, so the order of the keys matters too.
        EXPECT_EQ(corvo::json::to_text(call->request.at("args")),
                  corvo::json::to_text(bj::array{corvo::json::to_text(bj::object{{"filePath", c.path}, {"chatSessionId", "chat-1"}})}))
            << c.name;
        answer(190, call->id, command_reply(c.reply));
        auto r = fut.get();
        std::string got = r ? r->data : "error: " + r.error().display();
        // For these errors only the beginning is compared, so further detail may follow the
        // expected words.
        if (c.expected.rfind("error: command error: ", 0) == 0)
            EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
}

// The IDE's "readFile" answer of a file's text, its encoding and its editor's state.
std::string read_reply(const char* content, const char* encoding, bool from_editor, bool dirty) {
    // Builds the object form of the record; exist is always true, even for rows whose file is not
    // on disk.
    return corvo::json::to_text(bj::object{{"code", 0},
                                            {"data", bj::object{{"content", content},
                                                                {"fromEditor", from_editor},
                                                                {"encoding", encoding},
                                                                {"dirty", dirty},
                                                                {"exist", true}}}});
}

// read_file_text on the session's connection, its "readFile" answered with `reply`; nothing when
// no command was asked.
std::optional<std::expected<ic::ToolCommandResponse<ic::ReadFileTextResult>, ic::IdeCommandError>> read_file_text_answered(
    int connection, const corvo::chat::AgentContext& context, const char* path, const std::string& reply) {
    // The order matters: start the call, take the command it wrote, answer with that command's id,
    // and only then wait for the result.
    auto fut = start(ic::read_file_text(context, path));
    auto call = next_call(connection);
    // The outer optional tells "no command was sent" apart from a command that ended in an error,
    // which is in the inner expected.
    if (!call) return std::nullopt;
    answer(connection, call->id, command_reply(reply));
    return fut.get();
}

// The text a tool changes, and the saved text beside it while an editor holds other unsaved text.
TEST(ReadFileCommand, ReadFileTextGivesTheSavedTextBesideUnsavedChanges) {
    FileReadDir dir;
    // Only this file exists. Rows that name new.txt depend on its absence.
    dir.write("saved.txt", "on disk");
    connect_session(191, "s191");
    auto context = context_of("s191");
    context.workspace_folders = std::vector<std::string>{dir.root().string()};
    auto record = [](const char* content, bool from_editor, bool dirty) {
        return read_reply(content, "utf-8", from_editor, dirty);
    };
    struct Case {
        const char* name;
        const char* path;
        std::string reply;
        std::string expected;  // "content|disk_content" ("-" for none), or "error: " and the display
    };
    // disk_content is filled only when the editor's text is unsaved and differs from the file:
    // "edited" against "on disk" gives both, equal texts give none. An unsaved file that is
    // missing on disk is no error, but the same absence is one when the text had to come from
    // disk.
    const Case cases[] = {
        {"unsaved text that differs from the disk", "saved.txt", record("edited", true, true), "edited|on disk"},
        {"unsaved flag, same text", "saved.txt", record("on disk", true, true), "on disk|-"},
        {"a new file not yet saved", "new.txt", record("fresh", true, true), "fresh|-"},
        {"clean editor: the disk is not read", "new.txt", record("fresh", true, false), "fresh|-"},
        {"not an editor's: the disk text", "saved.txt", record("stale", false, false), "on disk|-"},
        {"not an editor's and missing", "new.txt", record("stale", false, false), "error: File does not exist."},
        {"the text itself", "x.txt", R"({"code":0,"data":"abc"})", "abc|-"},
    };
    for (const auto& c : cases) {
        auto r = read_file_text_answered(191, context, c.path, c.reply);
        ASSERT_TRUE(r) << c.name;
        // The dash marks an absent disk_content, which keeps it distinct from an empty one.
        std::string got = *r ? (*r)->data.content + "|" + (*r)->data.disk_content.value_or("-")
                             : "error: " + r->error().display();
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// A file whose bytes do not decode in the encoding the IDE names is read as before (their lossy
// reading) and said to be so, for the tools that would write a change from that text.
TEST(ReadFileCommand, ReadFileTextSaysWhenTheFileDidNotDecode) {
    FileReadDir dir;
    // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence. The newline after it does
    // not continue that sequence, so a UTF-8 reading gives one U+FFFD and keeps the newline.
    dir.write("latin.txt", "caf\xE9\n");
    dir.write("plain.txt", "caf\xC3\xA9\n");
    connect_session(192, "s192");
    auto context = context_of("s192");
    context.workspace_folders = std::vector<std::string>{dir.root().string()};
    auto record = [](const char* encoding, bool from_editor, bool dirty) {
        // The content is the same in every row, so a result of "editor text" shows that the
        // editor's copy was used and any other that the disk was.
        return read_reply("editor text", encoding, from_editor, dirty);
    };
    struct Case {
        const char* name;
        const char* path;
        std::string reply;
        std::string content;
        const char* undecodable;  // the label, or nullptr
    } cases[] = {
        {"Latin-1 bytes read as UTF-8", "latin.txt", record("utf-8", false, false), "caf\xEF\xBF\xBD\n", "utf-8"},
        {"the same bytes in their own encoding", "latin.txt", record("windows-1252", false, false), "caf\xC3\xA9\n", nullptr},
        {"UTF-8 text", "plain.txt", record("utf-8", false, false), "caf\xC3\xA9\n", nullptr},
        {"unsaved editor text is text", "latin.txt", record("utf-8", true, true), "editor text", nullptr},
    };
    for (const auto& c : cases) {
        auto asked = read_file_text_answered(192, context, c.path, c.reply);
        ASSERT_TRUE(asked) << c.name;
        const auto& r = *asked;
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(r->data.content, c.content) << c.name;
        // The label is reported only if the returned text itself came from a failed decoding. In
        // the last row the file holds the same bad bytes, but the text is the editor's, so nothing
        // is reported.
        EXPECT_EQ(r->data.undecodable_encoding, c.undecodable ? std::optional<std::string>(c.undecodable) : std::nullopt)
            << c.name;
    }
}
