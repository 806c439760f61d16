#include "corvo/base/shared_value.hpp"

#include "corvo/base/json_record_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cj = corvo::json;
using corvo::base::SharedValue;

namespace shared_value_test {

struct Plain {
    std::string id;
    std::vector<std::string> parts;
    std::optional<std::string> note;
};
CORVO_JSON_RECORD(Plain, (), (id, parts, note))
constexpr cj::RecordOptions corvo_json_options(const Plain*) { return {.null_for_absent = true}; }

// The same record with its long members shared.
struct Sharing {
    std::string id;
    SharedValue<std::vector<std::string>> parts;
    std::optional<std::string> note;
};
CORVO_JSON_RECORD(Sharing, (), (id, parts, note))
constexpr cj::RecordOptions corvo_json_options(const Sharing*) { return {.null_for_absent = true}; }

}  // namespace shared_value_test

namespace {

using shared_value_test::Plain;
using shared_value_test::Sharing;

TEST(SharedValue, CopiesShareTheValueUntilOneIsEdited) {
    SharedValue<std::string> a = std::string(1 << 20, 'a');
    SharedValue<std::string> b = a;
    EXPECT_EQ(&*a, &*b);

    b.edit() += "b";
    EXPECT_NE(&*a, &*b);
    EXPECT_EQ(a->size(), 1u << 20);
    EXPECT_EQ(b->size(), (1u << 20) + 1);

    // A value no other copy holds is edited in place.
    const std::string* before = &*b;
    b.edit().clear();
    EXPECT_EQ(&*b, before);
    EXPECT_EQ(a->size(), 1u << 20);

    // A default value reads as empty, and an edit of one copy leaves the other default.
    SharedValue<std::string> none, other = none;
    other.edit() = "x";
    EXPECT_EQ(*none, "");
    EXPECT_EQ(*other, "x");
    EXPECT_TRUE(none == SharedValue<std::string>(""));
    EXPECT_FALSE(none == other);

    // A shared handle keeps the value it was taken from.
    auto handle = a.share();
    a.edit() = "new";
    EXPECT_EQ(handle->size(), 1u << 20);
}

TEST(SharedValue, ARecordReadsWritesAndShowsItselfAsWithPlainMembers) {
    const Plain plain{"r1", {"one", "two \"quoted\""}, std::nullopt};
    const Sharing sharing{plain.id, plain.parts, plain.note};
    const std::string text = cj::to_json_text(plain);
    EXPECT_EQ(cj::to_json_text(sharing), text);
    EXPECT_EQ(cj::encoded_text(sharing), text);
    EXPECT_EQ(cj::debug_form(sharing).substr(std::string("Sharing").size()),
              cj::debug_form(plain).substr(std::string("Plain").size()));

    auto read = cj::from_text<Sharing>(R"({"id":"r2","parts":["a"],"note":"n"})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read->parts, std::vector<std::string>{"a"});
    EXPECT_EQ(read->note, std::optional<std::string>("n"));

    // A member's errors keep their text and path.
    auto wrong = cj::from_text<Sharing>(R"({"id":"r3","parts":[1],"note":null})");
    ASSERT_FALSE(wrong);
    auto plain_wrong = cj::from_text<Plain>(R"({"id":"r3","parts":[1],"note":null})");
    ASSERT_FALSE(plain_wrong);
    EXPECT_EQ(wrong.error().message, plain_wrong.error().message);
    EXPECT_EQ(wrong.error().path, plain_wrong.error().path);
}

}  // namespace
