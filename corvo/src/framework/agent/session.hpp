#pragma once
// Which chat session and messages an agent run currently works on: one shared, lock-guarded
// reference per run. Records are immutable; moving a run on to a new message swaps the reference,
// and a reader keeps the record it took.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace corvo::framework::agent {

struct MessageSessionRef {
    std::string session_id;
    std::string message_id;
    std::string user_message_id;
};

// Copies share one holder, so a change made through one copy is seen through all.
class MessageSession {
public:
    MessageSession();
    MessageSession(std::string session_id, std::string message_id, std::string user_message_id);

    std::shared_ptr<const MessageSessionRef> get() const;
    void set(std::string session_id, std::string message_id, std::string user_message_id) const;

private:
    struct Holder {
        mutable std::shared_mutex lock;
        std::shared_ptr<const MessageSessionRef> current;
    };
    std::shared_ptr<Holder> holder_;
};

inline std::shared_ptr<const MessageSessionRef> get_session_ref(const MessageSession& session) { return session.get(); }

inline void set_session_ref(const MessageSession& session, std::string session_id, std::string message_id,
                            std::string user_message_id) {
    session.set(std::move(session_id), std::move(message_id), std::move(user_message_id));
}

// The run's session component, held as a global of the run's type registry.
struct SessionRef {
    static constexpr std::string_view global_name = "framework::agent::context::SessionRef";
    std::string task_id;
    MessageSession message_session;
    std::optional<std::string> sub_agent_call_description;
};

}  // namespace corvo::framework::agent
