// The code knowledge graph's JSON-RPC replies read strictly into their records: required keys in
// declaration order, JSON types, the array form by position, absent lists kept apart from empty
// ones; and the same records handed on to the gRPC replies and to the variables of a retrieval.

#include "domain/ckg/ckg_code_chunks.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_reply_records.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace corvo::ckg {
namespace {

namespace bj = boost::json;

// "ok <the record as it writes itself>" or the decode error.
template <class Record>
std::string read_as(const std::string& text) {
    // Boost.JSON's parse throws on malformed text, so a typo in a case ends the test with an
    // exception and cannot pass for a decode error.
    auto read = read_reply_record<Record>(bj::parse(text));
    if (!read) return read.error();
    // The record is written out again, so the outcome shows what reading kept: unknown keys and
    // absent lists are gone, and the keys stand in the record's own order. The "ok " in front
    // keeps a record apart from an error text.
    return "ok " + bj::serialize(json::encode(*read));
}

struct ReplyCase {
    std::function<std::string(const std::string&)> read;
    std::string result;
    std::string outcome;
};

void check(const std::vector<ReplyCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.read(c.result), c.outcome) << c.result;
}

// The required keys of a code chunk reply, without braces so that a case can add lists or an error
// behind them. They stand in the order the record writes, because the same text serves as input
// and as expected output.
const std::string chunk_required = R"("empty_recall_reason":"","json_result":"","err_metric":"","code":0)";

// When several keys are missing, the error names the first in the record's order: with json_result
// and code both left out it names json_result. The required keys differ by record, so {"code":0}
// is a whole doc chunk reply, but lacks json_result as a relation reply and empty_recall_reason as
// an entity reply.
TEST(CkgReplyRecords, RetrievalRepliesReadTheirRequiredKeysAndTypes) {
    auto chunk = read_as<jsonrpc::JsonRetrieveCodeChunkResponse>;
    auto relation = read_as<jsonrpc::JsonRetrieveRelationResponse>;
    auto entity = read_as<jsonrpc::JsonRetrieveEntityResponse>;
    auto snippets = read_as<jsonrpc::JsonRetrieveRelevantSnippetResponse>;
    auto docs = read_as<jsonrpc::JsonRetrieveDocChunkResponse>;
    // The code has to be a JSON integer within i32; 0.0 and "0" are refused by type, not
    // converted. In the array form the chunk record has twelve positions: the texts at 7 to 9, the
    // code at 10, the error at 11. Five nulls fail with length 7, not 5, because the lists at 5
    // and 6 count as absent and position 7 is the first that must exist. Eleven elements fail
    // because the error has to be there, if only as null.
    check({
        {chunk, "{" + chunk_required + "}", "ok {" + chunk_required + "}"},
        {chunk, R"({"empty_recall_reason":"","err_metric":""})", "missing field `json_result`"},
        {chunk, R"({"json_result":"","err_metric":"","code":0})", "missing field `empty_recall_reason`"},
        {chunk, "null", "invalid type: null, expected struct JsonRetrieveCodeChunkResponse"},
        {relation, "null", "invalid type: null, expected struct JsonRetrieveRelationResponse"},
        {relation, R"({"code":0})", "missing field `json_result`"},
        {entity, R"({"code":0})", "missing field `empty_recall_reason`"},
        {snippets, R"({"code":0,"snippets_by_file":[],"snippets_by_code":null})", R"(ok {"snippets_by_file":[],"code":0})"},
        {docs, R"({"code":0})", R"(ok {"code":0})"},
        {chunk, R"({"empty_recall_reason":"","json_result":"","err_metric":"","code":2147483647})",
         R"(ok {"empty_recall_reason":"","json_result":"","err_metric":"","code":2147483647})"},
        {chunk, R"({"empty_recall_reason":"","json_result":"","err_metric":"","code":-2147483648})",
         R"(ok {"empty_recall_reason":"","json_result":"","err_metric":"","code":-2147483648})"},
        {chunk, R"({"empty_recall_reason":"","json_result":"","err_metric":"","code":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {chunk, R"({"empty_recall_reason":"","json_result":"","err_metric":"","code":0.0})",
         "invalid type: floating point `0.0`, expected i32"},
        {chunk, R"({"empty_recall_reason":"","json_result":"","err_metric":"","code":"0"})",
         R"(invalid type: string "0", expected i32)"},
        {chunk, R"({"empty_recall_reason":"","json_result":{},"err_metric":"","code":0})",
         "invalid type: map, expected a string"},
        {chunk, R"({"empty_recall_reason":"","json_result":"{\"a\":1}","err_metric":"","code":0})",
         R"(ok {"empty_recall_reason":"","json_result":"{\"a\":1}","err_metric":"","code":0})"},
        // Lists: null is absent, [] present and empty, anything else refused; so is a null element.
        {chunk, "{" + chunk_required + R"(,"references":null})", "ok {" + chunk_required + "}"},
        {chunk, "{" + chunk_required + R"(,"references":[]})", R"(ok {"references":[],)" + chunk_required + "}"},
        {chunk, "{" + chunk_required + R"(,"references":{}})", "invalid type: map, expected a sequence"},
        {chunk, "{" + chunk_required + R"(,"references":[null]})", "invalid type: null, expected struct Reference"},
        {chunk, "{" + chunk_required + R"(,"references":[{"file_path":"a","start_line":1,"end_line":2,"name":""}]})",
         "missing field `uri`"},
        {snippets, R"({"code":0,"snippets_by_folder":[{"project_id":"p","type":1,"file_path":"a","start_line":1,)"
                   R"("end_line":2,"content":"","ckg_entity_id":""}]})",
         "missing field `recall_type`"},
        {chunk, "{" + chunk_required + R"(,"other":{"deep":[1,{"a":null}]}})", "ok {" + chunk_required + "}"},
        {chunk, "{" + chunk_required + R"(,"error":null})", "ok {" + chunk_required + "}"},
        {chunk, "{" + chunk_required + R"(,"error":{"message":"m"}})", "missing field `stack`"},
        // The array form: by position, trailing lists may be left out only before a required one.
        {chunk, R"([null,null,null,null,null,null,null,"r","j","e",3,null])",
         R"(ok {"empty_recall_reason":"r","json_result":"j","err_metric":"e","code":3})"},
        {chunk, R"([null,null,null,null,null,null,null,"r","j","e",3])",
         "invalid length 11, expected struct JsonRetrieveCodeChunkResponse with 12 elements"},
        {chunk, R"([null,null,null,null,null,null,null,"r","j","e",3,null,1])",
         "invalid length 13, expected fewer elements in array"},
        {chunk, R"([null,null,null,null,null])",
         "invalid length 7, expected struct JsonRetrieveCodeChunkResponse with 12 elements"},
        {docs, "[null]", "invalid length 1, expected struct JsonRetrieveDocChunkResponse with 3 elements"},
        {docs, "[null,0,null]", R"(ok {"code":0})"},
        {docs, "[null,0,null,1]", "invalid length 4, expected fewer elements in array"},
    });
}

// Puts a list into a relation reply that is otherwise complete, so the outcome depends on the list
// alone. The text goes in unquoted and may be another JSON value, such as {} to provoke the type
// error.
std::string variables(const std::string& list) {
    return read_as<jsonrpc::JsonRetrieveRelationResponse>(R"({"json_result":"","err_metric":"","code":0,"variables":)" +
                                                          list + "}");
}
// The record writes variables before json_result, although variables() hands them in last.
std::string kept(const std::string& list) {
    return R"(ok {"variables":)" + list + R"(,"json_result":"","err_metric":"","code":0})";
}

// A variable that does not read fails the reply it stands in; the bad one is not skipped to save
// the rest.
TEST(CkgReplyRecords, ContextVariablesReadInBothFormsAndFailTheWholeReply) {
    // Chunk and method serve as input and as expected text, so their keys have to stay in the
    // order the record writes. The method leaves out its lists and comes back unchanged, since
    // absent lists are not written.
    const std::string chunk = R"({"file_path":"a","start_line":1,"end_line":2,"content":"c","provider":"p"})";
    const std::string method = R"({"file_path":"a","start_line":1,"end_line":2,"name":"n","signature":"s",)"
                               R"("comment":"","content":"c","provider":"p"})";
    struct Case {
        std::string list;
        std::string outcome;  // empty: read as given
    };
    // In the array form the reported length is the first position that had to exist. A class of
    // six elements fails with 9: the three lists at 6 to 8 count as absent, and the provider at 9
    // is required. A folder of three fails with 3, its provider's position. The empty variable {}
    // is fine because no kind has to be there.
    const Case cases[] = {
        {"[]", ""},
        {"{}", "invalid type: map, expected a sequence"},
        {"[null]", "invalid type: null, expected struct JsonVariable"},
        {"[{}]", ""},
        {R"([{"class":null}])", kept("[{}]")},
        {R"([{"code_chunk":[]}])", "invalid length 0, expected struct CodeChunkVariable with 5 elements"},
        {R"([{"code_chunk":{}}])", "missing field `file_path`"},
        {R"([{"code_chunk":["a",1,2,"c","p"]}])", kept(R"([{"code_chunk":)" + chunk + "}]")},
        {R"([{"code_chunk":["a",1,2,"c","p",6]}])", "invalid length 6, expected fewer elements in array"},
        {R"([{"method":)" + method + R"(,"embedding_chunk":)" + chunk + "}]", ""},
        {R"([{"method":{"file_path":"a","start_line":5.0}}])", "invalid type: floating point `5.0`, expected i32"},
        {R"([{"class":["a",1,2,"n","","c"]}])", "invalid length 9, expected struct JsonClassVariable with 10 elements"},
        {R"([{"class":{"file_path":"a","start_line":1,"end_line":2,"name":"n","content":"c","provider":"p"}}])",
         "missing field `comment`"},
        {R"([{"class":{"file_path":"a","start_line":1,"end_line":2,"name":"n","comment":"","content":"c",)"
         R"("members":[[]],"provider":"p"}}])",
         "invalid length 0, expected struct Member with 1 element"},
        {R"([{"folder":["a","t",null]}])", "invalid length 3, expected struct JsonFolderVariable with 4 elements"},
        {R"([{"folder":{"file_path":"a","folder_tree":"t","provider":"p"}}])", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(variables(c.list), c.outcome.empty() ? kept(c.list) : c.outcome) << c.list;
}

// The editor has nine positions, but an array of six is enough: the entity at 5 has to be there,
// if only as null, and the three after it may be left out.
TEST(CkgReplyRecords, TheCurrentEditorTakesShortArraysAndTextLineNumbersInItsReferences) {
    auto editor = [](const std::string& value) {
        return read_as<jsonrpc::JsonRetrieveRelationResponse>(
            R"({"json_result":"","err_metric":"","code":0,"current_editor":)" + value + "}");
    };
    auto with = [](const std::string& value) {
        return R"(ok {"current_editor":)" + value + R"(,"json_result":"","err_metric":"","code":0})";
    };
    const std::string plain = R"({"file_path":"a","content":"c","cursor_line":3})";
    // The editor's references carry their line numbers as texts, unlike the chunks and classes
    // above, where start_line is an integer.
    const std::string ref = R"({"file_path":"a","start_line":"12","end_line":"14","name":"n","content":"c"})";
    EXPECT_EQ(editor(R"(["a","c",3,null,null,null])"), with(plain));
    EXPECT_EQ(editor(R"(["a","c",3,null,null])"),
              "invalid length 5, expected struct JsonCurrentEditorVariable with 9 elements");
    // An entity given as {} is present and is written back, where the null above left no key. The
    // next check shows that [] reads the same way, since none of its fields is required.
    EXPECT_EQ(editor(R"(["a","c",3,null,null,{}])"), with(R"({"file_path":"a","content":"c","cursor_line":3,"entity":{}})"));
    EXPECT_EQ(editor(R"(["a","c",3,null,null,[]])"), with(R"({"file_path":"a","content":"c","cursor_line":3,"entity":{}})"));
    EXPECT_EQ(editor(R"({"file_path":"a","content":"c","cursor_line":3,"ref_classes":[)" + ref + "]}"),
              with(R"({"file_path":"a","content":"c","cursor_line":3,"ref_classes":[)" + ref + "]}"));
    // A number is not turned into text: 12 fails although the end line "14" beside it is accepted
    // in this form.
    EXPECT_EQ(editor(R"({"file_path":"a","content":"c","cursor_line":3,"ref_types":[)"
                     R"({"file_path":"a","start_line":12,"end_line":"14","name":"n","content":"c"}]})"),
              "invalid type: integer `12`, expected a string");
    EXPECT_EQ(editor(R"("a")"), R"(invalid type: string "a", expected struct JsonCurrentEditorVariable)");
}

TEST(CkgReplyRecords, IndexStatusAndFileRepliesReadTheirDefaultsBytesAndMaps) {
    auto init = read_as<jsonrpc::InitResponse>;
    auto cancel = read_as<jsonrpc::CancelIndexResponse>;
    auto build = read_as<jsonrpc::JsonGetBuildStatusResponse>;
    auto read = read_as<jsonrpc::CfsReadResponse>;
    auto list = read_as<jsonrpc::CfsListDirResponse>;
    // Wrapped in an optional, the document reply may be null as a whole, where the chunk and
    // relation replies refuse null.
    auto document = read_as<std::optional<jsonrpc::JsonDocumentResponse>>;
    // Six fields of a project's build status, without braces so that a row can go on with
    // file_limit. The three not given here are filled in by reading and appear in the output as 0,
    // false and 0.
    const std::string six = R"("status":1,"progress":50,"success_index_files":1,"failed_index_files":0,)"
                            R"("total_index_files":1,"empty_project":false)";
    // The integer progress read as a float, written back as one.
    std::string six_read = six;
    // Boost.JSON writes the double 50 as 5E1. The search replaces the first "50" in the text,
    // which is the progress; a 50 in a field before it would be hit instead.
    six_read.replace(six_read.find("50"), 2, "5E1");
    // A default stands in for a missing key, not for null: leaving file_limit out gives 0, setting
    // it to null is an error. The status map is optional, so null is absent while {} stays, but
    // the entries of a directory listing must be a list. File content reads from a text or from an
    // array of byte values: [104,105] becomes "hi", and 256 is past the u8 range. An init reply
    // writes its absent error as null, where the chunk reply leaves the key out.
    check({
        {init, R"({"code":0})", R"(ok {"code":0,"error":null})"},
        {init, "{}", "missing field `code`"},
        {cancel, R"({"code":0})", "missing field `succeed`"},
        {cancel, R"({"code":0,"succeed":1})", "invalid type: integer `1`, expected a boolean"},
        {build, R"({"code":0,"status":{"/w":{)" + six + "}}}",
         R"(ok {"status":{"/w":{)" + six_read + R"(,"file_limit":0,"exceeded_limit":false,"actual_total_files":0}},"code":0})"},
        {build, R"({"code":0,"status":{"/w":{)" + six + R"(,"file_limit":null}}})", "invalid type: null, expected i64"},
        {build, R"({"code":0,"status":{"/w":{"status":1}}})", "missing field `progress`"},
        {build, R"({"code":0,"status":{}})", R"(ok {"status":{},"code":0})"},
        {build, R"({"code":0,"status":null})", R"(ok {"code":0})"},
        {build, R"({"code":0,"status":[]})", "invalid type: sequence, expected a map"},
        {build, R"({"code":0,"status":{"/w":null}})", "invalid type: null, expected struct JsonProjectBuildStatusSafe"},
        {read, R"({"code":0,"content":"abc"})", R"(ok {"code":0,"content":"abc"})"},
        {read, R"({"code":0,"content":[104,105]})", R"(ok {"code":0,"content":"hi"})"},
        {read, R"({"code":0,"content":[104,256]})", "invalid value: integer `256`, expected u8"},
        {read, R"({"code":0,"content":{}})", "invalid type: map, expected byte array"},
        {list, R"({"code":0,"entries":[]})", R"(ok {"code":0,"entries":[]})"},
        {list, R"({"code":0})", "missing field `entries`"},
        {list, R"({"code":0,"entries":null})", "invalid type: null, expected a sequence"},
        {list, R"({"code":0,"entries":[{"name":"a","size":-1.5,"is_dir":false,"mod_time":""}]})",
         "invalid type: floating point `-1.5`, expected i64"},
        {document, "null", "ok null"},
        {document, R"({"code":0,"err_msgs":{}})", R"(ok {"err_msgs":{},"code":0})"},
        {document, R"({"code":0,"err_msgs":[]})", "invalid type: sequence, expected a map"},
        {document, R"({"code":0,"err_msgs":{"a":1}})", "invalid type: integer `1`, expected a string"},
    });
}

// The records hand their content on: into the gRPC replies the other operations use (the error
// as its message where the reply keeps a text), and into the variables of a retrieval, whose kinds'
// absent lists are empty there.
TEST(CkgReplyRecords, RecordsFillTheGrpcRepliesAndTheRetrievedVariables) {
    ::protocol::CancelIndexResponse cancel;
    // Asserted, because the comparison below is about the message this call fills. The unknown key
    // x is passed over, and of the error object the message is kept and the stack dropped.
    ASSERT_TRUE(read_reply_as<jsonrpc::CancelIndexResponse>(
        bj::parse(R"({"succeed":true,"code":3,"error":{"message":"m","stack":"s"},"x":1})"), cancel));
    EXPECT_EQ(cancel.ShortDebugString(), R"(succeed: true code: 3 error: "m")");
    ::protocol::DocumentResponse document;
    EXPECT_TRUE(read_reply_as<std::optional<jsonrpc::JsonDocumentResponse>>(bj::value(nullptr), document));
    EXPECT_EQ(read_reply_as<jsonrpc::CancelIndexResponse>(bj::parse(R"({"code":3})"), cancel).error(),
              "missing field `succeed`");

    // The class comes before the folder in the input to show that the output follows the record's
    // order and not the reply's.
    auto read = read_reply_record<jsonrpc::JsonVariable>(bj::parse(
        R"({"class":{"file_path":"a","start_line":1,"end_line":2,"name":"n","comment":"","content":"c","provider":"p"},)"
        R"("folder":{"file_path":"d","folder_tree":"t","provider":"p","useful_files":null}})"));
    ASSERT_TRUE(read) << read.error();
    // Unlike the record's own writing, variable_json gives absent lists a value: useful_files was
    // null, the class's three lists were missing, and all four come out as [].
    EXPECT_EQ(bj::serialize(variable_json(*read)),
              R"({"folder":{"file_path":"d","folder_tree":"t","useful_files":[],"provider":"p"},)"
              R"("class":{"file_path":"a","start_line":1,"end_line":2,"name":"n","comment":"","content":"c",)"
              R"("members":[],"methods":[],"test_functions":[],"provider":"p"}})");
}

// The retrieval's reading takes the variables out of the result where they already have the form
// the retrieval hands on, writes the others from their records, and fails exactly as reading the
// whole result as its record does.
TEST(CkgReplyRecords, TheRetrievalTakesItsVariablesFromTheResultOnlyOnceTheWholeReplyHoldsTogether) {
    const std::string chunk = R"({"file_path":"a","start_line":1,"end_line":2,"content":"c","provider":"p"})";
    // The result is parsed anew for each call and is not const, because reading may take the
    // variables out of it. Each variable ends in a semicolon, so one empty variable gives {}; and
    // differs from a list of none. An error comes back bare, with no mark to tell it from output.
    auto variables_of = [](const std::string& text) {
        bj::value result = bj::parse(text);
        auto read = read_code_chunk_result(result);
        if (!read) return read.error();
        std::string out;
        for (const auto& v : read->variables) out += bj::serialize(v) + ";";
        return out;
    };
    struct Case {
        std::string variables;
        std::string outcome;
    };
    // A folder already in object form keeps the reply's key order, so useful_files stays behind
    // the provider, where variable_json puts it in front. The method holds a caller in array form,
    // so it is written from its record, with the lists it lacked added as []. A kind that is null
    // is dropped.
    const Case cases[] = {
        {"null", ""},
        {"[]", ""},
        {"[{}]", "{};"},
        {"[{\"code_chunk\":" + chunk + "}]", "{\"code_chunk\":" + chunk + "};"},
        {R"([{"code_chunk":["a",1,2,"c","p"]}])", "{\"code_chunk\":" + chunk + "};"},
        {R"([{"code_chunk":null,"text":)" + chunk + "}]", "{\"text\":" + chunk + "};"},
        {R"([{"folder":{"file_path":"d","folder_tree":"t","provider":"p","useful_files":null}}])",
         R"({"folder":{"file_path":"d","folder_tree":"t","provider":"p","useful_files":[]}};)"},
        {R"([{"method":{"file_path":"a","start_line":1,"end_line":2,"name":"n","signature":"s","comment":"",)"
         R"("content":"c","callers":[["a",1,2,"m","s","","c"]],"provider":"p"}}])",
         R"({"method":{"file_path":"a","start_line":1,"end_line":2,"name":"n","signature":"s","comment":"",)"
         R"("content":"c","callers":[{"file_path":"a","start_line":1,"end_line":2,"name":"m","signature":"s",)"
         R"("comment":"","content":"c"}],"callees":[],"test_functions":[],"provider":"p"}};)"},
        {"{}", "invalid type: map, expected a sequence"},
        {"[null]", "invalid type: null, expected struct JsonVariable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(variables_of("{" + chunk_required + R"(,"variables":)" + c.variables + "}"), c.outcome) << c.variables;
    // The first failure of the whole record, whatever the variables hold.
    EXPECT_EQ(variables_of(R"({"variables":[null],"json_result":""})"), "invalid type: null, expected struct JsonVariable");
    // These variables read well, yet none is handed on, since required keys are missing. In the
    // check above the null variable is met first, and its error wins over the missing keys.
    EXPECT_EQ(variables_of(R"({"variables":[{}]})"), "missing field `empty_recall_reason`");
    // In the array form the variables are found at position 1 of twelve.
    EXPECT_EQ(variables_of(R"([null,[{"text":)" + chunk + R"(}],null,null,null,null,null,"r","j","e",0,null])"),
              "{\"text\":" + chunk + "};");
    bj::value relation = bj::parse(R"({"json_result":"","err_metric":"m","code":4,"error":{"message":"x","stack":"s"},)"
                                   R"("references":[{"file_path":"a","start_line":3,"end_line":4,"uri":"","name":""}]})");
    auto read = read_relation_result(relation);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->code, 4);
    // The error is handed on as one text with message and stack, in the form of Rust's debug
    // output, where the gRPC reply above kept the message alone.
    EXPECT_EQ(read->error, R"(Some(Error { message: "x", stack: "s" }))");
    EXPECT_EQ(read->err_metric, "m");
    ASSERT_EQ(read->references.size(), 1u);
    EXPECT_EQ(read->references[0].start_line, 3);
}

}  // namespace
}  // namespace corvo::ckg
