#pragma once
// corvo-host's own code graph service for `chat --workspace DIR` without `--ckg`: the host IPC server
// "ckg" answered in-process over JSON-RPC. It indexes the folder's source files with the project's
// tree-sitter grammars (each file and its functions with their line ranges), looks again at the
// files whose size or time changed before each retrieval, and answers a code chunk retrieval with
// the best keyword and path matches, ranked and bounded. No embeddings, no relations between
// entities, no document sets: those methods answer that they found nothing.

#include "ckg_server.hpp"
#include "serial_executor.hpp"

#include <zuka/ipc/plugin_abi.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvo::host {

// Whether the chat plays the code graph itself: a workspace, no `--ckg`, and neither CKG_PORT nor
// CKG_USE_ZUKA_IPC set; the library is then told to take the JSON-RPC road. Called before the
// library loads.
bool use_code_graph_standin(bool workspace, bool relayed);

class CodeGraphStandIn final : public CkgServer {
public:
    // Replies go to the library through its client table, always from `executor`, which also
    // does the indexing.
    CodeGraphStandIn(std::filesystem::path root, const BP_IpcClientTable* library, SerialExecutor& executor);

    bool owns(int64_t handle) const override;
    int64_t connect() override;
    void write(int64_t handle, std::span<const uint8_t> data) override;
    void disconnect(int64_t handle) override;
    void stop() override;

    // The result of one JSON-RPC request (its "result" or "error" member); public for the tests.
    boost::json::object answer(const std::string& method, const boost::json::value& params);

    // The most files indexed and the most variables a retrieval answers.
    static constexpr std::size_t max_files = 5000;
    static constexpr std::size_t max_variables = 8;

private:
    struct Span {
        std::string name;  // empty for the file's head
        std::uint32_t start_line = 0;  // 1-based
        std::uint32_t end_line = 0;
        std::string content;
    };
    struct IndexedFile {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type time;
        std::vector<Span> spans;
    };
    void refresh();
    boost::json::object retrieve(const std::string& query);

    const std::filesystem::path root_;
    const BP_IpcClientTable* const library_;
    SerialExecutor& executor_;
    mutable std::mutex mutex_;
    std::set<int64_t> open_;
    int64_t next_handle_;
    bool stopped_ = false;
    std::map<std::string, IndexedFile> files_;  // by absolute path; touched on the executor only
};

}  // namespace corvo::host
