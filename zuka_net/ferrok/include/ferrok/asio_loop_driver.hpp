#pragma once
// Drives an engine's HTTP transfers from a Boost.Asio io_context (see Ferrok_Engine_SetLoopDriver):
// the engine's sockets and its timer are waited for on the context, and the engine hears about
// them on the context's threads. Header-only, so that each user compiles it against its own
// io_context.

#include "ferrok/ferrok.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace ferrok {

class AsioLoopDriver {
public:
    explicit AsioLoopDriver(boost::asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}
    AsioLoopDriver(const AsioLoopDriver&) = delete;
    AsioLoopDriver& operator=(const AsioLoopDriver&) = delete;
    // The sockets are the engine's: they are let go of, never closed.
    ~AsioLoopDriver() {
        detach();
        std::lock_guard lock(st_->m);
        for (auto& [fd, w] : st_->watched) forget(w);
        st_->watched.clear();
        st_->timer.cancel();
    }

    // Makes the engine's transfers run on this driver's context. Before the engine starts.
    void attach(Cronet_Engine* engine) {
        report_to(engine);
        Ferrok_Engine_SetLoopDriver(engine, watch_function(), timer_function(), context());
    }
    // Nothing reaches the engine once this returns; before the engine shuts down.
    void detach() { report_to(nullptr); }

    // The parts of attach(), for the engine's own use.
    void report_to(Cronet_Engine* engine) {
        std::unique_lock gate(st_->gate);
        st_->engine = engine;
    }
    static Ferrok_WatchFunc watch_function() { return &State::watch; }
    static Ferrok_TimerFunc timer_function() { return &State::set_timer; }
    void* context() const { return st_.get(); }

private:
    struct Watched {
        std::unique_ptr<boost::asio::posix::stream_descriptor> socket;
        int what = FERROK_WATCH_NONE;
        bool waiting[2] = {false, false};  // in, out
        std::uint64_t generation = 0;
    };

    static void forget(Watched& w) {
        boost::system::error_code ignored;
        w.socket->cancel(ignored);
        (void)w.socket->release();
    }

    struct State : std::enable_shared_from_this<State> {
        explicit State(boost::asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}

        boost::asio::any_io_executor ex;
        std::shared_mutex gate;  // held shared while reporting to the engine
        Cronet_Engine* engine = nullptr;
        std::mutex m;            // the sockets and the timer
        std::map<int, Watched> watched;
        std::uint64_t next_generation = 0;
        boost::asio::steady_timer timer;
        std::uint64_t timer_generation = 0;

        static void watch(void* context, int fd, int what) {
            auto* st = static_cast<State*>(context);
            std::lock_guard lock(st->m);
            auto it = st->watched.find(fd);
            if (what == FERROK_WATCH_NONE) {
                if (it == st->watched.end()) return;
                forget(it->second);
                st->watched.erase(it);
                return;
            }
            if (it == st->watched.end()) {
                Watched w;
                boost::system::error_code ec;
                w.socket = std::make_unique<boost::asio::posix::stream_descriptor>(st->ex);
                w.socket->assign(fd, ec);
                if (ec) return;  // the engine's own time-outs end the transfer
                w.generation = ++st->next_generation;
                it = st->watched.emplace(fd, std::move(w)).first;
            }
            it->second.what = what;
            st->arm(fd, it->second);
        }

        static void set_timer(void* context, std::int64_t ms) {
            auto* st = static_cast<State*>(context);
            std::lock_guard lock(st->m);
            const std::uint64_t generation = ++st->timer_generation;
            if (ms < 0) {
                st->timer.cancel();
                return;
            }
            st->timer.expires_after(std::chrono::milliseconds(ms));
            st->timer.async_wait([self = st->shared_from_this(), generation](boost::system::error_code ec) {
                if (ec == boost::asio::error::operation_aborted) return;
                {
                    std::lock_guard lock(self->m);
                    if (generation != self->timer_generation) return;
                }
                std::shared_lock gate(self->gate);
                if (self->engine) Ferrok_Engine_OnTimer(self->engine);
            });
        }

        // Under m: a wait for each direction asked for that has none yet.
        void arm(int fd, Watched& w) {
            for (int dir = 0; dir < 2; ++dir) {
                const int flag = dir == 0 ? FERROK_WATCH_IN : FERROK_WATCH_OUT;
                if (!(w.what & flag) || w.waiting[dir]) continue;
                w.waiting[dir] = true;
                const auto type = dir == 0 ? boost::asio::posix::descriptor_base::wait_read
                                           : boost::asio::posix::descriptor_base::wait_write;
                w.socket->async_wait(type, [self = shared_from_this(), fd, dir, flag,
                                            generation = w.generation](boost::system::error_code ec) {
                    self->ready(fd, dir, flag, generation, ec);
                });
            }
        }

        void ready(int fd, int dir, int flag, std::uint64_t generation, boost::system::error_code ec) {
            {
                std::lock_guard lock(m);
                auto it = watched.find(fd);
                if (it == watched.end() || it->second.generation != generation) return;
                it->second.waiting[dir] = false;
                if (ec == boost::asio::error::operation_aborted || !(it->second.what & flag)) {
                    arm(fd, it->second);
                    return;
                }
            }
            {
                std::shared_lock gate_lock(gate);
                if (!engine) return;
                Ferrok_Engine_OnSocket(engine, fd, ec ? (flag | FERROK_WATCH_ERROR) : flag);
            }
            std::lock_guard lock(m);
            auto it = watched.find(fd);
            if (it != watched.end() && it->second.generation == generation) arm(fd, it->second);
        }
    };

    std::shared_ptr<State> st_;
};

}  // namespace ferrok
