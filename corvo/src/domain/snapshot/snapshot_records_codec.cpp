// The codec of the records of snapshot_records.hpp, compiled once here, and the stored texts of
// their enumerations.
#include "domain/snapshot/snapshot_records.hpp"

// Each of these lines goes with the CORVO_JSON_RECORD_EXTERN of the same type in the header, so a
// record added there needs its line here too.
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::CreateVersionResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::SnapshotReviewResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::DiffFileInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::SnapshotDiffData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::DiffRevertFileInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::snapshot::SnapshotRevertResult);

namespace corvo::snapshot {

namespace {
// Indexed by the enumerator's value, so the order must be that of ChangeState: accepted_all has
// the value 3 and state_texts[3] is "accepted_all". Rows store these texts, so changing one would
// make rows already written read as pending.
constexpr std::string_view state_texts[] = {"pending", "accepted", "rejected", "accepted_all", "rejected_all"};
constexpr std::string_view state_debug[] = {"Pending", "Accepted", "Rejected", "AcceptedAll", "RejectedAll"};
// Follows the order of ActionType, which is not that of ChangeState: Accept is 3 here, accepted is
// 1 there.
constexpr std::string_view action_names[] = {"AutoGenerate", "AcceptAll", "RejectAll", "Accept", "Reject"};
}  // namespace

std::string_view change_state_text(ChangeState state) { return state_texts[static_cast<int>(state)]; }

ChangeState change_state_from_text(std::string_view text) {
    // The bound is the length of state_texts and must grow with it. The match is exact, so
    // "Accepted" reads as pending.
    for (int i = 0; i < 5; ++i)
        if (state_texts[i] == text) return static_cast<ChangeState>(i);
    return ChangeState::pending;
}

std::string_view change_state_debug(ChangeState state) { return state_debug[static_cast<int>(state)]; }

std::string_view snapshot_mode_text(SnapshotMode mode) { return mode == SnapshotMode::chat ? "chat" : "builder"; }

SnapshotMode snapshot_mode_from_text(std::string_view text) {
    return text == "chat" ? SnapshotMode::chat : SnapshotMode::builder;
}

std::string_view action_type_name(ActionType action) { return action_names[static_cast<int>(action)]; }

// A switch and not a cast, because the two enumerations are ordered differently: casting
// AcceptAll, value 1, would give accepted.
ChangeState change_state_of(ActionType action) {
    switch (action) {
        case ActionType::AutoGenerate: return ChangeState::pending;
        case ActionType::AcceptAll: return ChangeState::accepted_all;
        case ActionType::RejectAll: return ChangeState::rejected_all;
        case ActionType::Accept: return ChangeState::accepted;
        case ActionType::Reject: return ChangeState::rejected;
    }
    return ChangeState::pending;
}

}  // namespace corvo::snapshot
