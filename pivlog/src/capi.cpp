/*
 * Turns C calls into operations on a pivlog::Writer, and their results into status codes. Opening
 * checks the arguments, builds an optional encryption scheme and a Config, and creates the Writer
 * that the new handle then owns. A record passes checks of its handle, date and data pointer
 * before it reaches that writer. The calls that return a status run inside one exception guard,
 * because a C caller cannot handle a C++ exception. A handle must not be used again after close,
 * which flushes and then deletes it.
 */
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "pivlog/pivlog.h"

#include "base64.hpp"
#include "desensitize.hpp"
#include "log.hpp"
#include "writer.hpp"

struct lumo_pivlog {
    pivlog::Writer writer;
};

namespace {

using namespace pivlog;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kOsError = 1;
constexpr std::int32_t kRefused = 2;
constexpr std::int32_t kLocked = 3;
constexpr std::int32_t kTooLarge = 4;
constexpr std::int32_t kOther = 255;

constexpr std::int64_t kFirstSecond = -377705116800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kLastSecond = 253402300799;    // 9999-12-31T23:59:59Z
constexpr std::uint32_t kMaxFileSize = 83886080;

// Stores the system error number in errno before giving status 1, so the caller should read errno
// before another call changes it. Error kinds not tested here become 255.
std::int32_t status_of(const Error& error) {
    if (auto* os = std::get_if<OsError>(&error)) {
        errno = os->code;
        return kOsError;
    }
    if (std::holds_alternative<TooLarge>(error)) return kTooLarge;
    if (std::holds_alternative<HeaderLimit>(error)) return kRefused;
    if (std::holds_alternative<Locked>(error)) return kLocked;
    return kOther;
}

// Runs the body and turns whatever it throws into a status. bad_alloc is caught ahead of the
// catch-all so that running out of memory looks like a failed system call: status 1 with errno set
// to ENOMEM.
template <class F>
std::int32_t guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return kOsError;
    } catch (...) {
        return kOther;
    }
}

// Assigns *out_handle only as the last step, so on failure the caller's variable keeps its old
// value.
std::int32_t open_writer(const char* dir, const char* name, const char* app_version, const char* key_id,
                         const char* public_key, lumo_pivlog** out_handle) {
    if (dir == nullptr || name == nullptr || out_handle == nullptr) return kRefused;
    auto valid_name = Name::create(name);
    if (!valid_name) return kRefused;

    std::optional<EncryptScheme> scheme;
    std::string_view id;
    // One null out of the two is refused, so a forgotten key or key id cannot silently produce an
    // unencrypted log.
    if (key_id != nullptr || public_key != nullptr) {
        if (key_id == nullptr || public_key == nullptr) return kRefused;
        id = key_id;
        if (id.empty() || id.size() > 16) return kRefused;
        auto key = base64_decode(public_key);
        // 32 key bytes take 44 base64 characters. Any other decoded length is refused here because
        // the copy below reads exactly 32 bytes.
        if (!key || key->size() != 32) return kRefused;
        X25519Key raw{};
        std::memcpy(raw.data(), key->data(), raw.size());
        scheme = x25519sha3chacha20_scheme(raw);
        if (!scheme) return kRefused;
    }

    std::string version = app_version != nullptr ? app_version : "0.0";
    // Checked alone first, then again with the key id, which makes it up to 17 bytes longer: "1.2"
    // with key id "k1" becomes "1.2/k1".
    if (!AppVersion::create(version)) return kRefused;
    if (scheme) version = version + "/" + std::string(id);
    auto recorded = AppVersion::create(version);
    if (!recorded) return kRefused;

    auto config = Config::create(dir, std::move(*valid_name));
    config.app_version = std::move(recorded);
    config.compressor = make_deflate_encoder();
    config.encryption = std::move(scheme);
    config.max_file_size = kMaxFileSize;
    config.file_index = 0;
    config.lock = true;
    config.skip_locked = true;
    config.sync = false;
    // lumo_pivlog_write reads this setting back as its sync argument; lumo_pivlog_write2 ignores
    // it and passes false.
    config.flush_each_write = true;

    auto writer = Writer::create(std::move(config));
    if (!writer) return status_of(writer.error());
    *out_handle = new lumo_pivlog{std::move(*writer)};
    return kOk;
}

std::int32_t write_record(lumo_pivlog* handle, std::int64_t timestamp, const std::uint8_t* data, std::size_t len,
                          bool sync) {
    if (handle == nullptr) return kRefused;
    if (timestamp < kFirstSecond || timestamp > kLastSecond) return kRefused;
    // A null pointer with length 0 is accepted and gives an empty record.
    if (data == nullptr && len != 0) return kRefused;
    std::span<const std::uint8_t> record;
    if (len != 0) record = {data, len};
    auto result = handle->writer.write_maybe_flush(Time{std::chrono::seconds{timestamp}}, record, sync);
    return result ? kOk : status_of(result.error());
}

}  // namespace

extern "C" {

int32_t lumo_pivlog_new(const char* dir, const char* name, const char* app_version,
                        lumo_pivlog** out_handle) noexcept {
    return guarded([&] { return open_writer(dir, name, app_version, nullptr, nullptr, out_handle); });
}

int32_t lumo_pivlog_encrypted_new(const char* dir, const char* name, const char* app_version, const char* key_id,
                                  const char* public_key, lumo_pivlog** out_handle) noexcept {
    return guarded([&] { return open_writer(dir, name, app_version, key_id, public_key, out_handle); });
}

int32_t lumo_pivlog_write(lumo_pivlog* handle, int64_t timestamp, const uint8_t* data, size_t len) noexcept {
    return guarded([&] {
        // The config is read before write_record has tested the handle, hence the null test here;
        // a null handle then gets status 2 from write_record.
        bool sync = handle != nullptr && handle->writer.config().flush_each_write;
        return write_record(handle, timestamp, data, len, sync);
    });
}

int32_t lumo_pivlog_write2(lumo_pivlog* handle, int64_t timestamp, const uint8_t* data, size_t len) noexcept {
    return guarded([&] { return write_record(handle, timestamp, data, len, false); });
}

int32_t lumo_pivlog_flush(lumo_pivlog* handle) noexcept {
    return guarded([&] {
        if (handle == nullptr) return kRefused;
        auto result = handle->writer.flush();
        return result ? kOk : status_of(result.error());
    });
}

void lumo_pivlog_close(lumo_pivlog* handle) noexcept {
    if (handle == nullptr) return;
    try {
        // With no status to return, a failed flush is only logged. The handle is deleted in either
        // case, even if flushing or logging throws.
        if (auto f = handle->writer.flush(); !f) {
            pivlog::logger().warn("[pivlog] bytes were lost when closing the log file: {}",
                                  pivlog::describe(f.error()));
        }
    } catch (...) {
    }
    delete handle;
}

void lumo_pivlog_desensitize_str(uint8_t* data, size_t len) noexcept {
    try {
        pivlog::remove_sensitive_log(data, len);
    } catch (...) {
    }
}

}  // extern "C"
