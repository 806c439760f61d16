#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace procports {

enum class NetFamily : int { V4 = 0, V6 = 1, Unknown = 2 };
enum class NetProtocol : int { Tcp = 0, Udp = 1, Unknown = 2 };
enum class PortStatus : int {
    Closed = 0,
    Listen = 1,
    SynSent = 2,
    SynRcvd = 3,
    Established = 4,
    FinWait1 = 5,
    FinWait2 = 6,
    CloseWait = 7,
    Closing = 8,
    LastAck = 9,
    TimeWait = 10,
    DeleteTcb = 11,
    Reserved = 12,
    Udp = 13,
    Unknown = 14,
};

const char* PortStatusToString(PortStatus status);
const char* NetProtocolToString(NetProtocol protocol);
const char* NetFamilyToString(NetFamily family);

struct NetworkAddress {
    std::string ip;          // empty when unknown
    std::uint16_t port = 0;  // host byte order
};

struct PortInfo {
    NetFamily family = NetFamily::Unknown;
    NetProtocol protocol = NetProtocol::Unknown;
    PortStatus status = PortStatus::Unknown;
    NetworkAddress local;
    NetworkAddress remote;
    std::int32_t pid = 0;
};

// Sets `ip` to the text form of an IPv4 or IPv6 address (empty for any other family) and
// `port` from network byte order.
void FillAddress(NetworkAddress& out, int family, const void* address, std::uint16_t port_network_order);

// The TCP and UDP sockets of one process, in the order of its descriptors; empty when the
// process does not exist or may not be inspected.
std::vector<PortInfo> GetProcessPorts(std::int32_t pid);
// The pid followed by all of its descendants, breadth first; empty for a pid below 1.
std::vector<std::int32_t> GetProcessTreePids(std::int32_t pid);
// The sockets of every pid given, one process after the other.
std::vector<PortInfo> GetProcessGroupProcInfo(const std::vector<std::int32_t>& pids);
// The sockets of a process and all of its descendants.
std::vector<PortInfo> GetProcessGroupPorts(std::int32_t pid);

}  // namespace procports
