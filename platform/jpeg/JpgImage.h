// Decoding of JPEG pictures (the picture advertisements) with libjpeg-turbo
// into 8-bit RGB pixels. A damaged or oversized picture gives EJpegError,
// never a crash. Free functions without shared state; any thread.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

class EJpegError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TJpegImage {
  int Width = 0;
  int Height = 0;
  // Rows top to bottom, three bytes (red, green, blue) per pixel.
  std::vector<std::uint8_t> Rgb;
};

// The largest width and height accepted, so that a picture's header cannot
// ask for an unbounded buffer.
inline constexpr int JPEG_MAX_SIDE = 8192;

// Decodes Data; throws EJpegError when it is no valid JPEG picture.
TJpegImage JpegDecode(std::string_view Data);

// Encodes Image at Quality (1 to 100); used to make pictures for tests and
// advertisements. Throws EJpegError on a malformed image.
std::vector<std::uint8_t> JpegEncode(const TJpegImage& Image, int Quality = 90);
