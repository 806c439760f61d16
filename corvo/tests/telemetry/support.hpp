#pragma once
// Shared pieces of the telemetry tests: a temporary folder, an environment variable set for one
// test, and a privacy mode fixed by the test.

#include "infrastructure/telemetry/privacy.hpp"
#include "../support/scoped_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace corvo::telemetry_test {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() / ("corvo_telemetry_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

using corvo::test_support::ScopedEnv;

struct FixedPrivacy final : telemetry::PrivacyModeSource {
    explicit FixedPrivacy(telemetry::PrivacyMode m) : mode(m) {}
    telemetry::PrivacyMode mode;
    telemetry::PrivacyMode privacy_mode(const telemetry::DrelmEventContext*) const override { return mode; }
};

class ScopedPrivacy {
public:
    explicit ScopedPrivacy(telemetry::PrivacyMode mode) {
        telemetry::set_privacy_mode_source(std::make_shared<FixedPrivacy>(mode));
    }
    ~ScopedPrivacy() { telemetry::set_privacy_mode_source(nullptr); }
};

}  // namespace corvo::telemetry_test
