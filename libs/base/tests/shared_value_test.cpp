#include "corvo/base/shared_value.hpp"

#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_text_spans.hpp"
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

// Long values that copies of a run's records share.
struct Call {
    std::string name;
    SharedValue<boost::json::value> arguments;
    SharedValue<std::string> text;
};
CORVO_JSON_RECORD(Call, (), (name, arguments, text))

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

// What a keeper filed of a span's text.
struct Filed final : cj::KeptForm {
    std::size_t length = 0;
};

// The text as written in plain stretches and spans, a span without its text made again.
struct Written {
    std::string text;
    std::vector<cj::TextSpan> spans;
};
template <class T>
Written spanned(const T& v) {
    Written out;
    cj::SpannedText text([&out](std::string_view plain) { out.text += plain; },
                         [&out](cj::TextSpan span) {
                             out.text += span.text ? *span.text : span.remake().value_or("<gone>");
                             out.spans.push_back(std::move(span));
                         });
    cj::append_spanned(text, v);
    text.finish();
    return out;
}

TEST(SharedValue, ALongValueIsASpanWhoseSlotItsCopiesShareUntilOneIsEdited) {
    using shared_value_test::Call;
    const std::string long_text(cj::shared_span_min, 'l');
    Call call{"Write", boost::json::object{{"path", "a.txt"}, {"content", std::string(cj::shared_span_min, 'c')}},
              long_text + "\"\n"};
    const std::string plain_text = cj::to_json_text(call);

    // Each long value is a span of its own, its text the value's part of the plain text.
    Written first = spanned(call);
    EXPECT_EQ(first.text, plain_text);
    ASSERT_EQ(first.spans.size(), 2u);
    EXPECT_EQ(*first.spans[0].text, cj::encoded_text(call.arguments));
    EXPECT_EQ(*first.spans[1].text, cj::encoded_text(call.text));
    EXPECT_EQ(first.spans[0].slot, call.arguments.span_slot());

    // Short and default values are plain text.
    for (const Call& small : {Call{"Read", boost::json::object{{"path", "a.txt"}}, std::string(100, 's')}, Call{}}) {
        Written out = spanned(small);
        EXPECT_TRUE(out.spans.empty());
        EXPECT_EQ(out.text, cj::to_json_text(small));
    }

    // A form filed in the slot comes for every copy in place of the text, which can be made again.
    auto form = std::make_shared<Filed>();
    first.spans[0].slot->keep(form);
    first = {};
    const Call copy = call;
    Written again = spanned(copy);
    EXPECT_EQ(again.text, plain_text);
    ASSERT_EQ(again.spans.size(), 2u);
    EXPECT_EQ(again.spans[0].text, nullptr);
    EXPECT_EQ(again.spans[0].form, form);
    EXPECT_NE(again.spans[1].text, nullptr);
    again = {};

    // An edited copy has a slot of its own; the value edited in place forgets its form.
    Call edited = copy;
    edited.arguments.edit().as_object()["path"] = "b.txt";
    EXPECT_NE(edited.arguments.span_slot(), call.arguments.span_slot());
    EXPECT_EQ(edited.arguments.span_slot()->kept(), nullptr);
    EXPECT_EQ(call.arguments.span_slot()->kept(), form);
    Call alone = std::move(edited);
    {
        // While a writer holds the slot, an edit gives the value a new one.
        const auto held = alone.arguments.span_slot();
        held->keep(form);
        alone.arguments.edit().as_object()["path"] = "c.txt";
        EXPECT_NE(alone.arguments.span_slot(), held);
        EXPECT_EQ(alone.arguments.span_slot()->kept(), nullptr);
    }
    // Held by nothing else, the value is edited in place and forgets its form.
    alone.arguments.span_slot()->keep(form);
    const auto* unique_slot = alone.arguments.span_slot().get();
    alone.arguments.edit().as_object()["path"] = "d.txt";
    EXPECT_EQ(alone.arguments.span_slot().get(), unique_slot);
    EXPECT_EQ(alone.arguments.span_slot()->kept(), nullptr);
    Written last = spanned(alone);
    ASSERT_FALSE(last.spans.empty());
    EXPECT_NE(last.spans[0].text, nullptr);
    EXPECT_EQ(last.text, cj::to_json_text(alone));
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
