// Serves the Backend's preview images to QML under image URLs of the provider "preview":
// ids beginning "original" give the before image, "denoised" the after image, any other the
// preview as shown.
#pragma once

#include <QQuickImageProvider>

class Backend;

class PreviewImageProvider : public QQuickImageProvider {
 public:
  explicit PreviewImageProvider(Backend* backend);
  ~PreviewImageProvider() override;
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  Backend* backend_;  // not owned
};
