#include "domain/toolcall/tools/file_change_lock.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace corvo::toolcall {

struct FileChangeLock::Entry {
    std::string path;
    base::RwLockCore lock;
    std::size_t users = 0;  // holders and waiters, under the table's mutex
};

namespace {

// The paths being changed or waited for; an entry goes with its last user.
struct Table {
    std::mutex m;
    std::map<std::string, std::shared_ptr<FileChangeLock::Entry>, std::less<>> entries;
};

Table& table() {
    static auto* t = new Table();  // outlives every runtime thread
    return *t;
}

// The entry and the end of its use are counted together, so an entry a waiter has taken is not
// dropped under it.
struct Use {
    std::shared_ptr<FileChangeLock::Entry> entry;
    explicit Use(const std::string& path) {
        auto& t = table();
        std::lock_guard lock(t.m);
        auto& slot = t.entries[path];
        if (!slot) {
            slot = std::make_shared<FileChangeLock::Entry>();
            slot->path = path;
        }
        ++slot->users;
        entry = slot;
    }
};

void end_use(const std::shared_ptr<FileChangeLock::Entry>& entry) noexcept {
    if (!entry) return;
    auto& t = table();
    std::lock_guard lock(t.m);
    if (--entry->users == 0) t.entries.erase(entry->path);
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
    auto& t = table();
    std::lock_guard lock(t.m);
    return t.entries.size();
}

boost::asio::awaitable<FileChangeLock> FileChangeLock::hold(std::string path) {
    Use use(std::filesystem::path(path).lexically_normal().string());
    // A wait that ends without the lock (the call cancelled) still ends its use.
    struct Pending {
        std::shared_ptr<Entry> entry;
        ~Pending() { end_use(entry); }
    } pending{use.entry};
    base::RwLockCore::Hold held = co_await use.entry->lock.write();
    FileChangeLock out(std::exchange(pending.entry, nullptr), std::move(held));
    co_return out;
}

}  // namespace corvo::toolcall
