// Damaged copies of a valid file for tests of the engine's file readers:
// random bytes, boundary values over header fields and counters, cut or
// grown files, most of it near the start of a page, where headers and counts
// lie; and whole files as bytes. Deterministic for a given generator state;
// plain functions.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

inline std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteFileBytes(const std::filesystem::path& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

// One mutated copy of Original; Page is the size of the file's pages (or
// tiles) that changes gather at.
inline std::vector<uint8_t> MutateBytes(const std::vector<uint8_t>& Original, std::mt19937& Rng, size_t Page = 4096) {
  std::vector<uint8_t> B = Original;
  auto Pick = [&](size_t N) { return N == 0 ? size_t{0} : static_cast<size_t>(Rng() % N); };
  auto Offset = [&]() -> size_t {
    if (B.empty()) return 0;
    if (Pick(3) == 0) return Pick(B.size());
    const size_t Pages = (B.size() + Page - 1) / Page;
    return std::min(Pick(Pages) * Page + Pick(Pick(2) ? 96 : Page), B.size() - 1);
  };
  static const int64_t Boundaries[] = {0,     1,      -1,         2,         255,  256,  0x7FFF,    -0x8000,
                                       0xFFFF, 0x10000, 0x7FFFFFFF, INT32_MIN, 4095, 4096, 8192,      0x0FFFFFFF};
  const int Steps = 1 + static_cast<int>(Pick(4));
  for (int Step = 0; Step < Steps; ++Step) {
    switch (Pick(6)) {
      case 0:
      case 1:
        if (!B.empty()) B[Offset()] = static_cast<uint8_t>(Rng());
        break;
      case 2:
      case 3: {
        if (B.empty()) break;
        const int64_t V = Boundaries[Pick(std::size(Boundaries))] + (Pick(4) == 0 ? int64_t(Pick(5)) - 2 : 0);
        const size_t At = Offset();
        const size_t Width = size_t{1} << Pick(3);
        for (size_t K = 0; K < Width && At + K < B.size(); ++K) B[At + K] = static_cast<uint8_t>(V >> (8 * K));
        break;
      }
      case 4:
        B.resize(Pick(B.size() + 1));
        break;
      default:
        for (size_t K = Pick(5000); K > 0; --K) B.push_back(static_cast<uint8_t>(Rng()));
        break;
    }
  }
  return B;
}
