// Fuzzes the template engine: the input is a template text, compiled and then rendered with a small
// context. The step and size bounds are lower than the defaults so that each input runs quickly;
// the nesting bound is the default one.
#include "infrastructure/util/template_engine.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const boost::json::object context =
        boost::json::parse(R"({"name":"Ann","n":3,"neg":-7,"f":1.5,"t":true,"none":null,"s":"h\u00e9llo\nworld",
                              "xs":[1,2,"a",[3,{"k":"v"}]],"m":{"k":"v","n":null,"l":[1,2]},"e":[],"es":""})")
            .as_object();
    corvo::util::TemplateLimits limits;
    limits.max_steps = 200'000;
    limits.max_output_bytes = 1 << 20;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto compiled = corvo::util::Template::compile(text, limits);
    if (compiled) (void)compiled->render(context, limits);
    return 0;
}
