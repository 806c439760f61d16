#include "corvo/base/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace corvo::base;

namespace {

constexpr EnvVar test_var{"CORVO_TEST_ENV_READER"};

class ScopedVar {
public:
    explicit ScopedVar(const std::optional<std::string>& value) {
        if (value) ::setenv(name(), value->c_str(), 1);
        else ::unsetenv(name());
    }
    ~ScopedVar() { ::unsetenv(name()); }
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;

private:
    static const char* name() { return test_var.name.data(); }
};

}  // namespace

// Unset and empty stay apart in both readers; only the text reader drops bytes that are not UTF-8.
TEST(EnvReaders, BytesAndTextKeepUnsetEmptyAndInvalidUtf8Apart) {
    struct Case {
        std::optional<std::string> set;
        std::optional<std::string> bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", ""},
        {"/usr/bin:/bin", "/usr/bin:/bin", "/usr/bin:/bin"},
        {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
        {"/tmp/caf\xe9", "/tmp/caf\xe9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set.value_or("<unset>"));
        ScopedVar var(c.set);
        EXPECT_EQ(read_env_bytes(test_var), c.bytes);
        EXPECT_EQ(read_env_var(test_var), c.text);
        EXPECT_EQ(env_or(test_var, "fallback"), c.text.value_or("fallback"));
    }
}
