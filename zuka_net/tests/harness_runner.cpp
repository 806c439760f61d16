#include "harness_runner.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zuka_net::test {

namespace fs = std::filesystem;
namespace json = boost::json;

std::vector<json::object> HarnessRun::find(const std::string& key, const std::string& value, const std::string& id) const {
    std::vector<json::object> out;
    for (const auto& l : lines) {
        if (!l.contains(key) || !l.at(key).is_string() || l.at(key).as_string() != value) continue;
        if (!id.empty() && (!l.contains("id") || l.at("id").as_string() != id)) continue;
        out.push_back(l);
    }
    return out;
}

json::object HarnessRun::one(const std::string& key, const std::string& value, const std::string& id) const {
    auto all = find(key, value, id);
    EXPECT_EQ(all.size(), 1u) << key << "=" << value << " id=" << id;
    return all.empty() ? json::object{} : all.front();
}

std::vector<json::object> HarnessRun::trace_of(const std::string& fn) const {
    std::vector<json::object> out;
    for (const auto& t : trace)
        if (t.at("fn").as_string() == fn) out.push_back(t);
    return out;
}

std::vector<std::string> HarnessRun::logs_containing(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : find("cb", "log"))
        if (std::string(l.at("message").as_string()).find(text) != std::string::npos)
            out.emplace_back(l.at("message").as_string());
    return out;
}

HarnessRun run_harness(const std::vector<json::object>& script, const std::map<std::string, std::string>& env) {
    HarnessRun run;
    char tmpl[] = "/tmp/zuka-net-test-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path trace = dir / "trace.jsonl";
    const fs::path err = dir / "stderr.txt";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        FILE* e = std::fopen(err.c_str(), "w");
        if (e) dup2(fileno(e), 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        setenv("FERROK_TRACE", trace.c_str(), 1);
        unsetenv("FERROK_FAULTS");
        unsetenv("ZUKANET_CONSOLE_LOG");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        execl(ZUKA_NET_HARNESS, ZUKA_NET_HARNESS, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::string text;
    for (const auto& cmd : script) text += json::serialize(cmd) + "\n";
    text += "{\"op\":\"exit\"}\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(in[1], p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    close(in[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[65536];
    for (;;) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left_ms <= 0) {
            ADD_FAILURE() << "harness did not finish in time";
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left_ms)) <= 0) continue;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "harness status " << status;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (!ec && v.is_object()) run.lines.push_back(v.as_object());
    }
    std::ifstream tf(trace);
    while (std::getline(tf, line)) {
        boost::system::error_code ec;
        auto v = json::parse(line, ec);
        if (!ec && v.is_object()) run.trace.push_back(v.as_object());
    }
    std::ifstream ef(err);
    run.stderr_text.assign(std::istreambuf_iterator<char>(ef), {});
    fs::remove_all(dir);
    return run;
}

json::object init_cmd(json::object config) { return {{"op", "init"}, {"config", std::move(config)}}; }

json::object fetch_cmd(const std::string& id, const std::string& url, json::object extra) {
    json::object o{{"op", "fetch"}, {"id", id}, {"url", url}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return o;
}

json::object wait_cmd(const std::string& id, int timeout_ms) {
    return {{"op", "wait"}, {"id", id}, {"timeout_ms", timeout_ms}};
}

}  // namespace zuka_net::test
