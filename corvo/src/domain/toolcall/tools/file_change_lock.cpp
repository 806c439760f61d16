#include "domain/toolcall/tools/file_change_lock.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace corvo::toolcall {

namespace {

// The paths being changed or waited for; an entry goes with its last user.
struct Table {
    std::mutex m;
    std::map<std::string, std::shared_ptr<FileChangeLock::Entry>, std::less<>> entries;
};

// The process's table; every entry keeps it, so a lock still held when the process ends finds it.
std::shared_ptr<Table> process_table() {
    static const auto table = std::make_shared<Table>();
    return table;
}

}  // namespace

struct FileChangeLock::Entry {
    std::shared_ptr<Table> table;
    std::string path;
    base::RwLockCore lock;
    std::size_t users = 0;  // holders and waiters, under the table's mutex
};

namespace {

// The path's entry, counted as used until `end_use`, so an entry a waiter has taken is not dropped
// under it.
std::shared_ptr<FileChangeLock::Entry> begin_use(const std::string& path) {
    auto table = process_table();
    std::lock_guard lock(table->m);
    auto& slot = table->entries[path];
    if (!slot) {
        slot = std::make_shared<FileChangeLock::Entry>();
        slot->table = table;
        slot->path = path;
    }
    ++slot->users;
    return slot;
}

void end_use(const std::shared_ptr<FileChangeLock::Entry>& entry) noexcept {
    if (!entry) return;
    Table& table = *entry->table;
    std::lock_guard lock(table.m);
    if (--entry->users == 0) table.entries.erase(entry->path);
}

}  // namespace

FileChangeLock::FileChangeLock(std::shared_ptr<Entry> entry, base::RwLockCore::Hold held)
    : entry_(std::move(entry)), held_(std::move(held)) {}

FileChangeLock& FileChangeLock::operator=(FileChangeLock&& o) noexcept {
    if (this != &o) {
        release();
        entry_ = std::move(o.entry_);
        held_ = std::move(o.held_);
    }
    return *this;
}

void FileChangeLock::release() noexcept {
    held_.release();
    end_use(std::exchange(entry_, nullptr));
}

std::size_t FileChangeLock::paths_in_use() {
    auto table = process_table();
    std::lock_guard lock(table->m);
    return table->entries.size();
}

boost::asio::awaitable<FileChangeLock> FileChangeLock::hold(std::string path) {
    // A wait that ends without the lock (the call cancelled) still ends its use.
    struct Pending {
        std::shared_ptr<Entry> entry;
        ~Pending() { end_use(entry); }
    } pending{begin_use(std::filesystem::path(path).lexically_normal().string())};
    base::RwLockCore::Hold held = co_await pending.entry->lock.write();
    FileChangeLock out(std::exchange(pending.entry, nullptr), std::move(held));
    co_return out;
}

}  // namespace corvo::toolcall
