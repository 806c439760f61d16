#pragma once
// The events of a streamed model call, as its consumers see them.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvo::model {

// Generated text, with the reasoning that came with it.
struct TextDeltaEvent {
    std::string text;
    std::optional<std::string> reasoning;
};
// The request waits in the model service's queue; `form` is the event's own JSON form.
struct QueueEvent {
    boost::json::value form;
};
struct ErrorEvent {
    std::int32_t code = 0;
    std::string message;
};
struct FinishEvent {};
// Any other event of the stream (usage, timing, ...), which text consumers pass over.
struct OtherEvent {
    std::string name;
};

using ModelStreamEvent = std::variant<TextDeltaEvent, QueueEvent, ErrorEvent, FinishEvent, OtherEvent>;

}  // namespace corvo::model
