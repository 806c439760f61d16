#pragma once
// Drives an engine's HTTP transfers from Boost.Asio io_contexts (see Ferrok_Engine_SetLoopDriver):
// the engine's sockets and its timer are waited for on the contexts, and the engine hears about
// them on the contexts' threads. Header-only, so that each user compiles it against its own
// io_context.
//
// With several contexts (one thread each), a socket is waited for on the context of the thread
// that asks for it, and each context keeps a timer of its own for the time-outs asked for from its
// thread: a transfer started on a context is served there, and its response wakes no other thread.

#include "ferrok/ferrok.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace ferrok {

class AsioLoopDriver {
public:
    explicit AsioLoopDriver(boost::asio::any_io_executor ex)
        : AsioLoopDriver(std::vector<boost::asio::any_io_executor>{std::move(ex)}, nullptr) {}
    // `current` names the calling thread's context by its index in `loops` (negative, or null:
    // the first).
    AsioLoopDriver(std::vector<boost::asio::any_io_executor> loops, int (*current)())
        : st_(std::make_shared<State>(std::move(loops), current)) {}
    AsioLoopDriver(const AsioLoopDriver&) = delete;
    AsioLoopDriver& operator=(const AsioLoopDriver&) = delete;
    // The sockets are the engine's: they are let go of, never closed.
    ~AsioLoopDriver() {
        detach();
        std::lock_guard lock(st_->m);
        for (auto& [fd, w] : st_->watched) forget(w);
        st_->watched.clear();
        for (auto& l : st_->loops) {
            ++l->generation;
            l->timer.cancel();
        }
    }

    // Makes the engine's transfers run on this driver's contexts. Before the engine starts.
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
    using Clock = std::chrono::steady_clock;

    // A socket stays set up while the engine keeps it open between transfers (idle: watched for
    // nothing), so a kept-alive connection is not registered anew with the reactor for each one.
    struct Watched {
        std::unique_ptr<boost::asio::posix::stream_descriptor> socket;
        std::size_t loop = 0;
        int what = FERROK_WATCH_NONE;
        bool waiting[2] = {false, false};  // in, out
        std::uint64_t generation = 0;
    };

    // A context and its timer. The timer waits for the earliest time wanted from this context's
    // thread; a later time changes nothing on it (when it fires it arms again for what is still
    // wanted), so the usual time-outs, moved on and on, cost no timer change.
    struct Loop {
        explicit Loop(boost::asio::any_io_executor e) : ex(std::move(e)), timer(ex) {}
        boost::asio::any_io_executor ex;
        boost::asio::steady_timer timer;
        std::optional<Clock::time_point> wanted;
        std::optional<Clock::time_point> armed;
        std::uint64_t generation = 0;
    };

    static void forget(Watched& w) {
        boost::system::error_code ignored;
        w.socket->cancel(ignored);
        (void)w.socket->release();
    }

    // Waits under way hold the state weakly: it goes with the driver, while every context still
    // stands, and never with the last handler a context's shutdown drops (its timers and sockets
    // belong to other contexts, which may be gone by then).
    struct State : std::enable_shared_from_this<State> {
        State(std::vector<boost::asio::any_io_executor> executors, int (*which)()) : current(which) {
            for (auto& e : executors) loops.push_back(std::make_unique<Loop>(std::move(e)));
        }

        std::vector<std::unique_ptr<Loop>> loops;
        int (*current)();
        std::shared_mutex gate;  // held shared while reporting to the engine
        Cronet_Engine* engine = nullptr;
        std::mutex m;            // the sockets and the timers
        std::map<int, Watched> watched;
        std::uint64_t next_generation = 0;

        std::size_t calling_loop() const {
            const int i = current ? current() : -1;
            return i >= 0 && static_cast<std::size_t>(i) < loops.size() ? static_cast<std::size_t>(i) : 0;
        }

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
            if (what & FERROK_WATCH_IDLE) {
                // A wait under way stays: when it ends, it reports nothing and is not renewed.
                if (it != st->watched.end()) it->second.what = FERROK_WATCH_NONE;
                return;
            }
            const std::size_t loop = st->calling_loop();
            // An idle socket taken up from another context moves there with its transfer.
            if (it != st->watched.end() && it->second.what == FERROK_WATCH_NONE && it->second.loop != loop) {
                forget(it->second);
                st->watched.erase(it);
                it = st->watched.end();
            }
            if (it == st->watched.end()) {
                Watched w;
                boost::system::error_code ec;
                w.socket = std::make_unique<boost::asio::posix::stream_descriptor>(st->loops[loop]->ex);
                w.socket->assign(fd, ec);
                if (ec) return;  // the engine's own time-outs end the transfer
                w.loop = loop;
                w.generation = ++st->next_generation;
                it = st->watched.emplace(fd, std::move(w)).first;
            }
            it->second.what = what;
            st->arm(fd, it->second);
        }

        static void set_timer(void* context, std::int64_t ms) {
            auto* st = static_cast<State*>(context);
            std::lock_guard lock(st->m);
            Loop& l = *st->loops[st->calling_loop()];
            if (ms < 0) {
                l.wanted.reset();  // a wait under way fires with nothing due
                return;
            }
            const auto at = Clock::now() + std::chrono::milliseconds(ms);
            l.wanted = at;
            if (l.armed && *l.armed <= at) return;
            st->arm_timer(l, at);
        }

        // Under m. A wait armed for a later time ends as aborted.
        void arm_timer(Loop& l, Clock::time_point at) {
            l.armed = at;
            const std::uint64_t generation = ++l.generation;
            l.timer.expires_at(at);
            l.timer.async_wait([weak = weak_from_this(), loop = &l, generation](boost::system::error_code ec) {
                if (ec == boost::asio::error::operation_aborted) return;
                if (auto self = weak.lock()) self->timer_fired(*loop, generation);
            });
        }

        void timer_fired(Loop& l, std::uint64_t generation) {
            bool due = false;
            {
                std::lock_guard lock(m);
                if (generation != l.generation) return;
                l.armed.reset();
                due = l.wanted && Clock::now() >= *l.wanted;
                if (due) l.wanted.reset();
            }
            if (due) {
                std::shared_lock gate_lock(gate);
                if (engine) Ferrok_Engine_OnTimer(engine);
            }
            std::lock_guard lock(m);
            if (l.wanted && !l.armed) arm_timer(l, *l.wanted);
        }

        // Under m: a wait for each direction asked for that has none yet.
        void arm(int fd, Watched& w) {
            for (int dir = 0; dir < 2; ++dir) {
                const int flag = dir == 0 ? FERROK_WATCH_IN : FERROK_WATCH_OUT;
                if (!(w.what & flag) || w.waiting[dir]) continue;
                w.waiting[dir] = true;
                const auto type = dir == 0 ? boost::asio::posix::descriptor_base::wait_read
                                           : boost::asio::posix::descriptor_base::wait_write;
                w.socket->async_wait(type, [weak = weak_from_this(), fd, dir, flag,
                                            generation = w.generation](boost::system::error_code ec) {
                    if (auto self = weak.lock()) self->ready(fd, dir, flag, generation, ec);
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
