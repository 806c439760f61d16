#pragma once
// What every tool operation receives: the context of one call. Copies share the type-keyed
// extension map and the argument slot, so every copy made during one call sees the same latest
// arguments.

#include "framework/type_registry.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace corvo::framework::tool {

// The latest arguments of a call as they stream in. The lock is held for one copy in or out,
// never across a wait.
class ArgumentSlot {
public:
    ArgumentSlot() = default;
    explicit ArgumentSlot(boost::json::value value) : value_(std::move(value)) {}

    void set(boost::json::value value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    boost::json::value get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

private:
    mutable std::shared_mutex mutex_;
    boost::json::value value_;
};

// The caller's side of a call: the extension map its tools may read (the run's registry) and
// the arguments; the agent context turns it into the ToolContext of one call.
struct BaseToolContext {
    std::optional<std::string> session_id;
    std::optional<std::string> message_id;
    std::shared_ptr<const TypeRegistry> extensions;
    boost::json::value arguments;
    std::uint8_t flag = 0;
    std::uint8_t mode_flag = 0;
};

struct ToolContext {
    std::optional<std::string> session_id;
    std::optional<std::string> message_id;
    // Type-keyed values of the call; lookups fall back to the run's registry it was made from.
    std::shared_ptr<TypeRegistry> extensions = std::make_shared<TypeRegistry>();
    std::shared_ptr<ArgumentSlot> slot = std::make_shared<ArgumentSlot>();
    std::uint8_t flag = 0;
    // Handed on to the tool environment: 2 minus the agent's mode code.
    std::uint8_t mode_flag = 0;

    // The call's own context over a base: the extension map becomes a child of the base's, the
    // slot starts with the base's arguments.
    static ToolContext from_base(const BaseToolContext& base) {
        return ToolContext{
            .session_id = base.session_id,
            .message_id = base.message_id,
            .extensions = base.extensions ? TypeRegistry::child_of(base.extensions) : std::make_shared<TypeRegistry>(),
            .slot = std::make_shared<ArgumentSlot>(base.arguments),
            .flag = base.flag,
            .mode_flag = base.mode_flag,
        };
    }

    void tool_slot_set(boost::json::value value) const { slot->set(std::move(value)); }
    boost::json::value tool_slot_get() const { return slot->get(); }
};

}  // namespace corvo::framework::tool
