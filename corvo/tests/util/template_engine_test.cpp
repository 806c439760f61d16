#include "infrastructure/util/template_engine.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>

namespace corvo::util {
namespace {

namespace bj = boost::json;

struct Case {
    const char* name;
    const char* source;
    const char* context;  // JSON object text
    const char* expected;
};

bj::object parse_object(const char* text) { return bj::parse(text).as_object(); }

TEST(TemplateEngine, RendersTableOfTemplates) {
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

}  // namespace
}  // namespace corvo::util
