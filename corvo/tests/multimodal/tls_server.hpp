#pragma once
// An HTTPS server on 127.0.0.1 for one test: a fresh self-signed certificate for IP 127.0.0.1
// (written as a PEM file for the client's CA-file setting), every request recorded and answered
// with the same status and body.

#include "../http/mock_backend.hpp"

#include <memory>
#include <string>
#include <vector>

namespace corvo::multimodal_test {

class TlsServer {
public:
    explicit TlsServer(int status = 200, std::string body = "");
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::string host() const;     // "127.0.0.1:<port>"
    std::string ca_file() const;  // the certificate, PEM
    std::vector<http_test::RecordedRequest> requests() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvo::multimodal_test
