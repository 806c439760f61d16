#pragma once
// Running coroutines from tests, and capturing the library's log lines.

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <string>

namespace corvo::http_test {

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%v");
        base::logger().sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(base::logger().sinks(), sink_); }
    std::string text() {
        sink_->flush();
        return out_.str();
    }

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace corvo::http_test
