// The preview's viewing aids: .cube parsing (sizes, counts, bounds, separators, titles), the LUT
// applied at a blend, and histogram and noise-map values on known images.
#include "app/lut.h"

#include <QFile>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>
#include <cmath>

#include "app/backend.h"
#include "app/window.h"
#include "tests/app/app_test_support.h"

namespace {

// The eight corners of the unit cube, red fastest: an identity 3D table of size 2.
const char* const kIdentity2 = "0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";

QImage solid(int w, int h, QRgb colour) {
  QImage image(w, h, QImage::Format_RGB888);
  image.fill(colour);
  return image;
}

}  // namespace

// The slots share dir_, so a cube written under a name used before replaces the earlier file.
class LutTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  // Returns an empty path if the file cannot be opened or written whole. The QFile closes on
  // return, so the caller's parser sees all the bytes.
  QString cube(const QString& name, const QByteArray& text) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return {};
    return path;
  }

 private slots:
  void initTestCase() { apptest::isolateUserFolders(); }

  void parse_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("title");
    // Cutting at the last "1 1 1" drops the eighth corner and leaves seven entries, one short of
    // the 2 x 2 x 2 that a 3D table of size 2 needs.
    const QByteArray seven = QByteArray(kIdentity2).left(QByteArray(kIdentity2).lastIndexOf("1 1 1"));
    // In the type column 1 means 3D and 0 means 1D; size 0 means the table was rejected. Without a
    // usable TITLE the title is the file name less its last suffix, so look.v2.cube gives
    // "look.v2".
    QTest::newRow("3D of 2") << "# c\n\nLUT_3D_SIZE 2\n" + QByteArray(kIdentity2) << 1 << 2 << "look.v2";
    QTest::newRow("seven entries") << "LUT_3D_SIZE 2\n" + seven << 1 << 0 << "look.v2";
    // When both sizes are declared, the number of data lines decides: 8 lines fit the 3D size (2 x
    // 2 x 2), while the 4 lines of the next row fit the 1D size.
    QTest::newRow("both sizes, 8 lines") << "LUT_1D_SIZE 4\nLUT_3D_SIZE 2\n" + QByteArray(kIdentity2) << 1 << 2
                                         << "look.v2";
    QTest::newRow("both sizes, 4 lines") << QByteArray("LUT_1D_SIZE 4\nLUT_3D_SIZE 2\n0 0 0\n1 1 1\n0 0 0\n1 1 1\n")
                                         << 0 << 4 << "look.v2";
    // The title runs from the first quote to the last, so the inner quotes stay part of it.
    QTest::newRow("quoted title") << "TITLE \"My \"Look\"\"\nLUT_3D_SIZE 2\n" + QByteArray(kIdentity2) << 1 << 2
                                  << "My \"Look\"";
    QTest::newRow("title without quotes")
        << "TITLE Mine\nLUT_3D_SIZE 2\n" + QByteArray(kIdentity2) << 1 << 2 << "look.v2";
    // Only spaces separate values: with tabs the table is expected to be unusable, both in data
    // lines and in the size line.
    QTest::newRow("tab-separated data") << QByteArray("LUT_1D_SIZE 2\n0\t0\t0\n1\t1\t1\n") << 1 << 0 << "look.v2";
    QTest::newRow("tab in the size line") << "LUT_3D_SIZE\t2\n" + QByteArray(kIdentity2) << 1 << 0 << "look.v2";
    QTest::newRow("one entry") << QByteArray("LUT_3D_SIZE 1\n0.5 0.5 0.5\n") << 1 << 1 << "look.v2";
    // 2000000 cubed is 8e18, far past a 32-bit int, so the size has to be refused before it is
    // used to count or reserve entries.
    QTest::newRow("forged size") << "LUT_3D_SIZE 2000000\n" + QByteArray(kIdentity2) << 1 << 0 << "look.v2";
    QTest::newRow("size past the bound") << "LUT_1D_SIZE 70000\n" + QByteArray(kIdentity2) << 1 << 0 << "look.v2";
    QTest::newRow("negative size") << "LUT_3D_SIZE -2\n" + QByteArray(kIdentity2) << 1 << 0 << "look.v2";
    QTest::newRow("keywords are case-sensitive") << "lut_3d_size 2\n" + QByteArray(kIdentity2) << 1 << 0 << "look.v2";
    QTest::newRow("empty") << QByteArray() << 1 << 0 << "look.v2";
  }
  void parse() {
    QFETCH(QByteArray, text);
    QFETCH(int, type);
    QFETCH(int, size);
    QFETCH(QString, title);
    const LutTable t = parseCubeFile(cube(QStringLiteral("look.v2.cube"), text));
    QCOMPARE(t.size, size);
    // A rejected table has no meaningful type, so the type column of the size 0 rows is not
    // compared.
    if (size > 0) QCOMPARE(t.type, type);
    QCOMPARE(t.title, title);
  }

  void missingFileIsUnusableWithoutTitle() {
    const LutTable t = parseCubeFile(dir_.filePath(QStringLiteral("none.cube")));
    QCOMPARE(t.size, 0);
    // Unlike a file that opens but is rejected, which keeps its title, a file that cannot be
    // opened leaves the title empty.
    QVERIFY(t.title.isEmpty());
  }

  void domainBounds() {
    const LutTable t =
        parseCubeFile(cube(QStringLiteral("d.cube"),
                           "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 0.5 0.5 0.5\nLUT_3D_SIZE 2\n" + QByteArray(kIdentity2)));
    QCOMPARE(t.domainMax[0], 0.5f);
    // Everything at or above 0.5 reaches the last entry: 64 doubles, 200 clips.
    const QImage out = applyLut(t, solid(2, 2, qRgb(64, 200, 0)), 1.0f);
    // 64/255 divided by the upper bound 0.5 is 0.502, which is 128 of 255; 200/255 becomes 1.57
    // and is clamped to 1, hence 255.
    QCOMPARE(qRed(out.pixel(0, 0)), 128);
    QCOMPARE(qGreen(out.pixel(0, 0)), 255);
    QCOMPARE(qBlue(out.pixel(0, 0)), 0);
  }

  void applying() {
    const LutTable identity = parseCubeFile(cube(QStringLiteral("i.cube"), "LUT_3D_SIZE 2\n" + QByteArray(kIdentity2)));
    QImage ramp(256, 1, QImage::Format_RGB888);
    // Red rises, green falls and blue jumps by 7 with wrap-around, so swapped channels would show
    // up as large differences.
    for (int x = 0; x < 256; ++x) ramp.setPixel(x, 0, qRgb(x, 255 - x, (x * 7) % 256));
    const QImage same = applyLut(identity, ramp, 1.0f);
    for (int x = 0; x < 256; ++x) {
      const QRgb a = ramp.pixel(x, 0), b = same.pixel(x, 0);
      // One step of tolerance allows for rounding on the way to float and back.
      QVERIFY(std::abs(qRed(a) - qRed(b)) <= 1 && std::abs(qGreen(a) - qGreen(b)) <= 1 &&
              std::abs(qBlue(a) - qBlue(b)) <= 1);
    }
    const LutTable invert = parseCubeFile(cube(QStringLiteral("n.cube"), "LUT_1D_SIZE 2\n1 1 1\n0 0 0\n"));
    // The two-entry table falls from 1 to 0, so each channel v becomes 255 - v: 51 turns into 204.
    QCOMPARE(applyLut(invert, solid(1, 1, qRgb(255, 0, 51)), 1.0f).pixel(0, 0), qRgb(0, 255, 204));
    // Halfway between 255 and 0, and between 51 and 204, lies 127.5; the expected 127 means the
    // fraction is dropped.
    QCOMPARE(applyLut(invert, solid(1, 1, qRgb(255, 0, 51)), 0.5f).pixel(0, 0), qRgb(127, 127, 127));
    // A blend this small must return the source untouched: mixing would give 254.87 for red, and
    // dropping its fraction would leave 254.
    QCOMPARE(applyLut(invert, solid(1, 1, qRgb(255, 0, 51)), 0.0005f).pixel(0, 0), qRgb(255, 0, 51));
    // Another pixel format is converted first.
    QImage argb = solid(1, 1, qRgb(255, 255, 255)).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(applyLut(invert, argb, 1.0f).pixel(0, 0), qRgb(0, 0, 0));
    const LutTable one = parseCubeFile(cube(QStringLiteral("o.cube"), "LUT_3D_SIZE 1\n0 0 0\n"));
    // A 3D table of size 1 has no second entry to interpolate towards. The image is expected back
    // unchanged, even though the single entry is black.
    QCOMPARE(applyLut(one, ramp, 1.0f), ramp);
  }

  void loadAndClear() {
    Backend b;
    apptest::SignalLog log(&b);
    // loadLUT accepts a file URL in text form here and a plain path further down.
    b.loadLUT(
        QUrl::fromLocalFile(cube(QStringLiteral("Warm.cube"), "LUT_3D_SIZE 2\n" + QByteArray(kIdentity2))).toString());
    QVERIFY(b.lutEnabled());
    QCOMPARE(b.lutName(), QStringLiteral("Warm"));
    QCOMPARE(b.lutPath(), dir_.filePath(QStringLiteral("Warm.cube")));
    QCOMPARE(log.names, QStringList({"lutChanged", "previewChanged"}));
    log.names.clear();
    // An unusable file: no report, the name stays, but the table is gone.
    b.loadLUT(cube(QStringLiteral("bad.cube"), "LUT_3D_SIZE 3\n0 0 0\n"));
    QVERIFY(log.names.isEmpty());
    QCOMPARE(b.lutName(), QStringLiteral("Warm"));
    QVERIFY(b.lutEnabled());
    // The blend is already 1.0, so setting it again must emit nothing.
    b.setLutBlend(1.0f);
    QVERIFY(log.names.isEmpty());
    b.setLutBlend(0.0f);
    // No previewChanged here, because without a table the blend cannot alter the picture.
    QCOMPARE(log.names, QStringList({"lutChanged"}));
    b.clearLUT();
    QVERIFY(!b.lutEnabled());
    QVERIFY(b.lutName().isEmpty());
    // The first logged name is left over from setLutBlend(0.0f); mid(1) skips it.
    QCOMPARE(log.names.mid(1), QStringList({"lutChanged", "previewChanged"}));
  }

  void histogramOfKnownImages() {
    QVERIFY(Backend::histogramOf(QImage()).isEmpty());
    const QVariantMap grey = Backend::histogramOf(solid(10, 10, qRgb(100, 100, 100)));
    for (const char* key : {"r", "g", "b", "luma"}) {
      const QVariantList bins = grey[QLatin1String(key)].toList();
      QCOMPARE(bins.size(), 256);
      for (int i = 0; i < 256; ++i) QCOMPARE(bins[i].toDouble(), i == 100 ? 1.0 : 0.0);
    }
    // Black: bin 0 does not set the scale, so it reads 1.0 and everything else 0.
    const QVariantMap black = Backend::histogramOf(solid(4, 4, qRgb(0, 0, 0)));
    // With all 16 pixels in bin 0, the tallest of the other bins is 0, so this also covers a scale
    // that has nothing to measure.
    QCOMPARE(black["luma"].toList()[0].toDouble(), 1.0);
    QCOMPARE(black["r"].toList()[1].toDouble(), 0.0);
    // Half the pixels at 50, a quarter at 200: 200 reads 0.5 of 50.
    QImage mixed = solid(4, 1, qRgb(50, 50, 50));
    // One pixel becomes 200 and one 255, leaving two at 50. Bin 50 is the tallest with 2, so bin
    // 200 reads 1/2.
    mixed.setPixel(0, 0, qRgb(200, 200, 200));
    mixed.setPixel(1, 0, qRgb(255, 255, 255));
    QCOMPARE(Backend::histogramOf(mixed)["g"].toList()[200].toDouble(), 0.5);
  }

  void noiseMapOfKnownImages() {
    // The map is a grid of 8 columns by 6 rows. 20 / 6 gives cells 3 pixels high, too small to
    // sample, so the result is empty.
    QVERIFY(Backend::noiseMapOf(solid(30, 20, qRgb(1, 2, 3))).isEmpty());  // cells 3 high
    // 32 x 24: 48 cells of 4 x 4, sampled at 4 pixels each; columns alternate 0 and 255 in
    // steps of two pixels, so every sample of a cell is alike.
    QImage image(32, 24, QImage::Format_RGB888);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) image.setPixel(x, y, (x / 4) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    QVariantList cells = Backend::noiseMapOf(image);
    QCOMPARE(cells.size(), 48);
    // Cells are listed row by row, 8 to a row, so index 9 is column 1, row 1. It covers x 4 to 7,
    // a white stripe: mean 1, sigma 0.
    QCOMPARE(cells[9].toMap()["x"].toInt(), 1);
    QCOMPARE(cells[9].toMap()["y"].toInt(), 1);
    QVERIFY(std::abs(cells[9].toMap()["mean"].toDouble() - 1.0) < 1e-9);
    QVERIFY(std::abs(cells[9].toMap()["sigma"].toDouble()) < 1e-6);
    // Rows alternating in pairs inside a cell: samples at rows 0 and 2 differ by 255.
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 32; ++x) image.setPixel(x, y, (y / 2) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    cells = Backend::noiseMapOf(image);
    QVERIFY(std::abs(cells[0].toMap()["mean"].toDouble() - 0.5) < 1e-9);
    // Two samples are 0 and two are 1, so the mean is 0.5. Sigma divides by the sample count,
    // sqrt(4 x 0.25 / 4) = 0.5; dividing by one less would give 0.577.
    QVERIFY(std::abs(cells[0].toMap()["sigma"].toDouble() - 0.5) < 1e-9);
  }

  void backendUsesThePreviewWithItsLut() {
    // Declared before the Backend so that it is destroyed after it: the clip's folder outlives the
    // object reading from it.
    QTemporaryDir clipDir;
    const QString clip = apptest::makeClip(clipDir, apptest::smallClip(128, 96, 2));
    Backend b;
    QVERIFY(b.computeHistogram().isEmpty());
    QVERIFY(b.computeNoiseMap().isEmpty());
    b.setInputPath(clip);
    b.loadPreview();
    // The preview arrives through the event loop, so both conditions are polled; checking right
    // after loadPreview would be too early.
    QVERIFY(QTest::qWaitFor([&] { return b.hasOriginal() && !b.isFrameLoading(); }, 30000));
    QCOMPARE(b.computeNoiseMap().size(), 48);  // 64 x 48 preview
    b.loadLUT(cube(QStringLiteral("black.cube"), "LUT_1D_SIZE 2\n0 0 0\n0 0 0\n"));
    // The source clip is not black, so a full bin 0 shows that the histogram is taken after the
    // LUT.
    QCOMPARE(b.computeHistogram()["luma"].toList()[0].toDouble(), 1.0);
    QCOMPARE(b.previewImage().pixel(5, 5), qRgb(0, 0, 0));
    b.setLutBlend(0.0f);  // enabled but shown unchanged
    QCOMPARE(b.previewImage(), b.beforeImage());
  }
};

int main(int argc, char** argv) {
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  LutTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "lut_test.moc"
