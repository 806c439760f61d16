#pragma once
// The engine's HTTP side: one thread that drives a libcurl multi handle. Every transfer's state is
// guarded by the loop's mutex; callers change it and wake the loop, and the loop posts the
// request callbacks to the caller's executor after it let go of the mutex.

#include "internal.hpp"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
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
    std::optional<std::string> request_log;

    ~Transfer();
};

class HttpLoop {
public:
    explicit HttpLoop(EngineState& engine);
    ~HttpLoop();
    HttpLoop(const HttpLoop&) = delete;
    HttpLoop& operator=(const HttpLoop&) = delete;

    std::mutex m;
    // Under m: queue a transfer for the loop's attention and wake it.
    void mark(const std::shared_ptr<Transfer>& t);
    // Under m: queue a transfer for the loop's attention; the caller calls wake() once it let go
    // of m, so that the loop does not wake only to wait for the mutex.
    void enqueue(const std::shared_ptr<Transfer>& t) { dirty_.push_back(t); }
    void wake() { curl_multi_wakeup(multi_); }
    void post_later(std::function<void()> fn) { outbox_.push_back(std::move(fn)); }
    // Under m: serves a read from what was received already, without the loop's help when it can.
    void serve_read(const std::shared_ptr<Transfer>& t);
    // Under m: the posts waiting to go out; the caller runs them after letting go of m.
    std::vector<std::function<void()>> take_outbox() { return std::exchange(outbox_, {}); }

private:
    friend struct LoopAccess;
    void run();
    void service(const std::shared_ptr<Transfer>& t);
    void start(const std::shared_ptr<Transfer>& t);
    void finished(const std::shared_ptr<Transfer>& t, CURLcode result);
    void fail(const std::shared_ptr<Transfer>& t, std::int32_t code, std::int32_t internal, std::string message);
    void detach(Transfer& t);
    void end(const std::shared_ptr<Transfer>& t, const char* outcome, int status);
    void unpause(Transfer& t);

    EngineState& engine_;
    CURLM* multi_ = nullptr;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Transfer>> dirty_;
    std::vector<std::shared_ptr<Transfer>> attached_;  // transfers whose easy handle is in the multi
    std::vector<std::function<void()>> outbox_;
    std::thread thread_;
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
