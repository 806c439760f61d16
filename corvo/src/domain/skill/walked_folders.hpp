#pragma once
// The folders a walk that follows links has entered, by device and inode: a folder reached again
// (through a link to itself, to a folder above, or a second link to one folder) is not walked
// twice, so a handful of links can make a walk neither endless nor exponential.

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <utility>

namespace corvo::skill {

class WalkedFolders {
public:
    // True the first time the folder `path` leads to is seen, and for one that cannot be looked up
    // (the walk reports that itself); false when it was entered before.
    bool enter(const std::filesystem::path& path);

private:
    std::set<std::pair<dev_t, ino_t>> entered_;
};

}  // namespace corvo::skill
