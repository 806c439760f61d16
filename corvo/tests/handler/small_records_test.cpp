#include "domain/commercial/commercial_service.hpp"
#include "domain/privacy_mode/privacy_mode_service.hpp"
#include "domain/toolcall/toolcall_status.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

TEST(ToolcallStatus, EveryCodeHasItsTextAndOtherCodesHaveNone) {
    const char* texts[] = {"success", "partial_success", "failed", "skipped", "running", "no_need_execute"};
    for (std::int32_t code = 0; code < 6; ++code) {
        auto status = toolcall::toolcall_status_from_code(code);
        ASSERT_TRUE(status) << code;
        EXPECT_EQ(toolcall::toolcall_status_text(*status), texts[code]);
    }
    EXPECT_FALSE(toolcall::toolcall_status_from_code(6));
    EXPECT_FALSE(toolcall::toolcall_status_from_code(-1));
}

TEST(BackEndRequestBodies, PrivacyQueryIsAnEmptyObjectAndNoActivityIdsIsAnEmptyArray) {
    EXPECT_EQ(json::to_text(json::encode(privacy_mode::GetPrivacyModeRequest{})), "{}");
    EXPECT_EQ(json::to_text(json::encode(commercial::GetCommercialActivityRequest{})), R"({"activity_ids":[]})");
    EXPECT_EQ(json::to_text(json::encode(commercial::GetCommercialActivityRequest{{"a", "b"}})),
              R"({"activity_ids":["a","b"]})");
}

}  // namespace
}  // namespace corvo
