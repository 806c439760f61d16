// Fetches and WebSocket connections through a scripted host network table: what the host is
// handed, how its callbacks reach the waiting request, cancellation, bounds, and body decoding.

#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_net.hpp"
#include "zuka/ipc/host_ws.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zuka::net;

namespace {

// The strings are copied out of the host's record while Fetch runs, so a test can still look at
// them after the call has returned. body_null and headers_null keep a NULL pointer apart from an
// empty value.
struct FetchSeen {
    std::string id, method, url, body;
    bool body_null = false, headers_null = false;
    std::uint64_t headers_count = 0;
    HeaderList headers;
};

// ws_connect_slot fills this by position, so the order of the fields must match its initialiser:
// setting0, timeout_ms, setting2, setting3, reserved. They share one type, and swapping two would
// still compile.
struct WsSeen {
    std::string id, url;
    std::int32_t s0 = -1, timeout_ms = -1, s2 = -1, s3 = -1, reserved = -1;
    HeaderList headers;
};

// The host: records every call; `on_fetch` and `on_ws_start` play its answers.
struct ScriptedHost {
    // Guards the records and the scripts. It is not recursive, so the table functions let go of it
    // before they run a script.
    std::mutex m;
    bool offered = true;
    std::vector<FetchSeen> fetches;
    std::vector<std::string> cancels;
    std::vector<WsSeen> connects;
    std::vector<std::string> calls;  // WsStart/WsSend/WsClose/WsRelease with their id
    std::vector<std::string> sent;
    std::function<void(const std::string&)> on_fetch;
    std::function<void(const std::string&)> on_ws_start;
    std::function<void(const std::string&)> on_ws_connect;
    // Set only while the on_fetch script runs. A script that wants to answer with the very pointer
    // it was handed, not a copy of the text, takes request_id from here.
    const HostFetchRequest* fetching = nullptr;  // the record of the Fetch being answered

    // Leaves `fetching` alone, since fetch clears that itself. Dropping the scripts matters as
    // much as clearing the records: some capture locals of a test by reference and must not be run
    // after it.
    void reset() {
        std::lock_guard lock(m);
        offered = true;
        fetches.clear();
        cancels.clear();
        connects.clear();
        calls.clear();
        sent.clear();
        on_fetch = nullptr;
        on_ws_start = nullptr;
        on_ws_connect = nullptr;
    }
    // A copy made under the lock, so the caller can compare it while another thread is still
    // adding cancels.
    std::vector<std::string> cancelled() {
        std::lock_guard lock(m);
        return cancels;
    }
};
// Allocated and not freed, so a detached thread that calls in while the process exits still finds
// a live mutex.
ScriptedHost& host = *new ScriptedHost();

// Plays the host's Fetch: copies the request, records it, then lets the script answer on the same
// thread before returning. With no script the request stays open, which some tests rely on.
void fetch(const HostFetchRequest* r) {
    FetchSeen seen{r->request_id, r->method, r->url, {}, r->body == nullptr, r->headers == nullptr, r->headers_count, {}};
    // The length decides, not a terminator, so a NUL byte inside a body is kept.
    if (r->body) seen.body.assign(reinterpret_cast<const char*>(r->body), r->body_len);
    for (std::uint64_t i = 0; i < r->headers_count; ++i) seen.headers.emplace_back(r->headers[i].name, r->headers[i].value);
    std::function<void(const std::string&)> script;
    {
        // The script is copied here and run after the lock is released. Its callbacks can make the
        // library call cancel, which takes the same mutex and would deadlock if it were still
        // held.
        std::lock_guard lock(host.m);
        host.fetches.push_back(seen);
        script = host.on_fetch;
    }
    host.fetching = r;
    if (script) script(seen.id);
    host.fetching = nullptr;
}
void cancel(const char* id) {
    std::lock_guard lock(host.m);
    host.cancels.emplace_back(id);
}
// Recorded in `connects` and not in `calls`, so the call list of a connection begins with WsStart.
// The script runs before WsStart, which is how a refusal inside WsConnect is played.
void ws_connect_slot(const HostWsConnectRequest* r) {
    WsSeen seen{r->ws_id, r->url, r->setting0, r->timeout_ms, r->setting2, r->setting3, r->reserved, {}};
    for (std::uint32_t i = 0; i < r->headers_count; ++i) seen.headers.emplace_back(r->headers[i].name, r->headers[i].value);
    std::function<void(const std::string&)> script;
    {
        std::lock_guard lock(host.m);
        host.connects.push_back(seen);
        script = host.on_ws_connect;
    }
    if (script) script(seen.id);
}
void ws_start(const char* id) {
    std::function<void(const std::string&)> script;
    {
        std::lock_guard lock(host.m);
        // Logged before the script runs, so whatever the script sets off comes behind WsStart in
        // the list.
        host.calls.push_back(std::string("WsStart ") + id);
        script = host.on_ws_start;
    }
    if (script) script(id);
}
void ws_send(const char* id, const char* msg, std::uint64_t len) {
    std::lock_guard lock(host.m);
    host.calls.push_back(std::string("WsSend ") + id);
    host.sent.emplace_back(msg, len);
}
void ws_close(const char* id) {
    std::lock_guard lock(host.m);
    host.calls.push_back(std::string("WsClose ") + id);
}
void ws_release(const char* id) {
    std::lock_guard lock(host.m);
    host.calls.push_back(std::string("WsRelease ") + id);
}
// The slots are filled by position. cancel, ws_start, ws_close and ws_release share one signature,
// so the compiler would not notice if two of them changed places.
const BB_ZukaNetServerTable table{fetch, cancel, ws_connect_slot, ws_start, ws_send, ws_close, ws_release};

// `offered` is looked at on each call, so a test can withdraw the table after earlier requests
// have used it. Any other interface name gets a null pointer.
const void* getter(const char* name) {
    std::lock_guard lock(host.m);
    return host.offered && std::string_view(name) == BB_ZUKANET_SERVER_NAME ? &table : nullptr;
}

// What the library hands the host as its callbacks.
const BP_ZukaNetTable& callbacks() {
    return *static_cast<const BP_ZukaNetTable*>(BP_GetInterface("BP_ZUKANET_CLIENT;1.0"));
}

// Runs a coroutine on the library's runtime and blocks the test thread for its result. The
// optional holds the result, so T needs no default constructor here, and it is shared so that a
// coroutine finishing after the timeout still writes to live memory.
template <class T>
T run(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    auto f = asio::co_spawn(
        corvo::base::task_runtime().io(),
        [](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
            // The awaitable and the optional are parameters and not captures: the coroutine frame
            // keeps its parameters, while captures would go with the temporary lambda at the first
            // suspension.
            out->emplace(co_await std::move(a));
        }(std::move(a), out),
        asio::use_future);
    // Turns a callback that never reaches its request into a failed test instead of a hang.
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no result within 30 s");
    // Rethrows what the coroutine threw. It has to come before the optional is read, which is
    // empty in that case.
    f.get();
    return std::move(**out);
}

// The pairs point into `headers`, which is a parameter by value and so lives until the callback
// has returned. Without headers the host passes a null array and a count of 0.
void started(const std::string& id, std::int32_t status = 200, HeaderList headers = {}) {
    std::vector<HostHeaderPair> pairs;
    for (auto& [k, v] : headers) pairs.push_back({k.c_str(), v.c_str()});
    callbacks().on_response_started(id.c_str(), status, "OK", pairs.empty() ? nullptr : pairs.data(), pairs.size());
}
// The id goes out as the caller's own copy, so the library sees equal text at a different address
// from the request_id it handed over.
void data(const std::string& id, std::string_view bytes) {
    callbacks().on_data_received(id.c_str(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
void complete(const std::string& id, std::int32_t code) { callbacks().on_complete(id.c_str(), code); }

class HostNet : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zuka::ffi::set_host_getter(getter); }
    // The unread limit is set outside the host object, so reset does not cover it. Tests lower it
    // to 4, 8 or 1000 bytes; this puts it back to 64 MiB, 67108864 bytes, before the next one.
    void SetUp() override {
        host.reset();
        set_unread_limit(64ull << 20);
    }
    void TearDown() override { host.reset(); }
};

NetRequest request(std::string method = "POST") { return NetRequest::create(method, "https://example.test/api"); }

// Every item a body stream gives until it ends, a failure as "error: " and its text.
std::vector<std::string> body_items(NetBodyStream& body) {
    // An empty outer optional is the end; a filled one holds either a chunk or a failure. A
    // failure does not stop the loop, so a test using this also shows that the stream ends after
    // its error.
    std::vector<std::string> items;
    for (;;) {
        auto item = run(body.next());
        if (!item) break;
        items.push_back(*item ? **item : "error: " + item->error().display());
    }
    return items;
}

TEST_F(HostNet, HandsTheHostItsRequestWithTheIdAsLastHeader) {
    // The explicit length 4 keeps the NUL in the method. Handed on as it is, the host would read
    // the C string as GE; it has to see GET.
    auto plain = send(NetRequest::create(std::string_view("GE\0T", 4), "https://example.test/api"));
    ASSERT_TRUE(plain);
    auto r = request();
    push_header(r, "content-type", "application/json");
    // The caller's own x-request-id is kept, and the library still adds its id behind it, so the
    // host gets that name twice and the last one is the real id.
    push_header(r, "x-request-id", "mine");
    push_header(r, "bad", std::string_view("v\0x", 3));  // left out, the request goes on
    r.body = "{\"a\":1}";
    auto sent = send(std::move(r));
    ASSERT_TRUE(sent);

    // send has called Fetch by the time it returns, so both records are there without a wait.
    ASSERT_EQ(host.fetches.size(), 2u);
    const auto& first = host.fetches[0];
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.headers_count, 1u);
    EXPECT_EQ(first.headers, (HeaderList{{"x-request-id", first.id}}));
    EXPECT_TRUE(first.body_null);
    const auto& second = host.fetches[1];
    EXPECT_EQ(second.headers, (HeaderList{{"content-type", "application/json"}, {"x-request-id", "mine"},
                                          {"x-request-id", second.id}}));
    EXPECT_EQ(second.body, "{\"a\":1}");
    for (const auto& f : host.fetches) {
        // 40 characters are the 4 of the prefix and 36 more.
        EXPECT_EQ(f.id.size(), 40u);
        EXPECT_TRUE(f.id.starts_with("req_"));
    }
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(sent->request_id, second.id);
    // No script answered, so the request is still open, and `sent` is still alive to hold it.
    EXPECT_TRUE(registry_contains(second.id));
}

TEST_F(HostNet, NoTableIsAnOrdinaryFailure) {
    // Both ways of sending must report the missing table as an error value, with nothing thrown.
    host.offered = false;
    auto sent = send(request());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code_name(), "E_IFACE_UNAVAILABLE");
    EXPECT_EQ(sent.error().display(), "interface unavailable");
    auto whole = run(send_async(request()));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().display(), "interface unavailable");
}

// How the host answers, the whole response that comes of it, and whether it was cancelled.
struct WholeCase {
    const char* name;
    std::function<void(const std::string&)> answer;
    bool ok;
    // The body when `ok` is set, otherwise the text of the error.
    std::string body_or_error;
    // The HTTP status when `ok` is set, otherwise the host's completion code. A success that came
    // without a head therefore expects 0 here and still fails.
    std::int32_t code;
    bool cancelled;
};

TEST_F(HostNet, WholeResponses) {
    std::vector<WholeCase> cases{
        {"head, two chunks, success",
         [](const std::string& id) { started(id, 201, {{"Content-Type", "text/plain"}}); data(id, "ab"); data(id, "cd"); complete(id, 0); },
         true, "abcd", 201, false},
        {"from another thread, later",
         [](const std::string& id) {
             // The id is captured by value because the script's argument is gone by the time the
             // thread runs. The 20 ms let Fetch return first, so the answer meets a request that
             // is already waiting.
             std::thread([id] { std::this_thread::sleep_for(20ms); started(id); data(id, "x"); complete(id, 0); }).detach();
         },
         true, "x", 200, false},
        {"within Fetch, with the very id text it was handed",
         [](const std::string&) {
             // The pointer from the host's record itself; the neighbouring cases pass a copy. Both
             // must find the same request.
             const char* id = host.fetching->request_id;
             callbacks().on_response_started(id, 200, "OK", nullptr, 0);
             callbacks().on_data_received(id, reinterpret_cast<const std::uint8_t*>("xy"), 2);
             callbacks().on_complete(id, 0);
         },
         true, "xy", 200, false},
        {"within Fetch, a chunk for another id is not this request's",
         [](const std::string& id) {
             started(id);
             data(id, "a");
             // Changes only the last character: an id ending in 0 now ends in 1, any other ends in
             // 0. Length and the first 39 characters agree, so only a comparison of the whole id
             // keeps "other" out of the body.
             data(id.substr(0, 39) + (id.back() == '0' ? "1" : "0"), "other");
             complete(id, 0);
         },
         true, "a", 200, false},
        {"within Fetch, after what another thread gave meanwhile",
         [](const std::string& id) {
             // The join makes the other thread's head and chunk arrive while Fetch is still on the
             // stack. If the library held a lock across Fetch that its callbacks need, the join
             // would not return. The order must then be "a" before "b".
             std::thread([id] { started(id, 202); data(id, "a"); }).join();
             data(id, "b");
             complete(id, 0);
         },
         true, "ab", 202, false},
        {"success without a head", [](const std::string& id) { complete(id, 0); }, false, "completed before start", 0, false},
        {"failure code", [](const std::string& id) { started(id); complete(id, -2); }, false,
         "network request failed: system exception (code: -2)", -2, false},
        {"ignored callbacks, then an end",
         [](const std::string& id) {
             // These five calls must leave the request untouched: no id, no data, no length, an id
             // that is not UTF-8, and a completion without an id. Had one counted, the status
             // would not be 204 or the body would not be empty.
             callbacks().on_response_started(nullptr, 200, nullptr, nullptr, 0);
             callbacks().on_data_received(id.c_str(), nullptr, 3);
             callbacks().on_data_received(id.c_str(), reinterpret_cast<const std::uint8_t*>("z"), 0);
             callbacks().on_data_received("\xff\xfe", reinterpret_cast<const std::uint8_t*>("z"), 1);
             callbacks().on_complete(nullptr, 0);
             // a NULL status text, a NULL array with a count, a pair with a NULL value
             callbacks().on_response_started(id.c_str(), 204, nullptr, nullptr, 3);
             // The head above counts in spite of its null pointers; otherwise this success would
             // end as "completed before start".
             complete(id, 0);
         },
         true, "", 204, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records too, so fetches.at(0) below is the request of this case.
        host.reset();
        host.on_fetch = c.answer;
        auto got = run(send_async(request()));
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(got->buffered, c.body_or_error);
            EXPECT_EQ(got->status, c.code);
            // A whole response carries its body in `buffered` and has no event stream left to
            // read.
            EXPECT_FALSE(got->events);
        } else {
            EXPECT_EQ(got.error().display(), c.body_or_error);
            EXPECT_EQ(got.error().host_code, c.code);
        }
        EXPECT_EQ(host.cancelled().empty(), !c.cancelled);
        // A finished request leaves the registry whether it succeeded or failed.
        EXPECT_FALSE(registry_contains(host.fetches.at(0).id));
    }
}

TEST_F(HostNet, HeadersOfTheHeadSkipNullPairsAndBlankBadText) {
    host.on_fetch = [](const std::string& id) {
        // Four pairs go in and two come out: a null name or a null value drops the pair, while a
        // value that is not UTF-8 becomes empty and keeps its name. The array ends with the
        // script, so the library must have copied the text by then.
        HostHeaderPair pairs[] = {{"a", "1"}, {"b", nullptr}, {nullptr, "x"}, {"c", "\xff"}};
        callbacks().on_response_started(id.c_str(), 200, "OK", pairs, 4);
        complete(id, 0);
    };
    auto got = run(send_async(request()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->headers, (HeaderList{{"a", "1"}, {"c", ""}}));
    EXPECT_EQ(got->status_text, "OK");
}

TEST_F(HostNet, DroppingAStartedResponseCancelsAndLateCallbacksFindNothing) {
    // "lost" comes before the head and is dropped. There is no completion, so the request is still
    // running at the host when the body goes out of scope.
    host.on_fetch = [](const std::string& id) { data(id, "lost"); started(id); data(id, "one"); };
    std::string id;
    {
        auto resp = run(send_streaming(request()));
        ASSERT_TRUE(resp);
        // Copied first, because the response is moved into the body stream below.
        id = resp->request_id;
        EXPECT_TRUE(resp->buffered.empty());
        NetBodyStream body(std::move(*resp));
        auto first = run(body.next());
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, "one");  // the chunk before the head is not part of the body
    }
    // Exactly one cancel, made by the destructor of the body at the end of the scope above.
    EXPECT_EQ(host.cancelled(), std::vector<std::string>{id});
    EXPECT_FALSE(registry_contains(id));
    data(id, "late");  // only logged
    complete(id, 0);
}

TEST_F(HostNet, CallbacksWithinFetchAfterTheCompletionFindNothing) {
    // The same sequence runs with the host's own id pointer and with a copy, since a request that
    // has ended must be gone for both.
    for (bool own_text : {false, true}) {
        SCOPED_TRACE(own_text ? "the id text it was handed" : "a copy of the id");
        host.reset();
        host.on_fetch = [own_text](const std::string& copy) {
            const std::string id = own_text ? std::string() : copy;
            const char* p = own_text ? host.fetching->request_id : id.c_str();
            callbacks().on_response_started(p, 200, "OK", nullptr, 0);
            callbacks().on_data_received(p, reinterpret_cast<const std::uint8_t*>("a"), 1);
            // The first completion decides. The chunk and the success code that follow within the
            // same Fetch must neither add to the body nor replace the 7.
            callbacks().on_complete(p, 7);
            callbacks().on_data_received(p, reinterpret_cast<const std::uint8_t*>("late"), 4);
            callbacks().on_complete(p, 0);
        };
        auto resp = run(send_streaming(request()));
        ASSERT_TRUE(resp);
        NetBodyStream body(std::move(*resp));
        EXPECT_EQ(body_items(body), (std::vector<std::string>{"a", "error: stream completed with error code 7"}));
    }
}

TEST_F(HostNet, AReadBodyLeavesTheHostAlone) {
    host.on_fetch = [](const std::string& id) { started(id); data(id, "a"); data(id, "b"); complete(id, 0); };
    auto resp = run(send_streaming(request()));
    ASSERT_TRUE(resp);
    auto body = run(bytes(std::move(*resp)));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "ab");
    // The host had already completed the request, so letting go of it gives nothing to cancel.
    EXPECT_TRUE(host.cancelled().empty());
}

TEST_F(HostNet, ABodyStreamEndsWithTheHostsFailure) {
    host.on_fetch = [](const std::string& id) { started(id); data(id, "a"); data(id, "b"); complete(id, 7); };
    auto resp = run(send_streaming(request()));
    ASSERT_TRUE(resp);
    NetBodyStream body(std::move(*resp));
    const auto items = body_items(body);
    // The chunks that came before the failure are still delivered, in order, and the failure is
    // the last item.
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "error: stream completed with error code 7"}));
    EXPECT_TRUE(host.cancelled().empty());
}

TEST_F(HostNet, AWholeBodyAsAStreamIsOneChunk) {
    host.on_fetch = [](const std::string& id) { started(id); data(id, "a"); data(id, "b"); complete(id, 0); };
    auto resp = run(send_async(request()));
    ASSERT_TRUE(resp);
    // send_async has already joined "a" and "b" into its buffer, so the stream gives them as one
    // item and then ends.
    NetBodyStream body(std::move(*resp));
    auto first = run(body.next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "ab");
    EXPECT_FALSE(run(body.next()));
}

// A chunk says whether its copy found only ASCII bytes.
TEST_F(HostNet, ABodyChunkSaysWhetherItIsAscii) {
    host.on_fetch = [](const std::string& id) {
        started(id);
        data(id, "plain");
        data(id, "caf\xC3\xA9");
        // The one byte over 0x7F is the last of 101, behind 100 ASCII bytes. A check that looks
        // only at the start, or at full blocks of 8 (96 bytes), would miss it. The byte itself is
        // passed on unchanged.
        data(id, std::string(100, 'x') + "\xFF");
        complete(id, 0);
    };
    auto resp = run(send_streaming(request()));
    ASSERT_TRUE(resp);
    NetBodyStream body(std::move(*resp));
    std::vector<std::pair<std::string, bool>> chunks;
    for (;;) {
        auto item = run(body.next_chunk());
        if (!item) break;
        ASSERT_TRUE(*item) << item->error().display();
        chunks.emplace_back((*item)->bytes, (*item)->ascii);
    }
    EXPECT_EQ(chunks, (std::vector<std::pair<std::string, bool>>{
                          {"plain", true}, {"caf\xC3\xA9", false}, {std::string(100, 'x') + "\xFF", false}}));
}

TEST_F(HostNet, AnUnreadBacklogOverTheBoundCancelsTheHostRequest) {
    set_unread_limit(8);
    // All of this arrives before anything is read. The first 5 bytes fit into 8; the next 5 would
    // make 10, so they are refused and the host request is cancelled. The reader still gets
    // "12345", then the error, then the end.
    host.on_fetch = [](const std::string& id) { started(id); data(id, "12345"); data(id, "67890"); data(id, "more"); };
    auto resp = run(send_streaming(request()));
    ASSERT_TRUE(resp);
    const std::string id = resp->request_id;
    NetBodyStream body(std::move(*resp));
    auto first = run(body.next());
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, "12345");
    auto second = run(body.next());
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error().code_name(), "E_BODY_TOO_LARGE");
    EXPECT_EQ(second->error().display(), "response body over the limit of 8 bytes");
    EXPECT_FALSE(run(body.next()));
    // One cancel in all, although another chunk followed the one that broke the bound.
    EXPECT_EQ(host.cancelled(), std::vector<std::string>{id});
    EXPECT_FALSE(registry_contains(id));

    host.reset();
    set_unread_limit(4);
    host.on_fetch = [](const std::string& id) { started(id); data(id, "123"); complete(id, 0); };
    EXPECT_TRUE(run(send_async(request())));  // within the bound

    host.reset();
    // 3 and 2 bytes make 5, over the bound of 4. Collecting a whole response is bounded like a
    // stream, and the success code that follows does not hide the error.
    host.on_fetch = [](const std::string& id) { started(id); data(id, "123"); data(id, "45"); complete(id, 0); };
    auto whole = run(send_async(request()));
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().code_name(), "E_BODY_TOO_LARGE");
    EXPECT_EQ(whole.error().display(), "response body over the limit of 4 bytes");
    EXPECT_EQ(host.cancelled(), std::vector<std::string>{host.fetches.at(0).id});
    EXPECT_FALSE(registry_contains(host.fetches.at(0).id));
}

// What has come is taken without a wait; the reader learns when it would have to wait, and that
// the stream has ended once it took the last event, even while the host's thread is still on its
// way out of the completion.
TEST_F(HostNet, AChunkThatCameIsTakenWithoutAWait) {
    std::jthread host_thread;
    std::promise<void> go_on;  // given up before the thread is joined, should the test stop early
    host.on_fetch = [&](const std::string& id) {
        started(id);
        data(id, "a");
        data(id, "b");
        // get_future works once per promise, so this script can answer a single request only.
        host_thread = std::jthread([id, later = go_on.get_future()] {
            // wait returns both when the promise is set and when it is destroyed unset. Locals go
            // in reverse order, so an early return destroys go_on first and host_thread can then
            // be joined; declared the other way round, the join would hang.
            later.wait();
            data(id, "c");
            complete(id, 7);
        });
    };
    auto resp = run(send_streaming(request()));
    ASSERT_TRUE(resp);
    NetBodyStream body(std::move(*resp));
    // "none" stands for two things: nothing has come yet, or the stream has ended. Only `waits`
    // tells them apart, true for the first and false for the second.
    auto ready = [&body](bool& waits) {
        auto item = body.ready_chunk(waits);
        return !item ? std::string("none") : *item ? (*item)->bytes : "error: " + item->error().display();
    };
    // Starts as true so that the check after the first chunk shows the call really cleared it.
    bool waits = true;
    EXPECT_EQ(ready(waits), "a");
    EXPECT_FALSE(waits);
    EXPECT_EQ(ready(waits), "b");
    EXPECT_EQ(ready(waits), "none");
    EXPECT_TRUE(waits);
    go_on.set_value();
    auto later = run(body.next_chunk());
    ASSERT_TRUE(later && *later);
    EXPECT_EQ((*later)->bytes, "c");
    auto failed = run(body.next_chunk());
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().display(), "stream completed with error code 7");
    EXPECT_EQ(ready(waits), "none");  // the end
    EXPECT_FALSE(waits);
}

// Chunks that came within Fetch are read first, then the reader waits for the rest from another
// thread: the body comes whole and in order, and what was read no longer counts against the bound.
TEST_F(HostNet, AStreamReadAcrossTheWaitKeepsItsOrderAndItsBound) {
    // The body is 250 chunks of 5 bytes, 1250 in all and over this bound. It passes only if the
    // 500 bytes already read are taken off before the other 750 arrive.
    set_unread_limit(1000);
    // Adding 1000 keeps every number at four digits, c1000 to c1249, so the sizes are equal and a
    // chunk out of place shows in the joined text.
    auto chunk = [](int i) { return "c" + std::to_string(1000 + i); };  // 5 bytes each
    auto first_read = std::make_shared<std::promise<void>>();
    host.on_fetch = [chunk, first_read](const std::string& id) {
        started(id);
        for (int i = 0; i < 100; ++i) data(id, chunk(i));
        std::thread([id, chunk, done = first_read->get_future().share()] {
            done.wait();
            std::this_thread::sleep_for(20ms);  // the reader waits by now
            for (int i = 100; i < 250; ++i) data(id, chunk(i));
            complete(id, 0);
        }).detach();
    };
    auto resp = run(send_streaming(request()));
    ASSERT_TRUE(resp);
    NetBodyStream body(std::move(*resp));
    std::string got;
    for (;;) {
        auto item = run(body.next());
        if (!item) break;
        ASSERT_TRUE(*item) << item->error().display();
        got += **item;
        // Hit once, after the 100th chunk. The sum grows in steps of 5 and does not come back to
        // 500, so the promise is not set twice, which would throw.
        if (got.size() == 500) first_read->set_value();
    }
    std::string expected;
    for (int i = 0; i < 250; ++i) expected += chunk(i);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(host.cancelled().empty());
}

// A byte order mark decides first, then a known charset label. Without either, the bytes are taken
// as UTF-8 if they are valid and as GB18030 if not.
TEST(DecodeText, ByCharsetBomOrFallback) {
    struct Case {
        const char* name;
        HeaderList headers;
        std::string bytes;
        std::string text;
    };
    const std::string gbk_zhong = "\xD6\xD0";  // 中 in GBK and GB18030
    // Strings with a NUL byte carry an explicit length, or they would be cut there. FF FE is kept
    // in a literal of its own because a following A would be read as another hex digit of the
    // escape.
    std::vector<Case> cases{
        {"GBK by its label", {{"Content-Type", "text/html; charset=GBK"}}, gbk_zhong, "中"},
        {"quoted label", {{"content-type", "text/html; charset=\"gb2312\""}}, gbk_zhong, "中"},
        {"no charset, not UTF-8: GB18030", {{"content-type", "text/plain"}}, gbk_zhong, "中"},
        {"no header, UTF-8", {}, "caf\xC3\xA9", "café"},
        {"latin1 label is windows-1252", {{"Content-Type", "text/plain;charset=ISO-8859-1"}}, "caf\xE9 \x80", "café €"},
        {"unknown label: next header", {{"Content-Type", "x; charset=nope"}, {"CONTENT-TYPE", "x; charset=koi8-r"}}, "\xC1", "а"},
        {"BOM wins over the label", {{"Content-Type", "text/plain; charset=gbk"}}, std::string("\xFF\xFE" "A\0", 4), "A"},
        {"UTF-16BE BOM without label", {}, std::string("\xFE\xFF\0B", 4), "B"},
        {"labelled UTF-8 with a bad byte", {{"Content-Type", "a; charset=utf-8"}}, "a\xFF", "a\xEF\xBF\xBD"},
        {"Shift_JIS", {{"Content-Type", "a; charset=shift_jis"}}, "\x82\xA0", "あ"},
        {"replacement", {{"Content-Type", "a; charset=iso-2022-kr"}}, "abc", "\xEF\xBF\xBD"},
        {"x-user-defined", {{"Content-Type", "a; charset=x-user-defined"}}, "a\x80", "a\xEF\x9E\x80"},
        {"label cut at a quote", {{"Content-Type", "a; charset=\"utf-16le\";x"}}, std::string("C\0", 2), "C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_text(c.headers, c.bytes), c.text);
    }
}

// ---- WebSocket ----

WsConnectSettings ws_settings(std::chrono::nanoseconds timeout = 10s) {
    return WsConnectSettings{"ws://127.0.0.1:9/tunnel/t1", std::string("jsonrpc-2.0"), {}, timeout};
}

TEST_F(HostNet, WsConnectHandsOverThreeHeaderPairsAndItsTimeout) {
    // Status 0 within WsStart reports the connection as open, and ws_connect returns only after
    // that.
    host.on_ws_start = [](const std::string& id) { callbacks().on_ws_status_changed(id.c_str(), 0); };
    auto conn = run(ws_connect(ws_settings()));
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_EQ(host.connects.size(), 1u);
    const auto& seen = host.connects[0];
    EXPECT_EQ(seen.headers, (HeaderList{{"Sec-WebSocket-Protocol", "jsonrpc-2.0"}, {"x-bridge-transport", "zuka"},
                                        {"User-Agent", "VemoClient/Pylox"}}));
    EXPECT_EQ(seen.timeout_ms, 10000);
    EXPECT_EQ((std::vector<std::int32_t>{seen.s0, seen.s2, seen.s3, seen.reserved}), (std::vector<std::int32_t>{0, 1, 1, 0}));
    EXPECT_EQ(seen.id.size(), 36u);
    EXPECT_EQ(conn->id(), seen.id);
    // 30 days are 2592000000 ms, more than a signed 32-bit field holds, so the value stops at the
    // maximum.
    EXPECT_EQ(ws_timeout_ms(std::chrono::hours(24 * 30)), 2147483647);

    // frames: JSON text, binary, and a JSON opening that is not UTF-8
    const auto id = conn->id();
    // The callback does not say whether a frame is text or binary, so the library judges by the
    // bytes: what opens like JSON becomes text, the rest binary, and a JSON opening that is not
    // UTF-8 becomes an error.
    auto frame = [&](std::string_view b) {
        callbacks().on_ws_message(id.c_str(), reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    };
    frame("{\"a\":1}");
    frame(std::string_view("\xFF\x00", 2));
    frame("[\xFF");
    auto text = run(conn->receive());
    ASSERT_TRUE(text && *text);
    EXPECT_TRUE((*text)->text);
    EXPECT_EQ((*text)->bytes, "{\"a\":1}");
    auto binary = run(conn->receive());
    ASSERT_TRUE(binary && *binary);
    EXPECT_FALSE((*binary)->text);
    // The bad frame costs only this one receive; the connection can still send and receive
    // afterwards.
    auto bad = run(conn->receive());
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Invalid UTF-8 encoding: "));

    EXPECT_TRUE(conn->send(WsFrame{false, "hi"}));
    // Refused before it reaches the host, even though the frame is not marked as text: `sent`
    // holds "hi" alone.
    EXPECT_FALSE(conn->send(WsFrame{false, "\xFF"}));
    EXPECT_EQ(host.sent, std::vector<std::string>{"hi"});

    // On an open connection status 1 is an orderly end, an empty optional and no error. During the
    // connect the same status is a failure.
    callbacks().on_ws_status_changed(id.c_str(), 1);
    auto end = run(conn->receive());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    EXPECT_TRUE(conn->close());
    // The end reported by the host triggers no call by itself. close makes both remaining ones,
    // WsClose before WsRelease.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"WsStart " + id, "WsSend " + id, "WsClose " + id, "WsRelease " + id}));
    EXPECT_FALSE(ws_registry_contains(id));
    frame("after close");  // only logged
}

TEST_F(HostNet, FailedWsConnectsLeaveNoEntry) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> answer;
        std::chrono::nanoseconds timeout;
        std::string error;
    };
    std::vector<Case> cases{
        {"status 1", [](const std::string& id) { callbacks().on_ws_status_changed(id.c_str(), 1); }, 10s, "ws connect disconnected"},
        {"status 7", [](const std::string& id) { callbacks().on_ws_status_changed(id.c_str(), 7); }, 10s, "ws connect unknown status 7"},
        {"host error", [](const std::string& id) { callbacks().on_error(id.c_str(), "refused"); }, 10s, "refused"},
        {"never answered", [](const std::string&) {}, 200ms, "ws connect timeout"},
    };
    // the host may refuse the connect already within WsConnect, before WsStart
    std::vector<Case> within_connect{
        {"host error within WsConnect", [](const std::string& id) { callbacks().on_error(id.c_str(), "bad url"); }, 2s, "bad url"},
        {"status 1 within WsConnect", [](const std::string& id) { callbacks().on_ws_status_changed(id.c_str(), 1); }, 2s, "ws connect disconnected"},
    };
    // Here the answer comes before WsConnect has returned. The id must be registered before that
    // call, or the refusal would find no entry and the connect would end with its 2 s timeout
    // instead of the host's reason.
    for (auto& c : within_connect) {
        SCOPED_TRACE(c.name);
        host.reset();
        host.on_ws_connect = c.answer;
        auto conn = run(ws_connect(ws_settings(c.timeout)));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), c.error);
        EXPECT_FALSE(ws_registry_contains(host.connects.at(0).id));
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        host.on_ws_start = c.answer;
        auto conn = run(ws_connect(ws_settings(c.timeout)));
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error(), c.error);
        // A failed connect removes its own entry, including after the timeout, where the host said
        // nothing at all.
        EXPECT_FALSE(ws_registry_contains(host.connects.at(0).id));
    }
    callbacks().on_error(nullptr, "x");  // only logged
    // Without a table the connect fails with the interface's name in its text, unlike a fetch,
    // which says only "interface unavailable".
    host.offered = false;
    auto none = run(ws_connect(ws_settings()));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "failed to get BB_ZUKANET_SERVER;1.0 from browser");
}

}  // namespace
