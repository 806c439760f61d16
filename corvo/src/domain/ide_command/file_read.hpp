#pragma once
// Reading one file's text: through the IDE ("readFile"), and from the local disk in the encoding
// the IDE names when the IDE's text is not an editor's.

#include "domain/ide_command/tool_command.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::ide_command {

inline constexpr std::uint64_t default_read_file_max_bytes = 256ull << 20;

// The file's bytes, read on the blocking pool, as UTF-8 text in the encoding `encoding` labels (a
// byte order mark wins; UTF-8 when the label names none). Undecodable bytes give the lossy UTF-8
// reading of the whole file and a warning. A missing file is PathNotFoundError; anything that is
// not a regular file, a file above the size bound (CORVO_READ_FILE_MAX_BYTES) and any other read
// failure are Unknown with code -1 and a text after "[read_file_as_string] read file error: ".
boost::asio::awaitable<std::expected<std::string, IdeCommandError>> read_file_as_string(std::string path,
                                                                                         std::string encoding);

// read_file_as_string over many files, in their order: they are read a few to a blocking job, the
// jobs at once, so that a batch does not take a pool thread and a wake-up per file.
struct LocalFile {
    std::string path;
    std::string encoding;
};
boost::asio::awaitable<std::vector<std::expected<std::string, IdeCommandError>>> read_files_as_strings(
    std::vector<LocalFile> files);

// The decoding step of read_file_as_string: the bytes as UTF-8 text in the encoding `encoding`
// labels, or, where they do not decode, their lossy UTF-8 reading with a warning (and `lossy`).
std::string decode_file_bytes(std::string_view encoding, std::string_view bytes);
std::string decode_file_bytes(std::string_view encoding, std::string_view bytes, bool& lossy);

// The path a local read opens for a path the IDE was given: a relative one is taken against the
// context's first workspace folder, as the IDE takes it.
std::string local_path_of(const chat::AgentContext& context, std::string_view path);

// "readFile": the reply with the file's text as data. The IDE's text is used when it is the whole
// answer or an editor's; otherwise the file is read locally in the encoding the IDE reported.
boost::asio::awaitable<std::expected<ToolCommandResponse<std::string>, IdeCommandError>> invoke_read_file_command(
    chat::AgentContext context, std::string file_path);

// The text to work on and, while an editor holds unsaved changes that differ from the saved file,
// the saved text.
struct ReadFileTextResult {
    std::string content;
    std::optional<std::string> disk_content;
    // The file's bytes did not all decode in the encoding the IDE named (a binary file, or one in
    // another encoding): `content` is their lossy reading, and a change written from it would
    // replace the bytes that did not decode. Holds that encoding's label.
    std::optional<std::string> undecodable_encoding;
};

// "readFile" for a tool about to change the file: as invoke_read_file_command, and when an editor
// holds unsaved changes the file is read from disk too; a file not yet saved (missing on disk)
// gives the editor's text alone.
boost::asio::awaitable<std::expected<ToolCommandResponse<ReadFileTextResult>, IdeCommandError>> read_file_text(
    chat::AgentContext context, std::string file_path);

}  // namespace corvo::ide_command
