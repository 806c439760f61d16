// Fuzzes the reader of the wiki's meta.json, a file a repository can ship: the input is the file's
// text. A record that reads back is written and read again unchanged; every page path it names is
// either refused for deletion or lies inside the wiki folder; a name made from the text never
// leaves its folder.
#include "domain/wiki/wiki_file_writer.hpp"
#include "domain/wiki/wiki_meta_file.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string workspace = "/w";
    const std::string root = corvo::wiki::wiki_root_dir(workspace) + "/";
    if (auto meta = corvo::wiki::read_wiki_meta(text)) {
        auto again = corvo::wiki::read_wiki_meta(corvo::wiki::wiki_meta_text(*meta));
        if (!again || !(*again == *meta)) std::abort();
        for (const auto& [key, entry] : meta->catalogs)
            if (auto inside = corvo::wiki::path_inside_wiki(workspace, entry.file_path);
                inside && !inside->starts_with(root))
                std::abort();
    }
    const std::string name = corvo::wiki::sanitize_wiki_name(text);
    if (name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
    return 0;
}
