#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace pivlog {

// An operating-system call failed with this error number.
struct OsError {
    int code;
};
// The file is 4 GiB or larger, or the size limit was passed; carries the size or offset.
struct TooLarge {
    std::uint64_t value;
};
// The cipher's public key or key material does not fit a page header.
struct HeaderLimit {
    std::size_t epk_len;
    std::size_t key_nonce_len;
};
// Ten file numbers in a row were locked by other writers.
struct Locked {};
// The chunk policy kept asking for a new file.
struct TooManyNewFile {};
// An input/output failure without an error number (short read, write of zero bytes, ...).
struct IoFailure {
    std::string message;
};

using Error = std::variant<OsError, TooLarge, HeaderLimit, Locked, TooManyNewFile, IoFailure>;

// One-line text of an error: "TooLarge(5)", "HeaderLimit { epk_len: 1, key_nonce_len: 2 }", ...
std::string describe(const Error& error);

}  // namespace pivlog
