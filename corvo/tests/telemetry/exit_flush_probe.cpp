// A program that records more monitoring events than one batch holds and returns from main at
// once, without the library's shutdown: the process-wide collector is then sending while the
// process exits. With an argument, the collector is a local socket that takes the connection and
// never answers, so the batch is still on its way when the statics go.

#include "ai_config/source.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

namespace {

// A listening socket on 127.0.0.1 that nobody accepts from: the kernel completes the connections.
int silent_listener(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvo;
    const bool silent = argc > 1 && std::string(argv[1]) == "silent";
    int listener = -1;
    if (silent) {
        int port = 0;
        listener = silent_listener(port);
        if (listener < 0) {
            std::fputs("no listening socket\n", stderr);
            return 2;
        }
        ai_config::BootConfig config;
        config.drelm.domain = "http://127.0.0.1:" + std::to_string(port);
        config.drelm.bid = "b1";
        ai_config::update_boot_config(config);
    }
    for (int i = 0; i < 45; ++i)
        telemetry::emit_drelm_event(telemetry::DrelmEmitForm::without_context, telemetry::DrelmEvent{}, nullptr,
                                    telemetry::DrelmEventName::free_text("kesto_corvo_toolcall"),
                                    boost::json::object{{"i", i}}, std::nullopt);
    if (silent) {
        // Returns once the first batch's connection is waiting to be accepted: the batch is on its way.
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10'000) != 1) {
            std::fputs("no batch was sent\n", stderr);
            return 3;
        }
    }
    return 0;
}
