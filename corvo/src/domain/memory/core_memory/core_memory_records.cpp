/*
 * Creates core memories, converts them to and from database rows, derives their versions and
 * checks who may touch them. A new memory gets its owner from the factory function and its
 * remaining start values from fill_new; the version is left for the caller to set. Rows and
 * entities are converted by two templates shared by user and project memories, with thin wrappers
 * choosing the owner column. Keywords become one text joined by '|', used both in the row and in
 * the text that is hashed into the version. Ids draw on a random generator per thread and, for one
 * of the two id kinds, on a process-wide counter generator behind a mutex.
 */
#include "domain/memory/core_memory/core_memory_records.hpp"

#include "infrastructure/llm_client/sigv4.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <random>

namespace corvo::memory {

namespace {

// One generator per thread needs no lock. Its 64-bit seed puts one random_device draw in the upper
// half and another in the lower.
std::mt19937_64& thread_rng() {
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }()};
    return rng;
}

std::uint64_t now_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 gives 0; the bare cast would wrap to a huge value.
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

// SCRU128: 48-bit milliseconds, 24-bit upper and lower counters, 32 bits of entropy; the counters
// keep ids of one millisecond ordered, the upper one renewed each second.
class Scru128Generator {
public:
    unsigned __int128 next() {
        std::lock_guard lock(m_);
        auto& rng = thread_rng();
        const std::uint64_t ts = now_millis();
        // Three cases. A later millisecond is adopted with a fresh lower counter. A clock that
        // stands still or went back less than 10 s keeps timestamp_ and counts up, so ids still
        // grow. A larger step back starts over and gives up the order. With timestamp_ at 50000, a
        // clock of 45000 counts on, while 40000 starts over.
        if (ts > timestamp_) {
            timestamp_ = ts;
            counter_lo_ = rng() & max_counter;
        } else if (ts + rollback_allowance > timestamp_) {
            // A carry chain: a full lower counter moves into the upper one, and a full upper one
            // pushes timestamp_ a millisecond ahead of the clock. The next calls then usually
            // count on from there until the clock catches up.
            if (++counter_lo_ > max_counter) {
                counter_lo_ = 0;
                if (++counter_hi_ > max_counter) {
                    counter_hi_ = 0;
                    ++timestamp_;
                    counter_lo_ = rng() & max_counter;
                }
            }
        } else {
            // Zero forces the renewal of the upper counter below.
            ts_counter_hi_ = 0;
            timestamp_ = ts;
            counter_lo_ = rng() & max_counter;
        }
        // Renewed at 5000, the upper counter is kept through 5999 and drawn anew from 6000 on.
        // Apart from a start-over, a renewal comes with a larger timestamp_, so a smaller random
        // value cannot break the order.
        if (timestamp_ - ts_counter_hi_ >= 1000 || ts_counter_hi_ == 0) {
            ts_counter_hi_ = timestamp_;
            counter_hi_ = rng() & max_counter;
        }
        const std::uint64_t entropy = rng() & 0xFFFFFFFFu;
        // From the top: 48 bits of time, 24 of upper counter, 24 of lower counter, 32 of entropy.
        // With time in the highest bits, comparing ids as numbers compares their time first.
        unsigned __int128 v = static_cast<unsigned __int128>(timestamp_ & 0xFFFFFFFFFFFFull) << 80;
        v |= static_cast<unsigned __int128>(counter_hi_) << 56;
        v |= static_cast<unsigned __int128>(counter_lo_) << 32;
        v |= entropy;
        return v;
    }

private:
    static constexpr std::uint64_t max_counter = 0xFFFFFF;
    static constexpr std::uint64_t rollback_allowance = 10000;
    std::mutex m_;
    std::uint64_t timestamp_ = 0;
    std::uint64_t counter_hi_ = 0;
    std::uint64_t counter_lo_ = 0;
    std::uint64_t ts_counter_hi_ = 0;
};

Scru128Generator& scru128_generator() {
    static Scru128Generator g;
    return g;
}

// The index of the matching name is cast to the enumerator. The match is case-sensitive, so "Rule"
// is not found.
template <class E, std::size_t N>
std::optional<E> parse_exact(std::string_view text, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// The tables are indexed by enumerator value when writing and searched when reading, so their
// order must follow the enum declarations. These texts are also stored in rows and hashed into
// versions.
constexpr std::array<std::string_view, 5> category_names = {"knowledge", "rule", "experience", "reflection", "plan"};
constexpr std::array<std::string_view, 2> via_names = {"request", "discovery"};

// A required time outside the representable range becomes the Unix epoch; the optional variant
// below becomes empty instead.
DateTime stored_time(std::int64_t seconds) {
    return from_unix_seconds(seconds).value_or(DateTime{});
}

std::optional<DateTime> stored_time(const std::optional<std::int64_t>& seconds) {
    if (!seconds) return std::nullopt;
    return from_unix_seconds(*seconds);
}

// Leaves the owner columns to to_row. The scope comes from the entity's type, not from a field,
// and times are cut to whole seconds, so an entity read back has lost its fraction.
template <class E>
dal::model::CoreMemory row_of(const E& e) {
    dal::model::CoreMemory row;
    row.memento_id = e.memento_id;
    row.content = e.content;
    row.scope = std::string(scope_text(E::scope));
    row.hit_count = e.hit_count;
    if (e.last_used_at) row.last_used_at = unix_seconds(*e.last_used_at);
    row.created_at = unix_seconds(e.created_at);
    row.updated_at = unix_seconds(e.updated_at);
    row.category = std::string(category_text(e.category));
    row.keywords = keywords_to_column(e.keywords);
    row.via = std::string(via_text(e.via));
    row.title = e.title;
    row.version = e.version;
    return row;
}

template <class E>
E entity_of(const dal::model::CoreMemory& row, const std::optional<std::string>& owner) {
    E e;
    e.memento_id = row.memento_id;
    // A row without an owner yields an empty owner id, not an error.
    e.owner_id() = owner.value_or("");
    e.title = row.title;
    e.content = row.content;
    e.version = row.version;
    e.hit_count = row.hit_count;
    e.keywords = keywords_from_column(row.keywords);
    e.created_at = stored_time(row.created_at);
    e.updated_at = stored_time(row.updated_at);
    e.last_used_at = stored_time(row.last_used_at);
    // An unknown category or via is replaced instead of failing the read; writing the entity back
    // then stores the replacement.
    e.category = parse_category(row.category).value_or(CoreMemoryCategory::knowledge);
    e.via = parse_via(row.via).value_or(CoreMemoryVia::discovery);
    return e;
}

template <class E>
void fill_new(E& e, std::string memento_id, NewCoreMemory memory) {
    e.memento_id = std::move(memento_id);
    e.title = std::move(memory.title);
    e.keywords = std::move(memory.keywords);
    e.content = std::move(memory.content);
    e.via = memory.via;
    e.category = memory.category;
    e.hit_count = 0;
    e.last_used_at.reset();
    // One clock reading for both, so a new memory has equal creation and update times.
    e.created_at = e.updated_at = utc_now();
}

bool is_space_code_point(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // Covers the typographic spaces U+2000 to U+200A; the zero-width space U+200B is not
            // counted as a space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

DateTime utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Rounds toward zero, so 1.5 s before the epoch gives -1, not -2.
std::int64_t unix_seconds(DateTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::optional<DateTime> from_unix_seconds(std::int64_t seconds) {
    // The largest count of seconds whose nanoseconds still fit into 64 bits, 9223372036; beyond it
    // the conversion would overflow.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (seconds > limit || seconds < -limit) return std::nullopt;
    return DateTime{std::chrono::seconds(seconds)};
}

std::string_view scope_text(CoreMemoryScope scope) { return scope == CoreMemoryScope::user ? "user" : "project"; }
std::string_view category_text(CoreMemoryCategory c) { return category_names[static_cast<std::size_t>(c)]; }
std::string_view via_text(CoreMemoryVia v) { return via_names[static_cast<std::size_t>(v)]; }
std::optional<CoreMemoryCategory> parse_category(std::string_view t) {
    return parse_exact<CoreMemoryCategory>(t, category_names);
}
std::optional<CoreMemoryVia> parse_via(std::string_view t) { return parse_exact<CoreMemoryVia>(t, via_names); }

// 48 bits of milliseconds above 80 random bits. There is no counter, so ids of the same
// millisecond have no defined order.
std::string new_ulid() {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    auto& rng = thread_rng();
    unsigned __int128 v = static_cast<unsigned __int128>(now_millis() & 0xFFFFFFFFFFFFull) << 80;
    v |= static_cast<unsigned __int128>(rng() & 0xFFFFull) << 64;
    v |= rng();
    std::string out(26, '0');
    // Takes five bits at a time from the low end. 26 digits offer 130 bits for 128, so the first
    // digit never exceeds '7'.
    for (int i = 25; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = alphabet[static_cast<std::size_t>(v & 31)];
        v >>= 5;
    }
    return out;
}

std::string new_scru128() {
    static constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned __int128 v = scru128_generator().next();
    // 25 base-36 digits are enough for 128 bits. The fixed width with leading zeros makes the
    // order of the texts match that of the numbers.
    std::string out(25, '0');
    for (int i = 24; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[static_cast<std::size_t>(v % 36)];
        v /= 36;
    }
    return out;
}

std::string new_memento_id() {
    // The top 53 bits scaled by 2^-53 give a double from 0 up to but not including 1, so about
    // half of the ids are of each kind. Code that handles ids must accept 26 upper-case characters
    // as well as 25 lower-case ones, and cannot sort a mixture by age.
    const double r = static_cast<double>(thread_rng()() >> 11) * 0x1.0p-53;
    return r > 0.5 ? new_ulid() : new_scru128();
}

UserCoreMemoryEntity new_user_core_memory(std::string user_id, std::string memento_id, NewCoreMemory memory) {
    UserCoreMemoryEntity e;
    e.user_id = std::move(user_id);
    fill_new(e, std::move(memento_id), std::move(memory));
    return e;
}

DomainResult<ProjectCoreMemoryEntity> new_project_core_memory(const chat::AgentContext& context,
                                                              std::string memento_id, NewCoreMemory memory) {
    // The owner comes from the context, not from an argument; without an open project no entity is
    // built.
    auto project = require_open_project(context);
    if (!project) return std::unexpected(std::move(project.error()));
    ProjectCoreMemoryEntity e;
    e.project_id = std::move(*project);
    fill_new(e, std::move(memento_id), std::move(memory));
    return e;
}

std::string core_memory_identity_text(const std::optional<std::string>& previous_version,
                                      std::string_view plan_item_id, std::string_view memento_id,
                                      CoreMemoryScope scope, CoreMemoryCategory category, CoreMemoryVia via,
                                      std::string_view title, const std::vector<std::string>& keywords,
                                      std::string_view content) {
    // Sorting a copy makes the order of keywords irrelevant. For keywords b and a, with no
    // previous version, the text reads
    // pv=|ev=p1|mid=m1|scope=user|category=rule|via=request|title=T|keywords=a|b|content=C.
    // Changing a label or the field order would change the version of unchanged memories.
    auto sorted = keywords;
    std::sort(sorted.begin(), sorted.end());
    std::string out = "pv=";
    if (previous_version) out += *previous_version;
    out += "|ev=";
    out += plan_item_id;
    out += "|mid=";
    out += memento_id;
    out += "|scope=";
    out += scope_text(scope);
    out += "|category=";
    out += category_text(category);
    out += "|via=";
    out += via_text(via);
    out += "|title=";
    out += title;
    out += "|keywords=";
    out += keywords_to_column(sorted);
    out += "|content=";
    out += content;
    return out;
}

std::string compute_core_memory_version(const std::optional<std::string>& previous_version,
                                        std::string_view plan_item_id, std::string_view memento_id,
                                        CoreMemoryScope scope, CoreMemoryCategory category, CoreMemoryVia via,
                                        std::string_view title, const std::vector<std::string>& keywords,
                                        std::string_view content) {
    // The previous version is part of the hashed text, so versions form a chain: equal content
    // with a different predecessor gets a different version.
    return llm_client::sha256_hex(core_memory_identity_text(previous_version, plan_item_id, memento_id, scope,
                                                            category, via, title, keywords, content));
}

DomainResult<std::string> require_open_project(const chat::AgentContext& context) {
    if (!context.project_id)
        return std::unexpected(
            common::invalid_data_error("project_id", "Project core memory operations require an open project"));
    return *context.project_id;
}

DomainResult<void> check_project_memory_access(const chat::AgentContext& context, std::string_view project_id) {
    if (!context.project_id)
        return std::unexpected(common::invalid_data_error("project_id", "No project is currently open"));
    // The error carries the id of the open project, not of the one asked for.
    if (*context.project_id != project_id)
        return std::unexpected(common::invalid_data_error(
            *context.project_id, "User does not have permission to access this project memory"));
    return {};
}

DomainResult<void> check_user_memory_access(std::string_view context_user_id, std::string_view user_id) {
    if (context_user_id != user_id)
        return std::unexpected(common::invalid_data_error(std::string(context_user_id),
                                                          "User does not have permission to access this memory"));
    return {};
}

// The inverse of keywords_from_column as long as no keyword contains '|', since nothing is
// escaped.
std::string keywords_to_column(const std::vector<std::string>& keywords) {
    std::string out;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (i) out += '|';
        out += keywords[i];
    }
    return out;
}

std::vector<std::string> keywords_from_column(std::string_view text) {
    std::vector<std::string> out;
    // Empty text means no keywords, not one empty keyword. Inside other text empty pieces are
    // kept: "a||b" gives a, an empty piece and b.
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto bar = text.find('|', start);
        out.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

// The lenient reader: " a | |b" gives a and b, where keywords_from_column would keep the spaces
// and the blank piece.
std::vector<std::string> parse_keyword_list(std::string_view text) {
    std::vector<std::string> out;
    for (auto& piece : keywords_from_column(text)) {
        auto trimmed = util::trim_unicode_space(piece);
        if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    return out;
}

// Counts the bytes that do not continue a UTF-8 sequence, that is code points: a two-byte é counts
// once.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // Cuts right before the lead byte of character n+1, so no sequence is split. For "aéb"
            // and n = 2 that is byte 3, giving "aé"; with n = 0 the result is empty.
            if (seen == n) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

dal::model::CoreMemory to_row(const UserCoreMemoryEntity& e) {
    auto row = row_of(e);
    row.user_id = e.user_id;
    return row;
}

dal::model::CoreMemory to_row(const ProjectCoreMemoryEntity& e) {
    auto row = row_of(e);
    row.project_id = e.project_id;
    return row;
}

template <>
UserCoreMemoryEntity from_row<UserCoreMemoryEntity>(const dal::model::CoreMemory& row) {
    // Neither the row's scope nor its other owner column is looked at, so the caller must pick the
    // entity type that fits the row.
    return entity_of<UserCoreMemoryEntity>(row, row.user_id);
}

template <>
ProjectCoreMemoryEntity from_row<ProjectCoreMemoryEntity>(const dal::model::CoreMemory& row) {
    return entity_of<ProjectCoreMemoryEntity>(row, row.project_id);
}

bool is_unicode_space(char32_t c) { return is_space_code_point(c); }

}  // namespace corvo::memory
