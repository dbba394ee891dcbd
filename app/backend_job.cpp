// One denoise job on a worker thread: the parameter record, the progress texts, cancel and the
// result.
#include <algorithm>
#include <cstring>

#include "app/backend.h"
#include "engine/engine.h"

// Carries one denoise from the settings to the engine and its outcome back to the window.
// startDenoise snapshots the parameters on the GUI thread and starts a worker; denoise_file then
// calls jobProgress there, which posts the texts and returns the cancel flag. When the engine
// returns, one last posted call clears processing_ and publishes the outcome. fillParams also
// serves the preview, which uses a reduced set of fields.
void Backend::fillParams(DenoiseParams& p, ParamsFor use) const {
  // Zeroing first gives defined values to the fields a preview skips and to the noise fields when
  // no valid profile exists.
  std::memset(&p, 0, sizeof p);
  const bool job = use == ParamsFor::job;
  // A preview uses a window of at most 5 frames: a setting of 15 becomes 5, and a setting of 3
  // stays 3.
  p.windowSize = job ? windowSize_ : std::min(windowSize_, 5);
  p.strength = strength_;
  p.spatialStrength = spatialStrength_;
  p.autoHotPixels = 1;
  p.useCNN = useCNN_;
  p.protectSubjects = protectSubjects_;
  p.invertMask = invertMask_;
  p.tfMode = tfMode_;
  if (job) {
    p.motionAvg = motionAvg_;
    p.startFrame = startFrame_;
    p.endFrame = endFrame_;
    p.outputFormat = outputFormat_;
    p.trainingConsent = trainingConsent_;
    p.unsharpAmount = unsharpAmount_;
    p.grainAmount = grainAmount_;
  }
  if (noiseProfileValid_) {
    p.noiseBlackLevel = noiseBlackLevel_;
    p.noiseShotGain = noiseShotGain_;
    p.noiseReadNoise = noiseReadNoise_;
  }
}

Backend::ProgressTexts Backend::progressTexts(int done, int total, qint64 elapsedMs) {
  ProgressTexts t;
  // The product is widened to 64 bits because done * 100 would overflow an int above 21474836
  // frames. The division truncates, so 100 appears only once done reaches total.
  t.percent = total <= 0 ? 0 : int(qint64(done) * 100 / total);
  const double seconds = double(elapsedMs) / 1000.0;
  // The rate waits for one finished frame and half a second, which also keeps the divisions below
  // away from zero.
  if (done > 0 && seconds > 0.5) {
    t.fps = done / seconds;
    const double remaining = (total - done) / t.fps;
    const int whole = int(remaining);
    // With 100 of 350 frames done in 50 s, fps is 2, 250 frames remain for 125 s, and the text is
    // "2:05 remaining".
    t.eta = QStringLiteral("%1:%2 remaining").arg(int(remaining / 60)).arg(whole % 60, 2, 10, QLatin1Char('0'));
  } else {
    t.fps = 0.0;
    t.eta = QStringLiteral("Estimating...");
  }
  t.status = QStringLiteral("Frame %1 / %2  \u2022  %3 fps").arg(done).arg(total).arg(t.fps, 0, 'f', 1);
  return t;
}

int32_t Backend::jobProgress(int32_t done, int32_t total, void* context) {
  auto* self = static_cast<Backend*>(context);
  const ProgressTexts t = progressTexts(done, total, self->jobTimer_.elapsed());
  // This runs on the worker, so the members are not touched here; t is copied into the queued
  // call.
  self->post([self, t] {
    self->progressPercent_ = t.percent;
    self->fpsValue_ = t.fps;
    self->etaText_ = t.eta;
    self->statusText_ = t.status;
    emit self->progressChanged();
    emit self->statusChanged();
  });
  return self->cancelRequested_ ? 1 : 0;
}

void Backend::startDenoise() {
  if (inputPath_.isEmpty() || outputPath_.isEmpty()) return;
  if (refuseWhileBusy()) return;
  processing_ = true;
  // Clears a cancel left from earlier, which would otherwise make the first progress call return
  // 1.
  cancelRequested_ = false;
  progressPercent_ = 0;
  emit processingChanged();
  emit progressChanged();
  setStatus(QStringLiteral("Starting..."));

  DenoiseParams params;
  // params and the paths are copied into the worker, so settings changed during the job do not
  // affect it.
  fillParams(params, ParamsFor::job);
  const QByteArray input = inputPath_.toLocal8Bit(), output = outputPath_.toLocal8Bit();
  const int ringSlots = windowSize_;
  const QString outputPath = outputPath_;
  const bool prores4444 = outputFormat_ == 5;
  startWorker(jobThread_, [this, params, input, output, ringSlots, outputPath, prores4444] {
    ClipInfo info{};
    if (probe_clip_info(input.constData(), &info) == 0 && info.width > 0 && info.height > 0) {
      (void)tf_ring_init(ringSlots, info.width, info.height);
    }
    jobTimer_.restart();
    const int rc = denoise_file(input.constData(), output.constData(), &params, &Backend::jobProgress, this);
    JobReport report{};
    // processing_ is still true until the posted call runs, so startDenoise refuses another job
    // while this report is read.
    denoise_last_report(&report);
    const QString failure =
        rc == engine_ok || rc == engine_cancelled ? QString() : QString::fromLocal8Bit(report.failure).trimmed();
    post([this, rc, outputPath, failure, prores4444] {
      processing_ = false;
      // Set before processingChanged, which is also the notify signal of jobFailure.
      jobFailure_ = failure;
      progressPercent_ = rc == engine_ok ? 100 : 0;
      statusText_ = rc == engine_ok          ? QStringLiteral("Done! ") + outputPath
                    : rc == engine_cancelled ? QStringLiteral("Cancelled")
                                             : QStringLiteral("Failed (error %1)").arg(rc);
      emit processingChanged();
      emit progressChanged();
      emit statusChanged();
      // Only a movie this job wrote (whole, or the valid shorter one of a cancel or a write
      // failure) is converted: after a refusal the file at the output is not ours.
      const bool wroteMovie = rc == engine_ok || rc == engine_cancelled || rc == engine_encode_error;
      if (prores4444 && wroteMovie && !shuttingDown_) startProRes4444Transcode(outputPath);
    });
  });
}

void Backend::cancelDenoise() {
  // Only raises the flag; the job learns of it from the return value of its next jobProgress call.
  cancelRequested_ = true;
  setStatus(QStringLiteral("Cancelling..."));
}
