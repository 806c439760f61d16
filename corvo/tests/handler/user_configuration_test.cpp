/*
 * Checks the user configuration on three levels: the document as it is read and written, the
 * entity with its ids and error texts, and the handler's replies. The document tests decode a
 * text, encode it again and compare the result with a default document in which single parts are
 * replaced. The handler tests register a fake configuration service, make the caller the logged-in
 * user in the boot configuration, and send requests through the router. That boot configuration is
 * shared state, so the fixture restores it after each test.
 */
#include "fixture.hpp"

#include "ai_config/source.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace corvo::handler {
namespace {

namespace uc = user_configuration;
using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;

// Text of a default configuration with its 24 sections in written order. Comparisons are on text,
// so the order of members counts as well as their values. Adjacent literals join into one string,
// so the comma between two sections has to sit inside a literal.
const std::string default_document =
    R"({"shallow_memento":{"enabled":true},"todo_list":{"enabled":true,"vond_enabled":true},)"
    R"("lint_error_autofix":{"enabled":true},"core_memory":{"ce":true},"resource_diagnosis":{"enabled":true},)"
    R"("stuck_chat_diagnosis":{"enabled":true},"refactor_agent":{"enabled":null},)"
    R"("agent_review":{"reviewOnCommit":null,"showNotice":null},"ask_user_question":{"enabled":true,"available":false},)"
    R"("init_command":{"enabled":true,"available":false},"slash_commands":{"enabled":true,"available":false},)"
    R"("chat_memory":{"enabled":true,"available":false,"with_history_enabled":true},)"
    R"("chat_input_completion":{"enabled":true},"chat_suggest":{"enabled":true},"past_chats":{"enabled":true},)"
    R"("knowledges":{"enabled":false},"fork_chat":{"enabled":true},"visual_editor":{"enabled":true,"available":false},)"
    R"("jetbrains_go_enhance":{"helperEnabled":true},"deep_wiki":{"enabled":true},"vond_team":{"enabled":false},)"
    R"("file_op_outside_workspace":{"enabled":true,"available":false},"prevent_sleep":{"enabled":false},)"
    R"("halvane_internal_coding_skill":{"notificationShown":false}})";

// A failure becomes `error: ` plus its message, so one expected string per case serves both
// outcomes.
std::string read_write(std::string_view text) {
    auto item = json::from_text<uc::UserConfigurationItem>(text);
    if (!item) return "error: " + item.error().message;
    return json::to_text(json::encode(*item));
}

TEST(UserConfigurationDocument, DefaultsRequiredMembersAndWrittenForm) {
    EXPECT_EQ(json::to_text(json::encode(uc::default_configuration())), default_document);
    EXPECT_EQ(read_write(default_document), default_document);
    // Changes the first match only. `from` must occur in `s`: otherwise find gives npos and
    // std::string::replace throws out_of_range.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The section name belongs in `from`, because `"enabled":true` alone occurs many times and the
    // first one would be changed.
    auto with = [&](const std::string& from, const std::string& to) { return replace(default_document, from, to); };
    // Unset members are written in two ways: those of `agent_review` as null, while
    // `customPreference` and the `enabled` of the last section appear only when they were given.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {R"({"shallow_memento":{"enabled":false}})", with(R"("shallow_memento":{"enabled":true})",
                                                          R"("shallow_memento":{"enabled":false})")},
        {"{}", "error: missing field `shallow_memento`"},
        {R"({"shallow_memento":{}})", "error: missing field `enabled`"},
        {R"({"shallow_memento":{"enabled":true},"todo_list":{}})", "error: missing field `enabled`"},
        {R"({"shallow_memento":{"enabled":true},"todo_list":{"enabled":false}})",
         with(R"("todo_list":{"enabled":true,)", R"("todo_list":{"enabled":false,)")},
        {R"({"shallow_memento":{"enabled":true},"chat_memory":{"available":true}})",
         with(R"("chat_memory":{"enabled":true,"available":false)", R"("chat_memory":{"enabled":true,"available":true)")},
        // a present section without "enabled" is off; an absent one is on
        {R"({"shallow_memento":{"enabled":true},"file_op_outside_workspace":{}})",
         with(R"("file_op_outside_workspace":{"enabled":true)", R"("file_op_outside_workspace":{"enabled":false)")},
        {R"({"shallow_memento":{"enabled":true},"other":{"x":[1]},"deep_wiki":{"enabled":true,"extra":null}})",
         default_document},
        {R"({"shallow_memento":{"enabled":true},"todo_list":{"enabled":true},"todo_list":{"enabled":true}})",
         "error: duplicate field `todo_list`"},
        {R"({"shallow_memento":{"enabled":true},"refactor_agent":{"enabled":false,"mode":null,"customPreference":"p"}})",
         with(R"("refactor_agent":{"enabled":null})", R"("refactor_agent":{"enabled":false,"customPreference":"p"})")},
        {R"({"shallow_memento":{"enabled":true},"agent_review":{"showNotice":true},"halvane_internal_coding_skill":{"enabled":true}})",
         replace(with(R"("showNotice":null)", R"("showNotice":true)"), R"("halvane_internal_coding_skill":{)",
              R"("halvane_internal_coding_skill":{"enabled":true,)")},
        {R"({"shallow_memento":{"enabled":true},"deep_wiki":null})",
         "error: invalid type: null, expected struct RevaVeduConfiguration"},
        {R"({"shallow_memento":{"enabled":true},"knowledges":{"enabled":null}})",
         "error: invalid type: null, expected a boolean"},
        {"[]", "error: invalid length 0, expected struct UserConfigurationItem with 24 elements"},
        {R"([{"enabled":true},[false]])", with(R"("todo_list":{"enabled":true,)", R"("todo_list":{"enabled":false,)")},
    };
    for (const auto& c : cases) EXPECT_EQ(read_write(c.in), c.out) << c.in;
}

// An id is generated when none is passed; a given one is kept as it is, even if it is not 24 hex
// digits.
TEST(UserConfigurationEntity, FreshIdsAndErrorTexts) {
    auto a = uc::UserConfigurationEntity::make(std::nullopt, "u1", {});
    auto b = uc::UserConfigurationEntity::make(std::nullopt, "u1", {});
    EXPECT_TRUE(std::regex_match(a.uc_id, std::regex("[0-9a-f]{24}"))) << a.uc_id;
    EXPECT_NE(a.uc_id, b.uc_id);
    // The ten digits from index 8 are common to both ids, so the difference lies in the first
    // eight or the last six.
    EXPECT_EQ(a.uc_id.substr(8, 10), b.uc_id.substr(8, 10));
    EXPECT_EQ(uc::UserConfigurationEntity::make("given", "u1", {}).uc_id, "given");
    // Wraps a service error whose own code 4040 does not come through: the status has the
    // configuration code 12000000, and the wrapped text, with the id worked in, follows the
    // prefix.
    uc::ConfigurationError missing{uc::ConfigurationError::Kind::infrastructure, "",
                                   {ServiceError::Kind::not_found, "", "User UserConfigurationEntity Not Found", "u1", 4040}};
    auto status = configuration_error_to_status(missing);
    EXPECT_EQ(status.code, 12000000);
    EXPECT_EQ(status.message, "[configuration] infrastructure error: User UserConfigurationEntity Not Found with id u1 not found");
    uc::ConfigurationError system{uc::ConfigurationError::Kind::system, "x", {}};
    EXPECT_EQ(system.text(), "[configuration] system error: x");
}

// Records what the handler passes in and answers fixed data, or an error for updates and reads
// once `fail` is set.
struct FakeConfiguration final : uc::ConfigurationService {
    std::vector<uc::UserConfigurationEntity> updates;
    std::vector<std::string> reads;
    bool fail = false;
    boost::asio::awaitable<uc::EntityResult> update(chat::AgentContext, uc::UserConfigurationEntity e) override {
        if (fail) co_return std::unexpected(uc::ConfigurationError{uc::ConfigurationError::Kind::system, "write failed", {}});
        // Stored before the id changes, so tests see the entity as the handler sent it, while
        // `stored-id` in the reply proves that the reply is built from the returned entity.
        updates.push_back(e);
        e.uc_id = "stored-id";
        co_return e;
    }
    // Answers an error, so a handler that used this plain read would show it in the reply.
    boost::asio::awaitable<uc::EntityResult> get_conf_by_user_id(chat::AgentContext, std::string) override {
        co_return std::unexpected(uc::ConfigurationError{uc::ConfigurationError::Kind::system, "unused", {}});
    }
    boost::asio::awaitable<uc::EntityResult> get_conf_by_user_id_with_incidental_system_configuration(
        chat::AgentContext, std::string user_id) override {
        // Recorded even if the read then fails, unlike an update, which is stored only on success.
        reads.push_back(user_id);
        if (fail) co_return std::unexpected(uc::ConfigurationError{uc::ConfigurationError::Kind::system, "read failed", {}});
        // The empty braces give a default configuration, which is why the expected reply can embed
        // the default document. The model without an icon is written with `"icon":null`.
        uc::UserConfigurationEntity e{"id1", user_id, {}, 10, 20, uc::IncidentalSystemConfiguration{2000, {true, false, {{"m", std::nullopt}}}}};
        co_return e;
    }
};

class ConfigurationHandler : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<uc::ConfigurationService>>(service);
        context = std::make_shared<HandlerContext>(HandlerContext{m});
        // the caller is the logged-in user, so the router does not hold requests
        saved = ai_config::get_boot_config();
        // A copy, so that `saved` keeps the former user for TearDown.
        auto boot = saved;
        ai_config::BootUserInfo user;
        user.user_id = "u-7";
        boot.user_info = user;
        ai_config::update_boot_config(boot);
    }
    // The boot configuration outlives the fixture; without this, later tests in the same process
    // would run with the user `u-7`.
    void TearDown() override { ai_config::update_boot_config(saved); }
    // Returns the single reply, or `replies: N` for another count, so a missing or doubled reply
    // fails the comparison with a readable text.
    std::string call(std::string method, bj::value data) {
        auto captured = std::make_shared<Captured>();
        // The last argument is the caller and has to equal the user id set in SetUp.
        run(route(make_request("configuration", std::move(method), std::move(data), "u-7"),
                  std::make_unique<CapturingSender>(captured), {}, context));
        auto texts = captured->texts();
        return texts.size() == 1 ? texts[0] : "replies: " + std::to_string(texts.size());
    }
    std::shared_ptr<FakeConfiguration> service = std::make_shared<FakeConfiguration>();
    std::shared_ptr<const HandlerContext> context;
    ai_config::BootConfig saved;
};

// The read ignores its data, so text that is not JSON still succeeds. For the update, `{}` as text
// fails with a place, column 2, while an empty object has no place to name. Method names are exact
// down to case and a trailing space.
TEST_F(ConfigurationHandler, MethodsValidationAndUnknownMethods) {
    const std::string read_reply =
        R"({"message":"success","code":0,"data":{"uc_id":"id1","user_id":"u-7","configuration":)" + default_document +
        R"(,"created_at":10,"updated_at":20,"isc":{"shallow_memento_string_limit":2000,"core_memory":{"should_display_core_memory_memory_panel":true,"is_all_model_enabled":false,"enabled_model_names":[{"name":"m","icon":null}]}}}})";
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
    } cases[] = {
        {"get_user_configuration", "{{not json", read_reply},
        {"update_user_configuration", "", R"({"message":"Validate data failed, data is empty","code":1010001,"data":null})"},
        {"update_user_configuration", "{}",
         R"({"message":"Validate data failed, invalid json: missing field `configuration` at line 1 column 2","code":1010001,"data":null})"},
        {"update_user_configuration", bj::object{},
         R"({"message":"Validate data failed, invalid json: missing field `configuration`","code":1010001,"data":null})"},
        {"update_user_configuration", bj::object{{"configuration", bj::object{}}},
         R"({"message":"Validate data failed, invalid json: missing field `shallow_memento`","code":1010001,"data":null})"},
        {"Get_user_configuration", nullptr, R"({"message":"unknown method Get_user_configuration","code":1010003,"data":null})"},
        {"update_user_configuration ", nullptr,
         R"({"message":"unknown method update_user_configuration ","code":1010003,"data":null})"},
    };
    for (auto& c : cases) EXPECT_EQ(call(c.method, std::move(c.data)), c.reply) << c.method;
    // One valid read request, one read, made with the caller's id.
    EXPECT_EQ(service->reads, std::vector<std::string>{"u-7"});
    // Updates that fail validation must not reach the service.
    EXPECT_TRUE(service->updates.empty());
}

TEST_F(ConfigurationHandler, UpdateSendsANewEntityOfTheCallerAndRepliesWithTheStoredOne) {
    auto reply = call("update_user_configuration",
                      R"({"configuration":{"shallow_memento":{"enabled":false},"knowledges":{"enabled":true}}})");
    // The count has to hold before the first update is read by index.
    ASSERT_EQ(service->updates.size(), 1u);
    const auto& sent = service->updates[0];
    EXPECT_EQ(sent.user_id, "u-7");
    // The request carries no id, so the handler's entity brings a fresh one.
    EXPECT_TRUE(std::regex_match(sent.uc_id, std::regex("[0-9a-f]{24}")));
    EXPECT_EQ(sent.created_at, sent.updated_at);
    EXPECT_FALSE(sent.isc);
    EXPECT_FALSE(sent.configuration.shallow_memento.enabled);
    EXPECT_TRUE(sent.configuration.knowledges.enabled);
    // Only the start and the end of the reply are searched for; the times between them are not
    // fixed by this test.
    EXPECT_NE(reply.find(R"({"message":"success","code":0,"data":{"uc_id":"stored-id","user_id":"u-7","configuration":{"shallow_memento":{"enabled":false})"),
              std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("isc":null}})"), std::string::npos) << reply;

    // From here both calls fail. Read and write errors share one code and differ in the message.
    service->fail = true;
    EXPECT_EQ(call("update_user_configuration", bj::object{{"configuration", bj::object{{"shallow_memento", bj::object{{"enabled", true}}}}}}),
              R"({"message":"[configuration] system error: write failed","code":12000000,"data":null})");
    EXPECT_EQ(call("get_user_configuration", nullptr),
              R"({"message":"[configuration] system error: read failed","code":12000000,"data":null})");
}

}  // namespace
}  // namespace corvo::handler
