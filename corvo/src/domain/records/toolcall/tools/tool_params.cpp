#include "domain/records/toolcall/tools/tool_params.hpp"

namespace corvo::toolcall {

boost::json::value corvo_tool_encode(const WriteToFileParams& params) {
    boost::json::object o{{"file_path", params.file_path}, {"content", params.content}, {"rewrite", params.rewrite}};
    if (params.need_continue_write) o["need_continue_write"] = true;
    return o;
}

}  // namespace corvo::toolcall
