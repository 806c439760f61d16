#pragma once
// A fresh self-signed P-256 certificate for 127.0.0.1 (its subject name and IP address), valid for
// a day, with its key: the PEM texts of a test's TLS server and of its client's trust.

#include <string>

namespace corvo::http_test {

struct SelfSigned {
    std::string key;
    std::string cert;
};

SelfSigned self_signed_localhost();

}  // namespace corvo::http_test
