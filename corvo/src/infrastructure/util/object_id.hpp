#pragma once
// Record ids in the ObjectId form: 24 lowercase hex digits made of the Unix time in seconds
// (4 bytes, big-endian), 5 random bytes chosen once per process and a 3-byte counter that starts
// at a random value once per process and grows by one per id.

#include <string>

namespace corvo::util {

std::string new_object_id();

}  // namespace corvo::util
