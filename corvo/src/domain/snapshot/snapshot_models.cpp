/*
 * Turns database rows into snapshot, snapshot file and staging records in two steps. read_model
 * fills a plain model by matching described member names to column names, and the to_* functions
 * then convert that model's times, modes and states into the domain record. Both steps report the
 * first failure instead of a partly filled result. model_columns builds the matching column list
 * from the same member descriptions, so the names selected and the names read stay in step.
 */
#include "domain/snapshot/snapshot_models.hpp"

#include "infrastructure/dal/model/entity.hpp"

#include <boost/mp11/algorithm.hpp>

#include <chrono>
#include <limits>
#include <type_traits>

namespace corvo::snapshot {

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

dal::SqlError null_in(std::string_view column) {
    return dal::SqlError::decode("error occurred while decoding column \"" + std::string(column) +
                                 "\": unexpected null; the column allows no NULL");
}

dal::SqlError time_out_of_range(std::string_view table, std::string_view column, std::int64_t seconds) {
    return dal::SqlError::decode("error occurred while decoding column \"" + std::string(column) + "\" of " +
                                 std::string(table) + ": " + std::to_string(seconds) +
                                 " seconds lie outside the date-time range");
}

using Nanoseconds = std::chrono::nanoseconds;
// duration_cast truncates toward zero, so both bounds lie just inside the nanosecond range:
// -9223372036 and 9223372036 seconds. Rounding outward would let a boundary value overflow when it
// is scaled to nanoseconds.
constexpr std::int64_t min_seconds = std::chrono::duration_cast<std::chrono::seconds>(Nanoseconds::min()).count();
constexpr std::int64_t max_seconds = std::chrono::duration_cast<std::chrono::seconds>(Nanoseconds::max()).count();

// Converts one stored time, failing the row on a count no date-time holds.
struct Times {
    std::string_view table;
    // The first failure sticks: later conversions return nothing and leave it in place, so a
    // converter can assign all its fields without checks and ask result() once at the end.
    std::optional<dal::SqlError> error;

    std::optional<util::UtcDateTime> optional(std::string_view column, const std::optional<std::int64_t>& seconds) {
        if (!seconds || error) return std::nullopt;
        return required(column, *seconds);
    }
    std::optional<util::UtcDateTime> required(std::string_view column, std::int64_t seconds) {
        if (error) return std::nullopt;
        auto t = time_from_seconds(seconds);
        if (!t) error = time_out_of_range(table, column, seconds);
        return t;
    }
    // Has to be the last call of a converter, since an empty time in the record may mean either
    // NULL or a failed conversion until the error is looked at here.
    template <class R>
    common::RepoResult<R> result(R record) {
        if (error) return std::unexpected(common::database_error(*error));
        return record;
    }
};

}  // namespace

// Joins the public described members in their described order, so members id and mode would give
// "id, mode". A member's name must therefore equal its column's name.
template <class Model>
std::string model_columns() {
    std::string out;
    boost::mp11::mp_for_each<boost::describe::describe_members<Model, boost::describe::mod_public>>([&](auto d) {
        if (!out.empty()) out += ", ";
        out += d.name;
    });
    return out;
}

// The prefix goes before each member name, so with prefix "s_" the member mode is read from column
// "s_mode". An optional member accepts both a missing column and NULL as empty; for other members
// each of these is an error of its own.
template <class Model>
dal::SqlResult<Model> read_model(const dal::Row& row, std::string_view prefix) {
    Model out{};
    std::optional<dal::SqlError> error;
    std::string name;
    boost::mp11::mp_for_each<boost::describe::describe_members<Model, boost::describe::mod_public>>([&](auto d) {
        // mp_for_each cannot be left early, so after a failure the remaining members are skipped
        // here and the first error survives.
        if (error) return;
        name.assign(prefix);
        name += d.name;
        using Field = std::remove_cvref_t<decltype(out.*d.pointer)>;
        const dal::SqlValue* v = row.get(name);
        if constexpr (is_optional<Field>::value) {
            if (!v || std::holds_alternative<std::monostate>(*v)) {
                (out.*d.pointer).reset();
                return;
            }
        } else {
            if (!v) {
                error = dal::model::missing_column(name);
                return;
            }
            if (std::holds_alternative<std::monostate>(*v)) {
                error = null_in(name);
                return;
            }
        }
        error = dal::model::from_sql(*v, name, out.*d.pointer);
    });
    if (error) return std::unexpected(std::move(*error));
    return out;
}

// The template bodies are in this source file, so a further model needs its own instantiations
// here before other translation units can link to them.
template std::string model_columns<SnapshotModel>();
template std::string model_columns<SnapshotFileModel>();
template std::string model_columns<StagingModel>();
template dal::SqlResult<SnapshotModel> read_model<SnapshotModel>(const dal::Row&, std::string_view);
template dal::SqlResult<SnapshotFileModel> read_model<SnapshotFileModel>(const dal::Row&, std::string_view);
template dal::SqlResult<StagingModel> read_model<StagingModel>(const dal::Row&, std::string_view);

// The range check comes before the conversion because scaling seconds to nanoseconds would
// overflow a signed 64-bit count outside these bounds.
std::optional<util::UtcDateTime> time_from_seconds(std::int64_t seconds) {
    if (seconds < min_seconds || seconds > max_seconds) return std::nullopt;
    return util::UtcDateTime{std::chrono::sys_time<Nanoseconds>(std::chrono::seconds(seconds))};
}

// floor rounds toward the past also before 1970: half a second before the epoch gives -1, where a
// plain cast would give 0.
std::int64_t seconds_of(const util::UtcDateTime& t) {
    return std::chrono::floor<std::chrono::seconds>(t.at).time_since_epoch().count();
}

common::RepoResult<Snapshot> to_snapshot(SnapshotModel m) {
    Times times{SnapshotModel::table, std::nullopt};
    Snapshot s;
    s.snapshot_id = std::move(m.snapshot_id);
    s.chat_session_id = std::move(m.chat_session_id);
    s.project_id = std::move(m.project_id);
    s.chat_message_id = std::move(m.chat_message_id);
    s.version = m.version;
    s.last_version = m.last_version;
    s.created_at = times.optional("created_at", m.created_at);
    s.updated_at = times.optional("updated_at", m.updated_at);
    // Zero is converted like any other count, so a stored 0 becomes the epoch and not an empty
    // time.
    s.deleted_at = times.required("deleted_at", m.deleted_at);
    s.is_archived = m.is_archived == 1;
    s.mode = snapshot_mode_from_text(m.mode);
    s.migrated = m.migrated;
    s.state = change_state_from_text(m.state);
    return times.result(std::move(s));
}

common::RepoResult<SnapshotFile> to_snapshot_file(SnapshotFileModel m) {
    Times times{SnapshotFileModel::table, std::nullopt};
    SnapshotFile f;
    f.id = m.id;
    f.snapshot_id = std::move(m.snapshot_id);
    f.file_path = std::move(m.file_path);
    f.pre_content_path = std::move(m.pre_content_path);
    f.current_content_path = std::move(m.current_content_path);
    f.new_content_path = std::move(m.new_content_path);
    f.created_by = std::move(m.created_by);
    f.file_action = std::move(m.file_action);
    f.change_type = change_state_from_text(m.change_type);
    f.created_at = times.optional("created_at", m.created_at);
    f.updated_at = times.optional("updated_at", m.updated_at);
    f.deleted_at = times.required("deleted_at", m.deleted_at);
    // NULL reads as 0, so the record does not tell the two apart.
    f.applied = m.applied.value_or(0);
    f.mode = snapshot_mode_from_text(m.mode);
    f.migrated = m.migrated;
    return times.result(std::move(f));
}

common::RepoResult<Staging> to_staging(StagingModel m) {
    Times times{StagingModel::table, std::nullopt};
    Staging s;
    s.staging_id = std::move(m.staging_id);
    s.chat_session_id = std::move(m.chat_session_id);
    s.project_id = std::move(m.project_id);
    s.file_path = std::move(m.file_path);
    s.file_action = std::move(m.file_action);
    s.new_content_path = std::move(m.new_content_path);
    s.current_content_path = std::move(m.current_content_path);
    s.created_by = std::move(m.created_by);
    s.state = change_state_from_text(m.state);
    s.created_at = times.optional("created_at", m.created_at);
    s.updated_at = times.optional("updated_at", m.updated_at);
    s.deleted_at = times.required("deleted_at", m.deleted_at);
    return times.result(std::move(s));
}

}  // namespace corvo::snapshot
