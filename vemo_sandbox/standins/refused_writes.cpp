/*
 * Works out which path a failed write call was aimed at and whether the profile or the kernel
 * interface rule refuses it. One table describes the calls, and a call's place in it is the index
 * that the number lists hand out and that refused_write and open_flags_argument take back.
 * refused_write resolves the raw arguments to paths through the CallReader, asks the profile about
 * them and settles the operation name, for opens from their flags. denial_event_message puts such
 * a result into words. The static tables are built on first use and stay unchanged afterwards.
 */
#include "refused_writes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/syscall.h>

namespace corvo::vemo_sandbox::standin {

namespace {

// The two indexes combine: with {2, 3}, argument 3 is the path and a relative one starts at the
// descriptor in argument 2; with {0, -1}, the descriptor in argument 0 is itself the target.
struct PathArg {
    int dir_index = -1;   // argument holding the base folder (a descriptor), or -1 for the working folder
    int path_index = -1;  // argument holding the path text, or -1 for the descriptor alone
    const char* operation = "";
};

struct CallSpec {
    std::string_view name;
    std::vector<PathArg> paths;
    int flags_index = -1;       // open calls: where the flags are, to tell create from data
    bool flags_in_how = false;  // openat2: the argument points at a struct open_how, flags first
};

const std::vector<CallSpec>& call_table() {
    // A rename lists both ends, the old name as an unlink and the new one as a create, since
    // either folder may be the read-only one. A link lists only its new name, because the old one
    // stays in place.
    static const std::vector<CallSpec> table = {
        {"open", {{-1, 0, "file-write-data"}}, 1},
        {"openat", {{0, 1, "file-write-data"}}, 2},
        {"openat2", {{0, 1, "file-write-data"}}, 2, true},
        {"creat", {{-1, 0, "file-write-create"}}},
        {"mkdir", {{-1, 0, "file-write-create"}}},
        {"mkdirat", {{0, 1, "file-write-create"}}},
        {"mknod", {{-1, 0, "file-write-create"}}},
        {"mknodat", {{0, 1, "file-write-create"}}},
        {"unlink", {{-1, 0, "file-write-unlink"}}},
        {"unlinkat", {{0, 1, "file-write-unlink"}}},
        {"rmdir", {{-1, 0, "file-write-unlink"}}},
        {"rename", {{-1, 0, "file-write-unlink"}, {-1, 1, "file-write-create"}}},
        {"renameat", {{0, 1, "file-write-unlink"}, {2, 3, "file-write-create"}}},
        {"renameat2", {{0, 1, "file-write-unlink"}, {2, 3, "file-write-create"}}},
        {"link", {{-1, 1, "file-write-create"}}},
        {"linkat", {{2, 3, "file-write-create"}}},
        {"symlink", {{-1, 1, "file-write-create"}}},
        {"symlinkat", {{1, 2, "file-write-create"}}},
        {"chmod", {{-1, 0, "file-write-mode"}}},
        {"fchmodat", {{0, 1, "file-write-mode"}}},
        {"fchmodat2", {{0, 1, "file-write-mode"}}},
        {"fchmod", {{0, -1, "file-write-mode"}}},
        {"chown", {{-1, 0, "file-write-owner"}}},
        {"lchown", {{-1, 0, "file-write-owner"}}},
        {"fchownat", {{0, 1, "file-write-owner"}}},
        {"fchown", {{0, -1, "file-write-owner"}}},
        {"chown32", {{-1, 0, "file-write-owner"}}},
        {"lchown32", {{-1, 0, "file-write-owner"}}},
        {"fchown32", {{0, -1, "file-write-owner"}}},
        {"truncate", {{-1, 0, "file-write-data"}}},
        {"truncate64", {{-1, 0, "file-write-data"}}},
        {"ftruncate", {{0, -1, "file-write-data"}}},
        {"ftruncate64", {{0, -1, "file-write-data"}}},
        {"fallocate", {{0, -1, "file-write-data"}}},
        {"utime", {{-1, 0, "file-write-times"}}},
        {"utimes", {{-1, 0, "file-write-times"}}},
        {"utimensat", {{0, 1, "file-write-times"}}},
        {"utimensat_time64", {{0, 1, "file-write-times"}}},
        {"futimesat", {{0, 1, "file-write-times"}}},
        {"setxattr", {{-1, 0, "file-write-xattr"}}},
        {"lsetxattr", {{-1, 0, "file-write-xattr"}}},
        {"removexattr", {{-1, 0, "file-write-xattr"}}},
        {"lremovexattr", {{-1, 0, "file-write-xattr"}}},
        {"fsetxattr", {{0, -1, "file-write-xattr"}}},
        {"fremovexattr", {{0, -1, "file-write-xattr"}}},
        {"setxattrat", {{0, 1, "file-write-xattr"}}},
        {"removexattrat", {{0, 1, "file-write-xattr"}}},
    };
    return table;
}

// Calls newer than this system's headers, numbered alike in every table of the generic numbering.
const std::vector<std::pair<std::string_view, std::uint32_t>>& newer_calls() {
    static const std::vector<std::pair<std::string_view, std::uint32_t>> calls = {
        {"fchmodat2", 452}, {"setxattrat", 463}, {"removexattrat", 466}};
    return calls;
}

// Swaps each call name for its index in write_call_names(). A call without a number on this
// platform gets no entry, and a name outside the table is dropped.
std::vector<std::pair<std::uint32_t, std::uint16_t>> numbered(
    const std::vector<std::pair<std::string_view, std::uint32_t>>& numbers) {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
    const auto& names = write_call_names();
    auto all = numbers;
    for (const auto& call : newer_calls()) {
        // A number taken from the system's headers wins; the fixed one is added only for a name
        // still absent, so no call is listed twice.
        if (std::none_of(all.begin(), all.end(), [&](const auto& known) { return known.first == call.first; })) {
            all.push_back(call);
        }
    }
    for (const auto& [name, nr] : all) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) out.emplace_back(nr, static_cast<std::uint16_t>(i));
        }
    }
    return out;
}

// A descriptor argument: the low 32 bits as a signed int, as the kernel reads it from either table.
int fd_arg(std::uint64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }

// O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out and compared. A
// read-only open still counts when it creates or truncates.
bool is_write_open(std::uint64_t flags) {
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR || (flags & (O_CREAT | O_TRUNC)) != 0;
}

// The path of one path argument; a relative path is taken from its folder (the descriptor's, or the
// working folder's).
std::optional<std::string> resolve(const std::array<std::uint64_t, 6>& args, const PathArg& spec, CallReader& reader) {
    auto folder = [&]() -> std::string {
        // A 32-bit caller's AT_FDCWD can arrive as 0xffffff9c; fd_arg turns it back into -100,
        // which folder_of takes for the working folder.
        int fd = spec.dir_index >= 0 ? fd_arg(args[static_cast<std::size_t>(spec.dir_index)]) : AT_FDCWD;
        return reader.folder_of(fd).value_or("");
    };
    if (spec.path_index < 0) {
        std::string base = folder();
        // An unknown folder comes back as an empty string, so this one test covers both a failed
        // lookup and a descriptor whose name is no absolute path.
        if (base.empty() || base.front() != '/') return std::nullopt;
        return normalize_path(base);
    }
    std::uint64_t address = args[static_cast<std::size_t>(spec.path_index)];
    if (address == 0) {
        // utimensat(fd, NULL, ...) works on the descriptor itself.
        std::string base = folder();
        if (base.empty() || base.front() != '/') return std::nullopt;
        return normalize_path(base);
    }
    auto path = reader.text_at(address);
    if (!path) return std::nullopt;
    if (!path->empty() && path->front() == '/') return normalize_path(*path);
    std::string base = folder();
    if (base.empty() || base.front() != '/') return std::nullopt;
    // An empty text names the descriptor itself, as with AT_EMPTY_PATH, so the base is the whole
    // answer.
    if (path->empty()) return normalize_path(base);
    // From the folder /work/a, the text ../b gives /work/a/../b and so /work/b.
    return normalize_path(base + "/" + *path);
}

}  // namespace

const std::vector<std::string_view>& write_call_names() {
    static const std::vector<std::string_view> names = [] {
        // Taken from call_table() in order, so that a place in this list is also the place of its
        // CallSpec.
        std::vector<std::string_view> out;
        for (const auto& spec : call_table()) out.push_back(spec.name);
        return out;
    }();
    return names;
}

std::optional<std::size_t> open_flags_argument(std::size_t call) {
    if (call >= call_table().size()) return std::nullopt;
    const CallSpec& spec = call_table()[call];
    // openat2 is left out because its argument is an address, not the flags; open gives 1 and
    // openat gives 2.
    if (spec.flags_index < 0 || spec.flags_in_how) return std::nullopt;
    return static_cast<std::size_t>(spec.flags_index);
}

// Meant as a mask: a plain read-only open has none of these bits, while O_WRONLY and O_RDWR each
// share one with O_ACCMODE.
std::uint32_t write_open_flags() { return O_ACCMODE | O_CREAT | O_TRUNC; }

std::vector<std::pair<std::uint32_t, std::uint16_t>> native_write_calls() {
    // The older calls without a folder argument are missing on some architectures, hence the
    // guards. The macro makes the key from the call's own name, which has to match the spelling in
    // call_table().
    std::vector<std::pair<std::string_view, std::uint32_t>> numbers = {
#define CORVO_CALL(name) {#name, SYS_##name},
#ifdef SYS_open
        CORVO_CALL(open) CORVO_CALL(creat) CORVO_CALL(mkdir) CORVO_CALL(mknod) CORVO_CALL(unlink) CORVO_CALL(rmdir)
        CORVO_CALL(rename) CORVO_CALL(link) CORVO_CALL(symlink) CORVO_CALL(chmod) CORVO_CALL(chown)
        CORVO_CALL(lchown) CORVO_CALL(utime) CORVO_CALL(utimes) CORVO_CALL(futimesat)
#endif
#ifdef SYS_renameat
        CORVO_CALL(renameat)
#endif
        CORVO_CALL(openat) CORVO_CALL(openat2) CORVO_CALL(mkdirat) CORVO_CALL(mknodat) CORVO_CALL(unlinkat)
        CORVO_CALL(renameat2) CORVO_CALL(linkat) CORVO_CALL(symlinkat) CORVO_CALL(fchmodat) CORVO_CALL(fchmod)
        CORVO_CALL(fchownat) CORVO_CALL(fchown) CORVO_CALL(truncate) CORVO_CALL(ftruncate) CORVO_CALL(fallocate)
        CORVO_CALL(utimensat) CORVO_CALL(setxattr) CORVO_CALL(lsetxattr) CORVO_CALL(removexattr)
        CORVO_CALL(lremovexattr) CORVO_CALL(fsetxattr) CORVO_CALL(fremovexattr)
#undef CORVO_CALL
    };
    return numbered(numbers);
}

std::vector<std::pair<std::uint32_t, std::uint16_t>> i386_write_calls() {
    auto numbers = i386_call_numbers();
    // Without this return, numbered() would still add the newer calls and give a platform without
    // a 32-bit table some entries.
    if (numbers.empty()) return {};
    return numbered(numbers);
}

std::optional<RefusedWrite> refused_write(std::size_t call, const std::array<std::uint64_t, 6>& args, int pid,
                                          CallReader& reader, const Profile& profile) {
    if (call >= call_table().size()) return std::nullopt;
    const CallSpec& spec = call_table()[call];
    // The first refused path decides. For a rename from a writable folder into a denied one, the
    // old name is passed over and the new one is reported as file-write-create.
    for (const auto& path_spec : spec.paths) {
        auto path = resolve(args, path_spec, reader);
        // A path that cannot be read does not end the search, as the call may have a second one.
        // /newroot and /oldroot are bubblewrap's own names for the roots during its set-up.
        if (!path || path->starts_with("/newroot") || path->starts_with("/oldroot")) continue;
        // A path the profile allows can still be read-only for other reasons; it is reported only
        // if it is a kernel interface.
        if (write_allowed(profile, *path) && !is_kernel_interface(*path)) continue;
        std::string operation = path_spec.operation;
        if (spec.flags_index >= 0) {
            std::uint64_t flags = args[static_cast<std::size_t>(spec.flags_index)];
            if (spec.flags_in_how) {
                // For openat2 the value so far is the address of struct open_how; its first word
                // replaces it before any flag is tested.
                auto word = reader.word_at(flags);
                if (!word) return std::nullopt;
                flags = *word;
            }
            if (!is_write_open(flags)) return std::nullopt;
            if ((flags & O_CREAT) != 0) operation = "file-write-create";
        }
        return RefusedWrite{pid, std::move(operation), std::move(*path)};
    }
    return std::nullopt;
}

std::string denial_event_message(int pid, std::string_view operation, std::string_view path,
                                 std::string_view message) {
    std::string escaped;
    for (char c : path) {
        // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass for a control
        // character; as unsigned it is copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    escaped += fmt::format("\\x{:02x}", byte);
                } else {
                    escaped += c;
                }
        }
    }
    return fmt::format("Sandbox: process({}) deny(1) {} {}\n{}", pid, operation, escaped, message);
}

// Works on the text alone and follows no symbolic links: /a/./b//../c becomes /a/c. The result
// begins with a slash even for relative input, so resolve() checks for an absolute path
// beforehand.
std::string normalize_path(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t next = path.find('/', i);
        if (next == std::string_view::npos) next = path.size();
        std::string_view part = path.substr(i, next - i);
        if (part == "..") {
            // At the root there is nothing to drop, so /../a stays /a.
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = next + 1;
    }
    std::string out;
    for (auto part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}


}  // namespace corvo::vemo_sandbox::standin
