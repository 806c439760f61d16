#include "domain/records/context/ckg_variables.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/context/editor_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace corvo::context {
namespace {

// The shape of the code knowledge graph's retrieval message.
namespace graph {
struct Chunk {
    std::string file_path{}, content{}, provider{};
    std::int32_t start_line = 0, end_line = 0;
};
struct Method {
    std::string file_path{}, name{}, comment{}, content{}, signature{};
    std::int32_t start_line = 0, end_line = 0;
};
struct File {
    std::string file_path{}, content{}, comment{}, provider{};
};
struct UsefulFile {
    std::string file_path{}, content{};
};
struct Folder {
    std::string folder_tree{}, file_path{}, provider{};
    std::vector<UsefulFile> useful_files;
};
struct Class {
    std::string file_path{}, name{}, comment{}, content{}, provider{};
    std::int32_t start_line = 0, end_line = 0;
    std::vector<std::string> members;
    std::vector<Method> methods, test_functions;
};
struct MethodMember {
    std::string file_path{}, name{}, signature{}, comment{}, content{}, provider{};
    std::int32_t start_line = 0, end_line = 0;
    std::vector<Method> callers, callees, test_functions;
};
struct Variable {
    std::optional<Chunk> code_chunk, text, file_top_level, class_top_level, embedding_chunk;
    std::optional<Folder> folder;
    std::optional<File> file;
    std::optional<Class> class_;
    std::optional<MethodMember> method;
};
}  // namespace graph

TEST(CkgVariables, GraphConversionPicksTheFirstMemberInOrder) {
    graph::Variable both;
    both.code_chunk = graph::Chunk{"a.py", "x = 1", "ckg", 1, 2};
    both.method = graph::MethodMember{};
    auto v = variable_from_ckg(both);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->code_chunk, (CodeVariable{"a.py", 1, 2, "x = 1", "ckg"}));
    EXPECT_FALSE(v->method);

    graph::Variable embedding_and_text;
    embedding_and_text.text = graph::Chunk{"t"};
    embedding_and_text.embedding_chunk = graph::Chunk{"e"};
    v = variable_from_ckg(embedding_and_text);
    EXPECT_TRUE(v->embedding_chunk);
    EXPECT_FALSE(v->text);

    graph::Variable cls;
    cls.class_ = graph::Class{"k.py", "K", "doc", "class K: ...", "ckg", 3, 9, {"x: int"}, {graph::Method{"k.py", "m"}}, {}};
    graph::Variable file;
    file.file = graph::File{"f.py", "body", "comment", "ckg"};
    auto list = variables_from_ckg(std::vector<graph::Variable>{cls, graph::Variable{}, file});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].class_->members, (std::vector<Member>{{"x: int"}}));
    EXPECT_EQ(list[0].class_->methods[0].name, "m");
    EXPECT_EQ(json::to_text(json::encode(*list[1].file)),
              R"({"file_path":"f.py","content":"body","comment":"comment","linter_error":null,"provider":"ckg",)"
              R"("processed_content":null})");
}

TEST(CkgVariables, JsonFormsAndDecodeErrors) {
    Variable only_text;
    only_text.text = TextVariable{"t.md", 0, 1, "hello", "ide"};
    EXPECT_EQ(json::to_text(json::encode(only_text)),
              R"({"code_chunk":null,"text":{"file_path":"t.md","start_line":0,"end_line":1,"content":"hello",)"
              R"("provider":"ide"},"folder":null,"file":null,"file_top_level":null,"class":null,)"
              R"("class_top_level":null,"method":null,"embedding_chunk":null})");
    auto back = json::from_text<Variable>(json::to_text(json::encode(only_text)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, only_text);

    auto missing = json::from_text<CodeVariable>(R"({"file_path":"a","end_line":1,"content":"","provider":""})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("start_line"), std::string::npos);
    EXPECT_FALSE(json::from_text<CodeVariable>(
        R"({"file_path":"a","start_line":2147483648,"end_line":1,"content":"","provider":""})"));
    EXPECT_FALSE(json::from_text<Range>(R"({"start_line":1,"start_line":2,"end_line":3})"));
    auto as_array = json::from_text<RefInfo>(R"(["p","n","c",1,2])");
    ASSERT_TRUE(as_array);
    EXPECT_EQ(as_array->end_line, 2);
    EXPECT_TRUE(json::from_text<LogMessageVariable>(
        R"({"source":"console","messages":[{"level":"warn","message":"m"}],"extra":null,"unknown":1})"));
}

}  // namespace
}  // namespace corvo::context
