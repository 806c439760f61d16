// The tool cache on disk and in memory: folder names from workspace sets and agent ids, the files
// of MCP and integrated groups, the rewrite of an agent's folder from the agent server's event
// with groups remembered per model, and the turn start's use of it.

#include "../http/support.hpp"

#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/toolcall/base_tool.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Points KESTO_USER_DATA_DIR at a fresh temporary folder for as long as the object lives, then
// restores the variable and deletes the folder. The variable belongs to the whole process, so a
// test creates this before it asks for a cache path. The memory member gives each test its own
// remembered groups.
class ScopedDataDir {
public:
    ScopedDataDir() {
        // mkdtemp replaces the trailing X characters in place, which needs a writable buffer and
        // so a named string.
        std::string pattern = (fs::temp_directory_path() / "corvo-tool-cache-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        // Copied before setenv runs, since the pointer from getenv may no longer be valid after
        // the variable changes.
        if (const char* old = std::getenv("KESTO_USER_DATA_DIR")) old_ = old;
        ::setenv("KESTO_USER_DATA_DIR", root_.c_str(), 1);
    }
    ~ScopedDataDir() {
        if (old_)
            ::setenv("KESTO_USER_DATA_DIR", old_->c_str(), 1);
        else
            ::unsetenv("KESTO_USER_DATA_DIR");
        // The overload with an error code reports a failed removal without throwing; an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    ScopedDataDir(const ScopedDataDir&) = delete;
    ScopedDataDir& operator=(const ScopedDataDir&) = delete;
    const fs::path& root() const { return root_; }
    std::shared_ptr<ToolCacheMemory> memory = std::make_shared<ToolCacheMemory>();

private:
    fs::path root_;
    // Empty when the variable was not set before, in which case the destructor unsets it rather
    // than leaving an empty value.
    std::optional<std::string> old_;
};

// Reads the bytes as they are. A file that cannot be opened gives an empty string, so a text
// comparison fails instead of throwing.
std::string cached_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below `dir`, as relative paths, sorted.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // Opening a missing folder sets the error and gives the end iterator, so the list is empty.
    // Folders themselves are not listed, and an empty folder looks the same as a missing one.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    // Directory iteration has no fixed order, so sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// Leaving tools without a value differs from an empty list: it is how an event names a group
// without sending its tools, as the cached reuse below does. Each tool gets the same small schema.
adapter::ToolCacheGroup group(std::string name, bool use_cache,
                              std::optional<std::vector<std::pair<std::string, std::string>>> tools) {
    adapter::ToolCacheGroup g;
    g.group_name = std::move(name);
    g.use_cache = use_cache;
    if (tools) {
        g.tools.emplace();
        for (auto& [n, d] : *tools) g.tools->push_back(adapter::ToolCacheItem{n, d, bj::parse(R"({"type":"object"})")});
    }
    return g;
}

adapter::ToolCacheDataEvent event_of(std::string agent, std::vector<adapter::ToolCacheGroup> groups) {
    adapter::ToolCacheDataEvent e;
    e.agent_id = std::move(agent);
    e.groups = std::move(groups);
    return e;
}

TEST(ToolCache, NamesAreSanitisedAndCutByCharacters) {
    struct Case {
        std::string in, sanitised;
    };
    // One character gives one underscore: "a.b/c d_e-f" becomes "a_b_c_d_e-f", with underscore and
    // hyphen kept. Letters beyond ASCII stay, while a byte that is not valid UTF-8 counts as one
    // character to replace. The NUL row passes its length, as a plain literal would end at the
    // NUL.
    const Case cases[] = {
        {"a.b/c d_e-f", "a_b_c_d_e-f"},
        {"Café ü", "Café_ü"},
        {"名前/x", "名前_x"},
        {std::string("a\0b", 3), "a_b"},
        {"..", "__"},
        {"\xff" "z", "_z"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_cache_name(c.in), c.sanitised) << c.in;
    // An agent's folder name is sanitised and cut to 16 characters. The é row shows that the cut
    // counts characters, as each é takes two bytes in UTF-8 and none is split.
    EXPECT_EQ(agent_cache_dir_name("agent.with.a-very-long-id"), "agent_with_a-ver");
    EXPECT_EQ(agent_cache_dir_name("éééééééééééééééééééé"), "éééééééééééééééé");
}

TEST(ToolCache, WorkspaceSetsNameTheirFolder) {
    struct Case {
        std::vector<std::string> folders;
        std::string name;
    };
    // A name is "s_" for one folder or "m_" for several, then the last path parts, then a hash of
    // 8 characters. Two names keep 10 characters each, so "alpha.repository" becomes "alpha_repo";
    // a single usable one keeps 24. Both orders of the same two folders give one name, which keeps
    // a reordered workspace on its cache.
    const Case cases[] = {
        {{}, "empty"},
        {{"/home/u/My Project"}, "s_My_Project_0a2da8d4"},
        {{"/home/u/My Project/"}, "s_My_Project_"},  // trailing separator: same name, other hash
        {{"/w/beta-repo-long-name", "/w/alpha.repository"}, "m_alpha_repo_beta-repo-_304a39f9"},
        {{"/w/alpha.repository", "/w/beta-repo-long-name"}, "m_alpha_repo_beta-repo-_304a39f9"},
        {{"/"}, "s__8a5edab2"},
        {{"/", "/w/only-one-usable-name-longer-than-24"}, "m_only-one-usable-name-lon_a2eaa28c"},
    };
    for (const auto& c : cases) {
        const auto name = workspace_cache_dir_name(c.folders);
        // An expected name ending in "_" is a prefix without its hash, so the test checks the
        // start and that 8 more characters follow.
        if (c.name.back() == '_') {
            EXPECT_TRUE(name.starts_with(c.name)) << name;
            EXPECT_EQ(name.size(), c.name.size() + 8) << name;
        } else {
            EXPECT_EQ(name, c.name);
        }
    }
    ScopedDataDir data;
    auto base = get_tool_cache_base_dir({"/home/u/My Project"});
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, data.root() / "mcps" / "s_My_Project_0a2da8d4");
}

TEST(ToolCache, AnEmptyAgentIdOrOneWithASeparatorOrNulOpensNoFolder) {
    ScopedDataDir data;
    const fs::path base = *get_tool_cache_base_dir({"/w"});
    fs::create_directories(base / "other");
    // Each id is no plain folder name: a parent step, a backslash, a NUL and an empty text. The
    // event path has to refuse them as well, and then nothing is remembered.
    for (std::string id : {std::string("../x"), std::string("a\\b"), std::string("a\0b", 3), std::string()}) {
        EXPECT_FALSE(agent_cache_dir(base, id, "test")) << id;
        data.memory->handle_tool_cache_data_event_now({"/w"}, id, "m", event_of(id, {group("g", false, {{{"t", "d"}}})}));
    }
    EXPECT_TRUE(data.memory->snapshot_cached_tool_groups().empty());
    // An empty id would name the base folder: the other agents' folders stay.
    EXPECT_TRUE(fs::is_directory(base / "other"));
    // Dots alone do not refuse an id: they are sanitised, so "a..b" opens the folder "a__b".
    EXPECT_EQ(agent_cache_dir(base, "a..b", "test"), base / "a__b");
}

TEST(ToolCache, GroupsAreWrittenAsMetadataAndOneFilePerTool) {
    ScopedDataDir data;
    const fs::path agent = data.root() / "agent";
    // The first extension has a manifest and a tool whose name needs sanitising; the second has
    // neither manifest nor tools, so its folder holds metadata alone.
    std::vector<toolcall::AgentExtension> extensions(2);
    extensions[0].label = "Git Hub";
    extensions[0].manifest = toolcall::AgentExtensionManifest{"m", "Repository tools"};
    extensions[0].tools = {{"list.issues", "Lists issues", bj::parse(R"({"type":"object"})")}, {"close", "", {}}};
    extensions[1].label = "bare";
    write_tool_group_files(agent, extensions);
    EXPECT_EQ(mcp_group_names(extensions), (std::vector<std::string>{"mcp_Git_Hub", "mcp_bare"}));

    // Records are grouped by their third field, and a group's name appears once however many
    // records share it: three "files" records give one "integrated_files".
    std::vector<IntegratedToolRecord> records = {
        {"Read", "reads", "files", bj::parse(R"({"a":1})")},
        {"a.b", "first", "files", nullptr},
        {"a_b", "second", "files", nullptr},  // same file as "a.b": the later one stays
        {"Grep", "greps", "search", bj::object()},
    };
    write_integrated_tool_groups(agent, records);
    EXPECT_EQ(integrated_group_names(records), (std::vector<std::string>{"integrated_files", "integrated_search"}));

    EXPECT_EQ(tree(agent), (std::vector<std::string>{
                               "integrated_files/SERVER_METADATA.json", "integrated_files/tools/Read.json",
                               "integrated_files/tools/a_b.json", "integrated_search/SERVER_METADATA.json",
                               "integrated_search/tools/Grep.json", "mcp_Git_Hub/SERVER_METADATA.json",
                               "mcp_Git_Hub/tools/close.json", "mcp_Git_Hub/tools/list_issues.json",
                               "mcp_bare/SERVER_METADATA.json"}));
    // The exact text is compared, including the two-space indent and the missing final newline.
    // MCP metadata writes a null description when there is none, while integrated metadata has no
    // such key.
    EXPECT_EQ(cached_text(agent / "mcp_Git_Hub/SERVER_METADATA.json"),
              "{\n  \"server_name\": \"mcp_Git_Hub\",\n  \"description\": \"Repository tools\"\n}");
    EXPECT_EQ(cached_text(agent / "mcp_bare/SERVER_METADATA.json"),
              "{\n  \"server_name\": \"mcp_bare\",\n  \"description\": null\n}");
    // The name inside the file is the sanitised "list_issues", matching the file name, not the
    // "list.issues" of the extension.
    EXPECT_EQ(cached_text(agent / "mcp_Git_Hub/tools/list_issues.json"),
              "{\n  \"name\": \"list_issues\",\n  \"description\": \"Lists issues\",\n  \"arguments\": {\n"
              "    \"type\": \"object\"\n  }\n}");
    EXPECT_EQ(bj::parse(cached_text(agent / "mcp_Git_Hub/tools/close.json")).at("description"), nullptr);
    EXPECT_EQ(cached_text(agent / "integrated_files/SERVER_METADATA.json"),
              "{\n  \"server_name\": \"integrated_files\"\n}");
    EXPECT_EQ(bj::parse(cached_text(agent / "integrated_files/tools/a_b.json")).at("description"), "second");
    EXPECT_EQ(bj::parse(cached_text(agent / "integrated_files/tools/Read.json")).at("name"), "Read");
}

TEST(ToolCache, CleaningEmptiesTheAgentFolderAndLeavesLinkedFoldersAlone) {
    ScopedDataDir data;
    const fs::path agent = data.root() / "agent";
    const fs::path outside = data.root() / "outside";
    fs::create_directories(agent / "old/tools");
    fs::create_directories(outside);
    std::ofstream(agent / "old/tools/x.json") << "{}";
    std::ofstream(agent / "stray") << "x";
    std::ofstream(outside / "keep") << "x";
    // Following the link while deleting would remove the outside file; the link itself must go and
    // "keep" must stay.
    fs::create_directory_symlink(outside, agent / "link");
    clean_agent_dir(agent);
    clean_agent_dir(data.root() / "missing");
    EXPECT_TRUE(fs::is_directory(agent));
    EXPECT_TRUE(fs::is_empty(agent));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(ToolCache, AnEventRewritesTheAgentFolderAndRemembersItsGroupsPerModel) {
    ScopedDataDir data;
    const std::vector<std::string> folders = {"/w/repo"};
    const fs::path agent = *get_tool_cache_base_dir(folders) / "builder";
    fs::create_directories(agent / "stale");

    // A group named with the prefix and one without it share one key and one folder.
    http_test::run(data.memory->handle_tool_cache_data_event(folders, "builder", "gpt",
                                                  event_of("builder", {group("files", false, {{{"Read", "reads"}}}),
                                                          group("integrated_files", false, {{{"Write", "writes"}}}),
                                                          group("web", false, {{{"Fetch", "fetches"}}}),
                                                          group("none", false, std::nullopt)})));
    // Read and Write came from two groups of the event but land in one folder. The group without
    // tools leaves neither a folder nor a remembered name.
    EXPECT_EQ(tree(agent), (std::vector<std::string>{
                               "integrated_files/SERVER_METADATA.json", "integrated_files/tools/Read.json",
                               "integrated_files/tools/Write.json", "integrated_web/SERVER_METADATA.json",
                               "integrated_web/tools/Fetch.json"}));
    using Snapshot = std::map<std::string, std::vector<std::string>>;
    EXPECT_EQ(data.memory->snapshot_cached_tool_groups(), (Snapshot{{"gpt", {"integrated_files", "integrated_web"}}}));

    // Reused from memory: what the key holds is written again; a group only another key holds is
    // skipped; groups the event does not name are forgotten.
    http_test::run(data.memory->handle_tool_cache_data_event(folders, "builder", "gpt",
                                                  event_of("builder", {group("integrated_files", true, std::nullopt)})));
    http_test::run(data.memory->handle_tool_cache_data_event(folders, "other", "claude",
                                                  event_of("other", {group("files", true, std::nullopt)})));
    // The tools are back although this event sent none, taken from the "gpt" entry, while "web" is
    // gone since the event did not name it.
    EXPECT_EQ(tree(agent), (std::vector<std::string>{"integrated_files/SERVER_METADATA.json",
                                                     "integrated_files/tools/Read.json",
                                                     "integrated_files/tools/Write.json"}));
    EXPECT_EQ(bj::parse(cached_text(agent / "integrated_files/tools/Write.json")).at("arguments"),
              bj::parse(R"({"type":"object"})"));
    EXPECT_TRUE(tree(agent.parent_path() / "other").empty());
    // The "claude" entry exists but is empty: its event asked for a group that "gpt" holds, and
    // entries are not shared between models.
    EXPECT_EQ(data.memory->snapshot_cached_tool_groups(), (Snapshot{{"claude", {}}, {"gpt", {"integrated_files"}}}));

    // An event naming no group empties the folder and the key's entry.
    http_test::run(data.memory->handle_tool_cache_data_event(folders, "builder", "gpt", event_of("builder", {})));
    EXPECT_TRUE(tree(agent).empty());
    EXPECT_EQ(data.memory->snapshot_cached_tool_groups(), (Snapshot{{"claude", {}}, {"gpt", {}}}));
    http_test::run(data.memory->wait_for_tool_cache_write());
}

TEST(ToolCache, TheTurnStartWritesAgentFoldersOrReportsTheBaseAndTheMemory) {
    ScopedDataDir data;
    TurnStartValues v;
    v.agent_context.workspace_folders = std::vector<std::string>{"/w/repo"};
    v.model.extra_config.emplace();
    v.model.extra_config->dynamic_tool_loading_filesystem = true;
    adapter::McpInfo git;
    git.server_name = "mcp_git";
    // The task's groups carry each schema as JSON text, as the agent server takes it.
    git.tools = {adapter::McpToolInfo{"log", "git log", "shows history", R"({"type":"object"})"}};
    v.task_mcp_servers = std::vector<adapter::McpInfo>{git};
    agent::CustomAgentInfo helper;
    helper.agent_id = "helper";
    v.custom_agents.custom_agent_list = {helper};
    // Matched to the agent list by position: this first entry holds the servers of "helper".
    v.custom_agents.subagent_mcp_infos = {std::vector<adapter::McpInfo>{git}};

    toolcall::ToolDefinition read;
    read.name = "Read";
    read.description = "reads";
    read.parameters = bj::object();
    toolcall::ToolDefinition mcp = read;
    mcp.name = "run_mcp";
    mcp.description = "runs";
    // A tool with a deferred group is filed under that group, giving "integrated_mcp_runner";
    // "Read" has none and gets a group under its own name.
    mcp.defer_loading_group_name = "mcp_runner";
    chat::TurnTools tools = {std::make_shared<toolcall::BaseTool>(read), std::make_shared<toolcall::BaseTool>(mcp)};

    const fs::path base = *get_tool_cache_base_dir({"/w/repo"});
    // Each case works on its own copy, because apply_tool_cache writes its results into the values
    // it is given.
    TurnStartValues off = v;
    apply_tool_cache(off, ToolCacheTurnInputs{tools, "main", data.memory});
    ASSERT_TRUE(off.mcp_folder_info);
    // The main agent comes first and the custom agent second. The turn's own tools are listed for
    // the main agent alone, after its MCP servers.
    ASSERT_EQ(off.mcp_folder_info->size(), 2u);
    EXPECT_EQ((*off.mcp_folder_info)[0].path, (base / "main").string());
    EXPECT_EQ((*off.mcp_folder_info)[0].servers,
              (std::vector<std::string>{"mcp_git", "integrated_Read", "integrated_mcp_runner"}));
    EXPECT_EQ((*off.mcp_folder_info)[1].servers, (std::vector<std::string>{"mcp_git"}));
    ASSERT_TRUE(off.custom_agents.custom_agent_list[0].mcp_folder_info);
    EXPECT_EQ(off.custom_agents.custom_agent_list[0].mcp_folder_info->front().path, (base / "helper").string());
    EXPECT_TRUE(fs::exists(base / "main/integrated_mcp_runner/tools/run_mcp.json"));
    EXPECT_TRUE(fs::exists(base / "helper/mcp_git/tools/log.json"));
    EXPECT_EQ(bj::parse(cached_text(base / "helper/mcp_git/tools/log.json")).at("arguments"),
              bj::parse(R"({"type":"object"})"));
    // The request carries either the folder list or, when decoupled, the remembered groups, so
    // each case checks that the other key is absent.
    auto request = json::encode(build_create_agent_task_request(off)).as_object();
    EXPECT_EQ(request.at("mcp_folder_info").as_array().size(), 2u);
    EXPECT_FALSE(request.contains("cached_tool_groups"));

    // The switch off touches nothing, even a folder an earlier turn wrote.
    TurnStartValues quiet = v;
    quiet.model.extra_config->dynamic_tool_loading_filesystem = false;
    apply_tool_cache(quiet, ToolCacheTurnInputs{{}, "main", data.memory});
    EXPECT_FALSE(quiet.mcp_folder_info);
    EXPECT_TRUE(fs::exists(base / "main/integrated_Read/tools/Read.json"));

    // Decoupled: the base folder and the memory, no file written.
    http_test::run(data.memory->handle_tool_cache_data_event({"/w/repo"}, "x", "gpt",
                                                  event_of("x", {group("g", false, {{{"T", "t"}}})})));
    TurnStartValues on = v;
    on.decouple = true;
    apply_tool_cache(on, ToolCacheTurnInputs{tools, "main2", data.memory});
    EXPECT_EQ(on.mcp_folder_base_path, base.string());
    EXPECT_FALSE(on.mcp_folder_info);
    EXPECT_FALSE(fs::exists(base / "main2"));
    auto decoupled = json::encode(build_create_agent_task_request(on)).as_object();
    EXPECT_EQ(bj::serialize(decoupled.at("cached_tool_groups")), R"({"gpt":["integrated_g"]})");
    EXPECT_FALSE(decoupled.contains("mcp_folder_info"));

    // The groups belong to the memory that took the event, not to the process.
    TurnStartValues elsewhere = v;
    elsewhere.decouple = true;
    apply_tool_cache(elsewhere, ToolCacheTurnInputs{tools, "main2", std::make_shared<ToolCacheMemory>()});
    EXPECT_TRUE(elsewhere.cached_tool_groups.empty());
}

TEST(ToolCache, TheMemoryKeyOfAModel) {
    model::CustomModel m;
    m.config_name = "team//gpt-5";
    // The part before "//" is dropped for a custom model; a preset keeps its whole name, and a
    // name without the separator is used as it is.
    EXPECT_EQ(tool_cache_memory_key(m), "gpt-5");
    m.is_preset = true;
    EXPECT_EQ(tool_cache_memory_key(m), "team//gpt-5");
    m.is_preset = false;
    m.config_name = "plain";
    EXPECT_EQ(tool_cache_memory_key(m), "plain");
}

}  // namespace
}  // namespace corvo::plan
