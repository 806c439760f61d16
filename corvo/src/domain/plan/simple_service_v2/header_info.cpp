#include "domain/plan/simple_service_v2/header_info.hpp"

#include "corvo/base/log.hpp"

#include <string_view>

namespace corvo::plan {

namespace {

std::string_view header_value(const ResponseHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return {};
}

}  // namespace

std::string header_info_line(const ResponseHeaders& headers) {
    std::string line = "[PlanServiceV2] get header info: ";
    line += header_value(headers, "x-qz-logid");
    line += ' ';
    line += header_value(headers, "server-timing");
    return line;
}

void header_info_callback(const ResponseHeaders& headers) { CORVO_LOG_INFO("{}", header_info_line(headers)); }

std::shared_ptr<std::function<void(const ResponseHeaders&)>> make_header_info_callback() {
    return std::make_shared<std::function<void(const ResponseHeaders&)>>(&header_info_callback);
}

}  // namespace corvo::plan
