#pragma once
// For tests of code that must not wait on a FIFO: should an open wait all the same, this opens
// the FIFO's other end every `every` and closes it again, so the open ends and the test fails its
// checks instead of hanging.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace corvo::testing {

class FifoRescuer {
public:
    explicit FifoRescuer(std::filesystem::path fifo, std::chrono::milliseconds every = std::chrono::seconds(2))
        : thread_([this, fifo = std::move(fifo), every] {
              std::unique_lock lock(m_);
              while (!stopped_.wait_for(lock, every, [this] { return stop_; })) {
                  const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
                  stopped_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; });
                  if (fd >= 0) ::close(fd);
              }
          }) {}
    ~FifoRescuer() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        stopped_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace corvo::testing
