#pragma once
// A code knowledge graph service for tests on 127.0.0.1 with an ephemeral port, built from the
// service definition the client uses: it answers Ping, SetUp, RefreshToken and Init, and the file system
// of product URIs from a fixture, and records the calls it was sent.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvo::test {

struct CkgFixture {
    // uri -> content as the service sends it (base64 or plain text)
    std::map<std::string, std::string> files;
    // uri -> entries (name, is_dir) in the order sent
    std::map<std::string, std::vector<std::pair<std::string, bool>>> dirs;
    // uri -> local path
    std::map<std::string, std::string> resolved;
    // uri -> (code, error) answered by every file-system method for that uri
    std::map<std::string, std::pair<std::int32_t, std::string>> failures;
    // Replies of the retrieval methods in protobuf text form; a method left empty answers that it
    // is not implemented.
    std::string code_chunk_reply;
    std::string entity_reply;
    std::string relation_reply;
    std::string build_status_reply;
    std::string outline_reply;
    std::string enabled_reply;
    std::string snippet_reply;
    std::string doc_chunk_reply;
    // The reply of DeleteIndex in protobuf text form; left empty it answers `succeed` true.
    std::string delete_index_reply;
    // Replies of InitVirtualProjects and GetDocumentsIndexStatus in protobuf text form; left empty
    // the method is not implemented.
    std::string virtual_projects_reply;
    std::string documents_index_status_reply;
};

class CkgStandIn {
public:
    explicit CkgStandIn(CkgFixture fixture);
    ~CkgStandIn();
    CkgStandIn(const CkgStandIn&) = delete;
    CkgStandIn& operator=(const CkgStandIn&) = delete;

    int port() const;
    // In arrival order: "Ping", "SetUp <user_id> <login_status>", "RefreshToken <user_id> <token>",
    // "Init <user_id> [<project_id>|<storage_path>|<ignore_file>,..] <user_data_dir>",
    // "<Method> <uri> <user_id>" for the file system, "RetrieveCodeChunk <user_message> [<folder>,..]
    // <user_id>", "RetrieveEntity <user_message>", "RetrieveRelation <entity count>",
    // "GetBuildStatus [<project>,..]", "GetFileOutline <file> <project>", "CursorMove <project> <file>
    // <line> <user_id> <version>", "DocumentCreate [<path>,..] [<file>|<project path>,..] <user_id>" (and
    // the other three document methods), "CancelIndex <project> <user_id>", "DeleteIndex <project>
    // <user_id>", "IsCKGEnabledForNonWorkspaceScenario <user_id>", "RetrieveRelevantSnippet <project_id>
    // <user_query> <version> <user_id> <session_id> <current editor's file>", "RetrieveDocChunk
    // [<team document id>,..] <query> <top_k> <user_id>", "InitVirtualProjects [<project_id>|<uri>,..]
    // <load_files_from_fs> <user_id>", "GetDocumentsIndexStatus [<project_id>,..]".
    std::vector<std::string> calls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A service on 127.0.0.1 that accepts every call and never answers it; a call ends only when its
// client cancels it.
class MuteCkgServer {
public:
    MuteCkgServer();
    ~MuteCkgServer();
    MuteCkgServer(const MuteCkgServer&) = delete;
    MuteCkgServer& operator=(const MuteCkgServer&) = delete;
    std::string target() const;
    // The paths of the calls it was sent, in arrival order.
    std::vector<std::string> paths() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 bound and never listened on: connections there are refused for as long as
// this lives. A port merely freed may be taken meanwhile by another test's server.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace corvo::test
