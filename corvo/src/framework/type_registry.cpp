/*
 * Turns a C++ type into readable text and builds from it the message for a value missing from the
 * registry.
 */
#include "framework/type_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace corvo::framework {

std::string type_display_name(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    // __cxa_demangle allocates with malloc, hence free; a null from a failed call is fine.
    std::free(name);
    return out;
}

std::string missing_global_text(const std::type_info& type) { return missing_global_text(type_display_name(type)); }

std::string missing_global_text(std::string_view type_name) {
    return "Global of type " + std::string(type_name) + " has not been set";
}

}  // namespace corvo::framework
