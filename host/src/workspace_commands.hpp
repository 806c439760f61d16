#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvo::host {

// The file commands the host performs on its workspace folder ("kesto.common.commands.tooling."
// getDocumentByUri, getTextByRange, listFolder). The reply is the tool command's payload:
// {"code": 0, "data": ...}, or {"code": 1, "errorMessage": ...} for a path outside the folder or
// a file that cannot be read. Relative paths are taken from the folder.
class WorkspaceCommands {
public:
    // The folder must exist; it is made canonical once.
    explicit WorkspaceCommands(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // Nothing for a command the workspace does not perform.
    std::optional<boost::json::value> perform(std::string_view command_id, const boost::json::object& args) const;

private:
    std::optional<std::filesystem::path> inside(std::string_view path) const;
    boost::json::value get_document_by_uri(const boost::json::object& args) const;
    boost::json::value get_text_by_range(const boost::json::object& args) const;
    boost::json::value list_folder(const boost::json::object& args) const;

    std::filesystem::path root_;
};

}  // namespace corvo::host
