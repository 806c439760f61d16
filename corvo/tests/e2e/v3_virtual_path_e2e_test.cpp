// Product URIs ("vemo://") through corvo-host and "test_toolcall": with the IDE's virtual-path
// switch on, Read reads, LS lists and Edit resolves them through a knowledge graph
// stand-in on 127.0.0.1 (CKG_PORT); with the switch off they are paths like any other.
#include "handler_calls.hpp"

#include "ckg_standin.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

// Reads the whole file through stream iterators, line breaks included. A file that cannot be
// opened gives an empty string, so a comparison with expected text fails instead of throwing.
std::string virtual_path_read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps references only, so the host and the workspace must outlive it. The id goes up with each
// call, which gives every request to one host its own number.
struct VirtualPathToolRun {
    IpcHost& host;
    const TempDir& workspace;
    int id = 1;

    // Wraps the tool's name and parameters in a "test_toolcall" request that names the workspace
    // both as the single folder and as the only entry of the list. A response without an object
    // result holding "params" gives a null value, which virtual_path_text_of turns into the text
    // "null", so an expectation prints it as a mismatch.
    json::value call(std::string name, json::object params) {
        json::object data{{"name", name}, {"params", params}};
        auto envelope = user_request("toolcall", "test_toolcall", std::move(data));
        envelope["client_info"].as_object()["workspace_folder"] = workspace.path().string();
        envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace.path().string()};
        auto rpc = rpc_call(id++, "request", std::move(envelope));
        rpc["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        auto response = host.call(std::move(rpc));
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return json::value();
        return result->at("params");
    }
};

// The tool's text for the model, the failure's message, or the whole reply.
std::string virtual_path_text_of(const json::value& reply) {
    // A refusal can carry a null "data", so the object check comes before the lookups and such a
    // reply falls through to its message.
    const auto* data = reply.is_object() ? reply.as_object().if_contains("data") : nullptr;
    if (data && data->is_object()) {
        if (const auto* ok = data->as_object().if_contains("success"))
            return std::string(ok->at("toolmessageResult").as_string());
        if (const auto* fail = data->as_object().if_contains("fail"))
            return std::string(fail->at("error_message").as_string());
    }
    const auto* message = reply.is_object() ? reply.as_object().if_contains("message") : nullptr;
    return message && message->is_string() ? std::string(message->as_string()) : json::serialize(reply);
}

std::size_t v3_virtual_path_count_of(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

class VirtualPathE2E : public ::testing::Test {
protected:
    VirtualPathE2E() {
        std::ofstream(workspace.path() / "spec.md") << "draft one\n";
    }

    test::CkgFixture fixture() const {
        test::CkgFixture f;
        // "# Guide\nstep one\nstep two\n" in base64
        f.files["vemo://docs/guide.md"] = "IyBHdWlkZQpzdGVwIG9uZQpzdGVwIHR3bwo=";
        f.failures["vemo://docs/big.md"] = {102, "file limit exceeded"};
        // The file is given before the folder while the LS test expects img/ first, so that
        // expectation covers the order of the listing as well.
        f.dirs["vemo://docs"] = {{"guide.md", false}, {"img/", true}};
        f.failures["vemo://locked"] = {101, "user id is missing"};
        // Resolves to a real file of this test's workspace, so an edit through the URI can be
        // checked on disk.
        f.resolved["vemo://docs/spec.md"] = (workspace.path() / "spec.md").string();
        return f;
    }

    // With `port`, the stand-in's port as CKG_PORT.
    HostOptions host_options(std::optional<int> port, bool virtual_paths) const {
        HostOptions options;
        options.workspace = workspace.path();
        options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}};
        if (port) options.env["CKG_PORT"] = std::to_string(*port);
        // The switch reaches the host as the IDE's answer to getDynamicConfig. When it is off no
        // answer is set up here at all, rather than one that says false.
        if (virtual_paths)
            options.commands = json::object{
                {"kesto.common.getDynamicConfig",
                 json::object{{"kestoApp", {{"featureGates", {{"enableRemoteDCDNDomain", false}}},
                                            {"virtualPath", {{"enable", true}}}}}}}};
        return options;
    }

    TempDir workspace;
};

TEST_F(VirtualPathE2E, ReadListAndResolveGoThroughTheKnowledgeGraph) {
    test::CkgStandIn standin(fixture());
    IpcHost host(host_options(standin.port(), true));
    VirtualPathToolRun run{host, workspace};

    // The content arrives in base64 and is read as the numbered window of its text.
    EXPECT_EQ(virtual_path_text_of(run.call("Read", {{"file_path", "vemo://docs/guide.md"}, {"offset", 2}, {"limit", 1}})),
              "2\u2192step one");
    // Code 102 and its message come from the fixture's failures; the tool adds the URI and the
    // name of the failed operation around them.
    EXPECT_EQ(virtual_path_text_of(run.call("Read", {{"file_path", "vemo://docs/big.md"}})),
              "Failed to read virtual file vemo://docs/big.md: [cfs_read] CFS error (code=Code(102)): file limit "
              "exceeded");

    EXPECT_EQ(virtual_path_text_of(run.call("LS", {{"path", "vemo://docs"}})), "- vemo://docs/\n  - img/\n  - guide.md\n\n");
    EXPECT_EQ(virtual_path_text_of(run.call("LS", {{"path", "vemo://locked"}})),
              "Failed to list virtual directory vemo://locked: [cfs_list_dir] CFS error (code=Code(101)): user id is "
              "missing");

    // The edit lands in the local file behind the URI.
    json::value replaced =
        run.call("Edit", {{"file_path", "vemo://docs/spec.md"}, {"old_string", "draft"}, {"new_string", "final"}});
    EXPECT_EQ(replaced.at("code"), 0) << json::serialize(replaced);
    EXPECT_EQ(virtual_path_read_text(workspace.path() / "spec.md"), "final one\n");
    // This URI has no entry in the fixture, so the edit ends at resolving, before any local file
    // is involved.
    EXPECT_EQ(virtual_path_text_of(run.call("Edit", {{"file_path", "vemo://docs/gone.md"}, {"old_string", "a"}, {"new_string", "b"}})),
              "[cfs_resolve] CFS error (code=Code(1)): no such uri: vemo://docs/gone.md");
    EXPECT_EQ(host.finish(), 0);

    // Taken after the host has finished, so the counts cover its whole run. Pings repeat with the
    // health check and get a lower bound; the other calls are counted exactly, which would show a
    // repeated request.
    const auto calls = standin.calls();
    // The connect's ping, then the health check's first ones.
    EXPECT_GE(v3_virtual_path_count_of(calls, "Ping"), 1u);
    EXPECT_EQ(v3_virtual_path_count_of(calls, "SetUp 10001 1"), 1u);  // the first call's set-up, once
    EXPECT_EQ(v3_virtual_path_count_of(calls, "CfsRead vemo://docs/guide.md 10001"), 1u);
    EXPECT_EQ(v3_virtual_path_count_of(calls, "CfsListDir vemo://docs 10001"), 1u);
    // One resolve serves the whole edit, although the edit both looks up the old text and writes
    // the new one.
    EXPECT_EQ(v3_virtual_path_count_of(calls, "CfsResolve vemo://docs/spec.md 10001"), 1u);
}

// Without CKG_PORT nothing is connected until the IDE gives the service's port.
TEST_F(VirtualPathE2E, TheIdesPortChangeConnectsTheClient) {
    test::CkgStandIn standin(fixture());
    IpcHost host(host_options(std::nullopt, true));
    VirtualPathToolRun run{host, workspace};
    // The same parameters are used before and after the port change, so the change alone accounts
    // for the different result.
    const json::object read{{"file_path", "vemo://docs/guide.md"}, {"offset", 1}, {"limit", 1}};
    EXPECT_EQ(virtual_path_text_of(run.call("Read", read)),
              "Failed to read virtual file vemo://docs/guide.md: [cfs_read] CKG error: status: Unavailable, message: "
              "\"grpc client not initialized\"");
    // Ids 100 and 101 stay clear of those the tool runs count up from 1 on the same host.
    EXPECT_EQ(reply_of(host, 100, user_request("ckg", "update_port", json::object{{"port", standin.port()}})),
              R"({"message":"success","code":0,"data":null})");
    EXPECT_EQ(virtual_path_text_of(run.call("Read", read)), "1\u2192# Guide");
    // A port that is no unsigned 32-bit number fails decoding.
    const std::string refused = reply_of(host, 101, user_request("ckg", "update_port", json::object{{"port", -1}}));
    EXPECT_NE(refused.find("\"code\":1010001"), std::string::npos) << refused;
    EXPECT_EQ(host.finish(), 0);
}

// The port is still passed here, so the switch is the only difference from the first test's
// set-up.
TEST_F(VirtualPathE2E, WithTheSwitchOffAProductUriIsAnIdePath) {
    test::CkgStandIn standin(fixture());
    IpcHost host(host_options(standin.port(), false));
    VirtualPathToolRun run{host, workspace};
    const std::string read = virtual_path_text_of(run.call("Read", {{"file_path", "vemo://docs/guide.md"}}));
    EXPECT_TRUE(read.starts_with("Failed to read file: vemo://docs/guide.md, ")) << read;
    EXPECT_EQ(host.finish(), 0);
    // Only the file operations are ruled out: a ping or a set-up call may still appear, since the
    // host knows the port.
    for (const auto& call : standin.calls()) EXPECT_FALSE(call.starts_with("Cfs")) << call;
}

}  // namespace
}  // namespace corvo::e2e
