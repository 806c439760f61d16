/*
 * Checks how the boot configuration is read from JSON, how its diagnostic form hides credentials,
 * and how the process-wide record changes from empty to set to replaced. A small builder supplies
 * a valid document with two places for extra members, and the reading cases vary that text and
 * compare exact error messages. The record test depends on the order of its calls and on nothing
 * having stored a record earlier in the process. The last test copies a folder tree on disk, where
 * files already at the destination win and symbolic links are made anew.
 */
#include "ai_config/boot_config.hpp"
#include "ai_config/source.hpp"
#include "bootstrap/legacy_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace corvo::ai_config;
namespace cj = corvo::json;

namespace {

// Both arguments are pasted in after an existing member, so each must start with a comma.
// quenby_extra lands inside the "quenby" object, and rest lands at the top level after "ws".
std::string config(const std::string& quenby_extra = "", const std::string& rest = "") {
    return R"({"agent":{"domain":"d","appId":"a","misc":{"ideCn":"cn","ideUs":"us","wendrix":"w","iac":"i"}},)"
           R"("ckg":{"domain":"c"},"quenby":{"appId":7,"channelDomain":"x","vantorDomain":"y","supportChangeAppId":false,"engine":"e")" +
           quenby_extra +
           R"(},"drelm":{"domain":"m","bid":"b","aid":1,"token":"DRELM-SECRET","supportChangeInstance":true,"engine":"e"},)"
           R"("ws":{"domain":"w")" + "}" + rest + "}";
}

}  // namespace

TEST(BootConfigRecord, ReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // The replaced length 9 is that of "appId":7 with its quotes; the agent's own appId holds a
    // string, so the search finds the number in "quenby". 4294967296 is 2^32, one above the
    // largest u32. The repeated supportChangeAppId has a value of the wrong type as well, yet the
    // duplicate is what gets reported. An alias counts as the same field, so tokenHost beside
    // token_host is a duplicate too.
    const Case cases[] = {
        {config(), ""},
        {config("", R"(,"userInfo":null)"), ""},
        {config("", R"(,"userInfo":{})"), ""},
        {config("", R"(,"glimbo":{})"), ""},
        {config("", R"(,"extra":[1,2])"), ""},
        {R"({"agent":{"domain":"d","appId":"a","misc":{"ideCn":"","ideUs":"","wendrix":"","iac":""}},"ckg":{"domain":"c"},)"
         R"("quenby":{"appId":7,"channelDomain":"x","vantorDomain":"y","supportChangeAppId":false,"engine":"e"},)"
         R"("drelm":{"domain":"m","bid":"b","aid":1,"token":"t","supportChangeInstance":true,"engine":"e"}})",
         "missing field `ws`"},
        {config().replace(config().find(R"("appId":7)"), 9, R"("appId":4294967296)"),
         "invalid value: integer `4294967296`, expected u32"},
        {config().replace(config().find(R"("appId":7)"), 9, R"("appId":-1)"), "invalid value: integer `-1`, expected u32"},
        {config().replace(config().find(R"("appId":7)"), 9, R"("appId":1.5)"),
         "invalid type: floating point `1.5`, expected u32"},
        {config(R"(,"supportChangeAppId":"true")"), "duplicate field `supportChangeAppId`"},
        {config("", R"(,"pylox":{"appId":7,"httpDNS":"h","netLog":"n","gorvHost":"g"})"),
         "invalid type: integer `7`, expected a string"},
        {config("", R"(,"userInfo":{"token":null})"), "invalid type: null, expected a string"},
        {config("", R"(,"userInfo":{"refreshExpiredAt":null})"), ""},
        {config("", R"(,"glimbo":{"copilot":{"token_host":"x"}})"), ""},
        {config("", R"(,"glimbo":{"copilot":{"tokenHost":"x","token_host":"y"}})"), "duplicate field `tokenHost`"},
    };
    for (const auto& c : cases) {
        auto r = cj::from_text<BootConfig>(c.text);
        if (c.error.empty()) {
            // The streamed part is evaluated just when the check fails, so error() is not asked of
            // a result that holds a value.
            EXPECT_TRUE(r) << c.text << " -> " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
    auto bare = cj::from_text<BootConfig>(config());
    EXPECT_FALSE(bare->pylox);
    EXPECT_FALSE(bare->user_info);
    EXPECT_FALSE(bare->glimbo);
    // An absent appKey reads as an empty string, whereas an absent `ws` is an error in the cases
    // above.
    EXPECT_EQ(bare->quenby.app_key, "");
    auto alias = cj::from_text<BootConfig>(config("", R"(,"glimbo":{"copilot":{"token_host":"x"}})"));
    EXPECT_EQ(alias->glimbo->copilot->token_host, "x");
    EXPECT_EQ(agent_endpoint(*bare, "wendrix"), "w");
    // An endpoint name that is not known gives an empty string, not an error.
    EXPECT_EQ(agent_endpoint(*bare, "other"), "");
}

TEST(BootConfigRecord, DiagnosticFormMasksCredentials) {
    // The four secrets sit in three different objects: the app key in "quenby", two tokens in
    // "userInfo" and the builder's own token in "drelm".
    auto r = cj::from_text<BootConfig>(config(R"(,"appKey":"APPKEY-SECRET")",
                                              R"(,"userInfo":{"token":"USER-SECRET","refreshToken":"REFRESH-SECRET","userId":"u1"})"));
    ASSERT_TRUE(r) << r.error().message;
    std::string form = boot_config_debug(*r);
    for (const char* secret : {"USER-SECRET", "REFRESH-SECRET", "DRELM-SECRET", "APPKEY-SECRET"})
        EXPECT_EQ(form.find(secret), std::string::npos) << secret;
    // Without these two checks, a form that printed nothing would pass the search for secrets.
    EXPECT_NE(form.find("user_id: \"u1\""), std::string::npos);
    EXPECT_NE(form.find("user_info: Some(BootUserInfo {"), std::string::npos);
}

// The current record is process-wide: one test walks through its life.
TEST(BootConfigSource, EmptyUntilSetAndEarlyChangesAreKept) {
    EXPECT_FALSE(boot_config_installed());
    EXPECT_FALSE(get_boot_config().user_info);
    EXPECT_FALSE(boot_config_installed());  // reading the empty record does not store it

    auto first = cj::from_text<BootConfig>(config("", R"(,"userInfo":{"userId":"early"})"));
    // An update stores its record even when none is installed yet, whereas install_boot_config
    // below gives way to a record that is already there and returns false.
    update_boot_config(*first);  // a change event before the first fetch is kept
    ASSERT_TRUE(boot_config_installed());
    EXPECT_EQ(get_boot_config().user_info->user_id, "early");

    auto fetched = cj::from_text<BootConfig>(config("", R"(,"userInfo":{"userId":"fetched"})"));
    EXPECT_FALSE(install_boot_config(*fetched));  // the first stored record stays
    EXPECT_EQ(get_boot_config().user_info->user_id, "early");

    auto later = cj::from_text<BootConfig>(config());
    // An update replaces the whole record instead of merging: the new one has no userInfo, so the
    // earlier user is gone.
    update_boot_config(*later);
    EXPECT_FALSE(get_boot_config().user_info);
}

TEST(LegacyImport, FolderCopyKeepsExistingFilesAndRecreatesLinks) {
    namespace fs = std::filesystem;
    auto root = fs::temp_directory_path() / ("corvo-legacy-" + std::to_string(::getpid()));
    // Clears what an earlier run under the same process id may have left, since existing files
    // would change what the copy does.
    fs::remove_all(root);
    fs::create_directories(root / "src" / "a");
    std::ofstream(root / "src" / "a" / "new.txt") << "new";
    std::ofstream(root / "src" / "same.txt") << "legacy";
    // The target is relative to the link's own folder. Copied as written, it leads to
    // dst/a/new.txt and not back into the source tree.
    fs::create_symlink("a/new.txt", root / "src" / "link");
    fs::create_directories(root / "dst");
    std::ofstream(root / "dst" / "same.txt") << "kept";

    ASSERT_TRUE(corvo::bootstrap::copy_tree_keep_existing(root / "src", root / "dst"));
    std::ifstream kept(root / "dst" / "same.txt");
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(fs::exists(root / "dst" / "a" / "new.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "dst" / "link"));
    EXPECT_EQ(fs::read_symlink(root / "dst" / "link"), "a/new.txt");
    // a second run meets the link it made and fails on it, leaving the files in place
    EXPECT_FALSE(corvo::bootstrap::copy_tree_keep_existing(root / "src", root / "dst"));
    // a missing destination is created
    ASSERT_TRUE(corvo::bootstrap::copy_tree_keep_existing(root / "src" / "a", root / "fresh" / "deep"));
    EXPECT_TRUE(fs::exists(root / "fresh" / "deep" / "new.txt"));
    fs::remove_all(root);
}
