#pragma once
// Random identifiers from system random bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::base {

std::string random_hex(std::size_t bytes);  // 2 lowercase hex digits per byte
std::string uuid_v4();                      // 36-character lowercase hyphenated form
void append_uuid_v4(std::string& out);      // the same, appended to `out`
void write_uuid_v4(char* out);              // the same, written to the 36 bytes at `out`

}  // namespace corvo::base
