// The background commands kept per project: replacement by id, preview URLs, pruning by the
// IDE's status answers, and the rendered block.

#include "dal/helpers.hpp"

#include "domain/memory/memory_facade.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using dal_test::run;

chat::AgentContext project(std::optional<std::string> id) {
    chat::AgentContext c;
    c.project_id = std::move(id);
    return c;
}

ide_command::RunTerminalResult status(ide_command::TerminalCommandStatus s,
                                     std::optional<std::int64_t> exit_code = std::nullopt) {
    ide_command::RunTerminalResult r;
    r.status = s;
    r.exit_code = exit_code;
    return r;
}

TEST(MemoryFacade, RemembersPerProjectAndRendersTheBlock) {
    memory::MemoryServiceImpl memory([](chat::AgentContext, ide_command::CheckCommandStatusParams)
                                         -> boost::asio::awaitable<std::expected<ide_command::RunTerminalResult, std::string>> {
        co_return status(ide_command::TerminalCommandStatus::Running);
    });
    const auto p = project("p1");
    EXPECT_FALSE(run(memory.render_background_commands(p)));
    memory.add_background_command(project(std::nullopt), "c0", "x", "/", "t0");
    EXPECT_FALSE(memory.list_background_commands(project("")));

    memory.add_background_command(p, "c1", "npm run dev", "/w", "t1");
    memory.set_command_preview_url(p, "c1", "http://localhost:3000");
    auto shown = run(memory.render_background_commands(p));
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown,
              "<background_commands>\n**The following commands are currently active in backgrounds.**\nWhen you need "
              "to start a new server, you MUST first check the background commands and avoid creating duplicate "
              "commands.\nThe command info maybe outdated, you can use available tools with the corresponding "
              "command_id to view their output and status:\n<command>\n- command_id: c1\n- script: npm run dev\n- cwd: "
              "/w\n- visible url: http://localhost:3000\n</command>\n</background_commands>");

    // Stored again under its id: replaced whole, the preview URL gone.
    memory.add_background_command(p, "c1", "npm start", "/w", "t2");
    auto again = run(memory.render_background_commands(p));
    ASSERT_TRUE(again);
    EXPECT_NE(again->find("<command>\n- command_id: c1\n- script: npm start\n- cwd: /w\n</command>"), std::string::npos);
    EXPECT_EQ(memory.find_command_id_by_toolcall_id(p, "t2"), std::optional<std::string>("c1"));
    EXPECT_FALSE(memory.find_command_id_by_toolcall_id(p, "t1"));
    EXPECT_FALSE(memory.find_command_id_by_toolcall_id(project("p2"), "t2"));
}

TEST(MemoryFacade, PruneKeepsOnlyCommandsRunningWithoutExitCode) {
    std::map<std::string, std::expected<ide_command::RunTerminalResult, std::string>> answers = {
        {"running", status(ide_command::TerminalCommandStatus::Running)},
        {"exited-code", status(ide_command::TerminalCommandStatus::Running, 0)},
        {"exited", status(ide_command::TerminalCommandStatus::Exited)},
        {"unknown", status(ide_command::TerminalCommandStatus::CommandIdNotFound)},
        {"failed", std::unexpected(std::string("no IDE"))},
    };
    memory::MemoryServiceImpl memory([&](chat::AgentContext, ide_command::CheckCommandStatusParams params)
                                         -> boost::asio::awaitable<std::expected<ide_command::RunTerminalResult, std::string>> {
        EXPECT_EQ(params.output_priority, "bottom");
        EXPECT_EQ(params.output_character_count, 1u);
        co_return answers.at(params.command_id);
    });
    const auto p = project("p");
    for (const auto& [id, answer] : answers) memory.add_background_command(p, id, "s", "/", "t-" + id);
    run(memory.prune_finished_commands(p));
    auto left = memory.list_background_commands(p);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_TRUE(left->contains("running"));

    answers["running"] = status(ide_command::TerminalCommandStatus::Exited);
    run(memory.prune_finished_commands(p));
    auto none = run(memory.render_background_commands(p));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

}  // namespace
