/*
 * Converts between JPEG bytes and RGB pixels through libjpeg. The public functions own the state,
 * the picture and the output buffer, and pass them to an inner function that makes the libjpeg
 * calls. An error inside libjpeg is formatted into that state and jumps back to the inner
 * function, which releases the codec and answers false; the public function then throws the stored
 * text as EJpegError. The set-up order matters: the error handlers and the jump target must be in
 * place before the codec object is created.
 */
#include "JpgImage.h"

#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

namespace {

// libjpeg reports errors through error_exit, which must not return; it jumps
// back to the setjmp of the decoding call, whose objects live in the caller.
struct TErrorManager {
  jpeg_error_mgr Base;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr Info) {
  // The cast works because Base is the first member, so both structs start at the same address.
  auto* manager = reinterpret_cast<TErrorManager*>(Info->err);
  (*Info->err->format_message)(Info, manager->Message);
  std::longjmp(manager->Jump, 1);
}

// Replaces the default handler, which can print to stderr. Warnings about damaged data therefore
// neither show nor stop the decoding.
void Silent(j_common_ptr, int) {}

struct TDecodeState {
  jpeg_decompress_struct Info;
  TErrorManager Errors;
  TJpegImage* Image;
  const char* Failure = nullptr;
};

// No object with a destructor lives in this frame: a jump out of libjpeg
// lands here. Answers false with State.Errors.Message or State.Failure set.
bool Decode(TDecodeState& State, const unsigned char* Data, unsigned long Size) {
  // jpeg_std_error fills in the default handlers, so the replacements must be set after it.
  State.Info.err = jpeg_std_error(&State.Errors.Base);
  State.Errors.Base.error_exit = ErrorExit;
  State.Errors.Base.emit_message = Silent;
  if (setjmp(State.Errors.Jump) != 0) {
    jpeg_destroy_decompress(&State.Info);
    return false;
  }
  jpeg_create_decompress(&State.Info);
  jpeg_mem_src(&State.Info, Data, Size);
  jpeg_read_header(&State.Info, TRUE);
  // Checked before the pixel buffer is sized from these numbers; at the limit it takes 8192 * 8192
  // * 3 = 201326592 bytes.
  if (State.Info.image_width == 0 || State.Info.image_height == 0 || State.Info.image_width > JPEG_MAX_SIDE ||
      State.Info.image_height > JPEG_MAX_SIDE) {
    State.Failure = "JPEG picture too large or empty";
    jpeg_destroy_decompress(&State.Info);
    return false;
  }
  // Must follow jpeg_read_header, which sets a default of its own. Grey pictures are thus also
  // delivered with three bytes per pixel.
  State.Info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&State.Info);
  TJpegImage& image = *State.Image;
  image.Width = static_cast<int>(State.Info.output_width);
  image.Height = static_cast<int>(State.Info.output_height);
  image.Rgb.resize(static_cast<size_t>(image.Width) * image.Height * 3);
  while (State.Info.output_scanline < State.Info.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address follows from it: at width
    // 40, scanline 5 starts at byte 600.
    JSAMPROW row = image.Rgb.data() + static_cast<size_t>(State.Info.output_scanline) * image.Width * 3;
    jpeg_read_scanlines(&State.Info, &row, 1);
  }
  jpeg_finish_decompress(&State.Info);
  jpeg_destroy_decompress(&State.Info);
  return true;
}

struct TEncodeState {
  jpeg_compress_struct Info;
  TErrorManager Errors;
  // Starts as null, so jpeg_mem_dest allocates the memory; JpegEncode has to free it, as
  // destroying the codec does not.
  unsigned char* Buffer = nullptr;
  unsigned long Size = 0;
};

bool Encode(TEncodeState& State, const TJpegImage& Image, int Quality) {
  State.Info.err = jpeg_std_error(&State.Errors.Base);
  State.Errors.Base.error_exit = ErrorExit;
  if (setjmp(State.Errors.Jump) != 0) {
    jpeg_destroy_compress(&State.Info);
    return false;
  }
  jpeg_create_compress(&State.Info);
  jpeg_mem_dest(&State.Info, &State.Buffer, &State.Size);
  State.Info.image_width = Image.Width;
  State.Info.image_height = Image.Height;
  State.Info.input_components = 3;
  State.Info.in_color_space = JCS_RGB;
  // Derives the file's colour space from in_color_space, which must be set by now, and resets the
  // quality, which is why jpeg_set_quality comes after.
  jpeg_set_defaults(&State.Info);
  jpeg_set_quality(&State.Info, Quality, TRUE);
  jpeg_start_compress(&State.Info, TRUE);
  while (State.Info.next_scanline < State.Info.image_height) {
    auto* row = const_cast<JSAMPROW>(Image.Rgb.data() + static_cast<size_t>(State.Info.next_scanline) * Image.Width * 3);
    jpeg_write_scanlines(&State.Info, &row, 1);
  }
  jpeg_finish_compress(&State.Info);
  jpeg_destroy_compress(&State.Info);
  return true;
}

}  // namespace

TJpegImage JpegDecode(std::string_view Data) {
  TJpegImage image;
  // The braces zero the libjpeg struct, so the cleanup finds null pointers even if creating the
  // codec fails.
  TDecodeState state{};
  state.Image = &image;
  if (!Decode(state, reinterpret_cast<const unsigned char*>(Data.data()), Data.size()))
    throw EJpegError(state.Failure != nullptr ? state.Failure : std::string("Invalid JPEG picture: ") + state.Errors.Message);
  return image;
}

std::vector<std::uint8_t> JpegEncode(const TJpegImage& Image, int Quality) {
  // The exact size check keeps the row pointers in Encode inside Rgb: a 40 by 30 picture needs
  // 3600 bytes.
  if (Image.Width <= 0 || Image.Height <= 0 || Image.Width > JPEG_MAX_SIDE || Image.Height > JPEG_MAX_SIDE ||
      Image.Rgb.size() != static_cast<size_t>(Image.Width) * Image.Height * 3)
    throw EJpegError("Malformed image to encode");
  TEncodeState state{};
  const bool done = Encode(state, Image, Quality);
  std::vector<std::uint8_t> bytes;
  if (done) bytes.assign(state.Buffer, state.Buffer + state.Size);
  std::free(state.Buffer);
  if (!done) throw EJpegError(std::string("Cannot encode JPEG picture: ") + state.Errors.Message);
  return bytes;
}
