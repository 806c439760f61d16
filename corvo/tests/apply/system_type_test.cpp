// The one setting for the system named in prompts.
#include "domain/common/system_type.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvo::common {
namespace {

// Sets or clears the environment variable for each case, then compares the system name and its
// display form. The variable is process-wide, so it is cleared again at the end.
TEST(SystemType, LinuxUnlessTheSettingNamesAnother) {
    struct Case {
        const char* value;  // null: unset
        const char* type;
        const char* display;
    };
    // An empty value counts as unset, "MacOS" is lowered to "macos", and an unknown name is
    // displayed as it stands.
    const Case cases[] = {
        {nullptr, "linux", "Linux"}, {"", "linux", "Linux"},         {"macos", "macos", "MacOS"},
        {"MacOS", "macos", "MacOS"}, {"windows", "windows", "Windows"}, {"freebsd", "freebsd", "freebsd"},
    };
    for (const auto& c : cases) {
        // The last argument, 1, overwrites the previous case's value.
        if (c.value) ::setenv("CORVO_SYSTEM_TYPE", c.value, 1);
        else ::unsetenv("CORVO_SYSTEM_TYPE");
        EXPECT_EQ(system_type(), c.type) << (c.value ? c.value : "unset");
        EXPECT_EQ(system_type_display(), c.display) << (c.value ? c.value : "unset");
    }
    ::unsetenv("CORVO_SYSTEM_TYPE");
}

}  // namespace
}  // namespace corvo::common
