#pragma once
// Shared by the binding's request path: the callbacks' context and the upload provider's context.

#include "pylox/client.hpp"

#include <boost/asio/io_context.hpp>

#include <thread>

namespace zuka_net::pylox {

struct ExecutorContext {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread thread;
};

// Sent on a request's cancel handle when the request ends.
struct RequestCanceled {
    UrlRequestRef req;
};
using CancelChan = sync::Chan<RequestCanceled>;
using CancelHandle = CancelChan::Sender;

using BufferRef = std::shared_ptr<Cronet_Buffer>;

struct RequestContext {
    std::optional<ResponseChan::Sender> response_tx;
    std::optional<CancelHandle> cancel;
    boost::asio::any_io_executor runtime;
    std::optional<LogReceipt> log;
    UrlRequestRef request;
    std::optional<Sender> body_tx;
    bool follow_redirect = false;
    BufferRef buffer;
};

Cronet_UrlRequestCallback* create_request_callback(RequestContext* context);

struct CancelState {
    CancelFlag flag;
    CancelChan::Receiver rx;
    std::optional<RequestCanceled> canceled;
};

struct BodyContext {
    boost::asio::any_io_executor runtime;
    std::shared_ptr<void> keep;  // the executor the engine calls the provider on
    Body body;
    CancelState cancel;
    Bytes pending;
    std::size_t pending_off = 0;
    // The end or an error taken while filling a read that already had bytes: the next read's answer.
    std::optional<Frame> held;
    bool chunked = true;
    // The provider's reads and its close: the engine closes the provider only with no read in
    // flight, and a close from a read is that read's last step, so closing ends the set.
    corvo::base::TaskSet tasks{"[zuka_net upload]"};
};

// The provider with its context; the CancelHandle goes to the callbacks' context.
// `keep` stays alive until the provider is closed.
std::pair<Cronet_UploadDataProvider*, CancelHandle> create_upload_data_provider(Body body,
                                                                                 boost::asio::any_io_executor runtime,
                                                                                 CancelFlag flag,
                                                                                 std::shared_ptr<void> keep);
// Releases a provider the engine never used (the request was refused).
void discard_upload_data_provider(Cronet_UploadDataProvider* provider);

}  // namespace zuka_net::pylox
