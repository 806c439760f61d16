#pragma once
#include "harness_runner.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

namespace zuka_net::test {

inline std::string s(const boost::json::object& o, const char* k) {
    return o.contains(k) && o.at(k).is_string() ? std::string(o.at(k).as_string()) : std::string("<null>");
}
inline std::int64_t n(const boost::json::object& o, const char* k) {
    return o.contains(k) && o.at(k).is_number() ? o.at(k).to_number<std::int64_t>() : -999999;
}
// The response headers of a "response" callback line as name -> values.
inline std::vector<std::string> header_values(const boost::json::object& response, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : response.at("headers").as_array())
        if (h.as_array()[0].as_string() == name) out.emplace_back(h.as_array()[1].as_string());
    return out;
}
// All data callbacks of a request joined.
inline std::string body_of(const HarnessRun& r, const std::string& id) {
    std::string out;
    for (const auto& d : r.find("cb", "data", id)) {
        if (d.contains("text")) {
            out += s(d, "text");
            continue;
        }
        const std::string hex = s(d, "hex");
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace zuka_net::test
