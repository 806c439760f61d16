/*
 * Declares two records, one nested in a list of the other, with their JSON codecs. The extern
 * lines at the end keep including files from instantiating those codecs, so a program must also
 * link the source that does.
 */
#pragma once
// Records whose codec is compiled once, in json_codec_shared_record.cpp, for json_codec_shared_test.

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shared_codec_test {

struct Leaf {
    int count = 0;
    std::optional<std::string> label;
};
CORVO_JSON_RECORD(Leaf, (), (count, label))

struct Shared {
    std::string user_name;
    std::optional<std::string> access_token;
    std::vector<Leaf> leaves;
    int retries = 3;
};
CORVO_JSON_RECORD(Shared, (), (user_name, access_token, leaves, retries))
inline constexpr std::string_view shared_defaulted[] = {"retries"};
// The pointer only selects the overload by type. Each name in shared_defaulted needs its own
// branch in corvo_json_fill_default, which leaves other members untouched.
constexpr corvo::json::RecordOptions corvo_json_options(const Shared*) {
    return {.naming = corvo::json::Naming::camel_case, .null_for_absent = true, .defaulted = shared_defaulted};
}
void corvo_json_fill_default(Shared& s, std::string_view member);

}  // namespace shared_codec_test

CORVO_JSON_RECORD_EXTERN(shared_codec_test::Leaf);
CORVO_JSON_RECORD_EXTERN(shared_codec_test::Shared);
