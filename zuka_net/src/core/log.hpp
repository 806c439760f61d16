#pragma once
// Structured log events (level, target, message, fields) and the bridge that hands them to the
// host's logger callback and, when ZUKANET_CONSOLE_LOG is "ON", to standard error. Nothing is
// written before the pipeline is installed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zuka_net::log {

enum class Level { trace, debug, info, warn, error };
const char* level_text(Level l);

// A field's value is passed already rendered: texts through quoted(), numbers and flags plainly.
struct Field {
    std::string name;
    std::string value;
};

// A stretch of work (one request) that the events emitted inside it belong to. The console shows
// the spans an event is in before its target, the outermost first.
struct Span : std::enable_shared_from_this<Span> {
    Span(std::string n, std::string t, Level l, std::shared_ptr<const Span> p)
        : name(std::move(n)), target(std::move(t)), level(l), parent(std::move(p)) {}
    std::string name;
    std::string target;
    Level level;
    std::shared_ptr<const Span> parent;
};
using SpanRef = std::shared_ptr<const Span>;

// The span the calling thread is in, or null.
const Span* current_span();
// A new span whose parent is the current one.
SpanRef new_span(std::string name, std::string target, Level level);

// Puts the calling thread in the span until destroyed. Never held across a suspension: a
// coroutine stays in a span through the executor of core/span.hpp.
class Entered {
public:
    explicit Entered(const Span* span);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

private:
    const Span* previous_;
};

bool enabled();
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

// The one-line message: the message, then " name=value" for each field (no leading space when
// the message is empty). A field named "message" replaces the message.
std::string render_message(std::string_view message, const std::vector<Field>& fields);

using LoggerFn = void (*)(const char* level, const char* message);
// The first non-null logger stored wins.
void store_logger(LoggerFn fn);
// Builds the pipeline once per process; reads ZUKANET_CONSOLE_LOG and NO_COLOR then.
void install_pipeline();

}  // namespace zuka_net::log
