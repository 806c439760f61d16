// The chat handler's methods through corvo-host and the real library: the frame's refusals, the
// queue jump against a scripted back end, session and message methods over a stored session, with
// the rows checked by `corvo-host sql`.
#include "handler_calls.hpp"
#include "sealed_payload.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::Step;
using namespace std::chrono_literals;

HostOptions chat_gateway_at(const std::string& url) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(url)};
}

Step json_step(std::string body) {
    Step s;
    s.status = 200;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

std::string chat_failure(int code, const std::string& message) {
    return json::serialize(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
}
const std::string null_success = R"({"message":"success","code":0,"data":null})";


// corvo-host over a data folder, with one project made through the IDE's own request.
class StoreHost {
public:
    explicit StoreHost(HostOptions options = {}) : host_(std::move(options)) {
        auto reply = call("project", "create_project", json::object{{"biz_project_id", "biz"}});
        project_id = std::string(reply.at("data").at("project_id").as_string());
    }
    // Over the IDE connection "conn-1", which the library's IDE commands go back to.
    json::object call(const char* service, const char* method, json::value data) {
        auto message = rpc_call(++id_, "request", user_request(service, method, std::move(data)));
        auto& packet = message["params"].as_array()[0].as_object();
        packet["session_id"] = "conn-1";
        auto& client = packet["params"].as_object()["client_info"].as_object();
        if (!project_id.empty()) client["project_id"] = project_id;
        if (!chat_session_id.empty()) client["chat_session_id"] = chat_session_id;
        auto response = host_.call(message);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) {
            ADD_FAILURE() << "no reply: " << json::serialize(response) << "\n" << host_.child().stderr_text();
            return {};
        }
        return result->at("params").as_object();
    }
    json::object chat(const char* method, json::value data) { return call("chat", method, std::move(data)); }
    std::string text(const char* method, json::value data) { return json::serialize(chat(method, std::move(data))); }
    std::vector<json::object> sql(const std::string& statement) { return host_sql(host_.data_dir(), statement); }
    std::string one(const std::string& statement) { return first_value(sql(statement)); }
    IpcHost& host() { return host_; }
    int finish() { return host_.finish().value_or(-1); }
    std::string project_id;
    std::string chat_session_id;  // the chat session the requests come from, when set

private:
    IpcHost host_;
    int id_ = 0;
};

json::object migrated(const char* role, const char* content, const char* turn, const char* status = "success") {
    return json::object{{"model_name", "m"}, {"display_model_name", "M"}, {"role", role}, {"content", content},
                        {"turn_id", turn},   {"status", status}};
}

std::vector<std::string> ids_of(const json::value& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages.as_array()) out.emplace_back(m.at("message_id").as_string());
    return out;
}

TEST(ChatHandlerE2E, TheFrameMatchesNamesExactlyAndRefusesBadDataBeforeAnyCall) {
    IpcHost host;
    int id = 0;
    const std::vector<std::string> methods = {
        "chat", "resume_chat", "create_session", "get_sessions", "count_sessions", "get_messages", "get_messages_by_message_ids",
        "delete_message", "delete_session", "revert_message", "chat_migrate", "stop_chat", "jump_queue_task",
        "optimize_user_input", "chat_turn_cost_detail", "append_msg", "update_session_title", "create_worktree",
        "remove_worktree", "update_worktree_after_merge", "export_past_chat", "fork_session"};
    for (const auto& m : methods) {
        // Null data is never a record: the method is known and its decoding runs.
        auto reply = parse(reply_of(host, ++id, user_request("chat", m, nullptr)));
        EXPECT_EQ(reply.at("code"), 1010001) << m;
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with("Validate data failed, invalid json: invalid type: "))
            << m << ": " << json::serialize(reply);
        std::string upper = m;
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        for (const auto& wrong : {upper, m + " "})
            EXPECT_EQ(reply_of(host, ++id, user_request("chat", wrong, json::object{})),
                      chat_failure(1010003, "unknown method " + wrong));
    }
    const std::string invalid = "Validate data failed, invalid json: ";
    struct Case {
        json::value data;
        std::string reply;
    } cases[] = {
        {"", chat_failure(1010001, "Validate data failed, data is empty")},
        {json::object{}, chat_failure(1010001, invalid + "missing field `session_id`")},
        {json::array{"a", "b"}, chat_failure(1010001, invalid + "invalid length 2, expected struct ForkSessionArgs with 3 elements")},
        {json::array{"a", "b", "c", "d"}, chat_failure(1010001, invalid + "invalid length 4, expected fewer elements in array")},
        {json::array{"", "", ""},
         chat_failure(1010001, "Validating data failed: "
                          R"(session_id: Validation error: length [{"min": Number(1), "value": String("")}])" "\n"
                          R"(message_id: Validation error: length [{"min": Number(1), "value": String("")}])" "\n"
                          R"(project_id: Validation error: length [{"min": Number(1), "value": String("")}])")},
    };
    for (auto& c : cases)
        EXPECT_EQ(reply_of(host, ++id, user_request("chat", "fork_session", c.data)), c.reply) << json::serialize(c.data);
    // A lone surrogate in a data text reads as U+FFFD: the call goes on to the store, which knows no such session.
    auto surrogate = parse(reply_of(host, ++id, user_request("chat", "fork_session",
                                                             R"({"session_id":"\ud800","message_id":"m","project_id":"p"})")));
    EXPECT_NE(surrogate.at("code"), 1010001) << json::serialize(surrogate);
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatHandlerE2E, SessionsAndMessagesOfAMigratedChat) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const std::string p = h.project_id;

    // An empty session is handed out again rather than a second one made.
    auto created = h.chat("create_session", json::object{{"project_id", p}});
    ASSERT_EQ(created.at("code"), 0) << json::serialize(created);
    const auto& session = created.at("data").at("session");
    EXPECT_EQ(session.at("name"), "");
    EXPECT_EQ(session.at("first_turn_has_image"), false);
    EXPECT_EQ(session.at("session_status"), nullptr);
    EXPECT_EQ(session.at("worktree_data"), nullptr);
    const std::string empty_id(session.at("session_id").as_string());
    EXPECT_EQ(h.chat("create_session", json::object{{"project_id", p}}).at("data").at("session").at("session_id"),
              json::value(empty_id));

    // user, user, assistant: the second question is the one answered and kept; the canceled answer
    // cancels its turn. The IDE's times are milliseconds.
    json::array messages{migrated("user", "first question", "t1"), migrated("user", "second question", "t2"),
                         migrated("assistant", "the answer", "t2", "canceled")};
    EXPECT_EQ(h.text("chat_migrate", json::object{{"project_id", p}, {"session_id", "mig"}, {"created_at", 1700000000000},
                                                  {"updated_at", 1700000100000}, {"messages", messages}}),
              null_success);
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_message WHERE session_id = 'mig'"), "2");
    EXPECT_EQ(h.one("SELECT turn_status FROM chat_turn WHERE session_id = 'mig'"), "canceled");

    auto listed = h.chat("get_sessions", json::object{{"project_id", p}});
    ASSERT_EQ(listed.at("code"), 0) << json::serialize(listed);
    const auto& sessions = listed.at("data").at("sessions").as_array();
    ASSERT_EQ(sessions.size(), 1u) << "a session without messages is not listed: " << json::serialize(listed);
    EXPECT_EQ(sessions[0].at("session_id"), "mig");
    EXPECT_TRUE(sessions[0].at("name").is_string());
    EXPECT_EQ(sessions[0].at("update_at"), 1700000100);
    EXPECT_EQ(sessions[0].at("created_at"), 1700000000);
    EXPECT_EQ(h.chat("count_sessions", json::object{{"project_id", p}}).at("data").at("total_count"),
              listed.at("data").at("total_count"));

    // A page of one, then all, and the count of user messages beside each.
    auto first = h.chat("get_messages", json::object{{"session_id", "mig"}, {"page_size", 1}});
    ASSERT_EQ(first.at("code"), 0) << json::serialize(first);
    const auto& page = first.at("data");
    ASSERT_EQ(page.at("messages").as_array().size(), 1u) << json::serialize(first);
    EXPECT_EQ(page.at("total_count"), 1);
    const auto& m0 = page.at("messages").as_array()[0];
    EXPECT_EQ(m0.as_object().size(), 37u);
    EXPECT_EQ(m0.at("chat_process_version"), "v2");
    auto all = h.chat("get_messages", json::object{{"session_id", "mig"}});
    const auto ids = ids_of(all.at("data").at("messages"));
    ASSERT_EQ(ids.size(), 2u) << json::serialize(all);
    const auto& answer = all.at("data").at("messages").as_array()[1];
    EXPECT_EQ(answer.at("role"), "assistant");
    EXPECT_EQ(answer.at("status"), "canceled");
    EXPECT_EQ(answer.at("content").at("content"), "the answer");
    EXPECT_EQ(answer.at("agent_process_support"), "v2") << "a migrated session is stored as v2";
    EXPECT_EQ(h.chat("get_messages", json::object{{"session_id", "mig"}, {"page_size", -1}}).at("code"), 1010001);

    // 20 ids are served, 21 refused.
    json::array twenty, twenty_one;
    for (int i = 0; i < 20; ++i) twenty.emplace_back(i < 2 ? ids[i] : "x" + std::to_string(i));
    twenty_one = twenty;
    twenty_one.emplace_back("x20");
    auto by_ids = h.chat("get_messages_by_message_ids", json::object{{"session_id", "mig"}, {"message_ids", twenty}});
    ASSERT_EQ(by_ids.at("code"), 0) << json::serialize(by_ids);
    auto found = ids_of(by_ids.at("data").at("messages"));
    auto want = ids;
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    EXPECT_EQ(h.chat("get_messages_by_message_ids", json::object{{"session_id", "mig"}, {"message_ids", twenty_one}})
                  .at("code"),
              1010001);

    // Export into a folder that does not exist yet.
    const auto out = dir.path() / "exports" / "deep" / "mig.md";
    auto exported = h.chat("export_past_chat", json::object{{"session_id", "mig"}, {"export_path", out.string()}});
    ASSERT_EQ(exported.at("code"), 0) << json::serialize(exported);
    EXPECT_EQ(exported.at("data"), json::value(json::object{{"file_path", out.string()}}));
    ASSERT_TRUE(std::filesystem::exists(out));

    // A fork at the answer copies both messages into a new session of the project.
    auto forked = h.chat("fork_session", json::object{{"session_id", "mig"}, {"message_id", ids[1]}, {"project_id", p}});
    ASSERT_EQ(forked.at("code"), 0) << json::serialize(forked);
    const std::string fork_id(forked.at("data").at("new_session_id").as_string());
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_message WHERE session_id = '" + fork_id + "'"),
              json::serialize(forked.at("data").at("message_count")));

    // Reverting to the question archives the whole chat.
    EXPECT_EQ(h.text("revert_message", json::object{{"message_id", ids[0]}}), null_success);
    EXPECT_EQ(h.chat("get_messages", json::object{{"session_id", "mig"}}).at("data").at("total_count"), 0);
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_session WHERE session_id = 'mig'"), "0") << "no user message is left";

    EXPECT_EQ(h.text("delete_session", json::object{{"session_id", fork_id}, {"project_id", p}}), null_success);
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_session WHERE session_id = '" + fork_id + "'"), "0");
    EXPECT_EQ(h.finish(), 0);
}

// Migrates `count` messages (user and assistant in turn) into a session of the project; the ids in
// conversation order. A user message keeps its turn id as its id, so the ids name the session.
std::vector<std::string> migrate_turns(StoreHost& h, const std::string& project, const std::string& session, int count) {
    json::array messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(migrated(i % 2 ? "assistant" : "user", ("message " + std::to_string(i + 1)).c_str(),
                                    (session + "-t" + std::to_string(i / 2)).c_str()));
    auto reply = h.chat("chat_migrate", json::object{{"project_id", project}, {"session_id", session},
                                                     {"created_at", 1700000000000}, {"updated_at", 1700000100000},
                                                     {"messages", std::move(messages)}});
    EXPECT_EQ(reply.at("code"), 0) << json::serialize(reply);
    std::vector<std::string> ids;
    for (const auto& row : h.sql("SELECT message_id FROM chat_message WHERE session_id = '" + session +
                                 "' ORDER BY message_index"))
        ids.emplace_back(row.at("message_id").as_string());
    return ids;
}

TEST(ChatHandlerE2E, SessionsOfTwoProjectsAreListedApartAndForksTakeTheirTitleRule) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const std::string p1 = h.project_id;
    const std::string p2(
        h.call("project", "create_project", json::object{{"biz_project_id", "biz-2"}}).at("data").at("project_id").as_string());
    ASSERT_NE(p1, p2);
    const auto a = migrate_turns(h, p1, "in-one", 2);
    migrate_turns(h, p2, "in-two", 4);
    for (const auto& [project, session] : {std::pair{p1, "in-one"}, std::pair{p2, "in-two"}}) {
        auto listed = h.chat("get_sessions", json::object{{"project_id", project}});
        ASSERT_EQ(listed.at("code"), 0) << json::serialize(listed);
        const auto& sessions = listed.at("data").at("sessions").as_array();
        ASSERT_EQ(sessions.size(), 1u) << json::serialize(listed);
        EXPECT_EQ(sessions[0].at("session_id"), session);
        EXPECT_EQ(h.chat("count_sessions", json::object{{"project_id", project}}).at("data").at("total_count"), 1);
    }

    struct Title {
        std::string source, fork;
    } titles[] = {
        {"Fix login form", "Fix login form (Fork)"},
        {"Fix login form (Fork)", "Fix login form (Fork 2)"},
        {"Fix login form (Fork 2)", "Fix login form (Fork 3)"},
        {"Fix (Fork x)", "Fix (Fork x) (Fork)"},
        {"Fix (Fork 0)", "Fix (Fork)"},
        {"A (Fork 4294967296)", "A (Fork 4294967296) (Fork)"},
        {"Refactor the payment module now", "Refactor the payment... (Fork)"},
        {"Fix login form (Fork x)", "Fix login form (Fork... (Fork)"},
        {"Plan  ", "Plan (Fork)"},
        {"  ", " (Fork)"},
        {"12345678901234567890", "12345678901234567890 (Fork)"},
        {"123456789012345678901", "12345678901234567890... (Fork)"},
        {"ääääääääääääääääääää (Fork 9)", "ääääääääääääääääääää (Fork 10)"},
    };
    for (const auto& t : titles) {
        ASSERT_EQ(h.text("update_session_title", json::object{{"session_id", "in-one"}, {"session_title", t.source}}),
                  null_success);
        // A fork into the other project: it is listed there, not in the source's project.
        auto forked = h.chat("fork_session", json::object{{"session_id", "in-one"}, {"message_id", a[1]}, {"project_id", p2}});
        ASSERT_EQ(forked.at("code"), 0) << json::serialize(forked);
        EXPECT_EQ(forked.at("data").at("new_session_title"), json::value(t.fork)) << t.source;
        EXPECT_EQ(forked.at("data").at("message_count"), 2) << t.source;
        EXPECT_EQ(h.one("SELECT project_id FROM session_project WHERE session_id = '" +
                        std::string(forked.at("data").at("new_session_id").as_string()) + "'"),
                  p2);
    }
    EXPECT_EQ(h.chat("count_sessions", json::object{{"project_id", p1}}).at("data").at("total_count"), 1);
    EXPECT_EQ(h.chat("count_sessions", json::object{{"project_id", p2}}).at("data").at("total_count"),
              1 + static_cast<int>(std::size(titles)));
    // A lone surrogate in a data text is stored as U+FFFD.
    EXPECT_EQ(h.text("update_session_title", R"({"session_id":"in-one","session_title":"a\ud800b"})"), null_success);
    EXPECT_EQ(h.one("SELECT session_title FROM chat_session WHERE session_id = 'in-one'"), "a\uFFFDb");
    EXPECT_EQ(h.finish(), 0);
}

TEST(ChatHandlerE2E, AForkOfALongSessionCopiesTheMessagesUpToTheTargetInOrder) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const auto ids = migrate_turns(h, h.project_id, "long", 250);
    ASSERT_EQ(ids.size(), 250u);
    for (int target : {230, 30}) {
        auto forked = h.chat("fork_session",
                             json::object{{"session_id", "long"}, {"message_id", ids[target - 1]}, {"project_id", h.project_id}});
        ASSERT_EQ(forked.at("code"), 0) << json::serialize(forked);
        EXPECT_EQ(forked.at("data").at("message_count"), target);
        const std::string fork_id(forked.at("data").at("new_session_id").as_string());
        std::vector<std::string> texts;
        for (const auto& row : h.sql("SELECT g.content AS c FROM chat_message m JOIN chat_message_general g ON "
                                     "g.message_id = m.message_id WHERE m.session_id = '" + fork_id +
                                     "' ORDER BY m.message_index"))
            texts.emplace_back(row.at("c").as_string());
        ASSERT_EQ(texts.size(), static_cast<std::size_t>((target + 1) / 2)) << "user messages of the fork";
        EXPECT_NE(texts.front().find("message 1\""), std::string::npos) << texts.front();
        EXPECT_NE(texts.back().find("message " + std::to_string(target - 1) + "\""), std::string::npos) << texts.back();
    }
    // Another session's message is no target: nothing is made.
    const auto other = migrate_turns(h, h.project_id, "short", 2);
    ASSERT_EQ(other.size(), 2u);
    const auto before = h.one("SELECT count(*) FROM chat_session");
    auto refused = h.chat("fork_session", json::object{{"session_id", "long"}, {"message_id", other[0]}, {"project_id", h.project_id}});
    EXPECT_NE(refused.at("code"), 0);
    EXPECT_NE(json::serialize(refused).find("Target message not found"), std::string::npos) << json::serialize(refused);
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_session"), before);
    EXPECT_EQ(h.finish(), 0);
}

TEST(ChatHandlerE2E, AnExportWritesTheConversationAsMarkdown) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    json::array messages{migrated("user", "how do I build?", "t1"), migrated("assistant", "run make\nthen test", "t1"),
                         migrated("user", "thanks", "t2"), migrated("assistant", "", "t2")};
    ASSERT_EQ(h.text("chat_migrate", json::object{{"project_id", h.project_id}, {"session_id", "md"},
                                                  {"created_at", 1700000000000}, {"updated_at", 1700000100000},
                                                  {"messages", messages}}),
              null_success);
    ASSERT_EQ(h.text("update_session_title", json::object{{"session_id", "md"}, {"session_title", "Build script"}}),
              null_success);
    const std::string body = "## User\nhow do I build?\n\n## Assistant\nrun make\nthen test\n\n## User\nthanks\n\n";
    struct Case {
        json::value header;
        std::string golden;
    } cases[] = {
        {nullptr, "# Build script\n\n---\n\n" + body},
        {"", "# Build script\n\n---\n\n" + body},
        {"Exported from the IDE", "# Build script\n\nExported from the IDE\n\n---\n\n" + body},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto out = dir.path() / ("chat-" + std::to_string(++n) + ".md");
        json::object data{{"session_id", "md"}, {"export_path", out.string()}};
        if (!c.header.is_null()) data["header_extra"] = c.header;
        auto exported = h.chat("export_past_chat", data);
        ASSERT_EQ(exported.at("code"), 0) << json::serialize(exported);
        EXPECT_EQ(read_text(out), c.golden) << json::serialize(c.header);
    }
    EXPECT_EQ(h.finish(), 0);
}

// A listed session is named by its stored title, the empty one when it was never given one; its
// image flag comes from the first user message, its status from the turn of the latest answer, its
// query from the first turn. Each session is one migrated exchange, the answer's status deciding
// the stored turn.
TEST(ChatHandlerE2E, ListedSessionsTakeTheirNameImageFlagStatusAndQueryFromTheirMessagesAndTurns) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const std::string p = h.project_id;
    const std::string unknown_error = R"({"code":1000000,"message":"Chat history unknown error","data":null})";
    struct Case {
        std::string session, content;
        int images;
        std::optional<std::string> title;
        std::string answer_status;
        std::string name;
        bool has_image;
        std::string turn_status, session_status, error;  // error: the answer's, as the IDE reads it
    } cases[] = {
        {"two-images", "", 2, std::nullopt, "success", "", true, "completed", "completed", "null"},
        {"image-and-text", "look at this", 1, std::nullopt, "error", "look at this", false, "failed", "interrupted",
         unknown_error},
        {"titled-image", "", 1, "Screenshots", "warning", "Screenshots", true, "failed", "interrupted", unknown_error},
        {"canceled", "stop it", 0, std::nullopt, "canceled", "stop it", false, "canceled", "interrupted",
         R"({"code":2000000,"message":"User cancelled","data":null})"},
        {"capital-canceled", "go on", 0, std::nullopt, "Canceled", "go on", false, "completed", "completed", "null"},
        {"empty", "", 0, std::nullopt, "success", "Oops! something went wrong, please try again later.", false,
         "completed", "completed", "null"},
    };
    const json::object query{{"intent", "ask"}, {"n", 1}};
    for (const auto& c : cases) {
        auto user = migrated("user", c.content.c_str(), (c.session + "-t").c_str());
        json::array media;
        for (int i = 0; i < c.images; ++i)
            media.push_back(json::object{{"resource_id", c.session + "-img" + std::to_string(i)}, {"resource_type", "image"}});
        if (c.images) user["multi_media"] = media;
        if (c.session == "canceled") user["parsed_query"] = query;
        json::array messages{user, migrated("assistant", "answer", (c.session + "-t").c_str(), c.answer_status.c_str())};
        ASSERT_EQ(h.text("chat_migrate", json::object{{"project_id", p}, {"session_id", c.session},
                                                      {"created_at", 1700000000000}, {"updated_at", 1700000100000},
                                                      {"messages", messages}}),
                  null_success);
        if (c.title) {
            ASSERT_EQ(h.text("update_session_title", json::object{{"session_id", c.session}, {"session_title", *c.title}}),
                      null_success);
        }
        EXPECT_EQ(h.one("SELECT turn_status FROM chat_turn WHERE session_id = '" + c.session + "'"), c.turn_status)
            << c.session;
        auto page = h.chat("get_messages", json::object{{"session_id", c.session}});
        ASSERT_EQ(page.at("data").at("messages").as_array().size(), 2u) << json::serialize(page);
        const auto& answer = page.at("data").at("messages").as_array()[1];
        EXPECT_EQ(answer.at("status"), json::value(c.turn_status)) << c.session;
        EXPECT_EQ(json::serialize(answer.at("error")), c.error) << c.session;
    }
    // A message without text or images is stored with the fallback text.
    const std::string oops = "Oops! something went wrong, please try again later.";
    EXPECT_EQ(h.chat("get_messages", json::object{{"session_id", "empty"}}).at("data").at("messages").as_array()[0].at("content"),
              json::value(json::array{json::object{{"type", "text"}, {"text_content", oops}}}));

    auto listed = [&](json::object data = {}) {
        data["project_id"] = p;
        auto reply = h.chat("get_sessions", std::move(data));
        EXPECT_EQ(reply.at("code"), 0) << json::serialize(reply);
        std::map<std::string, json::object> out;
        for (const auto& s : reply.at("data").at("sessions").as_array())
            out[std::string(s.at("session_id").as_string())] = s.as_object();
        EXPECT_EQ(reply.at("data").at("total_count"), static_cast<int>(std::size(cases)));
        return out;
    };
    auto sessions = listed();
    ASSERT_EQ(sessions.size(), std::size(cases));
    for (const auto& c : cases) {
        const auto& s = sessions.at(c.session);
        EXPECT_EQ(s.at("name"), json::value(c.name)) << c.session;
        EXPECT_EQ(s.at("first_turn_has_image"), c.has_image) << c.session;
        EXPECT_EQ(s.at("session_status"), json::value(c.session_status)) << c.session;
        EXPECT_EQ(s.at("first_turn_parsed_query"), c.session == "canceled" ? json::value(query) : json::value(nullptr))
            << c.session;
        EXPECT_EQ(s.at("worktree_data"), nullptr) << c.session;
        EXPECT_EQ(s.at("agent_process_support"), "v2") << c.session;
    }
    // The turn states a migration never writes.
    for (const auto& [turn, status] : {std::pair{"in_progress", "in_progress"}, std::pair{"queuing", "in_progress"},
                                       std::pair{"paused", "waiting_for_user_response"}}) {
        h.sql(std::string("UPDATE chat_turn SET turn_status = '") + turn + "' WHERE session_id = 'canceled'");
        EXPECT_EQ(listed().at("canceled").at("session_status"), json::value(status)) << turn;
    }

    // Pages of the listing: the total stays that of the project.
    EXPECT_EQ(listed(json::object{{"limit", 4}}).size(), 4u);
    EXPECT_EQ(listed(json::object{{"limit", 4}, {"offset", 4}}).size(), 2u);
    EXPECT_EQ(listed(json::object{{"offset", 6}}).size(), 0u);
    EXPECT_EQ(h.chat("get_sessions", json::object{{"project_id", p}, {"limit", -1}}).at("code"), 1010001);
    EXPECT_EQ(h.finish(), 0);
}

// A session's messages page by page, each page's token leading to the one before, every page with
// the session's count of user messages; an unknown session is an empty page.
TEST(ChatHandlerE2E, MessagePagesFollowTheirTokensBackToTheFirstMessage) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const auto ids = migrate_turns(h, h.project_id, "paged", 10);
    ASSERT_EQ(ids.size(), 10u);
    // The IDE asks until a page comes back empty, with the empty token.
    std::vector<std::vector<std::string>> pages;
    std::string token;
    do {
        json::object data{{"session_id", "paged"}, {"page_size", 4}};
        if (!pages.empty()) data["next_page_token"] = token;
        auto page = h.chat("get_messages", data);
        ASSERT_EQ(page.at("code"), 0) << json::serialize(page);
        EXPECT_EQ(page.at("data").at("total_count"), 5);
        pages.push_back(ids_of(page.at("data").at("messages")));
        token = page.at("data").at("next_page_token").as_string();
        ASSERT_LE(pages.size(), 5u) << "the tokens never end";
    } while (!token.empty());
    const std::vector<std::vector<std::string>> want = {
        {ids[6], ids[7], ids[8], ids[9]}, {ids[2], ids[3], ids[4], ids[5]}, {ids[0], ids[1]}, {}};
    EXPECT_EQ(pages, want);

    EXPECT_EQ(h.text("get_messages", json::object{{"session_id", "nobody"}}),
              R"({"message":"success","code":0,"data":{"messages":[],"next_page_token":"","total_count":0}})");
    EXPECT_EQ(h.text("get_messages", json::object{{"session_id", "paged"}, {"next_page_token", ""}}),
              chat_failure(1010001, R"(Validating data failed: next_page_token: Validation error: length [{"min": Number(1), "value": String("")}])"));

    // Only the support lookup reads the session id: a session it cannot find reads as "v3".
    auto by_ids = h.chat("get_messages_by_message_ids",
                         json::object{{"session_id", "nobody"}, {"message_ids", json::array{ids[0].c_str(), ids[1].c_str()}}});
    ASSERT_EQ(by_ids.at("code"), 0) << json::serialize(by_ids);
    ASSERT_EQ(by_ids.at("data").at("messages").as_array().size(), 2u);
    for (const auto& m : by_ids.at("data").at("messages").as_array()) EXPECT_EQ(m.at("agent_process_support"), "v3");
    EXPECT_EQ(h.chat("get_messages_by_message_ids", json::object{{"session_id", "paged"}, {"message_ids", json::array{}}})
                  .at("code"),
              1010001);
    EXPECT_EQ(h.finish(), 0);
    EXPECT_NE(h.host().child().stderr_text().find("[ChatHandler] Failed to get chat session for agent_process_support: "),
              std::string::npos);
}

// An answer is no user message; a user message goes with its answer; the last one takes the session.
TEST(ChatHandlerE2E, DeletingAUserMessageTakesItsAnswerAndTheLastOneTheSession) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const auto ids = migrate_turns(h, h.project_id, "del", 4);
    ASSERT_EQ(ids.size(), 4u);
    auto stored = [&] {
        std::vector<std::string> out;
        for (const auto& row : h.sql("SELECT message_id FROM chat_message WHERE session_id = 'del' ORDER BY message_index"))
            out.emplace_back(row.at("message_id").as_string());
        return out;
    };
    auto refused = h.chat("delete_message", json::object{{"message_id", ids[1]}});
    EXPECT_NE(refused.at("code"), 0);
    EXPECT_EQ(refused.at("message"), json::value("[chat] entity not found: " + ids[1])) << json::serialize(refused);
    EXPECT_EQ(stored(), ids);

    EXPECT_EQ(h.text("delete_message", json::object{{"message_id", ids[2]}}), null_success);
    EXPECT_EQ(stored(), (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_session WHERE session_id = 'del'"), "1");

    EXPECT_EQ(h.text("delete_message", json::object{{"message_id", ids[0]}}), null_success);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(h.one("SELECT count(*) FROM chat_session WHERE session_id = 'del'"), "0");
    EXPECT_EQ(h.finish(), 0);
}

// A stored column is given a collation no connection has, so every query comparing it fails. The
// role column only the count compares: the reply is the count's failure, not a page without its
// total. The session column both compare: the reply is the page's failure.
TEST(ChatHandlerE2E, AFailedMessageCountFailsThePageAndAFailedPageComesFirst) {
    struct Case {
        std::string column;
        std::string reply;
    } cases[] = {
        {"message_role",
         chat_failure(1000000, "Failed to get messages count: system error: Database error: no such collation sequence: missing")},
        {"session_id", chat_failure(2010001, "system error: Database error: no such collation sequence: missing")},
    };
    for (const auto& c : cases) {
        TempDir dir;
        {
            StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
            migrate_turns(h, h.project_id, "counted", 4);
            EXPECT_EQ(h.chat("get_messages", json::object{{"session_id", "counted"}}).at("data").at("total_count"), 2);
            EXPECT_EQ(h.finish(), 0);
        }
        const std::string declared = "'\"" + c.column + "\" text NOT NULL";
        test::ChildProcess tamper(test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"sql", "--data-dir", (dir.path() / "data").string(),
                     "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, " + declared + "', " +
                         declared + " COLLATE missing') WHERE name = 'chat_message'; PRAGMA writable_schema = OFF;"}});
        tamper.read_remaining_lines(20s);
        ASSERT_EQ(tamper.wait_exit(20s), 0) << tamper.stderr_text();

        StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
        EXPECT_EQ(h.text("get_messages", json::object{{"session_id", "counted"}}), c.reply) << c.column;
        EXPECT_EQ(h.finish(), 0);
    }
}

// Rule attachments of the reverted messages are soft-deleted; those before the revert stay.
TEST(ChatHandlerE2E, ARevertDropsTheRuleRowsOfTheRevertedMessages) {
    TempDir dir;
    StoreHost h(HostOptions{.data_dir = dir.path() / "data"});
    const auto ids = migrate_turns(h, h.project_id, "rules", 6);
    ASSERT_EQ(ids.size(), 6u);
    for (const auto& id : ids)
        h.sql("INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id, is_sub_agent_run, attached_rules, "
              "created_at, updated_at) VALUES ('" + id + "', 'rules', 'run-1', 0, '[\"r.md\"]', 1, 1)");
    EXPECT_EQ(h.text("revert_message", json::object{{"message_id", ids[2]}}), null_success);
    const auto live = h.sql("SELECT message_id FROM rules_attachment WHERE chat_session_id = 'rules' AND deleted_at IS NULL "
                            "ORDER BY id");
    std::vector<std::string> kept;
    for (const auto& row : live) kept.emplace_back(row.at("message_id").as_string());
    EXPECT_EQ(kept, (std::vector<std::string>{ids[0], ids[1]}));
    EXPECT_EQ(h.one("SELECT count(*) FROM rules_attachment WHERE chat_session_id = 'rules' AND deleted_at IS NOT NULL"), "4");
    EXPECT_EQ(h.finish(), 0);
}

// One model call per input through the gateway: the system prompt, then the input and the
// placeholder map as one JSON text of two escaped strings; the answer comes back trimmed, and an
// answer without text gives back the input, trimmed.
TEST(ChatHandlerE2E, InputOptimisationSendsTheEscapedInputInOneModelCallAndTrimsTheAnswer) {
    const std::string raw_chat = "/api/ide/v2/llm_raw_chat";
    const std::string key(64, 'a');
    const std::string done = "event: done\ndata: {\"finish_reason\":\"stop\"}\n\n";
    auto output = [](const std::string& text) {
        return "event: output\ndata: " + json::serialize(json::object{{"response", text}}) + "\n\n";
    };
    struct Case {
        std::string input, placeholders;
        std::vector<std::string> events;
        std::string optimized;
    } cases[] = {
        {"say \"hi\"\nnow \\ then", R"({"@file":"a \"b\".txt"})", {output("\n  a better"), output(" question \n"), done},
         "a better question"},
        {" as is \n", "", {done}, "as is"},
        {"\tthink first ", "{}", {"event: output\ndata: {\"response\":\"\",\"reasoning_content\":\"hmm\"}\n\n", done}, "think first"},
    };
    MockBackend backend;
    auto served = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::vector<std::string>> answers;
    for (const auto& c : cases) answers.push_back(c.events);
    backend.route([&raw_chat, answers, served](const http_test::RecordedRequest& r) -> std::optional<Step> {
        if (r.target != raw_chat) return http_test::json_reply(404, "{}");
        return http_test::sse(answers[std::min(served->fetch_add(1), answers.size() - 1)]);
    });
    HostOptions options = chat_gateway_at(backend.url());
    options.env["CORVO_PAYLOAD_SEAL_KEY"] = key;
    IpcHost host(std::move(options));
    int id = 0;
    for (const auto& c : cases) {
        auto reply = parse(reply_of(host, ++id, user_request("chat", "optimize_user_input",
                                                             json::object{{"user_input", c.input},
                                                                          {"placeholder_map", c.placeholders},
                                                                          {"agent_type", "chat_v3"}})));
        ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
        EXPECT_EQ(reply.at("data").at("optimized_input"), json::value(c.optimized)) << c.input;
        EXPECT_TRUE(reply.at("data").at("trace_id").is_string()) << json::serialize(reply);

        std::vector<http_test::RecordedRequest> calls;
        for (auto& r : backend.requests())
            if (r.target == raw_chat) calls.push_back(std::move(r));
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(id)) << "one model call per input";
        const auto sent = parse(opened_payload(calls.back(), key));
        ASSERT_TRUE(sent.is_array()) << opened_payload(calls.back(), key);
        ASSERT_EQ(sent.as_array().size(), 2u) << json::serialize(sent);
        EXPECT_EQ(sent.at(0).at("role"), "system");
        EXPECT_FALSE(json::serialize(sent.at(0).at("content")).empty());
        EXPECT_EQ(sent.at(1).at("role"), "user");
        const std::string context = json::serialize(json::object{{"user_input", c.input}, {"placeholder_map", c.placeholders}});
        EXPECT_NE(json::serialize(sent.at(1)).find(json::serialize(json::value(context))), std::string::npos)
            << json::serialize(sent.at(1));
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatHandlerE2E, TurnCostIsTheBackEndsUsageInThousands) {
    MockBackend backend;
    json::object usage{{"session_id", "s"},           {"usage_time", 1},  {"use_max_mode", false},
                       {"model_name", "m"},           {"mode", "x"},      {"amount_float", 2.0},
                       {"cost_money_float", 0.25},    {"remain_discount_times", "3"},
                       {"extra_info", {{"input_token", 1500}, {"output_token", 19}, {"cache_read_token", 7},
                                       {"cache_write_token", 9}}}};
    json::object bare = usage;
    bare.erase("cost_money_float");
    bare.erase("remain_discount_times");
    bare["extra_info"].as_object()["input_token"] = 5;
    backend.script({json_step(json::serialize(json::object{{"user_usage_group_by_session", usage}})),
                    json_step(json::serialize(json::object{{"user_usage_group_by_session", bare}})),
                    json_step(R"({"user_usage_group_by_session":{"session_id":"s"}})")});
    IpcHost host(chat_gateway_at(backend.url()));
    int id = 0;
    auto cost = [&] {
        return reply_of(host, ++id, user_request("chat", "chat_turn_cost_detail", json::object{{"message_id", "sess-9"}}));
    };
    // The ten counters stay empty even though the back end reports cache tokens; a value the reply
    // lacks is written null, as in every IDE record.
    const std::string counters =
        R"("last_turn_total_tokens":null,"max_tokens":null,"completion_tokens":null,"prompt_tokens":null,)"
        R"("reasoning_tokens":null,"total_tokens":null,"cache_creation_input_tokens":null,)"
        R"("cache_read_input_tokens":null,"prompt_tokens_total":null,"completion_tokens_total":null})";
    EXPECT_EQ(cost(), R"({"message":"success","code":0,"data":{"token":{"input":"1.50","output":"0.01",)" + counters +
                          R"(,"cost":{"money":"0.25","entitlement":"2"},"vond_remain_discount_times":"3"}})");
    EXPECT_EQ(cost(), R"({"message":"success","code":0,"data":{"token":{"input":"0.005","output":"0.01",)" + counters +
                          R"(,"cost":{"money":null,"entitlement":"2"},"vond_remain_discount_times":null}})");
    auto broken = parse(cost());
    EXPECT_NE(broken.at("code"), 0) << json::serialize(broken);
    EXPECT_EQ(broken.at("data"), nullptr);
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/v1/commercial/get_session_usage");
    EXPECT_EQ(requests[0].body, R"({"session_id":"sess-9"})");
    EXPECT_EQ(host.finish(), 0);
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The IDE makes each worktree; each is recorded for the request's chat session, which points to the
// latest. A merge is stored with its time, the given one or the current one, and shows in the
// listing; removal marks the session's worktrees deleted and is no failure without any.
TEST(ChatHandlerE2E, WorktreesAreCreatedThroughTheIdeRecordedMergedAndRemovedForTheSession) {
    TempDir dir;
    json::object commands{
        {"kesto.create.worktree",
         json::object{{"code", 0}, {"data", json::object{{"worktreePath", "/w/tree"}, {"currentBranchName", "feat"}}}}}};
    StoreHost h(HostOptions{.commands = commands, .data_dir = dir.path() / "data"});
    migrate_turns(h, h.project_id, "wt", 2);
    h.chat_session_id = "wt";
    for (int i = 0; i < 2; ++i) {
        auto created = h.chat("create_worktree", json::object{{"parsed_query", "add a login page"}});
        ASSERT_EQ(created.at("code"), 0) << json::serialize(created) << h.host().child().stderr_text();
        EXPECT_EQ(created.at("data"),
                  json::value(json::object{{"worktree_branch_name", "feat"}, {"worktree_path", "/w/tree"}}));
    }
    const auto rows = h.sql("SELECT worktree_id, session_id, worktree_path, worktree_branch, worktree_status FROM worktree "
                            "ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[0].at("worktree_id"), rows[1].at("worktree_id"));
    for (const auto& row : rows)
        EXPECT_EQ(json::serialize(row), json::serialize(json::object{{"worktree_id", row.at("worktree_id")},
                                                                     {"session_id", "wt"},
                                                                     {"worktree_path", "/w/tree"},
                                                                     {"worktree_branch", "feat"},
                                                                     {"worktree_status", "active"}}));
    const std::string latest(rows[1].at("worktree_id").as_string());
    EXPECT_EQ(h.one("SELECT worktree_id FROM chat_session WHERE session_id = 'wt'"), latest);

    json::object merge{{"session_id", "wt"},           {"merged_target_branch", "main"}, {"merged_target_hash", "a1"},
                       {"merged_source_branch", "feat"}, {"merged_source_hash", "b2"},  {"merged_at", 1700000000}};
    const std::string merged = R"({"message":"success","code":0,"data":{"success":true}})";
    EXPECT_EQ(h.text("update_worktree_after_merge", merge), merged);
    const auto listed = h.chat("get_sessions", json::object{{"project_id", h.project_id}});
    ASSERT_EQ(listed.at("data").at("sessions").as_array().size(), 1u) << json::serialize(listed);
    EXPECT_EQ(listed.at("data").at("sessions").as_array()[0].at("worktree_data"),
              json::value(json::object{{"worktree_id", latest},
                                       {"worktree_path", "/w/tree"},
                                       {"worktree_branch", "feat"},
                                       {"worktree_status", "merged"},
                                       {"merged_source_branch", "feat"},
                                       {"merged_target_branch", "main"},
                                       {"merged_source_hash", "b2"},
                                       {"merged_target_hash", "a1"},
                                       {"merged_at", 1700000000}}));
    merge.erase("merged_at");
    const auto before = now_seconds();
    EXPECT_EQ(h.text("update_worktree_after_merge", merge), merged);
    const auto after = now_seconds();
    for (const auto& row : h.sql("SELECT merged_at FROM worktree WHERE session_id = 'wt'")) {
        EXPECT_GE(row.at("merged_at").as_int64(), before);
        EXPECT_LE(row.at("merged_at").as_int64(), after);
    }
    merge["merged_source_hash"] = "";
    EXPECT_EQ(h.text("update_worktree_after_merge", merge),
              chat_failure(1010001, R"(Validating data failed: merged_source_hash: Validation error: length [{"min": Number(1), "value": String("")}])"));

    const std::string removed = R"({"message":"success","code":0,"data":{}})";
    EXPECT_EQ(h.text("remove_worktree", json::object{{"session_id", "wt"}}), removed);
    EXPECT_EQ(h.one("SELECT group_concat(DISTINCT worktree_status) FROM worktree"), "deleted");
    EXPECT_EQ(h.text("remove_worktree", json::object{{"session_id", "s-none"}}), removed);
    EXPECT_EQ(h.finish(), 0);
}

// The IDE made the worktree but the store refuses its record and the session's link: both are
// logged as warnings, and the reply is the worktree's all the same.
TEST(ChatHandlerE2E, AWorktreeRecordAndLinkTheStoreRefusesAreLoggedAndTheReplyStands) {
    TempDir dir;
    json::object commands{
        {"kesto.create.worktree",
         json::object{{"code", 0}, {"data", json::object{{"worktreePath", "/w/tree"}, {"currentBranchName", "feat"}}}}}};
    StoreHost h(HostOptions{.commands = commands, .data_dir = dir.path() / "data"});
    migrate_turns(h, h.project_id, "wt", 2);
    h.chat_session_id = "wt";
    h.sql("CREATE TRIGGER refuse_worktree BEFORE INSERT ON worktree BEGIN SELECT RAISE(ABORT, 'no room'); END");
    h.sql("CREATE TRIGGER refuse_link BEFORE UPDATE ON chat_session BEGIN SELECT RAISE(ABORT, 'locked'); END");
    EXPECT_EQ(h.text("create_worktree", json::object{{"parsed_query", "add a login page"}}),
              R"({"message":"success","code":0,"data":{"worktree_branch_name":"feat","worktree_path":"/w/tree"}})");
    EXPECT_EQ(h.one("SELECT count(*) FROM worktree"), "0");
    EXPECT_EQ(h.one("SELECT worktree_id FROM chat_session WHERE session_id = 'wt'"), "");
    EXPECT_EQ(h.finish(), 0);
    std::vector<std::string> warnings;
    std::istringstream log(h.host().child().stderr_text());
    for (std::string line; std::getline(log, line);)
        if (line.find("[WorktreeService] create_worktree: ") != std::string::npos) warnings.push_back(line);
    ASSERT_EQ(warnings.size(), 2u) << h.host().child().stderr_text();
    EXPECT_NE(warnings[0].find("failed to store the worktree record of session wt: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("no room"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("failed to link session wt to worktree "), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[1].find("locked"), std::string::npos) << warnings[1];
    for (const auto& w : warnings) EXPECT_NE(w.find(" warning "), std::string::npos) << w;
}

// The IDE's failure is the reply, its own code and text; nothing is stored, no session is changed.
TEST(ChatHandlerE2E, AWorktreeTheIdeCannotCreateAnswersTheIdesFailureAndStoresNothing) {
    struct Case {
        json::value answer;
        int code;
        std::string message;
    } cases[] = {
        {json::object{{"code", 4242}, {"errorMessage", "not a git repository"}, {"data", nullptr}}, 4242,
         "unknown error: not a git repository"},
        {json::object{{"$corvo_host", json::object{{"reply", "error"}}}}, 1000000, "IDE command failed"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        StoreHost h(HostOptions{.commands = json::object{{"kesto.create.worktree", c.answer}}, .data_dir = dir.path() / "data"});
        migrate_turns(h, h.project_id, "wt", 2);
        h.chat_session_id = "wt";
        auto created = h.chat("create_worktree", json::object{{"parsed_query", "add a login page"}});
        EXPECT_EQ(created.at("code"), c.code) << json::serialize(created);
        EXPECT_EQ(created.at("message"), json::value(c.message)) << json::serialize(created);
        EXPECT_EQ(h.one("SELECT count(*) FROM worktree"), "0");
        EXPECT_EQ(h.one("SELECT worktree_id FROM chat_session WHERE session_id = 'wt'"), "");
        EXPECT_EQ(h.finish(), 0);
    }
}

TEST(ChatHandlerE2E, TodoListsOfASessionWithoutMessages) {
    IpcHost host;
    int id = 0;
    auto todo = [&](const char* method, json::value data) {
        return reply_of(host, ++id, user_request("todo_list", method, std::move(data)));
    };
    EXPECT_EQ(todo("clear_session_last_message_todo_items", json::object{{"session_id", "s0"}}),
              chat_failure(1000000, "no message where session_id = s0"));
    EXPECT_EQ(todo("get_current_todo_list_by_session", ""), chat_failure(1010001, "Validate data failed, data is empty"));
    EXPECT_EQ(parse(todo("get_current_todo_list_by_session", json::object{})).at("code"), 1010001);
    EXPECT_EQ(parse(todo("Is_todo_list_enabled", nullptr)).at("code"), 1010003);
    EXPECT_EQ(host.finish(), 0);
}

// The remote switch comes from the dynamic configuration, which the back end does not serve here.
TEST(ChatHandlerE2E, TodoListSwitchesIgnoreTheirDataAndAnswerFalseWithoutConfiguration) {
    MockBackend backend;
    IpcHost host(chat_gateway_at(backend.url()));
    int id = 0;
    for (const char* m : {"is_todo_list_enabled_from_remote", "is_todo_list_enabled"})
        EXPECT_EQ(reply_of(host, ++id, user_request("todo_list", m, "{not json")),
                  R"({"message":"success","code":0,"data":{"enabled":false}})")
            << m;
    EXPECT_EQ(host.finish(), 0);
}

TEST(ChatHandlerE2E, TheQueueJumpPostsTheIdAndAnswersNullWhateverTheBackEndSays) {
    MockBackend backend;
    backend.script({json_step(R"({"position":0})"), json_step("null"), json_step("[1,2]")});
    IpcHost host(chat_gateway_at(backend.url()));
    int id = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reply_of(host, ++id, user_request("chat", "jump_queue_task", json::object{{"queue_id", "q7"}})),
                  null_success);
    // Refused before any request goes out.
    EXPECT_EQ(reply_of(host, ++id, user_request("chat", "jump_queue_task", json::object{{"queue_id", ""}})),
              chat_failure(1010001, R"(Validating data failed: queue_id: Validation error: length [{"min": Number(1), "value": String("")}])"));
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/ide/v1/jump_queue_task");
    EXPECT_EQ(requests[0].body, R"({"queue_id":"q7"})");
    EXPECT_NE(host.child().stderr_text().find("jump_queue_task resp: "),
              std::string::npos)
        << host.child().stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

// Every call to the back end fails the same way with nothing listening: an error reply, data null.
TEST(ChatHandlerE2E, WithTheBackEndOffTheQueueJumpCostAndOptimisationAnswerTheirErrors) {
    HostOptions options = chat_gateway_at(http_test::dead_url());
    options.env["CORVO_PAYLOAD_SEAL_KEY"] = std::string(64, 'a');
    options.extra_args = {"--direct-network"};  // the texts below are libcurl's
    IpcHost host(std::move(options));
    struct Case {
        const char* method;
        json::object data;
        int code;
        std::string message_start;
    } cases[] = {
        {"jump_queue_task", json::object{{"queue_id", "q7"}}, 997, "Couldn't connect to server: "},
        {"chat_turn_cost_detail", json::object{{"message_id", "sess-9"}}, 997, "http request error: Couldn't connect to server: "},
        {"optimize_user_input", json::object{{"user_input", "make it better"}, {"placeholder_map", "{}"}, {"agent_type", "chat"}},
         2000000,
         "[chat] system error: Failed to process LLM stream during input optimization: http request error: Couldn't "
         "connect to server: "},
    };
    int id = 0;
    for (const auto& c : cases) {
        auto reply = parse(reply_of(host, ++id, user_request("chat", c.method, c.data)));
        ASSERT_TRUE(reply.is_object()) << json::serialize(reply);
        EXPECT_EQ(reply.at("code"), c.code) << json::serialize(reply);
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with(c.message_start)) << json::serialize(reply);
        EXPECT_EQ(reply.at("data"), nullptr) << c.method;
    }
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
