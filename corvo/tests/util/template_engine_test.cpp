/*
 * Drives the template engine through its two stages: compile turns a source into a Template or an
 * error, and render applies that to a JSON object. Tables pair small templates with their exact
 * output or exact message, including the line, so the wording of errors is fixed here too. Later
 * tests feed in sources, values and search texts built to exhaust the stack, memory or time, and
 * expect the limits on depth, steps and bytes to end them with an error. The last test sets those
 * limits through environment variables.
 */
#include "infrastructure/util/template_engine.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace corvo::util {
namespace {

namespace bj = boost::json;

// One template with its context and exact output. The table of searches leaves the context text
// empty, because it builds its context by hand.
struct Case {
    const char* name;
    const char* source;
    const char* context;  // JSON object text
    const char* expected;
};

// Returns the object by value, since the parsed value it comes from is gone when the function
// ends.
bj::object parse_object(const char* text) { return bj::parse(text).as_object(); }

TEST(TemplateEngine, RendersTableOfTemplates) {
    // Some results are easy to get wrong. Just one trailing newline is dropped, so two leave one.
    // Integer division rounds down, so -7 // 2 is -4. A set inside a loop ends with that round, so
    // x is 1 again afterwards. Maps keep their insertion order, b before a. length counts
    // characters, 5 for héllo, while upper changes only ASCII letters. default replaces an
    // undefined value but keeps an empty string.
    const Case cases[] = {
        {"plain text", "hello", "{}", "hello"},
        {"one trailing newline is dropped", "a\n\n", "{}", "a\n"},
        {"variable", "Hi {{ name }}!", R"({"name":"Ann"})", "Hi Ann!"},
        {"no escaping", "{{ v }}", R"({"v":"<a href=\"x\">&</a>"})", "<a href=\"x\">&</a>"},
        {"attribute and index", "{{ a.b[1].c }}", R"({"a":{"b":[{"c":1},{"c":"two"}]}})", "two"},
        {"numbers, bool and none", "{{ 1 }} {{ 2.5 }} {{ 3.0 }} {{ t }} {{ n }}", R"({"t":true,"n":null})",
         "1 2.5 3.0 true none"},
        {"arithmetic", "{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ 1 + 2 * 3 }} {{ 7 / 2 }}", "{}", "3 -4 1 7 3.5"},
        {"concatenation", "{{ a ~ '-' ~ 3 }}", R"({"a":"x"})", "x-3"},
        {"if elif else", "{% if n > 2 %}big{% elif n == 2 %}two{% else %}small{% endif %}", R"({"n":2})", "two"},
        {"string comparison", "{% if kind == 'builder' %}B{% else %}O{% endif %}", R"({"kind":"builder"})", "B"},
        {"is defined takes the false branch", "{% if x is defined %}yes{% else %}no{% endif %}", "{}", "no"},
        {"is not defined", "{% if x is not defined %}none{% endif %}", "{}", "none"},
        {"and or not", "{{ a and not b }}|{{ b or 'dflt' }}", R"({"a":true,"b":false})", "true|dflt"},
        {"in", "{{ 'b' in s }} {{ 2 in l }} {{ 'k' in m }} {{ 'z' not in s }}", R"({"s":"abc","l":[1,2],"m":{"k":0}})",
         "true true true true"},
        {"inline if", "{{ 'on' if flag else 'off' }}", R"({"flag":false})", "off"},
        {"for with loop variables", "{% for x in xs %}{{ loop.index }}{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
         R"({"xs":["a","b","c"]})", "1a,2b,3c"},
        {"for over items", "{% for k, v in m.items() %}{{ k }}={{ v }};{% endfor %}", R"({"m":{"b":1,"a":2}})", "b=1;a=2;"},
        {"for else on empty", "{% for x in xs %}{{ x }}{% else %}empty{% endfor %}", R"({"xs":[]})", "empty"},
        {"nested loops see outer variables", "{% for r in rows %}{% for c in r.cells %}{{ r.id }}{{ c }} {% endfor %}{% endfor %}",
         R"({"rows":[{"id":1,"cells":["a","b"]},{"id":2,"cells":["c"]}]})", "1a 1b 2c "},
        {"set stays inside its loop", "{% set x = 1 %}{% for i in [1, 2] %}{% set x = i * 10 %}{{ x }} {% endfor %}{{ x }}",
         "{}", "10 20 1"},
        {"range", "{% for i in range(3) %}{{ i }}{% endfor %}", "{}", "012"},
        {"whitespace control", "<ul>\n  {%- for x in xs %}\n  <li>{{ x }}</li>\n  {%- endfor %}\n</ul>", R"({"xs":[1,2]})",
         "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
        {"strip both sides", "a  {{- ' b ' -}}  c", "{}", "a b c"},
        {"comment", "a{# ignored {{ x }} #}b", "{}", "ab"},
        {"raw block", "{% raw %}{{ not parsed }}{% endraw %}", "{}", "{{ not parsed }}"},
        {"filters", "{{ s | upper }} {{ s | length }} {{ l | join(', ') }} {{ ' t ' | trim }} {{ l | first }} {{ l | last }}",
         R"({"s":"héllo","l":[1,2,3]})", "HéLLO 5 1, 2, 3 t 1 3"},
        {"default filter on a missing variable", "{{ missing | default('fallback') }}", "{}", "fallback"},
        {"default filter keeps a present value", "{{ v | default('x') }}", R"({"v":""})", ""},
        {"replace and title", "{{ 'a-b' | replace('-', ' ') | title }}", "{}", "A B"},
        {"tojson", "{{ v | tojson }}", R"({"v":{"a":[1,"x"]}})", R"({"a":[1,"x"]})"},
        {"indent", "{{ s | indent(2) }}", R"({"s":"a\nb"})", "a\n  b"},
        {"string methods", "{{ s.startswith('ab') }} {{ s.upper() }} {{ s.split(',') | length }}", R"({"s":"ab,c"})",
         "true AB,C 2"},
        {"list literal output", "{{ [1, 'a'] }}", "{}", R"([1, "a"])"},
        {"negative index", "{{ l[-1] }}", R"({"l":[1,2,9]})", "9"},
        {"unicode is kept", "{{ s }}", R"({"s":"日本語 ✓"})", "日本語 ✓"},
    };
    for (const auto& c : cases) {
        auto t = Template::compile(c.source);
        // ASSERT leaves the whole test at the first bad case; it has to, because the next line
        // dereferences t.
        ASSERT_TRUE(t) << c.name << ": " << t.error().message;
        auto out = t->render(parse_object(c.context));
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

TEST(TemplateEngine, SyntaxErrorsNameTheirLine) {
    struct Bad {
        const char* source;
        const char* message;
    };
    // The line is the one where the failing tag starts, such as 3 after two newlines. In the open
    // string the quote swallows the closing braces, so the parser reports the end of the template.
    // An endif with no open if is reported like any other unknown block.
    const Bad cases[] = {
        {"{{ x ", "syntax error: unexpected end of template, expected '}}' (line 1)"},
        {"a\n{% if x %}b", "syntax error: unexpected end of template, expected elif or else or endif (line 2)"},
        {"{% for x in %}{% endfor %}", "syntax error: unexpected end of tag, expected an expression (line 1)"},
        {"{{ x y }}", "syntax error: unexpected 'y', expected end of tag (line 1)"},
        {"\n\n{% endif %}", "syntax error: unknown block 'endif' (line 3)"},
        {"{% frobnicate %}", "syntax error: unknown block 'frobnicate' (line 1)"},
        {"{{ 'open }}", "syntax error: unexpected end of template, expected '}}' (line 1)"},
        {"{# never closed", "syntax error: unterminated comment (line 1)"},
        {"{% raw %}x", "syntax error: missing endraw (line 1)"},
    };
    for (const auto& c : cases) {
        auto t = Template::compile(c.source);
        ASSERT_FALSE(t) << c.source;
        EXPECT_EQ(t.error().kind, TemplateError::Kind::syntax) << c.source;
        EXPECT_EQ(t.error().message, c.message) << c.source;
    }
}

TEST(TemplateEngine, RenderErrors) {
    struct Bad {
        const char* source;
        const char* context;
        const char* message;
    };
    // These sources all compile; the faults show up when the expression is evaluated. For a.b.c on
    // an empty a, the message names b, the first part that is missing. An unknown filter is also
    // found only at this stage.
    const Bad cases[] = {
        {"{{ missing }}", "{}", "undefined value 'missing' (line 1)"},
        {"x\n{% if missing %}y{% endif %}", "{}", "undefined value 'missing' (line 2)"},
        {"{% for x in missing %}{% endfor %}", "{}", "undefined value 'missing' (line 1)"},
        {"{{ a.b.c }}", R"({"a":{}})", "undefined value 'b' (line 1)"},
        {"{{ a.nope }}", R"({"a":{"b":1}})", "undefined value 'nope' (line 1)"},
        {"{{ 1 / 0 }}", "{}", "division by zero (line 1)"},
        {"{{ 'a' - 1 }}", "{}", "unsupported operand types for -: string and integer (line 1)"},
        {"{{ x | nosuch }}", R"({"x":1})", "unknown filter 'nosuch' (line 1)"},
        {"{% for x in 3 %}{% endfor %}", "{}", "integer is not iterable (line 1)"},
        {"{{ 1 < 'a' }}", "{}", "cannot compare integer with string (line 1)"},
    };
    for (const auto& c : cases) {
        auto t = Template::compile(c.source);
        ASSERT_TRUE(t) << c.source;
        auto out = t->render(parse_object(c.context));
        ASSERT_FALSE(out) << c.source << " rendered " << *out;
        EXPECT_EQ(out.error().kind, TemplateError::Kind::render) << c.source;
        EXPECT_EQ(out.error().message, c.message) << c.source;
    }
}

// Reserves the full size up front, since some sources built here pass a megabyte. Zero repeats
// give an empty string.
std::string repeat(std::string_view part, std::size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += part;
    return out;
}

// `times` sets that each double `name`, after `first`.
std::string doublings(std::string_view first, std::string_view step, std::size_t times) {
    // Each step doubles the size, so 'x' after 20 steps is 1048576 bytes. The closing length tag
    // makes the template use s, and stays in place when a caller appends more text.
    return std::string(first) + repeat(step, times) + "{{ s | length }}";
}

// source is a std::string because it is built at run time; message points to text that must
// outlive the table.
struct Hostile {
    const char* name;
    std::string source;
    const char* message;
};

// Each ends in a render error (from the compile or the render) under the default limits, and the
// process stays up.
TEST(TemplateEngine, HostileTemplatesEndInARenderError) {
    // Many cases below keep a pointer into this string, so it must be declared before the table
    // and stay unchanged.
    const std::string deep = "nesting deeper than 256 levels (line 1)";
    // The bounds are 256 levels, 10000000 steps and 16777216 bytes. Depth counts for flat chains
    // too, and for data: the 300 sets are not nested in the source, but their value is. 'ab'
    // reaches 16777216 bytes after 23 doublings, and the next one is too large. The triple loop
    // would need 27 billion rounds. Twelve doublings give 4096 bytes, so the first replace alone
    // yields 4096 * 4096 = 16777216.
    const Hostile cases[] = {
        {"10000 nested ifs", repeat("{% if true %}", 10000) + "x" + repeat("{% endif %}", 10000), deep.c_str()},
        {"10000 nested fors", repeat("{% for i in [1] %}", 10000) + repeat("{% endfor %}", 10000), deep.c_str()},
        {"100000 parentheses", "{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}", deep.c_str()},
        {"unary minus chain", "{{ " + repeat("-", 100000) + "1 }}", deep.c_str()},
        {"unary plus chain", "{{ " + repeat("+", 100000) + "1 }}", deep.c_str()},
        {"not chain", "{{ " + repeat("not ", 100000) + "true }}", deep.c_str()},
        {"filter chain", "{{ name" + repeat(" | trim", 100000) + " }}", deep.c_str()},
        {"test chain", "{{ 1" + repeat(" is number", 100000) + " }}", deep.c_str()},
        {"operator chain", "{{ 1" + repeat(" + 1", 100000) + " }}", deep.c_str()},
        {"attribute chain", "{{ m" + repeat(".k", 100000) + " }}", deep.c_str()},
        {"call chain", "{{ s" + repeat(".upper()", 100000) + " }}", deep.c_str()},
        {"inline if chain", "{{ 1" + repeat(" if true else 1", 100000) + " }}", deep.c_str()},
        {"nested lists", "{{ " + repeat("[", 100000) + repeat("]", 100000) + " }}", deep.c_str()},
        {"nested maps", "{{ " + repeat("{'a': ", 100000) + "1" + repeat("}", 100000) + " }}", deep.c_str()},
        {"a value nested by sets", "{% set a = 1 %}" + repeat("{% set a = [a] %}", 300) + "{{ a }}", deep.c_str()},
        {"3000 x 3000 x 3000 loop",
         "{% for i in range(3000) %}{% for j in range(3000) %}{% for k in range(3000) %}{% endfor %}{% endfor %}"
         "{% endfor %}",
         "render exceeded 10000000 steps (line 1)"},
        {"copying a large value in a loop",
         doublings("{% set s = 'x' %}", "{% set s = s ~ s %}", 20) +
             "{% for i in range(100000) %}{% for j in range(100) %}{% set c = s %}{% endfor %}{% endfor %}",
         "render exceeded 10000000 steps (line 1)"},
        {"40 string doublings with ~", doublings("{% set s = 'ab' %}", "{% set s = s ~ s %}", 40),
         "value larger than 16777216 bytes (line 1)"},
        {"40 string doublings with +", doublings("{% set s = 'ab' %}", "{% set s = s + s %}", 40),
         "value larger than 16777216 bytes (line 1)"},
        {"40 list doublings", doublings("{% set s = [1, 2] %}", "{% set s = s + s %}", 40),
         "value larger than 16777216 bytes (line 1)"},
        {"a list of one large string many times",
         doublings("{% set s = 'x' %}", "{% set s = s ~ s %}", 23) + "{{ [" + repeat("s, ", 1000) + "s] | length }}",
         "value larger than 16777216 bytes (line 1)"},
        {"join with a large separator",
         doublings("{% set s = 'x' %}", "{% set s = s ~ s %}", 20) + "{{ range(1000) | join(s) | length }}",
         "value larger than 16777216 bytes (line 1)"},
        {"replace with a large text",
         doublings("{% set s = 'x' %}", "{% set s = s ~ s %}", 12) + "{{ s | replace('x', s) | replace('x', s) }}",
         "value larger than 16777216 bytes (line 1)"},
        {"indent by a huge width", "{{ 'a\nb' | indent(9223372036854775807) }}", "value larger than 16777216 bytes (line 1)"},
        {"tojson with a huge indent", "{{ [[1]] | tojson(4611686018427387904) }}", "value larger than 16777216 bytes (line 1)"},
        {"output of a long loop",
         "{% for i in range(100000) %}{% for j in range(1000) %}xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx{% endfor %}{% endfor %}",
         "output larger than 16777216 bytes (line 1)"},
    };
    const auto context = parse_object(R"({"name":"n","m":{"k":{}},"s":"x"})");
    for (const auto& c : cases) {
        auto t = Template::compile(c.source);
        // Starts as a placeholder error and is overwritten on both branches, so that errors of
        // either stage go through the same checks.
        std::expected<std::string, TemplateError> out = std::unexpected(TemplateError{});
        if (t) out = t->render(context);
        else out = std::unexpected(t.error());
        ASSERT_FALSE(out) << c.name << " rendered " << out->size() << " bytes";
        // A crossed limit has the render kind even when compile reports it; the syntax kind is
        // kept for malformed sources.
        EXPECT_EQ(out.error().kind, TemplateError::Kind::render) << c.name;
        EXPECT_EQ(out.error().message, c.message) << c.name;
    }
}

// A sequence or map nested `levels` deep around 1, built and later taken apart one level at a
// time: neither needs a stack as deep as the value.
class DeepValue {
public:
    // Each round wraps the value so far in one more container, so two levels give [[1]] or
    // {"k":{"k":1}}. Moving the inner value keeps each round cheap, where a copy would walk the
    // whole depth.
    DeepValue(std::size_t levels, bool maps) {
        for (std::size_t i = 0; i < levels; ++i) {
            bj::value outer = maps ? bj::value(bj::object{}) : bj::value(bj::array{});
            if (maps) outer.as_object()["k"] = std::move(value);
            else outer.as_array().push_back(std::move(value));
            value = std::move(outer);
        }
    }
    ~DeepValue() {
        while (value.is_array() || value.is_object()) {
            // The child is moved out first, which leaves null behind, so the assignment below
            // frees a single level. Freeing the outer value with its child still inside would
            // recurse through all levels.
            bj::value inner = value.is_array() ? std::move(value.as_array()[0]) : std::move(value.as_object()["k"]);
            value = std::move(inner);
        }
    }
    // The loop in the destructor stops at this number, or at the null left behind when the value
    // was moved away.
    bj::value value = 1;
};

// A value of the context nested past the bound fails every render that uses it, however it is
// used, with the bound's error; one at the bound renders, and an unused one is no concern.
TEST(TemplateEngine, ContextValuesNestedPastTheBoundEndInARenderError) {
    const char* uses[] = {"{{ v }}",           "{{ v | tojson }}",  "{{ v == v }}",          "{{ v | length }}",
                          "{% for x in v %}{{ x }}{% endfor %}", "{% set w = v %}{{ w }}", "{{ [v] }}",
                          "{{ 1 in v }}",      "{{ v | string }}"};
    for (bool maps : {false, true}) {
        // 257 is the first depth past the bound; 100000 is deep enough to exhaust the stack of
        // code that simply recurses.
        for (std::size_t levels : {std::size_t{257}, std::size_t{100000}}) {
            DeepValue deep(levels, maps);
            bj::object context;
            // Moved and not copied, because a copy would itself recurse through the nesting.
            context["v"] = std::move(deep.value);
            for (const char* use : uses) {
                // The sources are shallow, so the depth error has to come from the value.
                auto t = Template::compile(use);
                ASSERT_TRUE(t) << use;
                auto out = t->render(context);
                ASSERT_FALSE(out) << use << " at " << levels << " levels rendered " << out->size() << " bytes";
                EXPECT_EQ(out.error().message, "nesting deeper than 256 levels (line 1)") << use;
            }
            // Handed back before context goes out of scope, so that DeepValue takes the nesting
            // apart step by step instead of the context's destructor recursing through it.
            deep.value = std::move(context["v"]);
        }
        // One value exactly at the bound, which must render, and one far past it that the template
        // does not mention, which must not matter.
        DeepValue at_bound(256, maps), unused(100000, maps);
        bj::object context;
        context["v"] = std::move(at_bound.value);
        context["unused"] = std::move(unused.value);
        auto t = Template::compile("{{ v | length }} {{ v | tojson | length }}");
        ASSERT_TRUE(t);
        // The outermost container has one element, hence 1. As JSON, 256 lists around the number
        // take 256 * 2 + 1 = 513 characters. Each map level takes six, five for the opening {"k":
        // and one for the closing brace, so 256 * 6 + 1 = 1537.
        EXPECT_EQ(t->render(context).value_or("failed"), maps ? "1 1537" : "1 513");
        // Both values go back to their owners for the same reason as above.
        at_bound.value = std::move(context["v"]);
        unused.value = std::move(context["unused"]);
    }
}

// A text and a pattern made so that a naive search compares most of the pattern at every offset:
// each search ends in linear time (a quadratic one would take hours here).
TEST(TemplateEngine, SearchesInCraftedTextsStayLinear) {
    bj::object context;
    // 4194304 letters, below the default limit of 16777216 bytes for a value.
    context["text"] = std::string(4u << 20, 'a');
    // 2097152 times a and then b, so each offset matches up to the last character. A naive search
    // would make about 2 to the power of 42 comparisons.
    context["pattern"] = std::string(2u << 20, 'a') + "b";
    // The pattern never occurs, so replace leaves the length at 4194304 and split returns the text
    // as one piece.
    const Case cases[] = {
        {"in", "{{ pattern in text }}", "", "false"},
        {"replace", "{{ text | replace(pattern, 'x') | length }}", "", "4194304"},
        {"split", "{{ text.split(pattern) | length }}", "", "1"},
    };
    for (const auto& c : cases) {
        auto t = Template::compile(c.source);
        ASSERT_TRUE(t) << c.name << ": " << t.error().message;
        auto out = t->render(context);
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(*out, c.expected) << c.name;
    }
}

// An undefined value may be assigned; it stays undefined. Empty sequences, extreme integers and
// out-of-range floats give values or render errors, never a crash.
TEST(TemplateEngine, EdgeValuesRenderOrFailCleanly) {
    // The smallest integer is written as a subtraction, since its positive digits alone would not
    // fit; its remainder by -1 must be 0, although the matching division overflows. The long range
    // yields 1 and must stop before adding the step again. A float with no integer form gives the
    // default of int, 0 or the given 7. A negative tojson indent still breaks lines. sort places 2
    // before 10 as numbers, and then nan, 1a and b by their text.
    const Case renders[] = {
        {"an undefined value assigned and unused", "{% set x = missing %}x", "{}", "x"},
        {"last of an empty string assigned", "{% set q = '' | last %}q", "{}", "q"},
        {"first of an empty list assigned", "{% set q = [] | first %}{{ q is defined }}", "{}", "false"},
        {"an assigned undefined takes the default", "{% set x = nope %}{{ x | default('d') }}", "{}", "d"},
        {"an assigned undefined in a loop", "{% for i in [1] %}{% set x = nope %}{{ x is undefined }}{% endfor %}", "{}",
         "true"},
        {"an index past the end assigned", "{% set x = l[5] %}{{ x is defined }}", R"({"l":[1]})", "false"},
        {"the smallest integer", "{{ -9223372036854775807 - 1 }} {{ (-9223372036854775807 - 1) % -1 }}", "{}",
         "-9223372036854775808 0"},
        {"a range whose last step would overflow", "{{ range(1, 9223372036854775807, 9223372036854775807) }}", "{}",
         "[1]"},
        {"a float out of the integers' range", "{{ '1e300' | float | int }} {{ 'nan' | float | int(7) }}", "{}", "0 7"},
        {"a negative indent indents by nothing", "{{ 'a\nb' | indent(-3) }}|{{ [1] | tojson(-2) }}", "{}",
         "a\nb|[\n1\n]"},
        {"sort orders numbers, then the rest by text", "{{ [2, 'b', 10, '1a', 1.5, 'nan' | float, -1] | sort }}", "{}",
         R"([-1, 1.5, 2, 10, nan, "1a", "b"])"},
    };
    for (const auto& c : renders) {
        auto t = Template::compile(c.source);
        ASSERT_TRUE(t) << c.name << ": " << t.error().message;
        auto out = t->render(parse_object(c.context));
        ASSERT_TRUE(out) << c.name << ": " << out.error().message;
        EXPECT_EQ(*out, c.expected) << c.name;
    }
    struct Bad {
        const char* source;
        const char* message;
    };
    // An undefined value remembers where it came from: reading x reports missing, and a value from
    // an empty last reports the filter's name. Integer results outside 64 bits are errors and do
    // not wrap; negating the smallest integer, or taking its abs, fails because
    // 9223372036854775808 does not fit. Dividing a float by zero is an error too.
    const Bad failures[] = {
        {"{% set x = missing %}{{ x }}", "undefined value 'missing' (line 1)"},
        {"{% set q = '' | last %}{{ q ~ 'x' }}", "undefined value 'last' (line 1)"},
        {"{% set x = missing %}{% for c in x %}{% endfor %}", "undefined value 'missing' (line 1)"},
        {"{{ (-9223372036854775807 - 1) // -1 }}", "integer overflow (line 1)"},
        {"{{ 9223372036854775807 + 1 }}", "integer overflow (line 1)"},
        {"{{ -9223372036854775807 - 2 }}", "integer overflow (line 1)"},
        {"{{ 4611686018427387904 * 2 }}", "integer overflow (line 1)"},
        {"{{ -(-9223372036854775807 - 1) }}", "integer overflow (line 1)"},
        {"{{ (-9223372036854775807 - 1) | abs }}", "integer overflow (line 1)"},
        {"{{ 5 % 0 }}", "division by zero (line 1)"},
        {"{{ 5.0 // 0 }}", "division by zero (line 1)"},
    };
    for (const auto& c : failures) {
        auto t = Template::compile(c.source);
        ASSERT_TRUE(t) << c.source << ": " << t.error().message;
        // No context is needed, since the failures come from literals or from names left undefined
        // on purpose.
        auto out = t->render({});
        ASSERT_FALSE(out) << c.source << " rendered " << *out;
        EXPECT_EQ(out.error().kind, TemplateError::Kind::render) << c.source;
        EXPECT_EQ(out.error().message, c.message) << c.source;
    }
}

// The bounds given to a render hold there even when the compile allowed more.
TEST(TemplateEngine, RenderKeepsItsOwnLimits) {
    // Allows more depth than the default 256, so compile accepts each case and the narrow limits
    // are left to render.
    TemplateLimits wide;
    wide.max_depth = 1000;
    TemplateLimits narrow;
    narrow.max_depth = 5;
    narrow.max_steps = 1000;
    narrow.max_output_bytes = 100;
    // Each case crosses one narrow bound. Six nested blocks or lists pass the depth of 5. Four
    // nested loops over eight characters run 8 * 8 * 8 * 8 = 4096 inner rounds against 1000 steps.
    // The numbers 0 to 29 joined by commas take 50 digits and 29 commas, so each half has 79 bytes
    // and fits, but the two together have 158.
    const struct {
        const char* name;
        std::string source;
        const char* message;
    } cases[] = {
        {"nested blocks", repeat("{% if true %}", 6) + repeat("{% endif %}", 6), "nesting deeper than 5 levels (line 1)"},
        {"nested expression", "{{ " + repeat("[", 6) + repeat("]", 6) + " }}", "nesting deeper than 5 levels (line 1)"},
        {"steps", repeat("{% for c in 'xxxxxxxx' %}", 4) + repeat("{% endfor %}", 4), "render exceeded 1000 steps (line 1)"},
        {"output", "\n" + repeat("x", 101), "output larger than 100 bytes (line 1)"},
        {"value", "{{ (range(30) | join(',')) ~ (range(30) | join(',')) }}", "value larger than 100 bytes (line 1)"},
    };
    for (const auto& c : cases) {
        auto t = Template::compile(c.source, wide);
        ASSERT_TRUE(t) << c.name << ": " << t.error().message;
        // Rendering under the wide limits first shows that the template itself is good, so the
        // failure below is due to the narrow ones.
        ASSERT_TRUE(t->render({}, wide)) << c.name;
        auto out = t->render({}, narrow);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().message, c.message) << c.name;
    }
}

TEST(TemplateEngine, LimitsComeFromTheEnvironment) {
    struct Setting {
        const char* depth;
        const char* steps;
        const char* bytes;
        TemplateLimits expected;
    };
    // A setting counts only if the whole text is a positive number that fits. Unset, empty, zero,
    // negative, with a suffix, with a leading space or too large, it falls back to the default
    // instead of failing.
    const Setting settings[] = {
        {nullptr, nullptr, nullptr, {256, 10'000'000, 16 * 1024 * 1024}},
        {"8", "500", "4096", {8, 500, 4096}},
        {"0", "-1", "12kb", {256, 10'000'000, 16 * 1024 * 1024}},
        {" 9", "99999999999999999999", "", {256, 10'000'000, 16 * 1024 * 1024}},
    };
    // A null pointer removes the variable, which is a different state from setting it to an empty
    // text.
    auto put = [](const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const auto& s : settings) {
        put("CORVO_TEMPLATE_MAX_DEPTH", s.depth);
        put("CORVO_TEMPLATE_MAX_STEPS", s.steps);
        put("CORVO_TEMPLATE_MAX_OUTPUT_BYTES", s.bytes);
        // The environment must be read at each call; a result kept from the first row would fail
        // the second.
        auto limits = TemplateLimits::from_env();
        EXPECT_EQ(limits.max_depth, s.expected.max_depth) << (s.depth ? s.depth : "unset");
        EXPECT_EQ(limits.max_steps, s.expected.max_steps) << (s.steps ? s.steps : "unset");
        EXPECT_EQ(limits.max_output_bytes, s.expected.max_output_bytes) << (s.bytes ? s.bytes : "unset");
    }
    // The other two variables still hold the unusable texts of the last row, so only the depth
    // changes, and three nested blocks already fail in compile.
    put("CORVO_TEMPLATE_MAX_DEPTH", "2");
    auto t = Template::compile("{% if true %}{% if true %}{% if true %}{% endif %}{% endif %}{% endif %}",
                               TemplateLimits::from_env());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "nesting deeper than 2 levels (line 1)");
    // Leaves all three variables unset, whatever they held before the test.
    for (const char* name : {"CORVO_TEMPLATE_MAX_DEPTH", "CORVO_TEMPLATE_MAX_STEPS", "CORVO_TEMPLATE_MAX_OUTPUT_BYTES"})
        put(name, nullptr);
}

}  // namespace
}  // namespace corvo::util
