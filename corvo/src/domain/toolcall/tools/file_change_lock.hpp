#pragma once
// The calls of one model turn may run at once (the supervisor runs a turn's plain calls in
// parallel). A tool that reads a file and writes it back changed holds the file's change lock from
// its read to its write, so that two changes of one file are made one after the other, the second
// reading what the first wrote, instead of the last write taking the place of the others. Calls on
// different files do not wait for each other.

#include "corvo/base/async_rw_lock.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace corvo::toolcall {

class FileChangeLock {
public:
    struct Entry;
    FileChangeLock() = default;
    FileChangeLock(FileChangeLock&&) noexcept = default;
    // Lets go of what this one held first.
    FileChangeLock& operator=(FileChangeLock&& o) noexcept;
    ~FileChangeLock() { release(); }

    // Waits until no other holder changes `path` (a resolved, absolute path).
    static boost::asio::awaitable<FileChangeLock> hold(std::string path);
    // How many paths are held or waited for.
    static std::size_t paths_in_use();

private:
    FileChangeLock(std::shared_ptr<Entry> entry, base::RwLockCore::Hold held);
    void release() noexcept;
    std::shared_ptr<Entry> entry_;
    base::RwLockCore::Hold held_;
};

}  // namespace corvo::toolcall
