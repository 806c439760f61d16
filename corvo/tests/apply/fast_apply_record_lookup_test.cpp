// The stored fast-apply record of a source, read back from a migrated agent database: which rows
// are found, and how the stored source type and edit context are read or refused.

#include "domain/apply/fast_apply_record_repository.hpp"

#include "dal/suite_database.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvo::apply {
namespace {

// Stores rows with plain SQL and reads them back through the repository, so the tests cover the
// lookup apart from the repository's own writing. Each test calls store first and then lookup,
// which folds the three possible outcomes into one string for comparison. The base suite supplies
// the database, and its SetUp has to run before the repository is built on it.
class FastApplyLookup : public dal_test::AgentDbSuite<FastApplyLookup> {
protected:
    void SetUp() override {
        AgentDbSuite::SetUp();
        repository = std::make_shared<FastApplyRecordRepositoryImpl>(*db_);
    }
    // The record id is derived from the source id, so each stored source needs an id of its own.
    // The bound values must stay in the order of the question marks. A failed ASSERT here leaves
    // only this helper, and the calling test goes on.
    static void store(const std::string& source_id, const std::string& source_type, const std::string& context,
                      std::int64_t deleted_at = 0) {
        auto done = dal_test::run(db_->execute_statement(
            {"INSERT INTO fast_apply_record (fast_apply_record_id, source_id, source_type, code_before, edit_plan, "
             "edit_instruction, edit_context, full_prompt, code_after, deleted_at) "
             "VALUES (?, ?, ?, 'before', 'plan', 'instruction', ?, 'prompt', 'after', ?)",
             {dal::SqlValue("r-" + source_id), dal::SqlValue(source_id), dal::SqlValue(source_type),
              dal::SqlValue(context), dal::SqlValue(deleted_at)}}));
        ASSERT_TRUE(done) << done.error().display();
    }
    // "none", "error <text>", or the record's code after and context.
    std::string lookup(FastApplySourceType type, const std::string& source_id) {
        // The result has two layers: the outer one tells whether the lookup failed, the inner one
        // whether a row exists. Both must be checked before the double dereference below.
        auto found = dal_test::run(repository->find_by_source(type, source_id));
        if (!found) return "error " + found.error().message;
        if (!*found) return "none";
        const auto& r = **found;
        // A dash stands for an unset language or guideline.
        return r.code_after + " " + r.edit_context.target_file + "/" + r.edit_context.language.value_or("-") + "/" +
               r.edit_context.guideline.value_or("-");
    }
    std::shared_ptr<FastApplyRecordRepositoryImpl> repository;
};

TEST_F(FastApplyLookup, FindsTheSourcesRowWhateverItsDeletionAndReadsItsContext) {
    store("call-1", "tool_call", R"({"target_file":"a.ts","language":"ts","guideline":"g"})");
    // Blanks around the JSON and an unknown nested key are accepted, and the absent guideline
    // reads the same as the null language: both come out as a dash.
    store("call-2", "tool_call", R"( {"target_file":"b.ts","language":null,"extra":[1,{"x":2}]} )", 1700000000);
    // The context may also be an array, read by position as target file, language and guideline.
    store("block-1", "code_block", R"(["c.ts","py",null])");
    const auto call = FastApplySourceType::tool_call;
    EXPECT_EQ(lookup(call, "call-1"), "after a.ts/ts/g");
    EXPECT_EQ(lookup(call, "call-2"), "after b.ts/-/-") << "a deleted row is still found";
    EXPECT_EQ(lookup(FastApplySourceType::code_block, "block-1"), "after c.ts/py/-");
    EXPECT_EQ(lookup(call, "missing"), "none");
    // The row exists under code_block, so both the type and the id have to match.
    EXPECT_EQ(lookup(call, "block-1"), "none") << "the other source type";
    EXPECT_EQ(lookup(call, "CALL-1"), "none") << "ids compare case-sensitively";
}

TEST_F(FastApplyLookup, AStoredContextThatDoesNotReadFailsTheLookupWithTheStoredText) {
    struct Case {
        const char* id;
        const char* context;
        const char* error_start;
        const char* error_part;  // somewhere in the error too
    };
    // Each context breaks one rule: the target file is required, empty text is not a context,
    // nothing may follow the object, an array needs all three elements, and a key may not appear
    // twice. The error repeats the stored text, so the empty one leaves nothing between the type
    // name and the colon.
    const Case cases[] = {
        {"no-target", R"({"language":"ts"})", "Failed to deserialize ApplyContext {\"language\":\"ts\"}: ", ""},
        {"empty", "", "Failed to deserialize ApplyContext : ", ""},
        {"trailing", R"({"target_file":"a"} x)", "Failed to deserialize ApplyContext {\"target_file\":\"a\"} x: ", ""},
        {"short-array", R"(["a","b"])", "Failed to deserialize ApplyContext [\"a\",\"b\"]: ",
         "struct ApplyContext with 3 elements"},
        {"twice", R"({"target_file":"a","target_file":"b"})", "Failed to deserialize ApplyContext ", ""},
    };
    for (const auto& c : cases) {
        store(c.id, "tool_call", c.context);
        const std::string shown = lookup(FastApplySourceType::tool_call, c.id);
        EXPECT_TRUE(shown.starts_with(std::string("error ") + c.error_start)) << c.id << ": " << shown;
        // An empty error_part is found at position 0, so this check has effect only for the short
        // array.
        EXPECT_NE(shown.find(c.error_part), std::string::npos) << c.id << ": " << shown;
    }
}

}  // namespace
}  // namespace corvo::apply
