#pragma once
// Raw tool output turned into text for the model: command output cut to a window, terminal results
// as tagged text, file changes as unified-diff blocks, the installed runtime environments; and the
// line diff these and the line counts use.

#include "framework/tool/toolcall_result.hpp"
#include "infrastructure/adapter/ide_command/integration_records.hpp"
#include "infrastructure/protocol/runtime_environment.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::toolcall {

// The default output size of the view tools and the workspace search.
inline constexpr std::uint64_t default_output_size = 20000;

// The part of the text from the first character starting at byte `a` or later up to and including
// the last character starting before byte `b`.
std::string cut_chars(std::string_view text, std::size_t a, std::size_t b);

// Mode "top", "split", or anything else for the end of the output.
std::string truncate_tool_output(std::string_view text, std::uint64_t skip, std::uint64_t limit, std::string_view mode);

// The command tools' run result as tagged text; the empty text when it does not decode (logged).
std::string render_terminal_result(const telemetry::DrelmEventContext& ctx, const boost::json::value& value,
                                   std::uint8_t agent_type);

std::string render_file_changes_note(const framework::tool::FileToolcallData& data);

std::string render_runtime_environment_hint(const std::vector<ide_command::RuntimeEnvironment>& environments);
// The client state's installed environments in the same hint: each binary by its own name and version, else by
// its file name and the environment's version.
std::string render_runtime_environment_hint(const std::vector<protocol::RuntimeEnvironment>& installed);

// A line diff (lines keep their line breaks), Myers' algorithm.
struct DiffOp {
    enum class Kind { equal, remove, insert };
    Kind kind;
    std::size_t old_index;
    std::size_t new_index;
};
std::vector<std::string_view> split_lines_keep_ends(std::string_view text);
std::vector<DiffOp> diff_lines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace corvo::toolcall
