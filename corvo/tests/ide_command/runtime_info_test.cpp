// The runtime description from the environment, and the login scope's word.

#include "infrastructure/common/app_runtime_info.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cm = corvo::common;

namespace {

// The environment variables these tests control. The fixture unsets each one before a test, so a
// test sees defaults until it calls setenv itself. A variable missing from this list would keep
// the value of the surrounding shell and would not be restored if a test changed it.
const char* const variables[] = {
    "KESTO_MACHINE_ID", "KESTO_BUILD_VERSION", "KESTO_BUILD_TIME", "KESTO_QUALITY", "KESTO_PRODUCT_PROVIDER",
    "KESTO_VSCODE_VERSION", "IDE_ENVIRONMENT_ID", "MERROW_WORKSPACE_ID", "VELLOC_CONFIG_LANGUAGE", "IDE_LANG",
    "KESTO_PRODUCT_BRAND_NAME", "DISABLE_QUELLON_PROMPT", "PROMPT_TEMPLATE_BASE_PATH", "KESTO_EVENT_VERIFY_ENABLED",
    "KESTO_EVENT_VERIFY_HOST", "KESTO_APP_VERSION", "KESTO_APP_CHANNEL", "VEMO_RUNTIME", "VEMO_STATIC_CLIENT_TYPE"};

// Clears the variables for one test and leaves the environment as it found it.
class CleanEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : variables) {
            // The value is copied into a string before unsetenv, which may invalidate the pointer
            // getenv returned. A variable set to empty is saved too, since only an unset one gives
            // null.
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
            unsetenv(v);
        }
    }
    void TearDown() override {
        // Unsetting the whole list first removes what the test added; the loop below then puts
        // back only what existed before.
        for (const char* v : variables) unsetenv(v);
        for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace

TEST_F(CleanEnvironment, DefaultsWhenNothingIsSet) {
    auto info = cm::app_runtime_info();
    EXPECT_EQ(info.machine_id, "unknown_machine_id");
    EXPECT_EQ(info.build_version, "unknown_version");
    EXPECT_EQ(info.app_version, "unknown_version");
    EXPECT_EQ(info.build_time, "unknown_time");
    EXPECT_EQ(info.quality, "dev");
    EXPECT_EQ(info.product_provider, "Tamsin");
    EXPECT_EQ(info.vscode_version, "1.95.3");
    EXPECT_EQ(info.app_channel, "vemo");
    EXPECT_EQ(info.runtime, cm::RuntimeKind::Local);
    EXPECT_EQ(info.client_kind, cm::ClientKind::Ide);
    // These fields have no placeholder word: unset reads as empty.
    for (const auto* s : {&info.environment_id, &info.workspace_id, &info.config_language, &info.ide_lang,
                          &info.product_brand_name, &info.prompt_template_base_path, &info.event_verify_host})
        EXPECT_EQ(*s, "");
    EXPECT_FALSE(info.disable_quellon_prompt);
    EXPECT_FALSE(info.event_verify_enabled);
}

TEST_F(CleanEnvironment, ValuesAsSetAndTheirReadings) {
    // Set but empty is not the same as unset: the empty value is kept instead of
    // "unknown_machine_id".
    setenv("KESTO_MACHINE_ID", "", 1);
    setenv("KESTO_APP_VERSION", "2.0", 1);
    EXPECT_EQ(cm::app_runtime_info().machine_id, "");
    EXPECT_EQ(cm::app_runtime_info().app_version, "2.0");
    // The two versions share a default but not a source, so setting the app version leaves this
    // one alone.
    EXPECT_EQ(cm::app_runtime_info().build_version, "unknown_version");

    struct Case {
        const char* value;
        cm::RuntimeKind runtime;
        cm::ClientKind client;
        bool on;
    };
    // Each value goes into all three variables at once, so a row shows how differently they are
    // read. " remote" misses the runtime because of its leading space and falls back to Local,
    // while " FALSE " still switches the flag off despite spaces and capitals. Unrecognised words
    // give Local, Ide and a flag that is on.
    const Case cases[] = {
        {"REMOTE", cm::RuntimeKind::Remote, cm::ClientKind::Ide, true},
        {" remote", cm::RuntimeKind::Local, cm::ClientKind::Ide, true},
        {"Local_VM", cm::RuntimeKind::LocalVm, cm::ClientKind::Ide, true},
        {"VOND-Lite", cm::RuntimeKind::Local, cm::ClientKind::VondLite, true},
        {"web", cm::RuntimeKind::Local, cm::ClientKind::Web, true},
        {" FALSE ", cm::RuntimeKind::Local, cm::ClientKind::Ide, false},
        {"0", cm::RuntimeKind::Local, cm::ClientKind::Ide, false},
        {"no", cm::RuntimeKind::Local, cm::ClientKind::Ide, false},  // "no" and "off" switch off
        {"Off", cm::RuntimeKind::Local, cm::ClientKind::Ide, false},
    };
    for (const auto& c : cases) {
        setenv("VEMO_RUNTIME", c.value, 1);
        setenv("VEMO_STATIC_CLIENT_TYPE", c.value, 1);
        setenv("KESTO_EVENT_VERIFY_ENABLED", c.value, 1);
        // Read again for every row, so the result must follow the environment as it is now, not an
        // earlier call.
        auto info = cm::app_runtime_info();
        EXPECT_EQ(info.runtime, c.runtime) << c.value;
        EXPECT_EQ(info.client_kind, c.client) << c.value;
        EXPECT_EQ(info.event_verify_enabled, c.on) << c.value;
    }
}

TEST(LoginScope, Words) {
    corvo::protocol::UserInfo user;
    user.scope = "team-scope";
    EXPECT_EQ(cm::login_scope_text(user), "team-scope");
    user.scope.clear();
    EXPECT_EQ(cm::login_scope_text(user), "unknown");
    using L = corvo::protocol::LoginScope;
    // The scope text is still empty here, so the word comes from login_scope alone. Only vemo
    // yields a word unlike its enumerator. The first pair is spelled out because the element type
    // is deduced from it.
    for (auto [scope, word] : {std::pair{L::vemo, "pellix"}, {L::halvane, "halvane"}, {L::saas, "saas"}, {L::vpc, "vpc"}}) {
        user.login_scope = scope;
        EXPECT_EQ(cm::login_scope_text(user), word);
    }
}
