// Two wiki syncs of one workspace at once through corvo-host: the second waits for the first, so
// the mirror ends as one catalogue left it, pages and meta.json alike.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;
using http_test::MockBackend;

std::string synced_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A wiki request over the IDE connection "conn-1", which the library's file commands go back to.
std::string synced_request_line(int id, const fs::path& workspace, const std::string& method) {
    auto message = rpc_call(id, "request",
                            user_request("revavedu", method, json::object{{"workspace_path", workspace.string()}}));
    message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    return json::serialize(message);
}

// The catalogue of version 1 has the pages A and B, that of version 2 the pages A and C; each
// page's text names the version it was fetched for.
std::string synced_status(int version) {
    json::array catalogs{json::object{{"catalog_id", "a"}, {"name", "A"},
                                      {"extra_info", json::object{{"content_hash", "a" + std::to_string(version)}}}}};
    const std::string other = version == 1 ? "b" : "c";
    catalogs.push_back(json::object{{"catalog_id", other}, {"name", version == 1 ? "B" : "C"},
                                    {"extra_info", json::object{{"content_hash", other + "1"}}}});
    return json::serialize(json::object{{"code", 0},
                                        {"message", "ok"},
                                        {"catalogs", catalogs},
                                        {"status", json::object{{"version_id", version}}},
                                        {"operations", json::array{}}});
}

std::string synced_content(const json::value& asked) {
    json::array items;
    const auto version = asked.at("version_id").as_int64();
    for (const auto& id : asked.at("item_ids").as_array()) {
        const std::string name(id.as_string());
        items.push_back(json::object{{"catalog_id", name}, {"title", name}, {"content", name + " v" + std::to_string(version)}});
    }
    return json::serialize(json::object{{"code", 0}, {"message", ""}, {"items", items}});
}

TEST(WikiSyncE2E, TwoSyncsOfOneWorkspaceRunOneAfterTheOther) {
    TempDir dir;
    const fs::path workspace = dir.path() / "ws";
    fs::create_directories(workspace);
    const fs::path wiki = workspace / ".vemo/revavedu";

    MockBackend backend;
    std::mutex m;
    int statuses = 0;
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/api/ide/v1/wiki/get_wiki_status") {
            std::lock_guard lock(m);
            return http_test::json_reply(200, synced_status(++statuses));
        }
        if (r.target == "/api/ide/v1/wiki/get_wiki_content") return http_test::json_reply(200, synced_content(parse(r.body)));
        return std::nullopt;
    });
    // Both status requests are held until both have arrived: the two syncs then start together.
    backend.hold(true);
    std::thread release([&] {
        backend.wait_for_requests(2);
        backend.hold(false);
    });
    IpcHost host(HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                             .boot_config = boot_record_with_gateway(backend.url()),
                             .workspace = workspace});

    ASSERT_TRUE(host.send(synced_request_line(1, workspace, "get_wiki_status")));
    std::vector<std::string> passed;
    auto second = host.call(synced_request_line(2, workspace, "get_wiki_status"), &passed);
    release.join();
    bool first_done = false;
    for (const auto& line : passed) first_done = first_done || parse(line).at("id") == 1;
    if (!first_done) {
        // Read on until the first reply; the unknown method answers at once.
        auto first = host.call(synced_request_line(3, workspace, "Get_Wiki_Status"), json::value(1));
        EXPECT_TRUE(first.contains("result")) << json::serialize(first);
    }
    EXPECT_TRUE(second.contains("result")) << json::serialize(second);

    // Whichever sync came last left its pages, its texts and its version, and nothing of the other.
    auto meta = parse(synced_text(wiki / "meta.json"));
    ASSERT_TRUE(meta.is_object()) << synced_text(wiki / "meta.json");
    const auto last = meta.at("current_version_id").as_int64();
    ASSERT_TRUE(last == 1 || last == 2) << last;
    const std::string kept = last == 1 ? "B" : "C";
    const std::string gone = last == 1 ? "C" : "B";
    EXPECT_EQ(synced_text(wiki / (kept + ".md")), "# " + std::string(last == 1 ? "b" : "c") + "\n\n" +
                                                       (last == 1 ? "b" : "c") + " v" + std::to_string(last));
    EXPECT_FALSE(fs::exists(wiki / (gone + ".md")));
    EXPECT_EQ(synced_text(wiki / "A.md"), "# a\n\na v" + std::to_string(last));
    EXPECT_EQ(meta.at("catalogs").as_object().size(), 2u);
    for (const auto& [path, entry] : meta.at("catalogs").as_object())
        EXPECT_TRUE(fs::exists(std::string(entry.at("file_path").as_string()))) << path;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
