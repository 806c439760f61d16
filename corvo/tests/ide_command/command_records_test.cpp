// The IDE's reply records read from their JSON text: defaults of absent keys, null where it is
// refused, integer ranges, enumeration texts, repeated and unknown keys, and the positional form.

#include "infrastructure/adapter/ide_command/auto_run_config_records.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"
#include "domain/ide_command/tooling_records.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "domain/workspace/ripgrep_records.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace cj = corvo::json;
namespace ic = corvo::ide_command;

// The record read from `text` and written back as compact JSON, or "error: <message>".
template <class T>
std::string record_outcome(std::string_view text) {
    // Parsing and decoding failures both arrive here as a failed result rather than an exception,
    // so one string can stand for either outcome in a table.
    auto r = cj::from_text<T>(text);
    if (!r) return "error: " + r.error().message;
    // Writing the record back makes the reader's decisions visible: a default it filled in
    // appears, and an unknown key it skipped is gone. A field that reads correctly but is written
    // under another key would fail here too.
    return cj::to_json_text(*r);
}

// One table row: `read` applied to `text` has to give exactly `expected`. The comparison covers
// the whole string, so the order of the written keys and the absence of unset ones are checked
// along with the values.
struct RecordCase {
    const char* name;
    // Type-erased so that one table can mix record types: each instantiation of record_outcome has
    // the same signature whatever T is.
    std::function<std::string(std::string_view)> read;
    // Owned rather than viewed, because some rows are built from temporaries such as the result of
    // with_severity. The view handed to `read` stays valid since the table outlives the call.
    std::string text;
    std::string expected;
};

// A fragment without outer braces or a trailing comma, shared by the cases that vary only what
// follows it. The two surfaces hold different values on purpose for the check: if `ide` and `vond`
// were swapped, the written text would differ.
const std::string auto_run_surfaces =
    R"("ide":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
    R"("commands":{"allowList":["ls"],"denyList":[]})";
// The written counterpart of auto_run_surfaces once `confirmMode` is "m". It opens the object and
// ends in a comma, so whoever uses it must append the last member and the closing brace.
const std::string auto_run_written =
    R"({"ide":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
    R"("commands":{"allowList":["ls"],"denyList":[]},"confirmMode":"m",)";

// `rest` has to bring its own leading comma: `,"confirmMode":null` gives
// `{"ide":...,"commands":{...},"confirmMode":null}`. Without that comma the text is malformed and
// a case would meet a syntax error instead of the rule it is about.
std::string auto_run(const std::string& rest) { return "{" + auto_run_surfaces + rest + "}"; }

}  // namespace

// Error rows compare the full message, so rewording a codec error or reordering the variants of an
// enumeration breaks them. A new optional field that is left out when unset leaves the existing
// rows alone, while one written with a default changes each expected text of its record.
TEST(IdeReplyRecords, ReadAsTheirPartsGiveThem) {
    // Each of these names is a plain function pointer to one instantiation of record_outcome,
    // which converts to the `read` member of a row.
    const auto terminal = record_outcome<ic::RunTerminalResult>;
    const auto sent = record_outcome<ic::SendToCommandResult>;
    const auto matches = record_outcome<ic::SearchGlobalResultMatches>;
    const auto line = record_outcome<ic::SearchGlobalResultMatchesLine>;
    const auto config = record_outcome<ic::AutoRunConfig>;
    const auto found = record_outcome<ic::FileSearchItem>;
    const auto rule = record_outcome<ic::RuleDetail>;
    const auto item = record_outcome<ic::ListItem>;
    const auto diagnostic = record_outcome<corvo::framework::tool::GetDiagnosticsRightResult>;
    // The severity is spliced in as raw JSON text, not as a number, so that values no 32-bit
    // integer can hold, such as 4294967296 or 2.5, can reach the reader. The four range numbers
    // differ so that a mix-up between them shows.
    const auto with_severity = [](const std::string& severity) {
        return R"({"range":{"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4},"message":"m","severity":)" +
               severity + "}";
    };
    // Takes its own severity because input and output may differ: 4294967295 is read but written
    // as 1024. Here the absent `uri` and `source` are written as null, whereas the terminal record
    // leaves its unset members out.
    const auto written_with_severity = [](const std::string& severity) {
        return R"({"uri":null,"range":{"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4},"message":"m",)"
               R"("severity":)" + severity + R"(,"source":null})";
    };
    // The surfaces already contain "blacklist" as the command mode of `vond`, where it is
    // accepted, so the expected error can only come from `fileOp`.
    const std::string with_file_op = auto_run(R"(,"confirmMode":"m","fileOp":{"mode":"blacklist","allowPaths":[]})");
    // The built-in file-operation settings replace a `fileOp` that is absent as a whole. Once the
    // object is present it must be complete, and a missing `allowPaths` is an error rather than an
    // empty list.
    const std::string file_op_without_paths = auto_run(R"(,"confirmMode":"m","fileOp":{"mode":"alwaysRun"})");
    // Spelled out in full because auto_run fixes the surfaces. The capital B in the command mode
    // of `ide` is the only flaw.
    const std::string blacklist_surface =
        R"({"ide":{"mcpAutoRun":"alwaysRun","commandMode":"Blacklist"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
        R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"m"})";
    // The same word is valid as a command mode but not here, as `mcpAutoRun` has just two
    // variants. With two, the message reads "expected `a` or `b`"; the longer lists read "expected
    // one of".
    const std::string whitelist_flag =
        R"({"ide":{"mcpAutoRun":"whitelist","commandMode":"blacklist"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
        R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"m"})";
    // Combines three tolerated things: `fileOp` is absent, `runModeVersion` is null, and `extra`
    // is unknown with nested content that has to be skipped whole.
    const std::string minimal = auto_run(R"(,"confirmMode":"m","runModeVersion":null,"extra":{"x":[1]})");
    // The absent `fileOp` comes back as whitelist with no paths, while the null `runModeVersion`
    // is not written at all.
    const std::string minimal_written = auto_run_written + R"("fileOp":{"mode":"whitelist","allowPaths":[]}})";
    const std::string null_confirm = auto_run(R"(,"confirmMode":null)");
    // Absent and null are different: leaving `fileOp` out yields its default, as in `minimal`, but
    // an explicit null is refused.
    const std::string null_file_op = auto_run(R"(,"confirmMode":"m","fileOp":null)");
    // The repeated key sits in the nested `commands` object and both values are the same empty
    // list, so the refusal depends on the key alone, not on conflicting values.
    const std::string twice_allowed =
        R"({"ide":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},"vond":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},)"
        R"("commands":{"allowList":[],"allowList":[],"denyList":[]},"confirmMode":"m"})";
    // Signedness differs by field: `exitCode` takes -1 while `pid` refuses -2. Severity is bounded
    // at 2^32 - 1, so 4294967295 reads and 4294967296 fails. With several fields missing, one is
    // reported: without `ide` and `vond` the message names `ide`. The positional form of a rule
    // needs all nine elements, although the keyed form may leave several of them out.
    const RecordCase cases[] = {
        // the terminal command's state
        {"terminal: every key left out", terminal, "{}", R"({"terminalId":0,"commandId":"","status":"Init"})"},
        {"terminal: exit code -1, null pid", terminal, R"({"status":"Exited","exitCode":-1,"pid":null})",
         R"({"terminalId":0,"commandId":"","status":"Exited","exitCode":-1})"},
        {"terminal: every key", terminal,
         R"({"terminalId":3,"commandId":"c1","pid":9,"stdout":"o","status":"RunningSkipped","exitCode":0,)"
         R"("terminalMode":"alternate","terminalCursor":"k7","cwd":"/w","shellType":"bash","command":"ls",)"
         R"("sandboxTraceFile":"/t","toolCallResultFilePath":"/r","extra":[1]})",
         R"({"terminalId":3,"commandId":"c1","pid":9,"stdout":"o","status":"RunningSkipped","exitCode":0,)"
         R"("terminalMode":"alternate","terminalCursor":"k7","cwd":"/w","shellType":"bash","command":"ls",)"
         R"("sandboxTraceFile":"/t","toolCallResultFilePath":"/r"})"},
        {"terminal: lower-case status", terminal, R"({"status":"running"})",
         "error: unknown variant `running`, expected one of `Init`, `Running`, `Exited`, `RunningSkipped`, "
         "`CommandIdNotFound`"},
        {"terminal: negative terminal", terminal, R"({"terminalId":-1})",
         "error: invalid value: integer `-1`, expected u64"},
        {"terminal: negative pid", terminal, R"({"pid":-2})", "error: invalid value: integer `-2`, expected u64"},
        {"terminal: fractional exit code", terminal, R"({"exitCode":1.5})",
         "error: invalid type: floating point `1.5`, expected i64"},
        {"terminal: null terminal", terminal, R"({"terminalId":null})", "error: invalid type: null, expected u64"},
        {"terminal: null command id", terminal, R"({"commandId":null})",
         "error: invalid type: null, expected a string"},
        {"terminal: null status", terminal, R"({"status":null})", "error: invalid type: null, expected string or map"},
        {"terminal: command id twice", terminal, R"({"commandId":"a","commandId":"b"})",
         "error: duplicate field `commandId`"},
        // the neighbouring terminal and search replies
        {"sent: no status", sent, "{}", "error: missing field `status`"},
        {"sent: any status text", sent, R"({"status":"typed","x":1})", R"({"status":"typed"})"},
        {"line: decodes", line, R"({"lineNumber":3,"content":"x"})", R"({"lineNumber":3,"content":"x"})"},
        {"line: negative number", line, R"({"lineNumber":-3,"content":"x"})",
         "error: invalid value: integer `-3`, expected u64"},
        {"matches: null lines", matches, R"({"filePath":"a","lines":null})",
         "error: invalid type: null, expected a sequence"},
        {"matches: a line without content", matches, R"({"filePath":"a","lines":[{"lineNumber":1}]})",
         "error: missing field `content`"},
        // the auto-run configuration
        {"auto-run: no file operations, null run-mode version, unknown keys", config, minimal, minimal_written},
        {"auto-run: file operations without paths", config, file_op_without_paths, "error: missing field `allowPaths`"},
        {"auto-run: blacklist is no file-operations mode", config, with_file_op,
         "error: unknown variant `blacklist`, expected one of `alwaysAsk`, `whitelist`, `alwaysRun`"},
        {"auto-run: command mode texts are case-sensitive", config, blacklist_surface,
         "error: unknown variant `Blacklist`, expected one of `alwaysAsk`, `whitelist`, `blacklist`, `alwaysRun`"},
        {"auto-run: whitelist is no MCP switch", config, whitelist_flag,
         "error: unknown variant `whitelist`, expected `alwaysAsk` or `alwaysRun`"},
        {"auto-run: commands missing", config,
         R"({"ide":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},"vond":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},"confirmMode":"m"})",
         "error: missing field `commands`"},
        {"auto-run: ide and vond missing", config, R"({"commands":{"allowList":[],"denyList":[]},"confirmMode":"m"})",
         "error: missing field `ide`"},
        {"auto-run: null confirmation mode", config, null_confirm, "error: invalid type: null, expected a string"},
        {"auto-run: null file operations", config, null_file_op, "error: invalid type: null, expected struct FileOpConfig"},
        {"auto-run: allow list twice", config, twice_allowed, "error: duplicate field `allowList`"},
        // the file search
        {"file search: null line count", found, R"({"path":"/a","size":3,"mtime":-4,"lineCount":null})",
         R"({"path":"/a","size":3,"mtime":-4})"},
        {"file search: no line count", found, R"({"path":"/a","size":-1,"mtime":4})", R"({"path":"/a","size":-1,"mtime":4})"},
        {"file search: no size", found, R"({"path":"/a","mtime":4})", "error: missing field `size`"},
        {"file search: fractional time", found, R"({"path":"/a","size":1,"mtime":4.5})",
         "error: invalid type: floating point `4.5`, expected i64"},
        // the rules
        {"rule: null metadata", rule, R"({"filePath":"/r","content":"c","metadata":null,"mode":"manual"})",
         R"({"filePath":"/r","content":"c","mode":"manual"})"},
        {"rule: metadata kept", rule,
         R"({"filePath":"/r","content":"c","metadata":{"globs":["*.ts"],"n":[1,{"a":null}]},"mode":"m","createdTime":5,"ruleSource":"s"})",
         R"({"filePath":"/r","content":"c","metadata":{"globs":["*.ts"],"n":[1,{"a":null}]},"mode":"m","createdTime":5,"ruleSource":"s"})"},
        {"rule: created time as text", rule, R"({"filePath":"/r","content":"c","mode":"m","createdTime":"5"})",
         "error: invalid type: string \"5\", expected i64"},
        {"rule: no mode", rule, R"({"filePath":"/r","content":"c"})", "error: missing field `mode`"},
        {"rule: positional, eight elements", rule, R"(["/r","c",null,"m",1,2,"/w","/s"])",
         "error: invalid length 8, expected struct RuleDetail with 9 elements"},
        {"rule: positional, nine elements", rule, R"(["/r","c",null,"m",1,2,"/w","/s","src"])",
         R"({"filePath":"/r","content":"c","mode":"m","createdTime":1,"modifiedTime":2,"workspaceFolder":"/w",)"
         R"("ruleScopeRoot":"/s","ruleSource":"src"})"},
        // the diagnostics: any unsigned 32-bit severity reads, the unknown ones are written as 1024
        {"diagnostic: warning", diagnostic, with_severity("4"), written_with_severity("4")},
        {"diagnostic: largest severity", diagnostic, with_severity("4294967295"), written_with_severity("1024")},
        {"diagnostic: negative severity", diagnostic, with_severity("-1"),
         "error: invalid value: integer `-1`, expected u32"},
        {"diagnostic: severity past 32 bits", diagnostic, with_severity("4294967296"),
         "error: invalid value: integer `4294967296`, expected u32"},
        {"diagnostic: fractional severity", diagnostic, with_severity("2.5"),
         "error: invalid type: floating point `2.5`, expected u32"},
        // the folder listing
        {"list item: positional, seven elements", item, R"(["/a",true,false,1,2,3,"a"])",
         "error: invalid length 7, expected struct ListItem with 9 elements"},
        {"list item: fractional time", item,
         R"({"path":"/a","isFile":true,"isDirectory":false,"mtime":1.5,"ctime":2,"size":3,"name":"a"})",
         "error: invalid type: floating point `1.5`, expected u64"},
        {"list item: time as text", item,
         R"({"path":"/a","isFile":true,"isDirectory":false,"mtime":"1700000000","ctime":2,"size":3,"name":"a"})",
         "error: invalid type: string \"1700000000\", expected u64"},
        {"list item: path twice", item,
         R"({"path":"/a","path":"/b","isFile":true,"isDirectory":false,"mtime":1,"ctime":2,"size":3,"name":"a"})",
         "error: duplicate field `path`"},
    };
    // A non-fatal check, so one run reports each broken row. The name is printed because several
    // rows share the same expected error.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.name;
}

// Two decoding routes are compared on the same texts. Reading from text, directly or inside a
// reply envelope, demands a string for a mode; decoding an already parsed JSON value also accepts
// an object whose one key names the variant, such as `{"alwaysRun":null}`.
TEST(IdeReplyRecords, RunModesAreNamesInTheReplyTextAndMayBeSingleKeyMapsInAParsedValue) {
    // The three mapped texts each put the object form in a different mode field, `commandMode`,
    // `mcpAutoRun` and `fileOp.mode`, since these accept different sets of variants. The other
    // modes stay plain strings so that only one place can fail.
    const std::string mapped_command_mode =
        R"({"ide":{"mcpAutoRun":"alwaysAsk","commandMode":{"blacklist":null}},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
        R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"m"})";
    const std::string mapped_flag =
        R"({"ide":{"mcpAutoRun":{"alwaysRun":null},"commandMode":"whitelist"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
        R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"m"})";
    const std::string mapped_file_op = auto_run(R"(,"confirmMode":"m","fileOp":{"mode":{"alwaysRun":null},"allowPaths":[]})");
    // 2 would be within range as a zero-based position among the three file-operation modes, yet a
    // number is not taken as a variant.
    const std::string numbered_file_op = auto_run(R"(,"confirmMode":"m","fileOp":{"mode":2,"allowPaths":[]})");
    // The braced list holds copies of the strings, and `mapped_file_op` is needed again after the
    // loop.
    for (const auto& text : {mapped_command_mode, mapped_flag, mapped_file_op}) {
        EXPECT_EQ(record_outcome<ic::AutoRunConfig>(text), "error: invalid type: map, expected variant identifier") << text;
        // The configuration becomes the `data` of a successful reply, to show that the envelope
        // passes the payload's error on unchanged, without a prefix of its own.
        auto reply = ic::deserialize_tool_command_response<ic::AutoRunConfig>(R"({"code":0,"data":)" + text + "}");
        // Fatal because the next line reads the error, which exists only when decoding failed. It
        // ends the whole test, so the remaining texts are not tried.
        ASSERT_FALSE(reply) << text;
        EXPECT_EQ(reply.error().message, "invalid type: map, expected variant identifier") << text;
        // boost::json::parse throws on malformed input, so these texts must be valid JSON; the
        // refusals above concern the shape of the mode, not the syntax.
        EXPECT_TRUE(cj::from_value<ic::AutoRunConfig>(boost::json::parse(text))) << text;
    }
    EXPECT_EQ(record_outcome<ic::AutoRunConfig>(numbered_file_op),
              "error: invalid type: integer `2`, expected variant identifier");
    // The loop proves only that decoding succeeds. This second read checks which mode came out.
    auto read = cj::from_value<ic::AutoRunConfig>(boost::json::parse(mapped_file_op));
    ASSERT_TRUE(read);
    // The default for an absent `fileOp` is whitelist, so alwaysRun here can only have come from
    // the key of the object.
    EXPECT_EQ(read->file_op.mode, ic::FileOpMode::alwaysRun);
}

// The two records treat absence in opposite ways: a reference can be read from `{}` with every
// member defaulted, whereas a submatch without `end` fails.
TEST(IdeReplyRecords, SearchRecordsReadAsTheirPartsGiveThem) {
    namespace ws = corvo::web_search;
    const auto reference = record_outcome<ws::SearchReference>;
    const auto submatch = record_outcome<corvo::workspace::RipgrepSubmatch>;
    // A reference given as an array may stop early: `["t","l"]` fills title and link, and the rest
    // take their defaults, unlike the positional rule and list item above. Null is still refused
    // for `snippets` even though leaving it out gives an empty list, and `context_id` is written
    // only when it was given.
    const RecordCase cases[] = {
        {"reference: every key missing", reference, "{}",
         R"({"title":"","link":"","snippets":[],"content":"","favicon":"","description":""})"},
        {"reference: null snippets", reference, R"({"snippets":null})", "error: invalid type: null, expected a sequence"},
        {"reference: positional, trailing defaults", reference, R"(["t","l"])",
         R"({"title":"t","link":"l","snippets":[],"content":"","favicon":"","description":""})"},
        {"reference: context id kept", reference, R"({"link":"l","context_id":"c","x":{"y":1}})",
         R"({"title":"","link":"l","snippets":[],"content":"","favicon":"","description":"","context_id":"c"})"},
        {"reference: title twice", reference, R"({"title":"a","title":"b"})", "error: duplicate field `title`"},
        {"submatch: the match text is not kept", submatch, R"({"match":{"text":"x"},"start":3,"end":4})",
         R"({"start":3,"end":4})"},
        {"submatch: no end", submatch, R"({"start":3})", "error: missing field `end`"},
        {"submatch: negative start", submatch, R"({"start":-1,"end":4})",
         "error: invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.name;
    // Covers the writing direction for a request. Only two members are set, so `searchType` and
    // `timeout` in the output come from the defaults of the struct; changing either default
    // changes what is sent and fails here. The designated initializers must keep the order in
    // which the members are declared.
    EXPECT_EQ(cj::to_json_text(ic::SearchGlobalParams{.query = "fo+", .workspace_path = "/w"}),
              R"({"query":"fo+","searchType":"regex","workspacePath":"/w","timeout":60000})");
}

TEST(IdeReplyRecords, TheTerminalStatusIsWrittenByItsName) {
    using S = ic::TerminalCommandStatus;
    // Only the first element names std::pair: it fixes the element type of the list, which could
    // not be deduced from bare braces alone. A status added to the enumeration is not picked up by
    // itself and needs its own entry here.
    for (auto [status, text] : {std::pair{S::Init, "Init"}, {S::Running, "Running"}, {S::Exited, "Exited"},
                                {S::RunningSkipped, "RunningSkipped"}, {S::CommandIdNotFound, "CommandIdNotFound"}}) {
        EXPECT_EQ(ic::terminal_command_status_name(status), text);
        // The name function and the codec are held to the same text, so the two cannot drift apart
        // unnoticed. The JSON form is the name in quotes, for instance `"Init"`.
        EXPECT_EQ(cj::to_json_text(status), std::string("\"") + text + "\"");
    }
}
