// The preview: one frame of the clip as the before image, one frame denoised by the engine as
// the after image, both read off the GUI thread.
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "app/backend.h"
#include "engine/engine.h"

namespace {

// Both previews take the same route: copy the inputs, read and convert on a worker, then change
// the members in a posted call. readPreviewFrame keeps the raw mosaic as well as its image, since
// profileNoise measures on it; generateDenoisedPreview has the engine write a short movie, reads
// its first frame back and keeps just the image. Mosaic buffers come from the engine and are
// released with free, never delete.
struct FreeDeleter {
  void operator()(uint16_t* p) const { std::free(p); }
};
// Shared so that a queued call that never runs (the window closed) still frees the frame.
using SharedFrame = std::shared_ptr<std::unique_ptr<uint16_t, FreeDeleter>>;

}  // namespace

QImage Backend::bayerToPreview(const uint16_t* mosaic, int width, int height) {
  // Each 2x2 cell of the mosaic becomes one RGB pixel, so the image has half the size and an odd
  // last row or column is dropped: 1921x1081 gives 960x540.
  const int w = width / 2, h = height / 2;
  if (!mosaic || w <= 0 || h <= 0) return QImage();
  QImage image(w, h, QImage::Format_RGB888);
  for (int i = 0; i < h; ++i) {
    // Widened before the multiplication so that the offset into a large frame cannot overflow int.
    const uint16_t* top = mosaic + qsizetype(2 * i) * width;
    const uint16_t* bottom = top + width;
    uchar* out = image.scanLine(i);
    for (int j = 0; j < w; ++j) {
      out[3 * j] = uchar(top[2 * j] >> 8);
      // Two greens are averaged and cut to 8 bits in one shift: 65535 + 65535 = 131070, and 131070
      // >> 9 = 255.
      out[3 * j + 1] = uchar((uint32_t(top[2 * j + 1]) + bottom[2 * j]) >> 9);
      out[3 * j + 2] = uchar(bottom[2 * j + 1] >> 8);
    }
  }
  return image;
}

QImage Backend::previewImage() const {
  // Falls back to the before image while no denoised one exists. The LUT is applied on each read,
  // so the stored images stay without it.
  return lutApplied(showDenoised_ && !afterImage_.isNull() ? afterImage_ : beforeImage_);
}

void Backend::loadPreview() {
  if (inputPath_.isEmpty()) {
    setStatus(QStringLiteral("Select an input file first"));
    return;
  }
  // Requests during a load collapse into one reload that uses the latest index: asking for frames
  // 5, 6 and 7 while 4 loads reads 4, then 7.
  if (frameLoading_) {
    frameReloadPending_ = true;
    return;
  }
  frameLoading_ = true;
  emit frameLoadingChanged();
  readPreviewFrame();
}

void Backend::readPreviewFrame() {
  setStatus(QStringLiteral("Loading preview..."));
  const QByteArray input = inputPath_.toLocal8Bit();
  const int index = previewFrameIndex_;
  startWorker(frameThread_, [this, input, index] {
    int width = 0, height = 0;
    const SharedFrame frame =
        std::make_shared<SharedFrame::element_type>(read_preview_frame(input.constData(), index, &width, &height));
    const QImage image = *frame ? bayerToPreview(frame->get(), width, height) : QImage();
    post([this, frame, width, height, image, index] {
      if (*frame) {
        // The old buffer goes first, then release hands over the new one so that the shared
        // pointer does not free it too. Buffer, size and image change in the same call and so stay
        // in step.
        std::free(rawFrame_);
        rawFrame_ = frame->release();
        rawWidth_ = width;
        rawHeight_ = height;
        beforeImage_ = image;
        emit previewChanged();
        emit originalPreviewReady();
        setStatus(QStringLiteral("%1x%2 frame %3 — drag to select noise patch").arg(width).arg(height).arg(index));
      } else {
        setStatus(QStringLiteral("Failed to decode frame"));
      }
      // frameLoading_ stays true across the reload, so further requests still collapse and no
      // second reader starts.
      if (frameReloadPending_) {
        frameReloadPending_ = false;
        readPreviewFrame();
        return;
      }
      frameLoading_ = false;
      emit frameLoadingChanged();
    });
  });
}

void Backend::generateDenoisedPreview() {
  if (inputPath_.isEmpty()) {
    setStatus(QStringLiteral("Select an input file first"));
    return;
  }
  if (refuseWhileBusy()) return;
  isPreviewLoading_ = true;
  emit previewLoadingChanged();
  setStatus(QStringLiteral("Generating denoised preview..."));
  DenoiseParams params;
  fillParams(params, ParamsFor::preview);
  const QByteArray input = inputPath_.toLocal8Bit();
  const int index = previewFrameIndex_;
  startWorker(previewThread_, [this, params, input, index] {
    // This value stands if the temporary folder cannot be created, and the failure is then
    // reported like an engine error.
    int rc = engine_output_error;
    QImage image;
    {
      // A private folder: no predictable name in the shared temporary folder. It is gone before
      // the result is posted, so nothing is left once the window shows it.
      const QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/quenra_preview_XXXXXX"));
      const QByteArray movie = folder.filePath(QStringLiteral("preview.mov")).toLocal8Bit();
      if (folder.isValid()) rc = preview(input.constData(), index, &params, movie.constData());
      int width = 0, height = 0;
      // On failure the frame is null, which bayerToPreview turns into a null image and free
      // accepts.
      uint16_t* frame = rc == engine_ok ? read_mosaic_frame(movie.constData(), 0, &width, &height) : nullptr;
      image = bayerToPreview(frame, width, height);
      std::free(frame);
    }
    post([this, rc, image] {
      if (rc != engine_ok) {
        setStatus(QStringLiteral("Preview failed (error %1)").arg(rc));
      } else if (image.isNull()) {
        setStatus(QStringLiteral("Preview: failed to read denoised frame"));
      } else {
        afterImage_ = image;
        showDenoised_ = true;
        emit previewChanged();
        emit denoisedPreviewReady();
        emit previewModeChanged();
        setStatus(QStringLiteral("Preview ready — click Before/After to compare"));
      }
      isPreviewLoading_ = false;
      emit previewLoadingChanged();
    });
  });
}
