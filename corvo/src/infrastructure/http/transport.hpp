#pragma once
// What carries the attempts of an event stream: the plain client here, the host's network stack
// later. The stream loop and the attempt are written once over this interface.

#include "infrastructure/http/header_map.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::http {

struct TransportRequest {
    std::string method;
    std::string url;
    HeaderMap headers;
    std::optional<std::string> body;
    bool bypass_proxy = false;              // go direct even when a system proxy is set
    std::chrono::milliseconds head_timeout; // from sending until the response head
    std::optional<std::chrono::milliseconds> connect_timeout;  // nothing: curl's own
};

struct TransportFailure {
    enum class Kind {
        head_timeout,   // no response head in time
        resolve_host,   // the host name did not resolve
        proxy_connect,  // the connection failed while a proxy was in use
        other,
    } kind = Kind::other;
    std::string text;
};

// The body of a response, read as it arrives. Dropping it ends the exchange.
class ResponseBody {
public:
    virtual ~ResponseBody() = default;
    // The next bytes; empty at the end of the body; the failure's text on a broken read.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> read() = 0;
    // The same, timed out once `deadline` has passed (at once when it has already); the body can
    // be read on afterwards.
    virtual boost::asio::awaitable<base::Waited<std::expected<std::string, std::string>>> read_before(
        base::SteadyTime deadline);
};

struct TransportResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<ResponseBody> body;
};

// Whose retry rules the stream loop follows for a transport's attempts. The host road retries by
// the time-out settings (`retryCount` attempts, `retryTimeout` pauses), takes an error status in
// `retryCode` as retryable and others, the internal-network and disconnect failures as final,
// never switches to the backup URL, and reads on after a final event until the server closes.
enum class StreamRoad { plain, host };

class StreamTransport {
public:
    virtual ~StreamTransport() = default;
    virtual StreamRoad road() const { return StreamRoad::plain; }
    // An attempt is being prepared and opens soon: a transport whose transfers run on a thread of
    // their own may wake that thread now, so that it is awake when the attempt comes.
    virtual void expect_open() {}
    virtual boost::asio::awaitable<std::expected<TransportResponse, TransportFailure>> open(TransportRequest request) = 0;
};

// The transport of clients that name none: the one start-up installs (the host's network stack
// when the host offers it), else nothing and the plain one is used.
void install_stream_transport(std::shared_ptr<StreamTransport> transport);
std::shared_ptr<StreamTransport> installed_stream_transport();

}  // namespace corvo::http
