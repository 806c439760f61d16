#include "corvo/base/shared_value.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/quoted_text.hpp"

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

// The plain record with its text kept beside its quoted form.
struct Quoting {
    std::string id;
    std::vector<std::string> parts;
    std::optional<corvo::base::QuotedText> note;
};
CORVO_JSON_RECORD(Quoting, (), (id, parts, note))
constexpr cj::RecordOptions corvo_json_options(const Quoting*) { return {.null_for_absent = true}; }

}  // namespace shared_value_test

namespace {

using shared_value_test::Plain;
using shared_value_test::Quoting;
using shared_value_test::Sharing;
using corvo::base::QuotedText;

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

TEST(QuotedText, IsWrittenReadAndShownAsThePlainText) {
    const std::vector<std::optional<std::string>> notes{
        std::nullopt,
        std::string(),
        std::string(R"({"type":"object","properties":{"path":{"type":"string"}}})"),
        std::string("tab\t nl\n quote\" slash\\ ctl\x01 del\x7f"),
        std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
        std::string("bad utf-8 \xff\xfe end"),
    };
    for (const auto& note : notes) {
        const Plain plain{"r1", {"a"}, note};
        Quoting quoting{"r1", {"a"}, std::nullopt};
        if (note) quoting.note = *note;
        const std::string text = cj::to_json_text(plain);
        EXPECT_EQ(cj::to_json_text(quoting), text);
        EXPECT_EQ(cj::encoded_text(quoting), text);
        EXPECT_EQ(cj::encoded_size(quoting), text.size());
        EXPECT_EQ(cj::serialized_text(quoting), cj::serialized_text(plain));
        EXPECT_EQ(cj::debug_form(quoting).substr(std::string("Quoting").size()),
                  cj::debug_form(plain).substr(std::string("Plain").size()));

        auto read = cj::from_text<Quoting>(text);
        auto plain_read = cj::from_text<Plain>(text);
        // Bytes that are not UTF-8 are written as they are, and the strict reader refuses them.
        ASSERT_EQ(read.has_value(), plain_read.has_value());
        if (!plain_read) {
            EXPECT_EQ(read.error().message, plain_read.error().message);
            continue;
        }
        ASSERT_EQ(read->note.has_value(), plain_read->note.has_value());
        if (read->note) EXPECT_EQ(read->note->text(), *plain_read->note);
    }

    // Copies share both forms; a new text is quoted again.
    QuotedText schema = std::string(1 << 16, 'x');
    QuotedText copy = schema;
    EXPECT_EQ(&copy.quoted(), &schema.quoted());
    copy = "y\"";
    EXPECT_EQ(copy.quoted(), R"("y\"")");
    EXPECT_EQ(schema.text().size(), 1u << 16);
    EXPECT_TRUE(copy == "y\"");

    // A wrong type fails as it does for the plain text, with its path.
    for (const char* wrong : {R"({"id":"r","parts":[],"note":1})", R"({"id":"r","parts":[],"note":{"a":1}})",
                              R"({"id":"r","parts":[],"note":["x"]})"}) {
        auto quoted = cj::from_text<Quoting>(wrong);
        auto plain = cj::from_text<Plain>(wrong);
        ASSERT_FALSE(quoted);
        ASSERT_FALSE(plain);
        EXPECT_EQ(quoted.error().message, plain.error().message);
        EXPECT_EQ(quoted.error().path, plain.error().path);
    }
}

}  // namespace
