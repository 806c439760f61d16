#pragma once

#include "profile_parser.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::vemo_sandbox::standin {

// A write the kernel refused as a write to a read-only place.
struct RefusedWrite {
    int pid = 0;
    std::string operation;  // file-write-create, file-write-unlink, ...
    std::string path;
};

// The calls that can write to a path or a descriptor, by name; the tables below and refused_write
// name a call by its place in this list.
const std::vector<std::string_view>& write_call_names();

// The system call numbers of those calls, with their place in write_call_names(): the native
// table, and on x86-64 the 32-bit one of int 0x80 (its 16- and 32-bit owner calls both count).
std::vector<std::pair<std::uint32_t, std::uint16_t>> native_write_calls();
std::vector<std::pair<std::uint32_t, std::uint16_t>> i386_write_calls();

// The argument holding the flags of an open call of write_call_names() that takes them as a plain
// argument (open, openat). Such an open can fail as a write only with one of write_open_flags.
std::optional<std::size_t> open_flags_argument(std::size_t call);
std::uint32_t write_open_flags();

// The 32-bit table's numbers by call name (in a unit of its own: its header and the native one
// define the same names); empty where there is no such table.
std::vector<std::pair<std::string_view, std::uint32_t>> i386_call_numbers();

// What a refused call refers to, read from the stopped process.
class CallReader {
public:
    virtual ~CallReader() = default;
    // The folder a descriptor stands for; AT_FDCWD stands for the working folder.
    virtual std::optional<std::string> folder_of(int fd) = 0;
    // The NUL-terminated text at an address of the process.
    virtual std::optional<std::string> text_at(std::uint64_t address) = 0;
    // The 64-bit word at an address of the process (openat2's flags).
    virtual std::optional<std::uint64_t> word_at(std::uint64_t address) = 0;
};

// The refused write that a call of write_call_names() failing with EROFS stands for, when the
// profile denies its path or the path is a kernel interface.
std::optional<RefusedWrite> refused_write(std::size_t call, const std::array<std::uint64_t, 6>& args, int pid,
                                          CallReader& reader, const Profile& profile);

// The text of the kernel's denial message for a refused write. The path is escaped (backslash,
// control characters), so that one message stays one line of the report whatever the path holds.
std::string denial_event_message(int pid, std::string_view operation, std::string_view path,
                                 std::string_view message);

// Lexical normalisation of an absolute path ("." and ".." and repeated slashes removed).
std::string normalize_path(std::string_view path);

}  // namespace corvo::vemo_sandbox::standin
