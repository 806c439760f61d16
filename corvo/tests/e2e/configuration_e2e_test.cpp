// The "configuration" service through corvo-host, stored in the agent database.
#include "handler_calls.hpp"

#include <map>

namespace corvo::e2e {
namespace {

// Takes a reply's "data" object. An error reply with "data":null fails the test without stopping
// it and yields an empty object, so the caller's next at() throws.
json::object data_of(const std::string& reply) {
    auto v = parse(reply);
    EXPECT_TRUE(v.is_object() && v.as_object().contains("data") && v.at("data").is_object()) << reply;
    return v.is_object() && v.at("data").is_object() ? v.at("data").as_object() : json::object{};
}

// All steps share one host, and their order matters: later replies are compared with the document
// the first read created.
TEST(ConfigurationE2E, FirstReadCreatesTheDefaultDocumentAndUpdatesKeepItsId) {
    IpcHost host;
    int id = 0;
    auto first = data_of(reply_of(host, ++id, user_request("configuration", "get_user_configuration", nullptr)));
    EXPECT_EQ(first.at("user_id"), "10001");
    EXPECT_EQ(first.at("isc"), nullptr);
    EXPECT_EQ(first.at("configuration").at("knowledges").at("enabled"), false);
    EXPECT_EQ(first.at("configuration").at("file_op_outside_workspace").at("enabled"), true);

    // The same document comes back, but "isc", null in the creating reply, is now filled in; the
    // update's reply below has it null again.
    auto second = data_of(reply_of(host, ++id, user_request("configuration", "get_user_configuration", nullptr)));
    EXPECT_EQ(second.at("uc_id"), first.at("uc_id"));
    EXPECT_EQ(json::serialize(second.at("isc")),
              R"({"shallow_memento_string_limit":2000,"core_memory":{"should_display_core_memory_memory_panel":false,"is_all_model_enabled":false,"enabled_model_names":[]}})");

    // Both values differ from what is expected to be stored before, at least for knowledges: it
    // was false on the first read, so true afterwards can only come from this update.
    json::object update{{"configuration", {{"shallow_memento", {{"enabled", false}}}, {"knowledges", {{"enabled", true}}}}}};
    auto stored = data_of(reply_of(host, ++id, user_request("configuration", "update_user_configuration", update)));
    EXPECT_EQ(stored.at("uc_id"), first.at("uc_id"));
    EXPECT_EQ(stored.at("created_at"), first.at("created_at"));
    EXPECT_EQ(stored.at("configuration").at("knowledges").at("enabled"), true);
    EXPECT_EQ(stored.at("configuration").at("shallow_memento").at("enabled"), false);
    EXPECT_EQ(stored.at("isc"), nullptr);

    // Empty data and an unknown method are refused with different codes, 1010001 and 1010003; the
    // read after them shows that the stored update is still there.
    EXPECT_EQ(reply_of(host, ++id, user_request("configuration", "update_user_configuration", "")),
              R"({"message":"Validate data failed, data is empty","code":1010001,"data":null})");
    EXPECT_EQ(reply_of(host, ++id, user_request("configuration", "delete_user_configuration", nullptr)),
              R"({"message":"unknown method delete_user_configuration","code":1010003,"data":null})");
    auto again = data_of(reply_of(host, ++id, user_request("configuration", "get_user_configuration", nullptr)));
    EXPECT_EQ(again.at("configuration").at("knowledges").at("enabled"), true);
    EXPECT_EQ(host.finish(), 0);
}

// Both requests are written before any reply is read, so the second can arrive while the first is
// still creating the document.
TEST(ConfigurationE2E, TwoFirstReadsSentTogetherBothGetTheOneNewDocument) {
    IpcHost host;
    for (int id : {1, 2})
        ASSERT_TRUE(host.send(json::serialize(rpc_call(id, "request", user_request("configuration", "get_user_configuration", nullptr)))));
    // Keyed by request id because the replies may come in either order; the loop ends only when
    // two different ids have answered.
    std::map<std::int64_t, std::string> replies;
    while (replies.size() < 2) {
        auto line = host.child().read_line_until(
            [](const std::string& text) {
                // The host also sends calls of its own, which carry a "method"; only a line with
                // an id and no method is a reply.
                auto reply = parse(text);
                const auto* object = reply.if_object();
                return object && !object->contains("method") && object->contains("id");
            },
            io_timeout, nullptr);
        ASSERT_TRUE(line) << host.child().stderr_text();
        auto reply = parse(*line).as_object();
        replies[reply.at("id").to_number<std::int64_t>()] = json::serialize(reply.at("result").at("params"));
    }
    auto first = data_of(replies[1]);
    auto second = data_of(replies[2]);
    EXPECT_EQ(first.at("user_id"), "10001");
    // Equal ids show that the two reads did not each create a document.
    EXPECT_EQ(first.at("uc_id"), second.at("uc_id"));
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
