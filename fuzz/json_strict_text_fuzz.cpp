// Fuzzes the strict JSON text parser (duplicate keys, integers too wide for 64 bits, the reused
// working buffers) and the model configuration's decode from text: what parses is written back and
// that text parses to the same value; a configuration read from text reads back from its own text
// with the same 128-bit blocking time.
#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace {

// `b` is `a` written and read back: equal, but for doubles within an ulp or two (Boost.JSON's own
// number parser may read the shortest text of a double back one ulp off).
bool near_equal(const boost::json::value& a, const boost::json::value& b) {
    // A number too large for a double is read as infinite, which the writers write as null.
    if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
    if (a.kind() != b.kind()) return false;
    if (a.is_double()) {
        double x = a.get_double(), y = b.get_double();
        return x == y || std::fabs(x - y) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(x);
    }
    if (a.is_array()) {
        const auto &l = a.get_array(), &r = b.get_array();
        if (l.size() != r.size()) return false;
        for (std::size_t i = 0; i < l.size(); ++i)
            if (!near_equal(l[i], r[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &l = a.get_object(), &r = b.get_object();
        if (l.size() != r.size()) return false;
        for (auto li = l.begin(), ri = r.begin(); li != l.end(); ++li, ++ri)
            if (li->key() != ri->key() || !near_equal(li->value(), ri->value())) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t depth = corvo::json::default_max_depth;
    if (auto parsed = corvo::json::parse_strict(text, depth)) {
        auto again = corvo::json::parse_strict(corvo::json::to_text(parsed->value), depth);
        if (!again || !near_equal(parsed->value, again->value)) std::abort();
    }
    auto config = corvo::json::from_text<corvo::model::ModelExtraConfig>(text);
    if (config) {
        auto back = corvo::json::from_text<corvo::model::ModelExtraConfig>(corvo::json::to_json_text(*config));
        if (!back || back->run_command_max_blocking_ms != config->run_command_max_blocking_ms) std::abort();
    }
    return 0;
}
