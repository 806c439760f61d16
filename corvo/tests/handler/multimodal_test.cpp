// Data URLs of the multimodal handler and the media type table under them.
#include "handler/multimodal.hpp"
#include "infrastructure/util/media_types.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvo::handler {
namespace {

// The type depends on the extension of the last path component, in any letter case. A leading dot,
// as in ".bashrc", does not start an extension, nor does a dot in a folder name, as in "/a.png/b".
// These and unknown extensions fall back to application/octet-stream.
TEST(MultimodalDataUrl, MediaTypesByExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"/a/b.png", "image/png"},          {"/a/B.PNG", "image/png"},       {"x.jpg", "image/jpeg"},
        {"x.jpeg", "image/jpeg"},           {"x.gif", "image/gif"},          {"x.webp", "image/webp"},
        {"x.bmp", "image/bmp"},             {"x.svg", "image/svg+xml"},      {"x.ico", "image/x-icon"},
        {"x.tif", "image/tiff"},            {"x.tiff", "image/tiff"},        {"x.heic", "image/heic"},
        {"x.avif", "image/avif"},           {"x.pdf", "application/pdf"},    {"x.txt", "text/plain"},
        {"x.json", "application/json"},     {"x.html", "text/html"},         {"notes.md", "text/markdown"},
        {"x.123", "application/vnd.lotus-1-2-3"}, {"x.zmm", "application/vnd.handheld-entertainment+xml"},
        {"Makefile", "application/octet-stream"}, {"/a/.bashrc", "application/octet-stream"},
        {"x.", "application/octet-stream"},  {"x.nosuchext", "application/octet-stream"},
        {"/a.png/b", "application/octet-stream"}, {"x.p\xC3\xA9", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(util::media_type_of_path(path), type) << path;

    const auto rows = util::media_type_rows();
    ASSERT_GT(rows.size(), 1000u);
    EXPECT_EQ(rows.front().extension, "123");
    // The comparison is strict, so equal neighbours would also pass: this proves the order, not
    // that extensions are unique.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [](const auto& a, const auto& b) { return a.extension < b.extension; }));
    auto md = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.extension == "md"; });
    ASSERT_NE(md, rows.end());
    // One row can hold several types separated by a space. The lookup gives the first, which is
    // why notes.md above is text/markdown.
    EXPECT_EQ(md->types, "text/markdown text/x-markdown");
}

TEST(MultimodalDataUrl, FileBytesAndDownloadedImages) {
    EXPECT_EQ(file_data_url("a.PNG", ""), "data:image/png;base64,");
    // Seven bytes are two groups of three and one left over, hence the two padding signs.
    EXPECT_EQ(file_data_url("a", "hello!?"), "data:application/octet-stream;base64,aGVsbG8hPw==");
    // 100 bytes encode to 136 characters, long enough to show an encoder that wraps its lines.
    EXPECT_EQ(file_data_url("a.txt", std::string(100, 'x')).find('\n'), std::string::npos);

    struct Case {
        std::string message, content_type, base64;
    };
    // The cut is at the first comma, and the type ends at the first semicolon: "data:a;b,c,d"
    // gives "a" and "c,d". Without a comma the whole message comes back as base64 with an empty
    // type.
    const Case cases[] = {
        {"data:image/png;base64,iVBOR", "image/png", "iVBOR"},
        {"data:image/png,iVBOR", "image/png", "iVBOR"},
        {"data:image/png;base64", "", "data:image/png;base64"},
        {"iVBOR", "", "iVBOR"},
        {"data:,abc", "", "abc"},
        {"data:a;b,c,d", "a", "c,d"},
    };
    for (const auto& c : cases) {
        auto parts = split_data_url(c.message);
        EXPECT_EQ(parts.content_type, c.content_type) << c.message;
        EXPECT_EQ(parts.base64, c.base64) << c.message;
    }
}

}  // namespace
}  // namespace corvo::handler
