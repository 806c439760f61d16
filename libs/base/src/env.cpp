/*
 * Reads settings from the process environment and takes secrets out of it. Taking one registers
 * its value for masking, copies it into a locked map, unsets the variable and zeroes the bytes in
 * the block the process started with. Later reads try the environment first and fall back to that
 * map only for names in `env::library_secrets`. On top of this sit the UTF-8 check, the on/off and
 * integer parsers, which work on an optional value already read, and the lookup of the user data
 * directory.
 */
#include "corvo/base/env.hpp"

#include "corvo/base/held_secrets.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>

namespace corvo::base {

namespace {

struct Taken {
    std::mutex m;
    std::map<std::string, std::string, std::less<>> values;
};

Taken& taken() {
    static Taken t;
    return t;
}

std::optional<std::string> taken_value(std::string_view name) {
    auto& t = taken();
    std::lock_guard lock(t.m);
    if (auto it = t.values.find(name); it != t.values.end()) return it->second;
    return std::nullopt;
}

// The process's initial environment block, [env_start, env_end) of /proc/self/stat (its fields
// 50 and 51); nothing when it cannot be read.
std::optional<std::pair<char*, char*>> initial_environment_block() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in field 2 stands in parentheses and may itself hold spaces or ')', so the
    // fields are counted from the last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    std::uintptr_t start = 0, end = 0;
    // The text after the name starts at field 3.
    for (int n = 3; n <= 51 && fields >> field; ++n) {
        if (n == 50) start = std::strtoull(field.c_str(), nullptr, 10);
        if (n == 51) end = std::strtoull(field.c_str(), nullptr, 10);
    }
    // Missing fields leave zeros here, and no pointer is made from them.
    if (start == 0 || end <= start) return std::nullopt;
    return std::pair{reinterpret_cast<char*>(start), reinterpret_cast<char*>(end)};
}

// Blanks the value of every entry of the initial environment block that one of `names` starts,
// holding it for masking first.
void blank_initial_environment(std::span<const EnvVar> names) {
    auto block = initial_environment_block();
    if (!block) return;
    for (char* entry = block->first; entry < block->second;) {
        char* stop = static_cast<char*>(std::memchr(entry, '\0', static_cast<std::size_t>(block->second - entry)));
        if (!stop) stop = block->second;
        std::string_view text(entry, static_cast<std::size_t>(stop - entry));
        for (const auto& var : names) {
            // The '=' has to follow the name directly, so that HOME does not match an entry
            // HOMEPATH=x; the size test keeps that index in range.
            if (text.size() <= var.name.size() || !text.starts_with(var.name) || text[var.name.size()] != '=') continue;
            char* value = entry + var.name.size() + 1;
            hold_secret(std::string_view(value, static_cast<std::size_t>(stop - value)));
            explicit_bzero(value, static_cast<std::size_t>(stop - value));
            break;
        }
        // `stop` was found before the value was zeroed; a new search would end at the first
        // blanked byte.
        entry = stop + 1;
    }
}

// Moves one variable from the environment into the map of taken values. The value is copied first
// because getenv points into the environment's own memory, which the callers blank afterwards. An
// unset variable gives nothing and leaves a value taken earlier in place.
std::optional<std::string> take_one(EnvVar var) {
    std::string name(var.name);
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    std::string value(v);
    hold_secret(value);
    {
        auto& t = taken();
        std::lock_guard lock(t.m);
        t.values.insert_or_assign(name, value);
    }
    ::unsetenv(name.c_str());
    return value;
}

}  // namespace

std::optional<std::string> read_env_bytes(EnvVar var) {
    // The name as a C string, on the stack when it fits: settings are read on busy roads.
    char short_name[96];
    std::string long_name;
    const char* name = short_name;
    // Strictly less leaves room for the final zero: a name of 95 bytes fits, one of 96 goes to the
    // string.
    if (var.name.size() < sizeof short_name) {
        var.name.copy(short_name, var.name.size());
        short_name[var.name.size()] = '\0';
    } else {
        long_name = var.name;
        name = long_name.c_str();
    }
    const char* v = std::getenv(name);
    // Only library secrets can be read again after being taken; another name taken with
    // take_env_secret() reads as unset, so its caller has to keep the returned value.
    if (!v) return is_library_secret(var.name) ? taken_value(var.name) : std::nullopt;
    return std::string(v);
}

void take_library_secrets() {
    // All are taken before the block is blanked; the other way round getenv would find empty
    // values.
    for (const auto& var : env::library_secrets) take_one(var);
    blank_initial_environment(env::library_secrets);
}

std::optional<std::string> take_env_secret(EnvVar var) {
    auto value = take_one(var);
    blank_initial_environment(std::span(&var, 1));
    return value;
}

std::optional<std::string> read_env_var(EnvVar var) {
    auto text = read_env_bytes(var);
    // A value that is not valid UTF-8 counts as unset, so env_or() then gives its fallback; a set
    // but empty value is returned as it is.
    if (text && !json::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

bool is_library_secret(std::string_view name) {
    for (const auto& var : env::library_secrets)
        if (var.name == name) return true;
    return false;
}

std::string env_or(EnvVar var, std::string_view fallback) {
    auto v = read_env_var(var);
    return v ? *v : std::string(fallback);
}

namespace {

// Length of the Unicode white space character that starts `s` (UTF-8), or 0.
std::size_t white_space_at(std::string_view s) {
    static constexpr std::string_view multi[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
        "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    if (s.empty()) return 0;
    if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
    for (auto w : multi)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Length of the white space character that ends `s`, or 0. The listed ones take at most three
// bytes, and the match has to fill the whole suffix: after a letter, U+00A0 fails with one byte
// and matches with two.
std::size_t white_space_before(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (white_space_at(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

// Unset, empty or blank values and the off words in any letter case are off, everything else is
// on: " Off " is off, "2" is on.
bool env_switch_is_on(const std::optional<std::string>& value) {
    if (!value) return false;
    std::string_view v = *value;
    while (std::size_t n = white_space_at(v)) v.remove_prefix(n);
    while (std::size_t n = white_space_before(v)) v.remove_suffix(n);
    // The off words are ASCII, and no other character lower-cases into ASCII letters that could
    // spell one, so an ASCII lower-casing decides exactly as a full one.
    std::string lower(v);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return !(lower.empty() || lower == "0" || lower == "f" || lower == "false" || lower == "no" || lower == "off");
}

namespace {

std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& value, std::uint64_t max) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so `n` cannot wrap. With max 2147483647 and n 214748364, a
        // next digit 7 passes (the limit is 214748364) and 8 is refused (the limit is 214748363).
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::optional<std::int32_t> env_i32(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view v = *value;
    bool negative = !v.empty() && v.front() == '-';
    if (negative) {
        // The magnitude may reach 2^31 only with the minus sign.
        auto n = parse_unsigned(std::string(v.substr(1)), 0x80000000ull);
        // parse_unsigned() accepts a leading '+', so "-+5" has to be refused here.
        if (!n || (v.size() > 1 && v[1] == '+')) return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(*n));
    }
    auto n = parse_unsigned(value, 0x7FFFFFFFull);
    if (!n) return std::nullopt;
    return static_cast<std::int32_t>(*n);
}

std::optional<std::uint32_t> env_u32(const std::optional<std::string>& value) {
    auto n = parse_unsigned(value, 0xFFFFFFFFull);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint64_t> env_u64(const std::optional<std::string>& value) {
    return parse_unsigned(value, ~std::uint64_t{0});
}

std::expected<std::string, std::string> EnvValue::require() const {
    if (value) return *value;
    return std::unexpected(std::string(key.name) + " environment variable not set");
}

std::expected<std::string, std::string> EnvValue::expect(std::string_view message) const {
    if (value) return *value;
    return std::unexpected(std::string(message));
}

EnvValue read_env(EnvVar var) { return EnvValue{read_env_var(var), var}; }

std::expected<std::string, std::string> kesto_user_data_dir() {
    auto configured = read_env_var(env::user_data_dir);
    // An empty setting counts as unset.
    if (configured && !configured->empty()) return *configured;
    CORVO_LOG_WARN("KESTO_USER_DATA_DIR environment variable not found, using ~/.vemo-local instead");
    auto home = read_env_var(env::home);
    if (!home) home = read_env_var(env::userprofile);
    if (!home) return std::unexpected(std::string("HOME/USERPROFILE environment variable not found: environment variable not found"));
    std::string dir = *home;
    // Adds a slash only when it is missing: "/home/a" gives "/home/a/.vemo-local" and "/" gives
    // "/.vemo-local".
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir + ".vemo-local";
}

}  // namespace corvo::base
