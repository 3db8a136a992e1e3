/*
 * Checks the JPEG functions by encoding a two-coloured picture and decoding it again, then by
 * decoding damaged variants of a good picture. The comparison of colours allows for lossy
 * compression, and the damaged data must end in EJpegError or, for a cut picture, in a consistent
 * image.
 */
#include "platform/jpeg/JpgImage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TJpegImage Stripes(int Width, int Height) {
  TJpegImage image{Width, Height, {}};
  for (int y = 0; y < Height; ++y)
    for (int x = 0; x < Width; ++x) {
      const bool red = y < Height / 2;
      image.Rgb.insert(image.Rgb.end(), {std::uint8_t(red ? 250 : 10), 20, std::uint8_t(red ? 10 : 240)});
    }
  return image;
}

std::string Bytes(const std::vector<std::uint8_t>& Data) { return std::string(Data.begin(), Data.end()); }

TEST(JpgImage, DecodesWhatWasEncoded) {
  const TJpegImage decoded = JpegDecode(Bytes(JpegEncode(Stripes(40, 30))));
  ASSERT_EQ(decoded.Width, 40);
  ASSERT_EQ(decoded.Height, 30);
  ASSERT_EQ(decoded.Rgb.size(), 40u * 30 * 3);
  // Rows 5 and 25 lie well away from the colour change at row 15, where compression blends the two
  // halves.
  const std::uint8_t* top = &decoded.Rgb[(5 * 40 + 5) * 3];
  const std::uint8_t* bottom = &decoded.Rgb[(25 * 40 + 5) * 3];
  EXPECT_NEAR(top[0], 250, 12);
  EXPECT_NEAR(bottom[2], 240, 12);
}

TEST(JpgImage, DamagedPicturesFailCleanly) {
  const std::string good = Bytes(JpegEncode(Stripes(64, 64)));
  std::string oversized = good;
  // The frame header's height and width (after FF C0, length and precision).
  const size_t frame = oversized.find("\xff\xc0");
  ASSERT_NE(frame, std::string::npos);
  // Sets the high bytes of height and width: 64 is 0x0040 and becomes 0x7F40, or 32576, above the
  // limit of 8192.
  oversized[frame + 5] = '\x7f';
  oversized[frame + 7] = '\x7f';
  const std::string cases[] = {"", "not a picture", good.substr(0, 2), good.substr(0, good.size() / 3), oversized};
  for (const std::string& data : cases) {
    try {
      const TJpegImage image = JpegDecode(data);
      // libjpeg-turbo may decode a cut picture with grey rows; it must not be larger than its header says.
      EXPECT_EQ(image.Rgb.size(), static_cast<size_t>(image.Width) * image.Height * 3);
      EXPECT_EQ(data.size(), good.size() / 3) << "only a cut picture may decode";
    } catch (const EJpegError&) {
    }
  }
  // The loop accepts either outcome, so the cases that must throw are asserted here.
  EXPECT_THROW(JpegDecode("not a picture"), EJpegError);
  EXPECT_THROW(JpegDecode(oversized), EJpegError);
}

}  // namespace
