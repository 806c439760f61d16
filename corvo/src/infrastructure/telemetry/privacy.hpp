#pragma once
// Which monitoring events may leave while the IDE is in privacy mode. The mode itself belongs to
// the privacy-mode manager above this layer; it is handed in through PrivacyModeSource.

#include <memory>
#include <optional>
#include <string_view>

namespace corvo::telemetry {

// True when `name` is exactly (byte for byte) one of the events still reported in privacy mode.
bool is_privacy_allowed_event(std::string_view name);

// The library's own manager-start and error events on the allow list.
inline constexpr std::string_view corvo_start_manager_event = "kesto_corvo_start_manager";
inline constexpr std::string_view corvo_error_event = "kesto_corvo_error";

enum class PrivacyMode { unknown, off, on };

struct DrelmEventContext;

class PrivacyModeSource {
public:
    virtual ~PrivacyModeSource() = default;
    // The mode as known now; `context` is the request context of the event being judged (null:
    // none), which the source may keep to learn the mode from the IDE of that request.
    virtual PrivacyMode privacy_mode(const DrelmEventContext* context) const = 0;
};

// Installs the process-wide source (null: the mode is unknown).
void set_privacy_mode_source(std::shared_ptr<const PrivacyModeSource> source);
PrivacyMode current_privacy_mode(const DrelmEventContext* context = nullptr);

// Whether an event of this name may be sent now: every event while the mode is off; only the
// allow list while it is on or not known yet.
bool telemetry_event_allowed(std::string_view name, const DrelmEventContext* context = nullptr);

}  // namespace corvo::telemetry
