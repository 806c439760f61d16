// A record whose codec is compiled in another unit reads, writes and shows itself exactly as the
// same record compiled here does.
#include "json_codec_shared_record.hpp"

#include <gtest/gtest.h>

namespace local_codec_test {

struct Leaf {
    int count = 0;
    std::optional<std::string> label;
};
CORVO_JSON_RECORD(Leaf, (), (count, label))

struct Shared {
    std::string user_name;
    std::optional<std::string> access_token;
    std::vector<Leaf> leaves;
    int retries = 3;
};
CORVO_JSON_RECORD(Shared, (), (user_name, access_token, leaves, retries))
inline constexpr std::string_view shared_defaulted[] = {"retries"};
constexpr corvo::json::RecordOptions corvo_json_options(const Shared*) {
    return {.naming = corvo::json::Naming::camel_case, .null_for_absent = true, .defaulted = shared_defaulted};
}
// The 7 differs from the initializer's 3 on purpose of telling them apart: a result of 7 shows
// that this function ran for the missing member, while 3 would mean the initializer was left
// standing.
void corvo_json_fill_default(Shared& s, std::string_view member) {
    if (member == "retries") s.retries = 7;
}

}  // namespace local_codec_test

namespace {

using namespace corvo;

// A failed read is turned into text too, message and path, so good and bad inputs go through one
// comparison. A good read gives the JSON text and the debug form, joined by a bar.
template <class T>
std::string round_trip(std::string_view text) {
    auto r = json::from_text<T>(text);
    if (!r) return "error " + r.error().message + " at " + r.error().path;
    return json::to_json_text(*r) + " | " + json::debug_form(*r);
}

TEST(JsonCodecSharedTest, ReadsWritesAndShowsLikeTheRecordCompiledHere) {
    const char* cases[] = {
        R"({"userName":"a","accessToken":"t","leaves":[{"count":1,"label":"x"},{"count":2}],"retries":1})",
        R"({"userName":"a","leaves":[]})",
        R"({"userName":"a","leaves":[{"count":1}],"unknown":true})",
        R"(["a",null,[[5,"y"]],9])",
        R"(["a",null,[]])",
        R"({"leaves":[]})",
        R"({"userName":"a","leaves":[{"count":"1"}]})",
        R"({"userName":"a","accessToken":5,"leaves":[]})",
        R"({"userName":"a","userName":"b","leaves":[]})",
        R"({"userName":"a","leaves":[{"count":1,"count":2}]})",
        R"(["a",null,[],1,2])",
        R"("text")",
    };
    for (const char* text : cases) {
        const std::string here = round_trip<local_codec_test::Shared>(text);
        // The two records must keep the same type names in their separate namespaces, because the
        // debug form carries the name.
        EXPECT_EQ(round_trip<shared_codec_test::Shared>(text), here) << text;
        EXPECT_FALSE(here.empty());
    }
    // The loop above would also pass if both records went wrong alike, so one result is fixed as
    // text. The missing token is written as null but shown as ***, so the debug form does not tell
    // whether it was there.
    EXPECT_EQ(round_trip<shared_codec_test::Shared>(R"({"userName":"a","leaves":[]})"),
              R"({"userName":"a","accessToken":null,"leaves":[],"retries":7} | )"
              R"(Shared { user_name: "a", access_token: ***, leaves: [], retries: 7 })");
}

TEST(JsonCodecSharedTest, ContainersOfASharedRecordUseItsCode) {
    const std::string text = R"([{"count":1,"label":"x"},{"count":2}])";
    auto shared = json::from_text<std::vector<shared_codec_test::Leaf>>(text);
    auto here = json::from_text<std::vector<local_codec_test::Leaf>>(text);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(here);
    EXPECT_EQ(json::to_json_text(*shared), json::to_json_text(*here));
    // The optional around the vector puts two containers between the call and the record's own
    // code.
    EXPECT_EQ(json::debug_form(std::optional(*shared)), json::debug_form(std::optional(*here)));
}

}  // namespace
