// The viewing aids of the preview: a .cube LUT applied as the user would grade it, a histogram
// and a grid of local noise measurements, all on the 8-bit preview image.
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "app/backend.h"
#include "app/lut.h"

namespace {

// One table for the process: what the window shows.
LutTable& processLut() {
  // Built on the first call. loadLUT and clearLUT assign through the returned reference, which
  // replaces the table in place for every reader.
  static LutTable table;
  return table;
}

// Larger than any file holding the largest table in text.
constexpr qint64 kMaxCubeFileBytes = qint64(256) << 20;

// Split at single spaces, empty pieces kept; 0 when the last is no number.
int lastPieceAsInt(const QString& line) { return line.split(QLatin1Char(' ')).last().toInt(); }

}  // namespace

// Entries are collected first and checked against the declared size at the end, so the order of
// the header lines does not matter. On failure type and size keep LutTable's defaults, and callers
// detect this by size.
LutTable parseCubeFile(const QString& path) {
  LutTable t;
  QFile file(path);
  // The size limit is checked before any line is read; the file closes when the QFile goes out of
  // scope.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > kMaxCubeFileBytes) return t;
  t.title = QFileInfo(path).completeBaseName();  // without the last extension only
  int size1d = 0, size3d = 0;
  const qsizetype maxEntries = qsizetype(kMaxLut3dSize) * kMaxLut3dSize * kMaxLut3dSize;
  bool tooMany = false;
  QTextStream in(&file);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1String("TITLE"))) {
      const qsizetype first = line.indexOf(QLatin1Char('"')), last = line.lastIndexOf(QLatin1Char('"'));
      if (first >= 0 && last > first) t.title = line.mid(first + 1, last - first - 1);
    } else if (line.startsWith(QLatin1String("LUT_1D_SIZE"))) {
      size1d = lastPieceAsInt(line);
    } else if (line.startsWith(QLatin1String("LUT_3D_SIZE"))) {
      size3d = lastPieceAsInt(line);
    } else if (line.startsWith(QLatin1String("DOMAIN_MIN")) || line.startsWith(QLatin1String("DOMAIN_MAX"))) {
      const QStringList pieces = line.split(QLatin1Char(' '));
      // The keyword is piece 0 and the three numbers are pieces 1 to 3, so fewer than four pieces
      // leave the default domain in place.
      if (pieces.size() <= 3) continue;
      std::array<float, 3>& target = line.startsWith(QLatin1String("DOMAIN_MIN")) ? t.domainMin : t.domainMax;
      for (int c = 0; c < 3; ++c) target[size_t(c)] = pieces[c + 1].toFloat();
    } else {
      const QStringList pieces = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      if (pieces.size() <= 2) continue;
      bool ok[3];
      const std::array<float, 3> entry{pieces[0].toFloat(&ok[0]), pieces[1].toFloat(&ok[1]), pieces[2].toFloat(&ok[2])};
      // This also filters out keywords not handled above: "LUT_3D_INPUT_RANGE 0.0 1.0" has three
      // pieces, but the first is no number, so the line is not taken as an entry.
      if (!ok[0] || !ok[1] || !ok[2]) continue;
      // Past the largest table no count can match: stop growing.
      if (qsizetype(t.data.size()) >= maxEntries) {
        // The flag is needed besides the break: the list now holds exactly maxEntries, which would
        // otherwise pass as a complete table of the largest size.
        tooMany = true;
        break;
      }
      t.data.push_back(entry);
    }
  }
  const qsizetype entries = qsizetype(t.data.size());
  // The count must match exactly: a declared size of 17 needs 17 * 17 * 17 = 4913 entries. Testing
  // the upper limit first keeps the cube from overflowing.
  if (!tooMany && size3d > 0 && size3d <= kMaxLut3dSize && qsizetype(size3d) * size3d * size3d == entries) {
    t.type = 1;
    t.size = size3d;
  } else if (!tooMany && size1d > 0 && size1d <= kMaxLut1dSize && size1d == entries) {
    t.type = 0;
    t.size = size1d;
  }
  return t;
}

QImage applyLut(const LutTable& t, const QImage& image, float blend) {
  // Interpolation needs two entries per axis, so a smaller table returns the image untouched, as
  // does a blend too small to see.
  if (t.size < 2 || t.data.empty() || blend < 0.001f) return image;
  QImage out = image.format() == QImage::Format_RGB888 ? image.copy() : image.convertToFormat(QImage::Format_RGB888);
  const float k = std::clamp(blend, 0.0f, 1.0f);
  const int n = t.size;
  // Cell index and fraction of a normalised value along an axis.
  const auto locate = [n](float u, int& i, float& f) {
    const float x = u * float(n - 1);
    // Capping at n - 2 keeps entry i + 1 inside the table. With n = 33 and u = 1, x is 32, i is 31
    // and f is 1, which selects the last entry in full.
    i = std::min(int(x), n - 2);
    f = x - float(i);
  };
  const auto entry = [&](int r, int g, int b) -> const std::array<float, 3>& {
    // Red varies fastest, as in the order of .cube data lines. With n = 33, the entry at r 1, g 2,
    // b 3 is 1 + 33 * (2 + 33 * 3) = 3334.
    return t.data[size_t(r + n * (g + n * b))];
  };
  for (int y = 0; y < out.height(); ++y) {
    uchar* p = out.scanLine(y);
    for (int x = 0; x < out.width(); ++x, p += 3) {
      float v[3], u[3], value[3];
      for (int c = 0; c < 3; ++c) {
        v[c] = float(p[c]) / 255.0f;
        // The floor avoids a division by zero when a file gives a channel the same minimum and
        // maximum.
        const float range = std::max(0.000001f, t.domainMax[size_t(c)] - t.domainMin[size_t(c)]);
        u[c] = std::clamp((v[c] - t.domainMin[size_t(c)]) / range, 0.0f, 1.0f);
      }
      if (t.type == 1) {
        int i[3];
        float f[3];
        for (int c = 0; c < 3; ++c) locate(u[c], i[c], f[c]);
        for (int c = 0; c < 3; ++c) {
          float sum = 0.0f;
          for (int corner = 0; corner < 8; ++corner) {
            // The bits of corner choose the lower or upper neighbour on each axis: corner 5 is
            // binary 101, so red and blue step up and green does not. Its weight is f[0] * (1 -
            // f[1]) * f[2], and the eight weights add up to 1.
            const int dr = corner & 1, dg = (corner >> 1) & 1, db = corner >> 2;
            const float w = (dr ? f[0] : 1.0f - f[0]) * (dg ? f[1] : 1.0f - f[1]) * (db ? f[2] : 1.0f - f[2]);
            sum += w * entry(i[0] + dr, i[1] + dg, i[2] + db)[size_t(c)];
          }
          value[c] = sum;
        }
      } else {
        for (int c = 0; c < 3; ++c) {
          int i;
          float f;
          locate(u[c], i, f);
          // In a 1D table each channel is looked up in its own column, independent of the other
          // two.
          const float lo = t.data[size_t(i)][size_t(c)], hi = t.data[size_t(i + 1)][size_t(c)];
          value[c] = lo + (hi - lo) * f;
        }
      }
      // The blend is taken against the original value v, not the domain-scaled u. With k = 0.5,
      // 0.4 and 0.6 meet at 0.5, and 127.5 is cut to 127. Table values may lie outside 0 to 1, so
      // the clamp must come before the conversion to uchar.
      for (int c = 0; c < 3; ++c) p[c] = uchar(std::clamp((v[c] + (value[c] - v[c]) * k) * 255.0f, 0.0f, 255.0f));
    }
  }
  return out;
}

QImage Backend::lutApplied(const QImage& image) const {
  const LutTable& t = processLut();
  if (!lutEnabled_ || t.size <= 0 || t.data.empty() || image.isNull()) return image;
  return applyLut(t, image, lutBlend_);
}

void Backend::setLutEnabled(bool v) {
  if (v == lutEnabled_) return;
  lutEnabled_ = v;
  emit lutChanged();
}

void Backend::setLutBlend(float v) {
  if (v == lutBlend_) return;
  lutBlend_ = v;
  emit lutChanged();
}

void Backend::loadLUT(const QString& path) {
  const QString local = path.startsWith(QLatin1String("file:///")) ? QUrl(path).toLocalFile() : path;
  processLut() = parseCubeFile(local);
  const LutTable& t = processLut();
  if (t.size <= 0 || t.data.empty()) return;
  lutPath_ = local;
  lutName_ = t.title;
  // Loading a usable table also switches it on, so it shows without a separate call to
  // setLutEnabled.
  lutEnabled_ = true;
  emit lutChanged();
  emit previewChanged();
}

void Backend::clearLUT() {
  // The table is emptied before the signals go out, so a slot that fetches the preview during the
  // emit gets it without the LUT.
  processLut() = LutTable();
  lutPath_.clear();
  lutName_.clear();
  lutEnabled_ = false;
  emit lutChanged();
  emit previewChanged();
}

QVariantMap Backend::computeHistogram() const { return histogramOf(previewImage()); }

QVariantList Backend::computeNoiseMap() const { return noiseMapOf(previewImage()); }

QVariantMap Backend::histogramOf(const QImage& source) {
  if (source.isNull()) return {};
  // The loops step three bytes per pixel, which holds only for RGB888.
  const QImage image = source.convertToFormat(QImage::Format_RGB888);
  std::array<std::array<qint64, 256>, 4> counts{};  // r, g, b, luma
  for (int y = 0; y < image.height(); ++y) {
    const uchar* p = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x, p += 3) {
      ++counts[0][p[0]];
      ++counts[1][p[1]];
      ++counts[2][p[2]];
      ++counts[3][size_t(std::min(255, int(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2])))];
    }
  }
  // Clipped blacks and whites would flatten everything else: bins 0 and 255 do not set the scale.
  qint64 m = 1;
  // The range covers bins 1 to 254 of all four channels, so they share one scale and their heights
  // can be compared. Starting m at 1 avoids a division by zero when every pixel falls in bin 0 or
  // 255.
  for (const auto& h : counts) m = std::max(m, *std::max_element(h.begin() + 1, h.end() - 1));
  QVariantMap result;
  const char* const keys[] = {"r", "g", "b", "luma"};
  for (size_t c = 0; c < 4; ++c) {
    QVariantList bins;
    bins.reserve(256);
    // The two end bins can exceed m and are capped: with m = 200, a count of 50 gives 0.25 and a
    // count of 5000 gives 1.0.
    for (const qint64 n : counts[c]) bins.append(std::min(double(n) / double(m), 1.0));
    result.insert(QLatin1String(keys[c]), bins);
  }
  return result;
}

QVariantList Backend::noiseMapOf(const QImage& source) {
  if (source.isNull()) return {};
  const QImage image = source.convertToFormat(QImage::Format_RGB888);
  // Integer division leaves a remainder unmeasured at the right and bottom: a width of 100 gives
  // cells of 12, covering 96 columns.
  const int cellW = image.width() / 8, cellH = image.height() / 6;
  // Cells need at least 4 pixels each way, so images under 32 by 24 give an empty list. It also
  // guarantees n is at least 4 below.
  if (cellW <= 3 || cellH <= 3) return {};
  QVariantList cells;
  for (int cy = 0; cy < 6; ++cy) {
    for (int cx = 0; cx < 8; ++cx) {
      double sum = 0.0, squares = 0.0;
      int n = 0;
      // Every second row and column is sampled, a quarter of the pixels: a 240 by 180 cell gives
      // 120 * 90 = 10800 samples.
      for (int y = cy * cellH; y < (cy + 1) * cellH; y += 2) {
        const uchar* row = image.constScanLine(y);
        for (int x = cx * cellW; x < (cx + 1) * cellW; x += 2) {
          const uchar* p = row + 3 * x;
          const double luma = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
          sum += luma;
          squares += luma * luma;
          ++n;
        }
      }
      // Variance is the mean of the squares minus the square of the mean. Half the samples at 100
      // and half at 110 give 11050 - 11025 = 25, a sigma of 5. In a flat cell rounding can push
      // the difference slightly below zero, which would turn the square root into NaN. Picture
      // detail inside a cell raises the figure just as noise does.
      const double mean = sum / n, variance = std::max(0.0, squares / n - mean * mean);
      // Cells are listed row by row; x and y are grid positions, not pixels, and sigma and mean
      // are scaled to 0 to 1.
      cells.append(QVariantMap{{QStringLiteral("x"), cx},
                               {QStringLiteral("y"), cy},
                               {QStringLiteral("sigma"), std::sqrt(variance) / 255.0},
                               {QStringLiteral("mean"), mean / 255.0}});
    }
  }
  return cells;
}
