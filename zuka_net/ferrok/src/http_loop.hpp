#pragma once
// The engine's HTTP side: a libcurl multi handle driven by socket and timer events. A loop driver
// watches the sockets and the timer (the caller's event loop, or the engine's own thread when the
// caller gives none) and reports them; callers change a transfer's state under the loop's mutex.
// Whoever reports or changes something then does the work due, and hands the request callbacks to
// their executors after letting go of the mutex.

#include "internal.hpp"

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ferrok {

class HttpLoop;
struct Transfer;

// libcurl's callbacks reach the loop's private steps through this.
struct LoopAccess {
    static void head_complete(Transfer& t);
};

enum class Phase { created, started, awaiting_redirect, head_delivered, done };

struct Transfer : std::enable_shared_from_this<Transfer> {
    HttpLoop* loop = nullptr;
    EngineState* engine = nullptr;
    Cronet_UrlRequest* handle = nullptr;  // null once the caller destroyed it
    Cronet_UrlRequestCallback* callback = nullptr;
    Cronet_Executor* executor = nullptr;
    std::string url;
    std::string original_url;
    Cronet_UrlRequestParams params;
    Cronet_UploadDataProvider* provider = nullptr;
    Phase phase = Phase::created;

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The response being received.
    std::shared_ptr<Cronet_UrlResponseInfo> info;
    std::string location;
    std::string pending;
    bool write_paused = false;
    bool complete = false;
    CURLcode result = CURLE_OK;
    long os_errno = 0;
    std::string error_message;
    Cronet_Buffer* read_buffer = nullptr;
    bool cancel_requested = false;
    bool follow_requested = false;
    int redirects = 0;
    bool bypass_decompression = false;

    // The upload.
    std::int64_t upload_length = -1;
    std::string upload_pending;
    bool upload_final = false;
    bool read_in_flight = false;
    bool rewinding = false;
    bool upload_paused = false;
    bool provider_closed = false;
    std::optional<std::string> upload_error;
    Cronet_Buffer upload_buffer;
    Cronet_UploadDataSink* sink = nullptr;

    std::chrono::steady_clock::time_point started_at;
    struct Ended {
        const char* outcome;
        int status;
        std::int64_t duration_ms;
    };
    std::optional<Ended> ended;
    std::optional<std::string> request_log;

    ~Transfer();
};

class HttpLoop {
public:
    // Without a driver's functions, the loop runs on a thread of its own.
    HttpLoop(Cronet_Engine& engine, LoopDriver driver);
    ~HttpLoop();
    HttpLoop(const HttpLoop&) = delete;
    HttpLoop& operator=(const HttpLoop&) = delete;

    // Under m: queue a transfer for the loop's attention; the caller then runs act() or lets the
    // work under way pick it up.
    void mark(const std::shared_ptr<Transfer>& t) { dirty_.push_back(t); }
    // Under m: a runnable for the executor, handed over once the mutex is let go of.
    void post_later(Cronet_Executor* executor, Task fn) {
        outbox_.push_back({executor, new Cronet_Runnable{std::move(fn)}});
    }

    // Runs change() under the mutex, does the work due, lets go of the mutex and runs the posts.
    template <class F>
    void act(F&& change) {
        // The posts' vector is kept per thread, so that its room is reused (a post may act again).
        thread_local std::vector<Later> spare;
        std::vector<Later> out = std::move(spare);
        out.clear();
        {
            std::lock_guard lock(m);
            change();
            work();
            out.swap(outbox_);
        }
        for (auto& l : out) l.executor->execute(l.executor, l.runnable);
        out.clear();
        spare = std::move(out);
    }
    void on_socket(int fd, int events);
    void on_timer();

    std::mutex m;

private:
    friend struct LoopAccess;
    static int socket_cb(CURL* easy, curl_socket_t s, int what, void* loop, void* socketp);
    static curl_socket_t open_socket(void* loop, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* loop, curl_socket_t s);
    static int timer_cb(CURLM* multi, long ms, void* loop);
    // Under m: services the marked transfers and runs what libcurl has due now, until neither is left.
    void work();
    void action(curl_socket_t s, int events);
    void service(const std::shared_ptr<Transfer>& t);
    void start(const std::shared_ptr<Transfer>& t);
    void finished(const std::shared_ptr<Transfer>& t, CURLcode result);
    void fail(const std::shared_ptr<Transfer>& t, std::int32_t code, std::int32_t internal, std::string message);
    void detach(Transfer& t);
    void end(const std::shared_ptr<Transfer>& t, const char* outcome, int status);
    void unpause(Transfer& t);

    Cronet_Engine& engine_;
    LoopDriver driver_;
    CURLM* multi_ = nullptr;
    bool due_now_ = false;  // libcurl asked for its time-outs to be run at once
    std::vector<std::shared_ptr<Transfer>> dirty_;
    std::vector<std::shared_ptr<Transfer>> servicing_;  // the batch work() is on
    std::vector<std::shared_ptr<Transfer>> attached_;  // transfers whose easy handle is in the multi
    struct Later {
        Cronet_Executor* executor;
        Cronet_Runnable* runnable;
    };
    std::vector<Later> outbox_;
    std::vector<CURL*> idle_easy_;  // handles of finished transfers, for the next ones
    // The connection sockets libcurl opened through us: we hear before it closes them, so the
    // driver may keep them set up between transfers.
    std::vector<curl_socket_t> opened_;

    // The engine's own thread, when the caller drives nothing.
    struct OwnThread;
    std::unique_ptr<OwnThread> own_;
};

}  // namespace ferrok

struct Cronet_UrlRequest {
    std::shared_ptr<ferrok::Transfer> t;
};

struct Cronet_UploadDataSink {
    ferrok::Transfer* t;
};

struct Cronet_UploadDataProvider {
    Cronet_UploadDataProvider_GetLengthFunc get_length;
    Cronet_UploadDataProvider_ReadFunc read;
    Cronet_UploadDataProvider_RewindFunc rewind;
    Cronet_UploadDataProvider_CloseFunc close;
    Cronet_ClientContext context = nullptr;
    std::shared_ptr<ferrok::Transfer> transfer;  // set while a request uses it
};
