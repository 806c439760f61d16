// The gRPC transport of the code knowledge graph client: one unary call carried as a stream, so
// that a reply of several messages is seen as such.
#include "infrastructure/ckg/grpc_transport_api.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Call {
    grpc::ClientContext context;
};

class UnaryReactor;

// The channel owns the calls running on it: each reactor is freed when gRPC has ended it, and a
// close cancels those still running and waits for them. So the last reference to the channel goes
// with the close, never with a reactor on gRPC's callback thread (the process's last channel shuts
// that thread's completion queue down and joins the thread, which on the thread itself frees the
// queue it is still reading).
struct Channel {
    explicit Channel(const char* target)
        : channel(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())), stub(channel) {}

    using Running = std::list<std::unique_ptr<UnaryReactor>>::iterator;

    UnaryReactor& adopt(std::unique_ptr<UnaryReactor> reactor);
    // Frees the reactor of a call gRPC has ended.
    void call_ended(Running entry);
    void cancel_and_wait_for_calls();

    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;
    std::mutex mutex;
    std::condition_variable none_running;
    std::list<std::unique_ptr<UnaryReactor>> running;
};

void append(std::vector<std::pair<std::string, std::string>>& out,
            const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
    for (const auto& [k, v] : from) out.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
}

class UnaryReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    UnaryReactor(Channel* owner, std::shared_ptr<Call> call, grpc::ByteBuffer request, CorvoCkgDone done, void* user)
        : owner_(owner), call_(std::move(call)), request_(std::move(request)), done_(done), user_(user) {}

    void cancel() { call_->context.TryCancel(); }

    void start(grpc::GenericStub& stub, const std::string& path) {
        stub.PrepareBidiStreamingCall(&call_->context, path, grpc::StubOptions(), this);
        StartWriteLast(&request_, grpc::WriteOptions());
        StartRead(&incoming_);
        StartCall();
    }

    void OnReadDone(bool ok) override {
        if (!ok) return;
        if (messages_++ == 0) first_ = std::move(incoming_);
        incoming_.Clear();
        StartRead(&incoming_);
    }

    void OnDone(const grpc::Status& status) override {
        std::vector<std::pair<std::string, std::string>> metadata;
        append(metadata, call_->context.GetServerInitialMetadata());
        append(metadata, call_->context.GetServerTrailingMetadata());
        std::vector<CorvoCkgPair> pairs;
        pairs.reserve(metadata.size());
        for (const auto& [k, v] : metadata) pairs.push_back({k.data(), k.size(), v.data(), v.size()});
        std::string first;
        if (messages_ > 0) {
            std::vector<grpc::Slice> slices;
            if (first_.Dump(&slices).ok())
                for (const auto& s : slices) first.append(reinterpret_cast<const char*>(s.begin()), s.size());
        }
        const std::string message = status.error_message();
        const CorvoCkgReply reply{static_cast<int>(status.error_code()), message.data(), message.size(), messages_,
                                  first.data(), first.size(), pairs.data(), pairs.size()};
        done_(user_, &reply);
        owner_->call_ended(entry_);  // frees this reactor
    }

private:
    friend struct Channel;
    Channel* owner_;
    Channel::Running entry_;
    std::shared_ptr<Call> call_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer incoming_;
    grpc::ByteBuffer first_;
    std::size_t messages_ = 0;
    CorvoCkgDone done_;
    void* user_;
};

UnaryReactor& Channel::adopt(std::unique_ptr<UnaryReactor> reactor) {
    std::lock_guard lock(mutex);
    auto entry = running.insert(running.end(), std::move(reactor));
    (*entry)->entry_ = entry;
    return **entry;
}

void Channel::call_ended(Running entry) {
    std::lock_guard lock(mutex);
    running.erase(entry);
    if (running.empty()) none_running.notify_all();
}

void Channel::cancel_and_wait_for_calls() {
    std::unique_lock lock(mutex);
    for (const auto& reactor : running) reactor->cancel();
    none_running.wait(lock, [this] { return running.empty(); });
}

// gRPC stays initialised for the life of the process once the first channel opens. Otherwise the
// last channel or server to go shuts the library down, and the next one starts it again while the
// shutdown may still be running on a thread of its own.
void* open_channel(const char* target) {
    static const bool initialised = (grpc_init(), true);
    (void)initialised;
    return new Channel(target);
}

void close_channel(void* channel) {
    auto* ch = static_cast<Channel*>(channel);
    ch->cancel_and_wait_for_calls();
    delete ch;
}

void* start_call(void* channel, const char* path, const char* request, size_t request_len, CorvoCkgDone done,
                 void* user) {
    auto* ch = static_cast<Channel*>(channel);
    auto call = std::make_shared<Call>();
    grpc::Slice slice(request, request_len);
    grpc::ByteBuffer bytes(&slice, 1);
    auto* handle = new std::shared_ptr<Call>(call);
    ch->adopt(std::make_unique<UnaryReactor>(ch, std::move(call), std::move(bytes), done, user)).start(ch->stub, path);
    return handle;
}

void cancel_call(void* call) { (*static_cast<std::shared_ptr<Call>*>(call))->context.TryCancel(); }

void release_call(void* call) { delete static_cast<std::shared_ptr<Call>*>(call); }

const CorvoCkgTransport transport{open_channel, close_channel, start_call, cancel_call, release_call};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CorvoCkgTransport* corvo_ckg_transport(void) {
    return &transport;
}
