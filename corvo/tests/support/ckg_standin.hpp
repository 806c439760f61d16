#pragma once
// A code knowledge graph service for tests on 127.0.0.1 with an ephemeral port, built from the
// service definition the client uses: it answers Ping, SetUp and RefreshToken, and the file system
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
};

class CkgStandIn {
public:
    explicit CkgStandIn(CkgFixture fixture);
    ~CkgStandIn();
    CkgStandIn(const CkgStandIn&) = delete;
    CkgStandIn& operator=(const CkgStandIn&) = delete;

    int port() const;
    // In arrival order: "Ping", "SetUp <user_id> <login_status>", "RefreshToken <user_id> <token>",
    // "<Method> <uri> <user_id>" for the file system, "RetrieveCodeChunk <user_message> [<folder>,..]
    // <user_id>", "RetrieveEntity <user_message>", "RetrieveRelation <entity count>",
    // "GetBuildStatus [<project>,..]", "GetFileOutline <file> <project>".
    std::vector<std::string> calls() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvo::test
