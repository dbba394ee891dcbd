// Noise profile from a patch of the loaded frame, and motion analysis with its preset hints.
#include "app/backend.h"
#include "engine/engine.h"

// Measures two things about the clip: noise in a rectangle of rawFrame_, the mosaic that
// readPreviewFrame keeps, and motion, found by the engine on a worker thread. A patch that comes
// back invalid leaves the earlier profile untouched; a valid one replaces it, and the verdict
// merely picks the note, so a textured patch is still stored. Motion works the other way round:
// analyzeMotion clears motionAvg_ first, and only success fills it again from the posted result.
void Backend::profileNoise(int x, int y, int w, int h) {
  if (!rawFrame_) return;
  NoisePatchResult r{};
  const int verdict = profile_noise_patch_with_black(rawFrame_, rawWidth_, rawHeight_, x, y, w, h, clipBlackLevel_, &r);
  if (!r.valid) {
    setStatus(QStringLiteral("Patch too small"));
    return;
  }
  noiseBlackLevel_ = r.blackLevel;
  noiseShotGain_ = r.shotGain;
  noiseReadNoise_ = r.readNoise;
  noiseSigma_ = r.sigma;
  noiseProfileValid_ = true;
  noiseProfileNote_ = verdict == noise_patch_textured ? QStringLiteral("Textured patch: pick a flat, even area")
                      : verdict == noise_patch_narrow_levels
                          ? QStringLiteral("Levels too even to tell shot from read noise")
                          : QString();
  emit noiseProfileChanged();
  setStatus(QStringLiteral("Profiled: BL=%1  SG=%2  RN=%3  sigma=%4")
                .arg(r.blackLevel, 0, 'f', 1)
                .arg(r.shotGain, 0, 'f', 3)
                .arg(r.readNoise, 0, 'f', 1)
                .arg(r.sigma, 0, 'f', 1));
}

QString Backend::motionStatus(float motion) {
  // The figure is rounded for display but the limits test the raw value: 2.96 shows as "3.0" and
  // still counts as moderate. motionHint uses the same limits of 1 and 3, so change them together.
  const QString figure = QString::number(motion, 'f', 1);
  if (motion < 1.0f) return QStringLiteral("Motion: %1 px (very low — try Light preset)").arg(figure);
  if (motion < 3.0f) return QStringLiteral("Motion: %1 px (moderate — Standard preset)").arg(figure);
  return QStringLiteral("Motion: %1 px (high — Strong preset recommended)").arg(figure);
}

QString Backend::motionHint() const {
  // Zero means there is no result to advise on, which is how analyzeMotion leaves it during a run
  // and after a failure.
  if (motionAvg_ <= 0.0f) return QString();
  if (motionAvg_ < 1.0f) return QStringLiteral("Very low motion — Light preset");
  if (motionAvg_ < 3.0f) return QStringLiteral("Moderate motion — Standard preset");
  return QStringLiteral("High motion — Strong preset");
}

int32_t Backend::motionProgress(int32_t, int32_t, void* context) {
  // Only quitting stops the analysis; cancelDenoise is for the job.
  return static_cast<Backend*>(context)->shuttingDown_ ? 1 : 0;
}

void Backend::analyzeMotion() {
  if (inputPath_.isEmpty()) return;
  if (refuseWhileBusy()) return;
  isAnalyzing_ = true;
  // Clearing the average and signalling before the worker starts makes the old clip's hint vanish
  // at once.
  motionAvg_ = 0.0f;
  emit motionAnalyzed();
  setStatus(QStringLiteral("Analyzing motion..."));
  const QByteArray input = inputPath_.toLocal8Bit();
  startWorker(motionThread_, [this, input] {
    float median = 0.0f, maximum = 0.0f;
    const int rc = analyze_motion(input.constData(), &median, &maximum, &Backend::motionProgress, this);
    post([this, rc, median] {
      isAnalyzing_ = false;
      if (rc != 0) {
        statusText_ = QStringLiteral("Motion analysis failed");
      } else {
        motionAvg_ = median;
        statusText_ = motionStatus(median);
      }
      emit statusChanged();
      emit motionAnalyzed();
    });
  });
}
