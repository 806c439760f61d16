#include "domain/skill/walked_folders.hpp"

#include <sys/stat.h>

namespace corvo::skill {

bool WalkedFolders::enter(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return true;
    return entered_.emplace(st.st_dev, st.st_ino).second;
}

}  // namespace corvo::skill
