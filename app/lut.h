// Colour look-up tables from .cube text files, applied to the window's 8-bit preview only.
#pragma once

#include <QImage>
#include <QString>
#include <array>
#include <vector>

struct LutTable {
  int type = 1;  // 1 = 3D, 0 = 1D
  int size = 0;  // entries per axis; 0 = no usable table
  std::array<float, 3> domainMin{0.0f, 0.0f, 0.0f};
  std::array<float, 3> domainMax{1.0f, 1.0f, 1.0f};
  // Output R, G, B per entry in file order; 3D: index r + size * (g + size * b).
  std::vector<std::array<float, 3>> data;
  QString title;
};

// Largest LUT_3D_SIZE and LUT_1D_SIZE taken: 128³ entries are 25 MB, beyond any grading LUT in
// use, while a forged size could otherwise ask for gigabytes.
inline constexpr int kMaxLut3dSize = 128;
inline constexpr int kMaxLut1dSize = 65536;

// Reads a .cube file. A size beyond the limits, more data lines than the largest table holds,
// or a count that matches neither size gives an unusable table (size 0); so does a file that
// cannot be read.
LutTable parseCubeFile(const QString& path);

// image with table applied at blend (0..1); the image itself when the table has fewer than two
// entries per axis or blend is below 0.001.
QImage applyLut(const LutTable& table, const QImage& image, float blend);
