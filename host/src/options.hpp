#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvo::host {

struct Options {
    std::optional<std::string> lib;          // --lib PATH
    std::optional<std::string> data_dir;     // --data-dir DIR
    std::optional<std::string> boot_config;  // --boot-config FILE
    std::optional<std::string> commands;     // --commands FILE
    std::optional<std::string> workspace;    // --workspace DIR
    std::optional<std::string> editors;      // --editors FILE
    std::optional<std::string> ckg;          // --ckg HOST:PORT
    bool ws = false;                         // --ws
    bool direct_network = false;             // --direct-network: no host network table
    bool probe = false;                      // --probe NAME...
    std::vector<std::string> probe_names;
    std::chrono::milliseconds drain_timeout{5000};  // --drain-timeout-ms N
    std::chrono::milliseconds command_timeout{1800000};  // --command-timeout-ms N
    bool help = false;                       // --help, -h
};

// Parses argv[1..]; the error text says what is wrong.
std::expected<Options, std::string> parse_options(std::span<char* const> args);

std::string usage_text();

}  // namespace corvo::host
