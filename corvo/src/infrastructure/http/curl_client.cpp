#include "infrastructure/http/curl_client.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/hand_off.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace corvo::http {

namespace asio = boost::asio;

namespace {

// Body bytes held for a reader that has not taken them; beyond this the transfer pauses once curl's
// current call returns. Pausing from the body callback instead would make curl keep the rest of
// what it decoded from one read, which for a compressed body is unbounded by anything of ours;
// what comes past this bound meanwhile counts in the shared budget of decoded bodies.
constexpr std::size_t max_buffered = 256 * 1024;

void global_init() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// While the program loads, on one thread, as curl asks: set up later, on a worker, the TLS
// library's exit clean-up would be registered after the task runtime was built and would run
// before the runtime halts at exit, beneath a transfer still under way.
[[maybe_unused]] const bool set_up_at_load = (global_init(), true);

CurlFailure failure_of(CURLcode code, const char* detail) {
    CurlFailure f;
    f.code = static_cast<int>(code);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: f.kind = CurlFailure::Kind::resolve_host; break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PROXY: f.kind = CurlFailure::Kind::connect; break;
        default: f.kind = CurlFailure::Kind::other; break;
    }
    f.text = curl_easy_strerror(code);
    if (detail && *detail) {
        f.text += ": ";
        f.text += detail;
    }
    return f;
}

// The thread that drives the transfers of every client: curl's socket waits and timers live on a
// context of the task runtime that this one thread runs, stopped and joined with the runtime. A
// socket event is handled on the thread that polled it, with no runtime worker woken to poll on
// meanwhile, and a transfer's reader is woken once for all that one event brought.
asio::io_context::executor_type driver() { return base::task_runtime().dedicated("corvo-curl").get_executor(); }

// Easy handles kept for the next requests of a client: a fresh one costs curl's buffers and
// settings every time. A kept handle is reset before it is used again.
class EasyHandles {
public:
    static constexpr std::size_t kept = 16;
    EasyHandles() = default;
    EasyHandles(const EasyHandles&) = delete;
    EasyHandles& operator=(const EasyHandles&) = delete;
    ~EasyHandles() {
        for (CURL* e : idle_) curl_easy_cleanup(e);
    }

    CURL* take() {
        CURL* e = nullptr;
        {
            std::lock_guard lock(m_);
            if (!idle_.empty()) {
                e = idle_.back();
                idle_.pop_back();
            }
        }
        if (!e) return curl_easy_init();
        curl_easy_reset(e);
        return e;
    }

    // `e` is in no multi.
    void give(CURL* e) {
        {
            std::lock_guard lock(m_);
            if (idle_.size() < kept) {
                idle_.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }

private:
    std::mutex m_;
    std::vector<CURL*> idle_;
};

}  // namespace

struct CurlExchange::Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(asio::any_io_executor ex, std::shared_ptr<EasyHandles> handles)
        : handles(std::move(handles)), signal(std::move(ex)) {}
    ~Transfer() {
        // Only a handle whose transfer curl finished is kept; one dropped halfway goes.
        if (easy && finished) handles->give(easy);
        else if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
    std::shared_ptr<EasyHandles> handles;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    char errbuf[CURL_ERROR_SIZE]{};
    Multi* multi = nullptr;  // that runs it; outlives every call of curl's callbacks
    ResponseHead building;  // the header block being read (driver only)
    bool attached = false;  // in the multi (driver only)
    bool wake_due = false;  // the reader is to be woken after curl's current call (driver only)
    bool finished = false;  // curl reported the transfer done and it left the multi (driver only)
    bool pause_due = false;  // to be paused after curl's current call (driver only)

    std::mutex m;  // guards what follows, shared with the reader
    std::optional<ResponseHead> head;
    std::string buffered;
    BodyBudget::Share past_bound{decoded_body_budget()};  // what `buffered` holds past max_buffered
    bool paused = false;
    bool done = false;
    std::optional<CurlFailure> failure;

    Gate signal;  // the reader waits here for the head, bytes or the end
};

struct CurlExchange::Multi : std::enable_shared_from_this<Multi> {
    struct Socket {
        explicit Socket(asio::posix::stream_descriptor d) : descriptor(std::move(d)) {}
        asio::posix::stream_descriptor descriptor;  // on a duplicate of curl's socket
        int want = 0;
        bool reading = false;
        bool writing = false;
        bool closed = false;
    };

    Multi() : ex(driver()), timer(ex), multi(curl_multi_init()) {
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~Multi() {
        closing = true;
        for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
        transfers.clear();
        curl_multi_cleanup(multi);
        for (auto& [fd, s] : sockets) close_socket(*s);
        sockets.clear();
    }

    static void close_socket(Socket& s) {
        s.closed = true;
        boost::system::error_code ignored;
        s.descriptor.close(ignored);
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<Multi*>(userp);
        if (what == CURL_POLL_REMOVE) {
            auto it = self->sockets.find(fd);
            if (it != self->sockets.end()) {
                close_socket(*it->second);
                self->sockets.erase(it);
            }
            return 0;
        }
        if (self->closing) return 0;
        auto it = self->sockets.find(fd);
        if (it == self->sockets.end()) {
            int copy = ::dup(fd);
            if (copy < 0) return -1;
            auto s = std::make_shared<Socket>(asio::posix::stream_descriptor(self->ex, copy));
            it = self->sockets.emplace(fd, std::move(s)).first;
            if (what & CURL_POLL_OUT) {
                // A new socket waits for its connection, which on a near host is often made by now:
                // curl is asked at once to look for itself (event bits 0), and the socket waits for
                // what curl wants after that (a made connection needs no wait for writing).
                it->second->want = what;
                asio::defer(self->ex, [weak = self->weak_from_this(), fd, s = it->second] {
                    if (s->closed) return;
                    auto m = weak.lock();
                    if (!m) return;
                    m->action(fd, 0);
                    if (!s->closed) m->arm(fd, s);
                });
                return 0;
            }
        }
        it->second->want = what;
        self->arm(fd, it->second);
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* userp) {
        auto* self = static_cast<Multi*>(userp);
        if (self->closing) return 0;
        if (ms < 0) {
            self->timer.cancel();
            return 0;
        }
        if (ms == 0) {
            // "At once": run after this callback returns, on the driver, without a timer.
            self->timer.cancel();
            asio::defer(self->ex, [weak = self->weak_from_this()] {
                if (auto m = weak.lock()) m->action(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        self->timer.expires_after(std::chrono::milliseconds(ms));
        self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto m = weak.lock()) m->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
        auto wait = [&](asio::posix::descriptor_base::wait_type type, bool Socket::*pending, int poll, int event) {
            s.get()->*pending = true;
            auto ready = [weak = weak_from_this(), s, fd, pending, poll, event](boost::system::error_code ec) {
                s.get()->*pending = false;
                if (s->closed) return;
                auto m = weak.lock();
                if (!m) return;
                // Readiness curl stopped asking for meanwhile is not reported.
                if (!ec && (s->want & poll)) m->action(fd, event);
                if (!s->closed) m->arm(fd, s);
            };
            s->descriptor.async_wait(type, std::move(ready));
        };
        if ((s->want & CURL_POLL_IN) && !s->reading)
            wait(asio::posix::descriptor_base::wait_read, &Socket::reading, CURL_POLL_IN, CURL_CSELECT_IN);
        if ((s->want & CURL_POLL_OUT) && !s->writing)
            wait(asio::posix::descriptor_base::wait_write, &Socket::writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
    }

    void action(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        check_done();
        pause_full();
        wake_readers();
    }

    // Called from the body callback: the transfer is paused once curl's call has returned.
    void pause_later(Transfer& t) {
        if (t.pause_due) return;
        t.pause_due = true;
        full.push_back(t.shared_from_this());
    }

    void pause_full() {
        std::vector<std::shared_ptr<Transfer>> now;
        now.swap(full);
        for (auto& t : now) {
            t->pause_due = false;
            bool still_full = false;
            {
                std::lock_guard lock(t->m);
                still_full = t->paused;
            }
            // A reader that took the bytes meanwhile has asked for the transfer to go on.
            if (still_full && t->attached) curl_easy_pause(t->easy, CURLPAUSE_RECV);
        }
    }

    // Called from curl's callbacks: the reader is woken once curl's call has returned.
    void wake_later(Transfer& t) {
        if (t.wake_due) return;
        t.wake_due = true;
        due.push_back(t.shared_from_this());
    }

    void wake_readers() {
        std::vector<std::shared_ptr<Transfer>> now;
        now.swap(due);
        for (auto& t : now) {
            t->wake_due = false;
            t->signal.open();
        }
        // The list goes back with its room: a socket event that wakes a reader then costs no
        // allocation for the next one.
        now.clear();
        if (due.empty()) due.swap(now);
    }

    void check_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            CURLcode result = msg->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            auto t = it->second;
            curl_multi_remove_handle(multi, easy);
            t->attached = false;
            t->finished = true;
            transfers.erase(it);
            {
                std::lock_guard lock(t->m);
                t->done = true;
                if (result != CURLE_OK && !t->failure) t->failure = failure_of(result, t->errbuf);
                else if (!t->head) t->failure = failure_of(CURLE_GOT_NOTHING, "no response head");
            }
            wake_later(*t);
        }
    }

    void add(const std::shared_ptr<Transfer>& t) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            {
                std::lock_guard lock(t->m);
                t->done = true;
                t->failure = failure_of(CURLE_FAILED_INIT, "the request could not be started");
            }
            t->signal.open();
            return;
        }
        t->attached = true;
        transfers.emplace(t->easy, t);
    }

    void drop(const std::shared_ptr<Transfer>& t) {
        if (!t->attached) return;
        curl_multi_remove_handle(multi, t->easy);
        t->attached = false;
        transfers.erase(t->easy);
    }

    void resume(const std::shared_ptr<Transfer>& t) {
        // Unpausing hands over what curl held back at once, through the body callback.
        if (t->attached) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        pause_full();
        wake_readers();
    }

    asio::io_context::executor_type ex;  // the driver's: every member is used there only
    std::shared_ptr<EasyHandles> handles = std::make_shared<EasyHandles>();
    asio::steady_timer timer;
    CURLM* multi;
    bool closing = false;
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;
    std::vector<std::shared_ptr<Transfer>> due;  // readers to wake after curl's current call
    std::vector<std::shared_ptr<Transfer>> full;  // transfers to pause after curl's current call
};

namespace {

using Transfer = CurlExchange::Transfer;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->building = ResponseHead{};
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
            int status = 0;
            for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                status = status * 10 + (line[i] - '0');
            t->building.status = status;
        }
    } else if (line.empty()) {
        if (t->building.status >= 200) {
            {
                std::lock_guard lock(t->m);
                t->head = std::move(t->building);
            }
            t->building = ResponseHead{};
            // The reader is woken for the head at once, not after curl's call: it has the head's
            // work to do while curl goes on with the body, whose batch then wakes it again if
            // it waits by then.
            t->signal.open();
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->building.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::size_t len = size * count;
    bool full = false;
    {
        std::lock_guard lock(t->m);
        const std::size_t after = t->buffered.size() + len;
        if (after > max_buffered && !t->past_bound.hold(after - max_buffered)) {
            // The decoded bodies in flight would together pass their bound: the transfer ends
            // with the bound's error.
            t->failure = CurlFailure{CurlFailure::Kind::other, CURLE_FILESIZE_EXCEEDED, body_limit_text(t->past_bound.capacity())};
            return 0;
        }
        t->buffered.append(data, len);
        full = t->buffered.size() >= max_buffered;
        if (full) t->paused = true;
    }
    if (full) t->multi->pause_later(*t);
    t->multi->wake_later(*t);
    return len;
}

}  // namespace

CurlExchange::CurlExchange(std::shared_ptr<Multi> multi, std::shared_ptr<Transfer> transfer)
    : multi_(std::move(multi)), transfer_(std::move(transfer)) {}

CurlExchange::~CurlExchange() {
    // Whatever the driver does with the transfer from now on, it no longer touches the reader's
    // context, which may end as soon as this returns.
    transfer_->signal.leave();
    // The transfer ends on the driver, also one curl finished: dropping it there wakes the driver
    // between requests, which then finds the next one sooner than from a deep sleep (measured: a
    // drop without that wake made back-to-back requests slower).
    auto ex = multi_->ex;
    asio::post(ex, [m = std::move(multi_), t = std::move(transfer_)] { m->drop(t); });
}

namespace {

using Head = std::expected<ResponseHead, CurlFailure>;
using Bytes = std::expected<std::string, CurlFailure>;

CurlFailure wait_failure(boost::system::error_code ec) { return CurlFailure{CurlFailure::Kind::other, 0, ec.message()}; }

bool passed(const std::optional<base::SteadyTime>& deadline) {
    return deadline && *deadline <= std::chrono::steady_clock::now();
}

}  // namespace

asio::awaitable<base::Waited<std::expected<ResponseHead, CurlFailure>>> CurlExchange::wait_head(
    std::optional<base::SteadyTime> deadline, bool stoppable) {
    if (stopped(stoppable)) co_return std::unexpected(base::WaitEnd::cancelled);
    if (passed(deadline)) co_return std::unexpected(base::WaitEnd::timed_out);
    for (;;) {
        if (stopped(stoppable)) co_return std::unexpected(base::WaitEnd::cancelled);
        {
            std::lock_guard lock(transfer_->m);
            if (transfer_->head) co_return Head(*transfer_->head);
            if (transfer_->done)
                co_return Head(std::unexpected(transfer_->failure.value_or(failure_of(CURLE_GOT_NOTHING, "no response head"))));
        }
        auto ec = co_await transfer_->signal.wait(deadline);
        if (ec == asio::error::timed_out) co_return std::unexpected(base::WaitEnd::timed_out);
        if (ec) co_return Head(std::unexpected(wait_failure(ec)));
    }
}

asio::awaitable<base::Waited<std::expected<std::string, CurlFailure>>> CurlExchange::wait_bytes(
    std::optional<base::SteadyTime> deadline, bool stoppable) {
    if (stopped(stoppable)) co_return std::unexpected(base::WaitEnd::cancelled);
    if (passed(deadline)) co_return std::unexpected(base::WaitEnd::timed_out);
    for (;;) {
        if (stopped(stoppable)) co_return std::unexpected(base::WaitEnd::cancelled);
        std::string out;
        bool resume = false;
        {
            std::lock_guard lock(transfer_->m);
            if (!transfer_->buffered.empty()) {
                out.swap(transfer_->buffered);
                transfer_->past_bound.hold(0);
                resume = transfer_->paused;
                transfer_->paused = false;
            } else if (transfer_->done) {
                if (transfer_->failure) co_return Bytes(std::unexpected(*transfer_->failure));
                co_return Bytes(std::string());
            }
        }
        if (!out.empty()) {
            if (resume) asio::post(multi_->ex, [m = multi_, t = transfer_] { m->resume(t); });
            co_return Bytes(std::move(out));
        }
        auto ec = co_await transfer_->signal.wait(deadline);
        if (ec == asio::error::timed_out) co_return std::unexpected(base::WaitEnd::timed_out);
        if (ec) co_return Bytes(std::unexpected(wait_failure(ec)));
    }
}

asio::awaitable<std::expected<ResponseHead, CurlFailure>> CurlExchange::head() {
    auto waited = co_await wait_head(std::nullopt, false);
    co_return std::move(*waited);
}

asio::awaitable<std::expected<std::string, CurlFailure>> CurlExchange::read() {
    auto waited = co_await wait_bytes(std::nullopt, false);
    co_return std::move(*waited);
}

asio::awaitable<base::Waited<std::expected<ResponseHead, CurlFailure>>> CurlExchange::head_before(
    base::SteadyTime deadline) {
    return wait_head(deadline, true);
}

asio::awaitable<base::Waited<std::expected<std::string, CurlFailure>>> CurlExchange::read_before(
    base::SteadyTime deadline) {
    return wait_bytes(deadline, true);
}

void CurlExchange::stop_on(base::CancellationToken token) {
    stop_hook_.reset();
    stop_ = std::move(token);
    stop_hook_ = stop_->on_cancel([weak = std::weak_ptr<Transfer>(transfer_)] {
        if (auto t = weak.lock()) t->signal.open();
    });
}

CurlClient::CurlClient(asio::any_io_executor ex, std::optional<std::string> proxy, std::optional<std::string> no_proxy)
    : ex_(std::move(ex)), proxy_(std::move(proxy)), no_proxy_(std::move(no_proxy)) {
    global_init();
    auto ca_file = base::read_env(base::env::http_ca_file).value;
    if (ca_file && !ca_file->empty()) ca_file_ = std::move(*ca_file);
    // The pool goes on the driver, once the client and the exchanges still running on it are gone.
    multi_ = std::shared_ptr<CurlExchange::Multi>(new CurlExchange::Multi(), [](CurlExchange::Multi* m) {
        auto driver_ex = m->ex;
        asio::post(driver_ex, [gone = std::unique_ptr<CurlExchange::Multi>(m)] {});
    });
}

CurlClient::~CurlClient() = default;

void CurlClient::wake_driver() { asio::post(driver(), [] {}); }

std::unique_ptr<CurlExchange> CurlClient::start(CurlRequest request, TransferOptions options) {
    auto t = std::make_shared<Transfer>(ex_, multi_->handles);
    CURL* e = t->handles->take();
    t->easy = e;
    t->multi = multi_.get();
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Addresses come from model configurations and the relay: only the web, never a local file
    // (file://) or a raw socket (gopher://, telnet://, dict://...).
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 5L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (options.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::max<std::int64_t>(1, options.connect_timeout->count())));
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
    if (proxy_ && no_proxy_) curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_->c_str());
    if (ca_file_) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file_->c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        t->body = request.body.value_or("");
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    for (const auto& [name, value] : request.headers) {
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    if (!request.headers.contains("Expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    (void)driver();  // started again when the library's shutdown ended it
    asio::post(multi_->ex, [m = multi_, t] { m->add(t); });
    return std::make_unique<CurlExchange>(multi_, std::move(t));
}

}  // namespace corvo::http
