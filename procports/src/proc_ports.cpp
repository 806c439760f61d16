// Socket ownership read from /proc: a process's socket inodes come from the links in its fd
// folder and are matched against the kernel's socket tables in /proc/<pid>/net.
#include "proc_ports.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace procports {

namespace {

// Indexed by the numeric value of PortStatus, so both must keep the same order and length: Listen
// is 1 and finds the second text.
constexpr std::array<const char*, 15> kStatusTexts = {
    "TCP_STATE_CLOSED",     "TCP_STATE_LISTEN",      "TCP_STATE_SYN_SENT",  "TCP_STATE_SYN_RCVD",
    "TCP_STATE_ESTABLISHED", "TCP_STATE_FIN_WAIT1",  "TCP_STATE_FIN_WAIT2", "TCP_STATE_CLOSE_WAIT",
    "TCP_STATE_CLOSING",    "TCP_STATE_LAST_ACK",    "TCP_STATE_TIME_WAIT", "TCP_STATE_DELETE_TCB",
    "TCP_STATE_RESERVED",   "UDP",                   "UNKNOWN"};

// Linux TCP states (include/net/tcp_states.h).
PortStatus from_linux_tcp_state(unsigned state) {
    // The kernel numbers its states differently from PortStatus, so a cast would mislabel them:
    // kernel state 10 is Listen, which is 1 in the enum, while 10 in the enum is TimeWait.
    switch (state) {
        case 1: return PortStatus::Established;
        case 2: return PortStatus::SynSent;
        case 3: return PortStatus::SynRcvd;
        case 4: return PortStatus::FinWait1;
        case 5: return PortStatus::FinWait2;
        case 6: return PortStatus::TimeWait;
        case 7: return PortStatus::Closed;
        case 8: return PortStatus::CloseWait;
        case 9: return PortStatus::LastAck;
        case 10: return PortStatus::Listen;
        case 11: return PortStatus::Closing;
        case 12: return PortStatus::SynRcvd;  // a request socket awaiting the final ACK
        default: return PortStatus::Unknown;
    }
}

// unique_ptr skips its deleter for a null pointer, so a failed opendir does not reach closedir.
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// Accepts only text that is a number from its first to its last character and fits T: "12a", " 7",
// the empty text and 70000 for a 16-bit T all give nullopt. The directory scans below rely on this
// to pass over names such as "." and "self".
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The kernel tables list the sockets of a whole network namespace, not of one process, so the pid
// is added only when GetProcessPorts matches an inode.
struct SocketEntry {
    PortInfo info;  // without pid
};

// Parses "HEX:PORT" of /proc/net/{tcp,udp}[6]: the address is printed as native 32-bit words.
bool parse_endpoint(std::string_view text, int family, NetworkAddress& out) {
    // For example, "0100007F:1F90" splits into one address word and port 0x1F90, which is 8080.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    auto hex = text.substr(0, colon);
    auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
    // An IPv4 address is one word of 8 hex digits and an IPv6 address four words, 32 digits. The
    // exact length test below keeps each substr inside the text.
    std::size_t words = family == AF_INET ? 1 : 4;
    if (!port || hex.size() != words * 8) return false;
    std::array<std::uint32_t, 4> raw{};
    for (std::size_t i = 0; i < words; ++i) {
        auto w = parse_number<std::uint32_t>(hex.substr(i * 8, 8), 16);
        if (!w) return false;
        raw[i] = *w;
    }
    // The words go on unswapped because parsing them restores the bytes the kernel had in memory:
    // on a little-endian machine 0x0100007F is stored as 7F 00 00 01, which is 127.0.0.1. The port
    // is printed as a plain number, so htons puts it in the order FillAddress expects.
    FillAddress(out, family, raw.data(), htons(*port));
    return true;
}

void read_socket_table(const std::string& path, NetProtocol protocol, int family,
                       std::unordered_map<std::uint64_t, SocketEntry>& out) {
    std::ifstream in(path);
    std::string line;
    // A table that cannot be opened, such as tcp6 on a system without IPv6, also ends here and
    // leaves the map as it was.
    if (!std::getline(in, line)) return;  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth column. The queue pair and the timer pair are each joined by a
        // colon and so read as one word; later columns are ignored.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        auto ino = parse_number<std::uint64_t>(inode);
        auto st = parse_number<unsigned>(state, 16);
        // Rows with inode 0, as the kernel prints for sockets in TIME_WAIT, belong to no
        // descriptor and could not be matched to a process.
        if (!ino || !st || *ino == 0) continue;
        SocketEntry entry;
        entry.info.protocol = protocol;
        entry.info.family = family == AF_INET ? NetFamily::V4 : NetFamily::V6;
        // The state column of a UDP row must still parse, but its value is dropped in favour of
        // the fixed Udp status.
        entry.info.status = protocol == NetProtocol::Tcp ? from_linux_tcp_state(*st) : PortStatus::Udp;
        if (!parse_endpoint(local, family, entry.info.local) || !parse_endpoint(remote, family, entry.info.remote)) {
            continue;
        }
        // emplace keeps the first entry if an inode turns up again.
        out.emplace(*ino, std::move(entry));
    }
}

// The socket inodes held by a process, by ascending descriptor number.
std::vector<std::uint64_t> socket_inodes(std::int32_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    // opendir fails both for a process that is gone and for one whose descriptors the caller may
    // not list; either gives an empty result.
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return {};
    std::vector<std::pair<int, std::uint64_t>> found;
    while (auto* entry = readdir(d.get())) {
        auto fd = parse_number<int>(entry->d_name);
        if (!fd) continue;
        // The longest socket link has 8 + 20 + 1 = 29 characters, so the buffer holds any of them.
        // readlink adds no terminator, which is why the view below is built from the returned
        // length.
        std::array<char, 64> target{};
        auto path = dir + "/" + entry->d_name;
        auto n = readlink(path.c_str(), target.data(), target.size() - 1);
        // A descriptor can be closed between readdir and readlink; it is then skipped and the scan
        // goes on.
        if (n <= 0) continue;
        std::string_view link(target.data(), static_cast<std::size_t>(n));
        constexpr std::string_view prefix = "socket:[";
        if (!link.starts_with(prefix) || !link.ends_with(']')) continue;
        // "socket:[12345]" has 14 characters, so this takes 14 - 8 - 1 = 5 of them from position
        // 8. The two tests above guarantee at least 9 characters, so the length cannot wrap below
        // zero.
        auto ino = parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1));
        if (ino) found.emplace_back(*fd, *ino);
    }
    // readdir promises no order. Pairs compare by descriptor first, which gives the order that
    // callers see.
    std::ranges::sort(found);
    std::vector<std::uint64_t> inodes;
    for (auto& [fd, ino] : found) inodes.push_back(ino);
    return inodes;
}

// Every process of the system with its parent, in /proc order.
std::vector<std::pair<std::int32_t, std::int32_t>> process_parents() {
    std::vector<std::pair<std::int32_t, std::int32_t>> list;
    std::unique_ptr<DIR, DirCloser> d(opendir("/proc"));
    if (!d) return list;
    while (auto* entry = readdir(d.get())) {
        auto pid = parse_number<std::int32_t>(entry->d_name);
        if (!pid || *pid <= 0) continue;
        // A process may end during the scan; its stat text is then empty, holds no parenthesis and
        // is skipped.
        std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
        std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // "pid (comm) state ppid ...": comm may hold spaces, parentheses and line feeds.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // With "42 (x) S 9) S 7 ..." the text after the last parenthesis is " S 7 ...", giving
        // parent 7; cutting at the first one would give 9.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        std::int32_t ppid = 0;
        if (rest >> state >> ppid) list.emplace_back(*pid, ppid);
    }
    return list;
}

}  // namespace

const char* PortStatusToString(PortStatus status) {
    auto i = static_cast<int>(status);
    // The range test covers values cast from integers outside the enum, including negative ones.
    return i >= 0 && i < static_cast<int>(kStatusTexts.size()) ? kStatusTexts[static_cast<std::size_t>(i)] : "UNKNOWN";
}

const char* NetProtocolToString(NetProtocol protocol) {
    switch (protocol) {
        case NetProtocol::Tcp: return "tcp";
        case NetProtocol::Udp: return "udp";
        default: return "unknown";
    }
}

const char* NetFamilyToString(NetFamily family) {
    switch (family) {
        case NetFamily::V4: return "v4";
        case NetFamily::V6: return "v6";
        default: return "unknown";
    }
}

void FillAddress(NetworkAddress& out, int family, const void* address, std::uint16_t port_network_order) {
    out.port = ntohs(port_network_order);
    // Cleared before the family test, so a reused struct does not keep its former address when the
    // family is unsupported or the conversion fails.
    out.ip.clear();
    if (family != AF_INET && family != AF_INET6) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, address, text, sizeof text) != nullptr) out.ip = text;
}

std::vector<PortInfo> GetProcessPorts(std::int32_t pid) {
    if (pid <= 0) return {};
    auto inodes = socket_inodes(pid);
    if (inodes.empty()) return {};
    std::unordered_map<std::uint64_t, SocketEntry> sockets;
    // The tables are read through the process's own folder, so a process in another network
    // namespace is matched against the sockets of that namespace.
    auto net = "/proc/" + std::to_string(pid) + "/net/";
    read_socket_table(net + "tcp", NetProtocol::Tcp, AF_INET, sockets);
    read_socket_table(net + "tcp6", NetProtocol::Tcp, AF_INET6, sockets);
    read_socket_table(net + "udp", NetProtocol::Udp, AF_INET, sockets);
    read_socket_table(net + "udp6", NetProtocol::Udp, AF_INET6, sockets);
    std::vector<PortInfo> ports;
    for (auto ino : inodes) {
        auto it = sockets.find(ino);
        if (it == sockets.end()) continue;  // not a TCP or UDP socket
        // Copied rather than moved, since two descriptors of the same socket lead to the same
        // entry and each yields a record.
        PortInfo info = it->second.info;
        info.pid = pid;
        ports.push_back(std::move(info));
    }
    return ports;
}

std::vector<std::int32_t> GetProcessTreePids(std::int32_t pid) {
    // Pid 0 would take in every process; it is no process of its own.
    if (pid <= 0) return {};
    std::vector<std::int32_t> tree{pid};
    // Holds each pid already placed in the tree, so the walk ends even if processes that change
    // during the scan make the parent links form a circle.
    std::unordered_set<std::int32_t> visited{pid};
    auto parents = process_parents();
    // The list grows while it is walked, hence the index instead of an iterator. For pid 10 and
    // the pairs (11,10), (12,11), (13,10), the first pass adds 11 and 13 and the second adds 12,
    // giving 10, 11, 13, 12.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : parents) {
            if (parent == tree[i] && visited.insert(child).second) tree.push_back(child);
        }
    }
    return tree;
}

std::vector<PortInfo> GetProcessGroupProcInfo(const std::vector<std::int32_t>& pids) {
    std::vector<PortInfo> all;
    // A pid listed twice is looked up twice, so callers that want each process once must remove
    // repeats first. A process that has ended adds nothing.
    for (auto pid : pids) {
        auto ports = GetProcessPorts(pid);
        all.insert(all.end(), std::make_move_iterator(ports.begin()), std::make_move_iterator(ports.end()));
    }
    return all;
}

std::vector<PortInfo> GetProcessGroupPorts(std::int32_t pid) {
    auto tree = GetProcessTreePids(pid);
    std::vector<std::int32_t> unique;
    std::unordered_set<std::int32_t> seen;
    for (auto p : tree) {
        // Keeps the first occurrence of each pid and with it the breadth-first order.
        if (seen.insert(p).second) unique.push_back(p);
    }
    return GetProcessGroupProcInfo(unique);
}

}  // namespace procports
