#include "core/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace zuka_net::log {
namespace {

std::atomic<LoggerFn> g_logger{nullptr};
thread_local const Span* t_span = nullptr;

struct Pipeline {
    bool console = false;
    bool color = true;
};
std::atomic<const Pipeline*> g_pipeline{nullptr};

const char* color_of(Level l) {
    switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    }
    return "";
}

void console_line(const Pipeline& p, Level level, std::string_view target, const std::string& text) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    // The spans, outermost first: "outer:inner: ".
    std::vector<const Span*> chain;
    for (const Span* s = t_span; s; s = s->parent.get()) chain.push_back(s);
    std::string spans;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        spans += p.color ? "\x1b[1m" + (*it)->name + "\x1b[0m" : (*it)->name;
        spans += it + 1 == chain.rend() ? ": " : ":";
    }
    if (p.color)
        std::fprintf(stderr, "\x1b[2m%s.%06lldZ\x1b[0m %s%5s\x1b[0m %s\x1b[2m%.*s:\x1b[0m %s\n", stamp,
                     static_cast<long long>(micros), color_of(level), level_text(level), spans.c_str(),
                     static_cast<int>(target.size()), target.data(), text.c_str());
    else
        std::fprintf(stderr, "%s.%06lldZ %5s %s%.*s: %s\n", stamp, static_cast<long long>(micros), level_text(level),
                     spans.c_str(), static_cast<int>(target.size()), target.data(), text.c_str());
}

}  // namespace

const char* level_text(Level l) {
    switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    }
    return "INFO";
}

const Span* current_span() { return t_span; }

SpanRef new_span(std::string name, std::string target, Level level) {
    SpanRef parent = t_span ? t_span->shared_from_this() : nullptr;
    return std::make_shared<const Span>(std::move(name), std::move(target), level, std::move(parent));
}

Entered::Entered(const Span* span) : previous_(t_span) { t_span = span; }
Entered::~Entered() { t_span = previous_; }

bool enabled() {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p && (p->console || g_logger.load(std::memory_order_acquire));
}

std::string render_message(std::string_view message, const std::vector<Field>& fields) {
    std::string msg(message);
    std::vector<const Field*> rest;
    for (const auto& f : fields) {
        if (f.name == "message") msg = f.value;
        else rest.push_back(&f);
    }
    for (const Field* f : rest) {
        if (!msg.empty()) msg += ' ';
        msg += f->name;
        msg += '=';
        msg += f->value;
    }
    return msg;
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    if (!p) return;
    LoggerFn logger = g_logger.load(std::memory_order_acquire);
    if (!p->console && !logger) return;
    const std::string text = render_message(message, fields);
    if (p->console) console_line(*p, level, target, text);
    if (!logger) return;
    // A text holding a NUL byte drops the event.
    if (text.find('\0') != std::string::npos) return;
    logger(level_text(level), text.c_str());
}

void store_logger(LoggerFn fn) {
    if (!fn) return;
    LoggerFn expected = nullptr;
    g_logger.compare_exchange_strong(expected, fn, std::memory_order_acq_rel);
}

void install_pipeline() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* p = new Pipeline;  // lives until the process ends
        const char* console = std::getenv("ZUKANET_CONSOLE_LOG");
        p->console = console && std::string_view(console) == "ON";
        const char* no_color = std::getenv("NO_COLOR");
        p->color = !(no_color && *no_color);
        g_pipeline.store(p, std::memory_order_release);
    });
}

}  // namespace zuka_net::log
