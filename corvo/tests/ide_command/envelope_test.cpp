// The reply envelope of the tool commands over each shape of payload: absent and null data,
// failure codes, the two forms of the envelope and its limits.

#include "domain/run_policy/auto_run_config.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace cj = corvo::json;
namespace ic = corvo::ide_command;

// The decoded envelope's compact JSON, or "error: <message>".
template <class T>
std::string envelope_outcome(std::string_view text) {
    auto r = ic::deserialize_tool_command_response<T>(text);
    if (!r) return "error: " + r.error().message;
    return cj::to_text(cj::encode(*r));
}

bool envelope_matches(const std::string& got, const std::string& want) {
    if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    return got == want;
}

using Record = ic::FileDiffResult;
using OptionalRecord = std::optional<ic::GetDocumentByUriResponse>;
using RecordList = std::vector<ic::FileDiffResult>;
using OptionalList = std::optional<std::vector<ic::FileDiffResult>>;
using OptionalText = std::optional<std::string>;
using Json = boost::json::value;

// One reply text read under every shape; the expected outcomes in the order of the shapes:
// record, auto-run configuration, optional record, list, optional list, boolean, optional text,
// unit, JSON value.
struct ShapeCase {
    const char* text;
    std::vector<std::string> expected;
};

std::vector<std::string> outcomes_of(std::string_view text) {
    return {envelope_outcome<Record>(text),     envelope_outcome<corvo::run_policy::AutoRunConfig>(text),
            envelope_outcome<OptionalRecord>(text), envelope_outcome<RecordList>(text),
            envelope_outcome<OptionalList>(text), envelope_outcome<bool>(text),
            envelope_outcome<OptionalText>(text), envelope_outcome<ic::NoData>(text),
            envelope_outcome<Json>(text)};
}

const std::string default_auto_run = cj::to_text(cj::encode(corvo::run_policy::default_auto_run_config()));

std::string with_data(int code, const char* error, const std::string& data) {
    return std::string(R"({"code":)") + std::to_string(code) + R"(,"errorMessage":)" + error + R"(,"data":)" + data + "}";
}

}  // namespace

TEST(ToolCommandEnvelope, EachPayloadShapeReadsAbsentAndNullDataByItsOwnRule) {
    const std::string zero_diff = R"({"insertLineCount":0,"deleteLineCount":0})";
    const std::vector<ShapeCase> cases = {
        // no data: the payload's default, the auto-run configuration's own default
        {R"({"code":0})",
         {with_data(0, "null", zero_diff), with_data(0, "null", default_auto_run), with_data(0, "null", "null"),
          with_data(0, "null", "[]"), with_data(0, "null", "null"), with_data(0, "null", "false"),
          with_data(0, "null", "null"), with_data(0, "null", "null"), with_data(0, "null", "null")}},
        // null data: only the optional shapes, the unit and the JSON value accept it
        {R"({"code":0,"data":null})",
         {"error: invalid type: null*", "error: invalid type: null*", with_data(0, "null", "null"),
          "error: invalid type: null*", with_data(0, "null", "null"), "error: invalid type: null*",
          with_data(0, "null", "null"), with_data(0, "null", "null"), with_data(0, "null", "null")}},
        // a failure reply without data reads under every shape; its code is judged afterwards
        {R"({"errorMessage":"denied","code":4001})",
         {with_data(4001, "\"denied\"", zero_diff), with_data(4001, "\"denied\"", default_auto_run),
          with_data(4001, "\"denied\"", "null"), with_data(4001, "\"denied\"", "[]"),
          with_data(4001, "\"denied\"", "null"), with_data(4001, "\"denied\"", "false"),
          with_data(4001, "\"denied\"", "null"), with_data(4001, "\"denied\"", "null"),
          with_data(4001, "\"denied\"", "null")}},
        // the positional form with code and error text only
        {"[0,null]",
         {with_data(0, "null", zero_diff), with_data(0, "null", default_auto_run), with_data(0, "null", "null"),
          with_data(0, "null", "[]"), with_data(0, "null", "null"), with_data(0, "null", "false"),
          with_data(0, "null", "null"), with_data(0, "null", "null"), with_data(0, "null", "null")}},
        // an empty object as data: a record with its defaults, not a list, boolean, text or unit
        {R"({"code":0,"data":{}})",
         {"error: missing field `insertLineCount`", "error: missing field `ide`",
          "error: missing field `text`", "error: invalid type*", "error: invalid type*", "error: invalid type*",
          "error: invalid type*", "error: invalid type*", with_data(0, "null", "{}")}},
        {R"({"code":0,"data":""})",
         {"error: invalid type*", "error: invalid type*", "error: invalid type*", "error: invalid type*",
          "error: invalid type*", "error: invalid type*", with_data(0, "null", R"("")"), "error: invalid type*",
          with_data(0, "null", R"("")")}},
    };
    for (const auto& c : cases) {
        auto got = outcomes_of(c.text);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(envelope_matches(got[i], c.expected[i])) << c.text << " shape " << i << ": " << got[i];
    }
}

TEST(ToolCommandEnvelope, TheEnvelopeItselfFailsOnlyAsItsRulesSay) {
    struct Case {
        std::string text;
        std::string expected;  // "code|errorMessage|data" of an optional text, or "error: ..." ("*": a prefix)
    };
    const std::vector<Case> cases = {
        {"", "error: *"},
        {"   ", "error: *"},
        {R"({"code":0)", "error: *"},
        {"null", "error: invalid type: null, expected struct ToolCommandResponse"},
        {"7", "error: invalid type: integer `7`, expected struct ToolCommandResponse"},
        {R"({"code":-2147483648})", "-2147483648|-|-"},
        {R"({"code":2147483648})", "error: invalid value: integer `2147483648`*"},
        {R"({"code":1.0})", "error: invalid type: floating point*"},
        {R"({"code":1e3})", "error: invalid type: floating point*"},
        {R"({"code":"0"})", "error: invalid type: string \"0\"*"},
        {R"({"code":true})", "error: invalid type: boolean*"},
        {R"({"code":null})", "error: invalid type: null*"},
        {R"({"code":0,"code":0})", "error: duplicate field `code`"},
        {R"({"code":0,"errorMessage":null,"errorMessage":"x"})", "error: duplicate field `errorMessage`"},
        {R"({"Code":0})", "error: missing field `code`"},
        {R"({"data":"d","errorMessage":"m","code":5})", "5|m|d"},
        {R"({"code":0,"errorMessage":""})", "0||-"},
        {R"({"code":0,"errorMessage":3})", "error: invalid type: integer `3`*"},
        {R"({"code":0,"extra":{"a":[1,{"b":null}]},"more":[[]]})", "0|-|-"},
        {R"({"code":0,"extra":[1,}})", "error: *"},
        {"[0,null,\"x\"]", "0|-|x"},
        {"[0]", "error: invalid length 1, expected struct ToolCommandResponse with 3 elements"},
        {"[]", "error: invalid length 0, expected struct ToolCommandResponse with 3 elements"},
        {"[0,null,\"x\",1]", "error: invalid length 4*"},
        {"[0,null,]", "error: *"},
        {" \t\r\n{\"code\":0} \n", "0|-|-"},
        {R"({"code":0} x)", "error: *"},
    };
    for (const auto& c : cases) {
        auto r = ic::parse_tool_command_response(c.text);
        std::string got = !r ? "error: " + r.error().message
                             : std::to_string(r->code) + "|" + r->error_message.value_or("-") + "|" +
                                   r->data.value_or("-");
        EXPECT_TRUE(envelope_matches(got, c.expected)) << c.text << " -> " << got;
    }
}

TEST(ToolCommandEnvelope, NestingStopsAtTheHundredAndTwentyEighthLevel) {
    // the envelope is the first level, so data may open 126 more
    auto nested = [](std::size_t levels) {
        return R"({"code":0,"data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(ic::deserialize_tool_command_response<Json>(nested(126)).has_value());
    auto deep = ic::deserialize_tool_command_response<Json>(nested(127));
    ASSERT_FALSE(deep.has_value());
    EXPECT_FALSE(deep.error().message.empty());
    // a skipped key counts too
    std::string skipped = R"({"code":0,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_FALSE(ic::deserialize_tool_command_response<ic::NoData>(skipped).has_value());
}

TEST(ToolCommandEnvelope, TheAutoRunConfigurationReadsItsFileOperationsModeStrictly) {
    using corvo::run_policy::AutoRunConfig;
    const std::string surfaces = R"("ide":{"mcpAutoRun":"alwaysAsk","commandMode":"whitelist"},)"
                                 R"("vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)"
                                 R"("commands":{"allowList":["ls"],"denyList":[]},"confirmMode":"default")";
    // without "fileOp" the built-in file-operation settings stand in
    auto without = ic::deserialize_tool_command_response<AutoRunConfig>(R"({"code":0,"data":{)" + surfaces + "}}");
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_EQ(without->data.file_op, corvo::run_policy::default_auto_run_config().file_op);
    EXPECT_EQ(without->data.ide.command_mode, corvo::run_policy::AutoRunMode::whitelist);
    // "blacklist" is a command mode, not a file-operation mode
    auto blacklist = ic::deserialize_tool_command_response<AutoRunConfig>(
        R"({"code":0,"data":{)" + surfaces + R"(,"fileOp":{"mode":"blacklist","allowPaths":[]}}})");
    ASSERT_FALSE(blacklist);
    EXPECT_EQ(blacklist.error().message.rfind("unknown variant `blacklist`", 0), 0u) << blacklist.error().message;
}

namespace {

using ListReply = ic::ToolCommandResponse<std::vector<ic::ListItem>>;

// The codec's reading of a reply: the envelope's compact JSON, or "error: <message>".
std::string codec_outcome(std::string_view text) {
    auto r = cj::from_text<ListReply>(text, ic::tool_command_max_depth);
    if (!r) return "error: " + r.error().message;
    return cj::to_text(cj::encode(*r));
}

const std::string entry =
    R"({"path":"/w/a.ts","isFile":true,"isDirectory":false,"mtime":1,"ctime":2,"size":3,"name":"a.ts","lineCount":40})";

}  // namespace

// A listFolder reply is read straight from its text when it has the usual form; every reply reads
// as the codec reads it, the usual ones and the ones it refuses alike.
TEST(ToolCommandEnvelope, AListFolderReplyReadsAsTheCodecReadsIt) {
    struct Case {
        std::string text;
        bool direct;  // read without the codec
    };
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    const std::vector<Case> cases = {
        {R"({"code":0,"data":[)" + entry + "," + entry + "]}", true},
        {R"( {"data":[],"errorMessage":null,"code":-3} )", true},
        {R"({"code":0})", true},
        {R"({"code":1,"errorMessage":"no \"such\" folder \u00e9","data":[]})", true},
        // Members no record has are skipped, whatever they hold; keys in any order.
        {R"({"extra":{"code":[1,{"data":null}],"x":"y"},"code":0,"data":[{"name":"b","size":0,"ctime":0,"mtime":0,)"
         R"("isDirectory":true,"isFile":false,"path":"/w/b","childrenCount":null,"lineCount":null,"more":[1.5,true]}],)"
         R"("tail":-1e9})",
         true},
        {R"({"code":0,"junk":)" + deep + R"(,"data":[]})", false},
        // The codec's errors.
        {R"({"data":[]})", false},
        {R"({"code":0,"code":0,"data":[]})", false},
        {R"({"code":0,"data":[{"path":"/w/a","path":"/w/b","isFile":true,"isDirectory":false,"mtime":1,"ctime":2,)"
         R"("size":3,"name":"a"}]})",
         false},
        {R"({"code":0,"data":[{"path":"/w/a","isFile":true,"isDirectory":false,"mtime":1,"ctime":2,"size":3}]})", false},
        {R"({"code":0,"data":[["/w/a",true,false,1,2,3,"a",null,null]]})", false},
        {R"({"code":0,"data":[{"path":"/w/a","isFile":true,"isDirectory":false,"mtime":-1,"ctime":2,"size":3,"name":"a"}]})",
         false},
        {R"({"code":0,"data":[{"path":"/w/a","isFile":1,"isDirectory":false,"mtime":1,"ctime":2,"size":3,"name":"a"}]})",
         false},
        {R"({"code":0,"data":[{"path":null,"isFile":true,"isDirectory":false,"mtime":1,"ctime":2,"size":3,"name":"a"}]})",
         false},
        {R"({"code":0,"data":[{"path":"/w/a","isFile":true,"isDirectory":false,"mtime":1.0,"ctime":2,"size":3,"name":"a"}]})",
         false},
        {R"({"code":0,"data":[{"path":"/w/a","isFile":true,"isDirectory":false,"mtime":123456789012345678901234,)"
         R"("ctime":2,"size":3,"name":"a"}]})",
         false},
        {R"({"code":4294967296,"data":[]})", false},
        {R"({"code":0,"data":null})", false},
        {R"({"code":2,"data":null})", false},
        {R"({"code":0,"data":{}})", false},
        {R"({"code":0,"data":[1]})", false},
        {R"([0,null,[]])", false},
        {R"({"code":0,"data":[]} x)", false},
        {R"({"code":0,"data":[)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ic::DirectReplyReader<std::vector<ic::ListItem>>::read(c.text).has_value(), c.direct);
        EXPECT_EQ(envelope_outcome<std::vector<ic::ListItem>>(c.text), codec_outcome(c.text));
    }
    // A text handed over in parts by the parser (a long key and a long escaped string) reads whole.
    const std::string long_name(5000, 'n');
    const std::string parted = R"({"code":0,"data":[{"path":"/w/\u0061)" + long_name +
                               R"(","isFile":true,"isDirectory":false,"mtime":1,"ctime":2,"size":3,"name":"x",")" +
                               long_name + R"(":0}]})";
    auto read = ic::DirectReplyReader<std::vector<ic::ListItem>>::read(parted);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->data.size(), 1u);
    EXPECT_EQ(read->data[0].path, "/w/a" + long_name);
    EXPECT_EQ(envelope_outcome<std::vector<ic::ListItem>>(parted), codec_outcome(parted));
}
