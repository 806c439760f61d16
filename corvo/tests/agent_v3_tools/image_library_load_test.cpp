// The image library is opened at the first image read, not with the program: in a program that
// does not link it (as the library does not), it is absent until an image is decoded.
#include "domain/agent_v3/tools/image_compress.hpp"

#include <gtest/gtest.h>

#include <link.h>

#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {
namespace {

bool vips_loaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_name && std::string_view(info->dlpi_name).find("libvips.so") != std::string_view::npos)
                *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

// A 2x2 RGB PNG.
const std::string tiny_png(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\xc1\xc5\x05\x44\x0c\x10\x0a\x00\x1b"
    "\x16\x03\x71\x38\x4c\x6e\x44\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

TEST(ImageLibrary, OpenedAtTheFirstImageRead) {
    ASSERT_FALSE(vips_loaded());
    auto decoded = decode_image(tiny_png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(vips_loaded());
    EXPECT_EQ((*decoded)->format(), ImageFormat::png);
    EXPECT_EQ((*decoded)->width(), 2u);
    EXPECT_EQ((*decoded)->height(), 2u);
    auto jpeg = (*decoded)->encode(ImageFormat::jpeg, 80);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->substr(0, 3), std::string("\xff\xd8\xff"));
    EXPECT_EQ(decode_image("just some text, not an image").error(), "Unknown image format");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
