/*
 * Lets plain, synchronous tests drive the asynchronous store. A test makes a Store, which owns a
 * temporary folder and puts a repository and the service on it, then starts a chain and adds
 * versions built from patch and the small action builders. Each call goes through run, which
 * blocks the test until the coroutine has finished. Start a chain before adding versions to it;
 * head and tag then show where its references point.
 */
#pragma once
// Helpers of the store's tests: coroutines run to their end, stores in temporary folders.

#include "corvo/base/runtime.hpp"
#include "corvo/snapshot/v2/repository.hpp"
#include "corvo/snapshot/v2/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace corvo::snapshot::v2::test {

namespace fs = std::filesystem;

// The coroutine runs on the shared task runtime while the calling thread waits, and an exception
// thrown in it comes out of get.
template <class T>
T run(boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the coroutine did not finish";
        // There is no result to return after the time limit, and unwinding would destroy objects
        // the coroutine may still be using, so the whole process ends.
        std::abort();
    }
    return done.get();
}

// A fresh folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "corvo-snapshot-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters in the buffer, so the pattern has
        // to be a writable string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error code the removal does not throw for file system errors, which would end
        // the process from a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\r\n" as it is, and the temporary stream closes at the end of the
    // statement, so the file is complete on return.
    std::ofstream(p, std::ios::binary) << text;
}

// A file that is missing gives the same empty string as an empty one.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file below `dir` with its bytes, for "nothing changed here" checks.
inline std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Only regular files count, so an added empty folder goes unnoticed.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.emplace(fs::relative(e.path(), dir).string(), read_file(e.path()));
    return out;
}

// A store in a temporary folder with the service over it.
struct Store {
    // Declared first, the folder exists before the repository uses it and is removed after the
    // service and the repository are gone.
    TempDir dir;
    std::shared_ptr<SnapshotRepository> repository = std::make_shared<SnapshotRepository>(dir.path());
    SnapshotServiceImpl service{repository};

    std::string head(const std::string& chain, const std::string& storage = "p1") {
        auto h = run(repository->resolve_chain(storage, chain));
        EXPECT_TRUE(h) << (h ? "" : h.error().text());
        return h ? *h : std::string();
    }
    std::optional<std::string> tag(const std::string& chain, const std::string& name, const std::string& storage = "p1") {
        auto t = run(repository->resolve_tag(storage, chain, name));
        EXPECT_TRUE(t) << (t ? "" : t.error().text());
        return t ? *t : std::nullopt;
    }
    void start(const std::string& chain, const std::string& storage = "p1") {
        auto r = run(service.ensure_snapshot_chain_exist(storage, chain));
        // A failed assertion leaves only this helper, and the test itself goes on.
        ASSERT_TRUE(r) << r.error().text();
    }
    void version(const std::string& chain, VersionId id, std::vector<FilePatch> patches,
                 const std::string& storage = "p1") {
        auto r = run(service.create_version(storage, chain, std::move(id), std::move(patches), std::nullopt));
        ASSERT_TRUE(r) << r.error().text();
    }
};

// The path comes first here for readability, while the patch itself starts with base and disk.
inline FilePatch patch(std::string path, VersionFileAction base, VersionFileAction disk,
                       std::optional<std::string> real = std::nullopt) {
    return FilePatch{std::move(base), std::move(disk), std::move(path), std::move(real)};
}
inline VersionFileAction write(std::string bytes) { return action::WriteContent{std::move(bytes)}; }
inline VersionFileAction write_if_absent(std::string bytes) { return action::WriteContentIfAbsent{std::move(bytes)}; }
inline VersionFileAction removed() { return action::RemoveContent{}; }
inline VersionFileAction without() { return action::MarkWithout{}; }
inline VersionFileAction keep() { return action::Keep{}; }

}  // namespace corvo::snapshot::v2::test
