/*
 * Follows a process tree through ptrace and collects the writes that fail with EROFS. The seccomp
 * program refuses nothing itself; it stops a process at calls that may write. on_status then
 * stores the call under its pid, and resume lets the process run to the end of that call, where
 * the result is known and refused_write judges it. First children and how they ended are kept as
 * well, for first_child and end_of.
 */
#include "write_tracer.hpp"
#include "seccomp_program.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvo::vemo_sandbox::standin {

namespace {

using seccomp::native_arch;

using seccomp::load;
using seccomp::ret;

// The block of one system call table: each write call stops for the tracer, an open only when its
// flags can make it write (the loader's and every reader's opens run on).
void add_table(std::vector<sock_filter>& program, std::uint32_t arch,
               const std::vector<std::pair<std::uint32_t, std::uint16_t>>& calls, std::uint32_t ignored_bits) {
    // Each block loads the architecture afresh, since the one before may have left it out or
    // jumped here with its own comparison.
    std::size_t arch_check = program.size();
    program.push_back(load(offsetof(seccomp_data, arch)));
    // The distance for a mismatch is not known until the block is complete, so 0 is a placeholder
    // that the last line replaces.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 0));
    std::size_t block = program.size();
    program.push_back(load(offsetof(seccomp_data, nr)));
    // With 0x40000000 ignored, the number 0x40000001 is compared as 1.
    if (ignored_bits != 0) program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~ignored_bits));
    for (const auto& call : calls) {
        if (auto flags = open_flags_argument(call.second)) {
            // Another call skips the four instructions of this case. The flags are loaded only
            // after a match, so the next comparison still finds the call number.
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.first, 0, 4));
            // The flags sit in the argument's low word.
            program.push_back(load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) + *flags * sizeof(std::uint64_t))));
            // JSET is true when any of the bits is set and falls through to the trace; otherwise
            // it skips one instruction and the open runs on.
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, write_open_flags(), 0, 1));
            program.push_back(ret(SECCOMP_RET_TRACE));
            program.push_back(ret(SECCOMP_RET_ALLOW));
            continue;
        }
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.first, 0, 1));
        program.push_back(ret(SECCOMP_RET_TRACE));
    }
    program.push_back(ret(SECCOMP_RET_ALLOW));
    // Jumps count from the instruction after them. A block with one plain call and no ignored bits
    // has a load, a comparison and two returns, so the distance is 4. The field has eight bits,
    // which limits a block to 255 instructions.
    program[arch_check + 1].jf = static_cast<std::uint8_t>(program.size() - block);
}

const std::vector<sock_filter>& write_call_program() {
    static const std::vector<sock_filter> program = [] {
        std::vector<sock_filter> p;
#if defined(__x86_64__)
        add_table(p, native_arch, native_write_calls(), 0x40000000);  // x32 calls carry __X32_SYSCALL_BIT
        // A 64-bit kernel can also run 32-bit calls, whose numbers differ, so they need a table of
        // their own.
        add_table(p, AUDIT_ARCH_I386, i386_write_calls(), 0);
#else
        add_table(p, native_arch, native_write_calls(), 0);
#endif
        // Another table (a compat one this build does not know) runs untraced: refused all the same, unreported.
        p.push_back(ret(SECCOMP_RET_ALLOW));
        return p;
    }();
    return program;
}

// The write call a stop is for, from the table and number the kernel reports (never from the stop's
// data: a filter the command installs itself could set that).
std::optional<std::size_t> call_of(std::uint32_t arch, std::uint64_t nr) {
    using Table = std::map<std::uint64_t, std::size_t>;
    static const auto tables = [] {
        auto table_of = [](const std::vector<std::pair<std::uint32_t, std::uint16_t>>& calls) {
            Table table;
            for (const auto& [number, index] : calls) table.emplace(number, index);
            return table;
        };
        std::map<std::uint32_t, Table> out;
        out.emplace(native_arch, table_of(native_write_calls()));
#if defined(__x86_64__)
        out.emplace(AUDIT_ARCH_I386, table_of(i386_write_calls()));
#endif
        return out;
    }();
#if defined(__x86_64__)
    // Mirrors the mask in the filter; without it an x32 call would stop the process and then find
    // no entry here.
    if (arch == native_arch) nr &= ~std::uint64_t{0x40000000};
#endif
    auto table = tables.find(arch);
    if (table == tables.end()) return std::nullopt;
    auto call = table->second.find(nr);
    if (call == table->second.end()) return std::nullopt;
    return call->second;
}

// Reads the stopped process's memory (it is ours to read as its tracer).
class ProcessReader final : public CallReader {
public:
    explicit ProcessReader(pid_t pid) : pid_(pid) {}

    std::optional<std::string> folder_of(int fd) override {
        std::string link = fd == AT_FDCWD ? fmt::format("/proc/{}/cwd", pid_) : fmt::format("/proc/{}/fd/{}", pid_, fd);
        char target[PATH_MAX + 1];
        ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n < 0) return std::nullopt;
        // readlink does not end its text with a zero, so the length comes from n.
        return std::string(target, static_cast<std::size_t>(n));
    }

    std::optional<std::string> text_at(std::uint64_t address) override {
        std::string out;
        constexpr std::size_t page = 4096;
        while (out.size() <= PATH_MAX) {
            char chunk[page];
            // Reads no further than the end of the page, so a text that ends just before unmapped
            // memory can still be read. At address 0x1ff0 that is 4096 - 4080 = 16 bytes.
            std::size_t want = page - static_cast<std::size_t>(address % page);
            ssize_t n = read(address, chunk, want);
            // Text read so far is dropped, as a path without its end would name another file.
            if (n <= 0) return std::nullopt;
            if (const void* end = std::memchr(chunk, 0, static_cast<std::size_t>(n))) {
                out.append(chunk, static_cast<std::size_t>(static_cast<const char*>(end) - chunk));
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
            address += static_cast<std::uint64_t>(n);
        }
        return std::nullopt;
    }

    std::optional<std::uint64_t> word_at(std::uint64_t address) override {
        std::uint64_t word = 0;
        if (read(address, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) return std::nullopt;
        return word;
    }

private:
    ssize_t read(std::uint64_t address, void* into, std::size_t size) const {
        iovec local{into, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
        // Word by word through ptrace where the direct read is not allowed.
        std::size_t done = 0;
        auto* bytes = static_cast<char*>(into);
        while (done < size) {
            // PTRACE_PEEKDATA returns the word itself, so -1 can be a valid value and only errno
            // shows a failure.
            errno = 0;
            long word = ::ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void*>(address + done), nullptr);
            if (errno != 0) break;
            // The last word is cut to what is still wanted: 20 bytes are copied as 8, 8 and 4.
            std::size_t take = std::min(sizeof word, size - done);
            std::memcpy(bytes + done, &word, take);
            done += take;
        }
        return done == 0 ? -1 : static_cast<ssize_t>(done);
    }

    pid_t pid_;
};

bool is_group_stop_signal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

}  // namespace

std::expected<int, std::string> write_call_filter() { return seccomp::program_descriptor(write_call_program()); }

// PTRACE_SEIZE sets the options without stopping the child and makes new children report
// PTRACE_EVENT_STOP. TRACESYSGOOD adds the 0x80 that on_status looks for, the fork options attach
// descendants, and EXITKILL ends them all if the tracer goes away.
bool attach_write_tracer(pid_t child) {
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    return ::ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(options)) == 0;
}

// A process with a stored call runs to its next call stop, which is the end of that call; the
// others run until the filter or an event stops them. The entry in pending_ must therefore be set
// or erased before this is called.
void WriteTracer::resume(pid_t pid, int signal) {
    auto request = pending_.contains(pid) ? PTRACE_SYSCALL : PTRACE_CONT;
    ::ptrace(request, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
}

void WriteTracer::on_status(pid_t pid, int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
        if (first_children_.contains(pid)) ended_[pid] = status;
        running_.erase(pid);
        // A call cut short by the end of its process never returns, and its entry must not meet a
        // later process with the same pid.
        pending_.erase(pid);
        return;
    }
    if (!WIFSTOPPED(status)) return;
    const int sig = WSTOPSIG(status);
    // ptrace puts the event number above the usual sixteen bits; 0 means an ordinary signal or
    // call stop.
    const unsigned event = static_cast<unsigned>(status) >> 16;
    // A child's first stop can arrive before its parent's fork event, so unknown pids are taken in
    // here.
    if (!running_.contains(pid)) {
        running_.insert(pid);
        if (event == PTRACE_EVENT_STOP) {
            resume(pid, 0);  // a new child's first stop, taken before it runs a single instruction
            return;
        }
    }
    if (sig == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info{};
        auto call = pending_.find(pid);
        if (call != pending_.end()) {
            PendingCall stopped = call->second;
            // Erased before the resume below, so that the process does not stop again at its next
            // call.
            pending_.erase(call);
            // The request returns a number of bytes, so success is above zero. The raw result
            // carries the error as a negative number.
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_EXIT && info.exit.rval == -EROFS) {
                // The process is still stopped, so its memory and folders can be read before it
                // changes them.
                ProcessReader reader(pid);
                auto write = refused_write(stopped.call, stopped.args, pid, reader, profile_);
                if (write && reported_.add(write->path)) refused_.push_back(std::move(*write));
            }
        }
        resume(pid, 0);
        return;
    }
    switch (event) {
        case PTRACE_EVENT_SECCOMP: {
            // The call has not run yet at this stop, so its number and arguments are saved now and
            // its result is read later.
            __ptrace_syscall_info info{};
            std::optional<std::size_t> known;
            if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_SECCOMP) {
                known = call_of(info.arch, info.seccomp.nr);
            }
            if (known) {
                PendingCall call;
                call.call = *known;
                for (std::size_t i = 0; i < call.args.size(); ++i) call.args[i] = info.seccomp.args[i];
                pending_[pid] = call;  // its result comes at the stop after the call
            }
            resume(pid, 0);
            return;
        }
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE: {
            unsigned long child = 0;
            if (::ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child) == 0) {
                // try_emplace keeps the first child, so later ones neither replace it nor have
                // their ends recorded.
                if (first_child_.try_emplace(pid, static_cast<pid_t>(child)).second) {
                    first_children_.insert(static_cast<pid_t>(child));
                }
            }
            resume(pid, 0);
            return;
        }
        case PTRACE_EVENT_STOP:
            // A stop of the whole process (SIGSTOP and the like) stays a stop until SIGCONT.
            if (is_group_stop_signal(sig)) {
                ::ptrace(PTRACE_LISTEN, pid, nullptr, nullptr);
            } else {
                resume(pid, 0);
            }
            return;
        case 0:
            // Resuming with 0 here would swallow the signal.
            resume(pid, sig);  // a signal on its way to the process
            return;
        default:
            resume(pid, 0);
    }
}

std::optional<pid_t> WriteTracer::first_child(pid_t parent) const {
    auto it = first_child_.find(parent);
    if (it == first_child_.end()) return std::nullopt;
    return it->second;
}

// Returns the raw wait status, to be read with WIFEXITED and WIFSIGNALED. It is empty while the
// process runs and for a pid that is not a recorded first child.
std::optional<int> WriteTracer::end_of(pid_t pid) const {
    auto it = ended_.find(pid);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvo::vemo_sandbox::standin
