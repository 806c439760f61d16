#pragma once
// The tracing facility of the agent code: spans and events with a target, a level and typed
// fields, seen by the layers of one process-wide subscriber. A span is current on a thread while
// an enter guard lives; a span closes when its handle is destroyed. Layers keep per-span data in
// the span's extension slots.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace corvo::tracing {

enum class Level { trace, debug, info, warn, error };
std::string_view level_text(Level level);  // "TRACE" ... "ERROR"

// A value written through its debug formatting (128-bit numbers, byte strings, errors).
struct Formatted {
    std::string text;
};
using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string, Formatted>;
struct Field {
    std::string name;
    FieldValue value;
};
using Fields = std::vector<Field>;

struct SpanData : std::enable_shared_from_this<SpanData> {
    std::uint64_t id = 0;
    std::string name;
    std::string target;
    Level level = Level::info;
    std::shared_ptr<SpanData> parent;  // the span current (or given) when this one was made
    Fields fields;                     // the values given when it was made
    std::string trace_id;              // 32 lower-case hex digits, shared with the parent
    std::string span_id;               // 16 lower-case hex digits
    std::chrono::system_clock::time_point started_at;

    // Per-layer data, by type.
    template <class T>
    std::shared_ptr<T> extension() const {
        std::lock_guard lock(m_);
        auto it = extensions_.find(typeid(T));
        return it == extensions_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    template <class T>
    void set_extension(std::shared_ptr<T> value) {
        std::lock_guard lock(m_);
        extensions_[typeid(T)] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> take_extension() {
        std::lock_guard lock(m_);
        auto it = extensions_.find(typeid(T));
        if (it == extensions_.end()) return nullptr;
        auto v = std::static_pointer_cast<T>(std::move(it->second));
        extensions_.erase(it);
        return v;
    }

private:
    mutable std::mutex m_;
    std::map<std::type_index, std::shared_ptr<void>> extensions_;
};

struct Event {
    std::string_view target;
    Level level;
    const Fields& fields;
};

class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_new_span(SpanData&) {}
    virtual void on_enter(SpanData&) {}
    // `parent` is the explicit parent, else the current span; null when there is none.
    virtual void on_event(const Event&, SpanData* parent) { (void)parent; }
    virtual void on_close(SpanData&) {}
};

struct Subscriber {
    std::vector<std::shared_ptr<Layer>> layers;
};

// Installs the process-wide subscriber (null: spans and events go nowhere).
void set_subscriber(std::shared_ptr<const Subscriber> subscriber);
std::shared_ptr<const Subscriber> subscriber();

// Installs a subscriber for the life of the guard, restoring the previous one.
class ScopedSubscriber {
public:
    explicit ScopedSubscriber(std::shared_ptr<const Subscriber> s);
    ~ScopedSubscriber();
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    std::shared_ptr<const Subscriber> previous_;
};

class TracingSpan {
public:
    // A child of `parent`, else of the thread's current span.
    TracingSpan(std::string name, std::string target, Level level, Fields fields = {},
                const TracingSpan* parent = nullptr);
    ~TracingSpan();
    TracingSpan(TracingSpan&&) noexcept = default;
    TracingSpan& operator=(TracingSpan&&) = delete;
    TracingSpan(const TracingSpan&) = delete;
    TracingSpan& operator=(const TracingSpan&) = delete;

    class Entered {
    public:
        explicit Entered(const std::shared_ptr<SpanData>& span);
        ~Entered();
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        SpanData* previous_;
    };
    // The span is the thread's current one while the guard lives.
    [[nodiscard]] Entered enter() const { return Entered(data_); }

    const std::shared_ptr<SpanData>& data() const { return data_; }

private:
    std::shared_ptr<SpanData> data_;
    std::shared_ptr<const Subscriber> subscriber_;
};

// Logs an event inside `parent`, else inside the thread's current span.
void event(std::string_view target, Level level, const Fields& fields, const TracingSpan* parent = nullptr);

// The thread's current span, or null.
SpanData* current_span();

}  // namespace corvo::tracing
