/*
 * Chooses one of the Backend's images by the prefix of the requested id, ignoring whatever follows
 * it, and scales the result on request.
 */
#include "app/preview_image_provider.h"

#include "app/backend.h"

PreviewImageProvider::PreviewImageProvider(Backend* backend)
    : QQuickImageProvider(QQuickImageProvider::Image), backend_(backend) {}

PreviewImageProvider::~PreviewImageProvider() = default;

QImage PreviewImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QImage image = id.startsWith(QLatin1String("original"))   ? backend_->beforeImage()
                       : id.startsWith(QLatin1String("denoised")) ? backend_->afterImage()
                                                                  : backend_->previewImage();
  // Reports the unscaled size, so it must be taken before scaling.
  if (size) *size = image.size();
  // Scaling fits inside the request: 4000x3000 asked for at 800x800 becomes 800x600.
  if (requestedSize.isValid() && !image.isNull()) {
    return image.scaled(requestedSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}
