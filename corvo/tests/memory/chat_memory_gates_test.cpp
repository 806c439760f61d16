// The chat memory gates: the user's section, the dynamic configuration (unreadable: chat memory on,
// history and virtual paths off) and the server's experiment switch, in their order.

#include "dal/helpers.hpp"

#include "domain/memory/chat_memory/chat_memory_gates.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::memory;
using dal_test::run;

// Feeds the chat memory gates from three in-memory sources and compares their answers with tables
// of expected results. A test fills a Sources value, gates() wraps it in the coroutines the gates
// call, and the answers are awaited through run(). The two read counters record how far a decision
// went, so a test can check that an earlier source settled it before a later one was asked.
struct Sources {
    std::optional<ChatMemorySettings> user;
    std::optional<dynamic_config::DynamicConfigData> dynamic;  // none: unreadable
    std::optional<bool> experiment;
    int dynamic_reads = 0;
    int experiment_reads = 0;

    // The lambdas capture this, so the Sources object must outlive the returned gates and must not
    // be moved or copied in between. They read the fields at call time.
    ChatMemoryGates gates() {
        ChatMemorySources s;
        s.user_settings = [this](chat::AgentContext) -> boost::asio::awaitable<std::optional<ChatMemorySettings>> {
            co_return user;
        };
        s.dynamic_config = [this](chat::AgentContext)
            -> boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, std::string>> {
            ++dynamic_reads;
            if (!dynamic) co_return std::unexpected(std::string("IDE Command timeout"));
            co_return *dynamic;
        };
        s.server_experiment = [this](chat::AgentContext) -> boost::asio::awaitable<std::optional<bool>> {
            ++experiment_reads;
            co_return experiment;
        };
        return ChatMemoryGates(std::move(s));
    }
};

// An argument of nullopt leaves its section out of the configuration, which is a different input
// from false: without a chat section chat memory stays on, while false turns it off.
dynamic_config::DynamicConfigData dynamic_of(std::optional<bool> chat, std::optional<bool> history,
                                             std::optional<bool> virtual_path) {
    dynamic_config::DynamicConfigData d;
    if (chat) d.kesto_app.chat_memory_config = dynamic_config::ChatMemoryConfig{*chat};
    if (history) d.kesto_app.chat_memory_with_history = dynamic_config::ChatMemoryWithHistoryConfig{*history};
    if (virtual_path) d.kesto_app.virtual_path = dynamic_config::VirtualPathConfig{*virtual_path};
    return d;
}

TEST(ChatMemoryGates, SourcesDecideInOrder) {
    struct Case {
        const char* name;
        std::optional<ChatMemorySettings> user;
        std::optional<dynamic_config::DynamicConfigData> dynamic;
        std::optional<bool> experiment;
        bool chat, history, virtual_path;
    };
    const ChatMemorySettings on{true, true, true};
    const ChatMemorySettings unavailable{true, false, true};
    const ChatMemorySettings no_history{true, true, false};
    // In these rows the virtual path follows the history answer unless its own section is given:
    // with availability off and virtual_path true it is on although chat memory is off. An
    // experiment of false vetoes nothing, as history by dynamic and user stays on. An experiment
    // of true lifts a user's refusal, but not a dynamic off.
    const std::vector<Case> cases = {
        {"user not available", unavailable, dynamic_of(true, true, std::nullopt), true, false, false, false},
        {"user not available, virtual path on", unavailable, dynamic_of(true, true, true), true, false, false, true},
        {"nothing readable", std::nullopt, std::nullopt, std::nullopt, true, false, false},
        {"nothing readable, experiment on", std::nullopt, std::nullopt, true, true, true, true},
        {"no chat memory section", on, dynamic_of(std::nullopt, std::nullopt, std::nullopt), std::nullopt, true, false,
         false},
        {"dynamic off", on, dynamic_of(false, true, std::nullopt), true, false, false, false},
        {"history by dynamic and user", on, dynamic_of(true, true, std::nullopt), false, true, true, true},
        {"user refuses history", no_history, dynamic_of(true, true, std::nullopt), false, true, false, false},
        {"experiment beats the user", no_history, dynamic_of(true, false, std::nullopt), true, true, true, true},
        {"no user config: history off", std::nullopt, dynamic_of(true, true, std::nullopt), std::nullopt, true, false,
         false},
    };
    for (const auto& c : cases) {
        // Fresh sources for a row keep the counters, left out of the braces, at their default of
        // 0.
        Sources s{c.user, c.dynamic, c.experiment};
        auto gates = s.gates();
        chat::AgentContext ctx;
        EXPECT_EQ(run(gates.is_chat_memory_enabled(ctx)), c.chat) << c.name;
        EXPECT_EQ(run(gates.is_chat_memory_with_history_enabled(ctx)), c.history) << c.name;
        EXPECT_EQ(run(gates.is_virtual_path_enabled(ctx)), c.virtual_path) << c.name;
    }
}

TEST(ChatMemoryGates, AUserWhoIsOffIsNeitherAskedTheIdeNorTheServer) {
    Sources s{ChatMemorySettings{false, true, true}, dynamic_of(true, true, std::nullopt), true};
    auto gates = s.gates();
    EXPECT_FALSE(run(gates.is_chat_memory_with_history_enabled(chat::AgentContext())));
    // Zero reads show that the user's off ends the decision early. The answer alone would not,
    // because the dynamic configuration and the experiment here both say on.
    EXPECT_EQ(s.dynamic_reads, 0);
    EXPECT_EQ(s.experiment_reads, 0);
}

TEST(ChatMemoryGates, AModelsUpgradeOutweighsTheUsersOffButNotTheIdes) {
    struct Case {
        const char* name;
        std::optional<ChatMemorySettings> user;
        std::optional<dynamic_config::DynamicConfigData> dynamic;
        bool upgrade;
        bool chat;
        int dynamic_reads;
    };
    const ChatMemorySettings off{false, true, true};
    // With the user off and no upgrade the IDE is not read (0 reads). With the upgrade it is read
    // once and its answer decides: true or unreadable gives on, false gives off. A missing user
    // section does not stop the decision either, so the last row also costs one read.
    const std::vector<Case> cases = {
        {"off, no upgrade", off, dynamic_of(true, std::nullopt, std::nullopt), false, false, 0},
        {"off, upgrade", off, dynamic_of(true, std::nullopt, std::nullopt), true, true, 1},
        {"off, upgrade, IDE unreadable", off, std::nullopt, true, true, 1},
        {"off, upgrade, IDE off", off, dynamic_of(false, std::nullopt, std::nullopt), true, false, 1},
        {"no user config, IDE off", std::nullopt, dynamic_of(false, std::nullopt, std::nullopt), false, false, 1},
    };
    for (const auto& c : cases) {
        Sources s{c.user, c.dynamic, std::nullopt};
        auto gates = s.gates();
        model::ApplicationConfig config;
        config.upgrade_core_memory_by_chat_memory = c.upgrade;
        EXPECT_EQ(run(gates.is_chat_memory_enabled(config, chat::AgentContext(), true)), c.chat) << c.name;
        EXPECT_EQ(s.dynamic_reads, c.dynamic_reads) << c.name;
    }
}

TEST(ChatMemoryGates, TheObtainerYieldsAnEmptyContext) {
    ChatMemoryServiceImpl service;
    // A null request is accepted, so this obtainer needs nothing from its input. The result is a
    // two-element array, an empty list followed by an empty object.
    auto got = run(service.obtain(boost::json::value()));
    ASSERT_TRUE(got);
    EXPECT_EQ(boost::json::serialize(*got), "[[],{}]");
}

}  // namespace
