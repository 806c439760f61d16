// Context resolvers through the real IDE bridge and IPC road: the commands the IDE receives and
// the replies read back into prompt context.

#include "ide_host.hpp"

#include "domain/context_resolver/resolvers.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace bj = boost::json;
namespace cr = corvo::context_resolver;
using namespace ide_test;

namespace {

// The session must be the one given to connect_session, as it decides which fake IDE receives the
// command.
corvo::context::ContextResolverContext resolver_context(const std::string& session) {
    corvo::context::ContextResolverContext c;
    c.request_context = context_of(session);
    return c;
}

// The IDE gets its arguments as one string of JSON text inside the args array, not as an object.
// The tests compare that text exactly, so member order counts.
std::string args_text(const HostCall& call) {
    return std::string(call.request.at("args").as_array().at(0).as_string());
}

TEST(ResolverBridge, SelectionsAskTheIdeForTheirLines) {
    connect_session(301, "s301");
    auto c = resolver_context("s301");
    c.code_selections = {{"/w/a.ts", 5, 7, std::nullopt}};
    cr::CodeSelectionResolver resolver;
    // The resolver runs while the test plays the IDE. fut.get() has to come after answer(),
    // because the resolver is waiting for that reply.
    auto fut = start(resolver.resolve(c));
    auto call = next_call(301);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id").as_string(), "kesto.common.commands.tooling.getTextByRange");
    EXPECT_EQ(args_text(*call),
              R"({"filePath":"/w/a.ts","range":{"startLineNumber":5,"startColumn":1,"endLineNumber":8,"endColumn":1},)"
              R"("chatSessionId":"chat-1"})");
    answer(301, call->id, command_reply(R"({"code":0,"data":"line5\nline6\nline7\n"})"));
    auto result = fut.get();
    ASSERT_TRUE(result);
    const auto& snippets = *result->render_context->selected_code_snippets;
    ASSERT_EQ(snippets.size(), 1u);
    EXPECT_EQ(snippets[0].content, "line5\nline6\nline7\n");
    // The reference's start line is one less than the selection's: 5 becomes 4.
    EXPECT_EQ((*result->references)[0].start_line, 4u);
}

TEST(ResolverBridge, LintErrorsComeFromTheWorkspaceDiagnostics) {
    connect_session(302, "s302");
    auto c = resolver_context("s302");
    // emplace() creates the mention context, which must exist before its flag can be set.
    c.mention_context.emplace().hash_lint_error_flag = true;
    cr::LintErrorResolver resolver;
    auto fut = start(resolver.resolve(c));
    auto call = next_call(302);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id").as_string(), "kesto.common.commands.tooling.getDiagnostics");
    // With uri and range both null, the request is not narrowed to one file or part of it.
    EXPECT_EQ(args_text(*call), R"({"uri":null,"range":null,"chatSessionId":"chat-1"})");
    answer(302, call->id,
           command_reply(R"({"code":0,"data":[)"
                         R"({"range":{"startLineNumber":1,"startColumn":1,"endLineNumber":1,"endColumn":2},"message":"w","severity":4,"uri":"/a"},)"
                         R"({"range":{"startLineNumber":2,"startColumn":1,"endLineNumber":2,"endColumn":2},"message":"e","severity":8,"uri":"/a"}]})"));
    auto result = fut.get();
    ASSERT_TRUE(result);
    const auto& errors = *result->render_context->lint_errors;
    // The reply lists severity 4 before severity 8, but the result has them the other way round:
    // the more severe "e" comes first.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, "e");
    EXPECT_EQ(errors[1].message, "w");
}

TEST(ResolverBridge, MentionedFileIsReadThroughGetDocumentByUri) {
    connect_session(303, "s303");
    auto c = resolver_context("s303");
    corvo::context::WorkspaceContext w;
    w.workspace_folders = {"/w"};
    c.workspace_context = w;
    // The path lies inside the workspace folder but names a file that is not on disk, so the
    // content checked below has to come from the IDE's reply.
    c.mention_context.emplace().hash_files = std::vector<corvo::chat::MentionHashFile>{{"/w/not-on-disk.ts", std::nullopt}};
    cr::CodeUserMessageResolver resolver;
    auto fut = start(resolver.resolve(c));
    auto call = next_call(303);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->request.at("command_id").as_string(), "kesto.common.commands.tooling.getDocumentByUri");
    EXPECT_EQ(args_text(*call), R"({"filePath":"/w/not-on-disk.ts","chatSessionId":"chat-1"})");
    // Data is an object here, not plain text as for getTextByRange; the content is taken from its
    // text member.
    answer(303, call->id, command_reply(R"({"code":0,"data":{"text":"a\nb\n","languageId":"typescript"}})"));
    auto result = fut.get();
    ASSERT_TRUE(result);
    // Two lines of text give an end line of 2; the final line break does not count as a third.
    EXPECT_EQ((*result->references)[0].end_line, 2u);
    EXPECT_EQ(*(*result->render_context->hash_codes)[0].file->content, "a\nb\n");
}

}  // namespace
