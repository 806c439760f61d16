// The secrets the process takes from its environment and the masking of text for every one it holds.
#include "corvo/base/env.hpp"
#include "corvo/base/held_secrets.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace base = corvo::base;

std::string held_test_initial_environment() {
    std::ifstream in("/proc/self/environ");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr const char* held_test_child_switch = "CORVO_HELD_SECRETS_TEST_CHILD";
constexpr const char* held_test_material = "material-9d41c07e2b-from-the-start";
constexpr const char* held_test_router_key = "sk-or-test-61b3e9a0c4d2";

// Run by the test below in a process of its own, started with two secrets in its initial block.
TEST(HeldSecrets, ChildTakesTheSecretsOfItsInitialEnvironment) {
    if (!std::getenv(held_test_child_switch)) GTEST_SKIP() << "run by TakingTheSecretsBlanksTheInitialEnvironment";
    ASSERT_NE(held_test_initial_environment().find(held_test_material), std::string::npos) << "the block holds it at first";
    // A variable removed before it is taken is still in the block: it is blanked there too.
    ::unsetenv("OPENROUTER_API_KEY");
    base::take_library_secrets();
    const std::string block = held_test_initial_environment();
    EXPECT_EQ(block.find(held_test_material), std::string::npos);
    EXPECT_EQ(block.find(held_test_router_key), std::string::npos);
    EXPECT_NE(block.find("CORVO_HELD_SECRETS_TEST_OTHER=stays"), std::string::npos) << "other variables stay";
    EXPECT_EQ(std::getenv("CORVO_DB_KEY_MATERIAL"), nullptr);
    // The library still reads what it took; one removed before stays removed.
    EXPECT_EQ(base::read_env_var(base::env::db_key_material), held_test_material);
    EXPECT_EQ(base::read_env_var(base::env::openrouter_api_key), std::nullopt);
    // Both are held for masking.
    EXPECT_EQ(base::mask_held_secrets(std::string("a ") + held_test_material + " b " + held_test_router_key), "a *** b ***");
}

TEST(HeldSecrets, TakingTheSecretsBlanksTheInitialEnvironment) {
    if (std::getenv(held_test_child_switch)) GTEST_SKIP();
    std::vector<std::string> env{std::string(held_test_child_switch) + "=1", std::string("CORVO_DB_KEY_MATERIAL=") + held_test_material,
                                 std::string("OPENROUTER_API_KEY=") + held_test_router_key, "CORVO_HELD_SECRETS_TEST_OTHER=stays"};
    std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=HeldSecrets.ChildTakesTheSecretsOfItsInitialEnvironment"};
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (its output is above)";
}

TEST(HeldSecrets, MasksEveryHeldValueInTextAndJson) {
    base::hold_secret("short");  // too short to hold: it would match ordinary text
    base::hold_secret("secret-abcdefgh");
    base::hold_secret("secret-abcdefgh-longer");  // one inside another is masked whole
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"nothing here", "nothing here"},
        {"short", "short"},
        {"secret-abcdefgh", "***"},
        {"x=secret-abcdefgh-longer;y=secret-abcdefgh", "x=***;y=***"},
        {"secret-abcdefghsecret-abcdefgh", "******"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::mask_held_secrets(c.text), c.masked) << c.text;

    auto value = boost::json::parse(R"({"out":"k=secret-abcdefgh","list":[1,["secret-abcdefgh"]],"secret-abcdefgh":true})");
    base::mask_held_secrets_in(value);
    EXPECT_EQ(boost::json::serialize(value), R"({"out":"k=***","list":[1,["***"]],"***":true})");
}

}  // namespace
