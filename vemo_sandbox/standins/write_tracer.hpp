#pragma once
// The tracer of a sandboxed command: a seccomp program stops the command only at the calls that
// can write (write_call_names()), and the tracer keeps those that failed with "read-only file
// system". Every child is followed (the kernel attaches it before it runs), and the command ends
// with the tracer.

#include "profile_parser.hpp"
#include "refused_writes.hpp"

#include "corvo/sandbox/macos_sandbox.hpp"

#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvo::vemo_sandbox::standin {

// A descriptor holding the seccomp program that hands the write calls to the tracer, for bubblewrap
// to install in the command just before it runs it (bubblewrap's own set-up runs on untraced).
// Without a tracer those calls would fail, so only a traced command may be given it.
std::expected<int, std::string> write_call_filter();

// Attaches to a child that has not installed the program yet, with the options the tracer needs.
bool attach_write_tracer(pid_t child);

class WriteTracer {
public:
    explicit WriteTracer(const Profile& profile, pid_t first) : profile_(profile) { running_.insert(first); }

    // Takes one wait status of a traced process (waitpid with __WALL) and lets the process go on.
    void on_status(pid_t pid, int status);

    // The refused writes seen so far, in the order they happened: one per path, the paths bounded
    // as a report's are.
    const std::vector<RefusedWrite>& refused() const { return refused_; }
    // How many refused writes to other paths were left out.
    std::uint64_t omitted() const { return reported_.omitted(); }

    // The first process that the given process started, when it started one.
    std::optional<pid_t> first_child(pid_t parent) const;

    // The raw wait status with which a traced process that was its parent's first child ended, once
    // it has (only those are kept: a command may start any number of processes).
    std::optional<int> end_of(pid_t pid) const;

private:
    struct PendingCall {
        std::size_t call = 0;
        std::array<std::uint64_t, 6> args{};
    };

    void resume(pid_t pid, int signal);

    const Profile& profile_;
    std::vector<RefusedWrite> refused_;
    sandbox::ReportedPaths reported_;
    std::set<pid_t> running_;                  // processes past their first stop
    std::map<pid_t, PendingCall> pending_;     // stopped at a write call, its result still to come
    std::map<pid_t, pid_t> first_child_;
    std::set<pid_t> first_children_;
    std::map<pid_t, int> ended_;
};

}  // namespace corvo::vemo_sandbox::standin
