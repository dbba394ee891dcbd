// The window's one controller: every piece of state the QML shows is a property with a change
// signal, every user action an invokable method. All members belong to the GUI thread; engine
// work runs on worker threads that hand their results back as queued calls.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThread>
#include <QVariantList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

struct DenoiseParams;

class Backend : public QObject {
  Q_OBJECT

  // ---- clip and output ----
  Q_PROPERTY(QString inputPath READ inputPath WRITE setInputPath NOTIFY inputPathChanged)
  Q_PROPERTY(QString outputPath READ outputPath WRITE setOutputPath NOTIFY outputPathChanged)
  // ---- job control ----
  Q_PROPERTY(bool processing READ processing NOTIFY processingChanged)
  Q_PROPERTY(int progressPercent READ progressPercent NOTIFY progressChanged)
  Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
  // ---- preview and noise profile ----
  Q_PROPERTY(QImage previewImage READ previewImage NOTIFY previewChanged)
  Q_PROPERTY(float noiseBlackLevel READ noiseBlackLevel NOTIFY noiseProfileChanged)
  Q_PROPERTY(float noiseShotGain READ noiseShotGain NOTIFY noiseProfileChanged)
  Q_PROPERTY(float noiseReadNoise READ noiseReadNoise NOTIFY noiseProfileChanged)
  Q_PROPERTY(float noiseSigma READ noiseSigma NOTIFY noiseProfileChanged)
  Q_PROPERTY(bool noiseProfileValid READ noiseProfileValid NOTIFY noiseProfileChanged)
  // ---- job parameters ----
  Q_PROPERTY(float strength READ strength WRITE setStrength NOTIFY settingsChanged)
  Q_PROPERTY(int windowSize READ windowSize WRITE setWindowSize NOTIFY settingsChanged)
  Q_PROPERTY(float spatialStrength READ spatialStrength WRITE setSpatialStrength NOTIFY settingsChanged)
  Q_PROPERTY(int tfMode READ tfMode WRITE setTfMode NOTIFY settingsChanged)
  Q_PROPERTY(bool useCNN READ useCNN WRITE setUseCNN NOTIFY settingsChanged)
  Q_PROPERTY(float unsharpAmount READ unsharpAmount WRITE setUnsharpAmount NOTIFY settingsChanged)
  Q_PROPERTY(float grainAmount READ grainAmount WRITE setGrainAmount NOTIFY settingsChanged)
  Q_PROPERTY(bool protectSubjects READ protectSubjects WRITE setProtectSubjects NOTIFY settingsChanged)
  Q_PROPERTY(bool invertMask READ invertMask WRITE setInvertMask NOTIFY settingsChanged)
  Q_PROPERTY(int startFrame READ startFrame WRITE setStartFrame NOTIFY settingsChanged)
  Q_PROPERTY(int endFrame READ endFrame WRITE setEndFrame NOTIFY settingsChanged)
  Q_PROPERTY(int outputFormat READ outputFormat WRITE setOutputFormat NOTIFY settingsChanged)
  Q_PROPERTY(QString etaText READ etaText NOTIFY progressChanged)
  Q_PROPERTY(double fpsValue READ fpsValue NOTIFY progressChanged)
  // ---- motion ----
  Q_PROPERTY(float motionAvg READ motionAvg NOTIFY motionAnalyzed)
  Q_PROPERTY(bool isAnalyzing READ isAnalyzing NOTIFY motionAnalyzed)
  Q_PROPERTY(QString motionHint READ motionHint NOTIFY motionAnalyzed)
  // ---- settings store ----
  Q_PROPERTY(bool isFirstLaunch READ isFirstLaunch CONSTANT)
  Q_PROPERTY(bool trainingConsent READ trainingConsent WRITE setTrainingConsent NOTIFY trainingConsentChanged)
  Q_PROPERTY(QString defaultOutputDir READ defaultOutputDir WRITE setDefaultOutputDir NOTIFY settingsChanged)
  Q_PROPERTY(bool autoRevealOutput READ autoRevealOutput WRITE setAutoRevealOutput NOTIFY settingsChanged)
  Q_PROPERTY(bool playSoundOnComplete READ playSoundOnComplete WRITE setPlaySoundOnComplete NOTIFY settingsChanged)
  Q_PROPERTY(bool showNotification READ showNotification WRITE setShowNotification NOTIFY settingsChanged)
  Q_PROPERTY(int defaultWindowSize READ defaultWindowSize WRITE setDefaultWindowSize NOTIFY settingsChanged)
  Q_PROPERTY(bool rememberSettings READ rememberSettings WRITE setRememberSettings NOTIFY settingsChanged)
  Q_PROPERTY(QString gpuName READ gpuName CONSTANT)
  // ---- preview frame ----
  Q_PROPERTY(bool isPreviewLoading READ isPreviewLoading NOTIFY previewLoadingChanged)
  Q_PROPERTY(int previewFrameIndex READ previewFrameIndex WRITE setPreviewFrameIndex NOTIFY previewFrameChanged)
  Q_PROPERTY(int frameCount READ frameCount NOTIFY inputPathChanged)
  Q_PROPERTY(bool showDenoised READ showDenoised WRITE setShowDenoised NOTIFY previewModeChanged)
  Q_PROPERTY(bool hasOriginal READ hasOriginal NOTIFY originalPreviewReady)
  Q_PROPERTY(bool hasDenoised READ hasDenoised NOTIFY denoisedPreviewReady)
  // ---- window helpers ----
  Q_PROPERTY(QString tracePath READ tracePath CONSTANT)
  Q_PROPERTY(bool isFrameLoading READ isFrameLoading NOTIFY frameLoadingChanged)
  Q_PROPERTY(int rawWidth READ rawWidth NOTIFY originalPreviewReady)
  Q_PROPERTY(int rawHeight READ rawHeight NOTIFY originalPreviewReady)
  Q_PROPERTY(QString noiseProfileNote READ noiseProfileNote NOTIFY noiseProfileChanged)
  Q_PROPERTY(QVariantList availableOutputFormats READ availableOutputFormats NOTIFY inputPathChanged)
  Q_PROPERTY(bool cnnAvailable READ cnnAvailable CONSTANT)
  Q_PROPERTY(QString jobFailure READ jobFailure NOTIFY processingChanged)

 public:
  explicit Backend(QObject* parent = nullptr);
  ~Backend() override;

  // ---- clip and output ----
  QString inputPath() const { return inputPath_; }
  QString outputPath() const { return outputPath_; }
  void setInputPath(const QString& path);
  void setOutputPath(const QString& path);
  // The input path with "_denoised" before its last dot (when that dot is not the first
  // character), else the input path itself.
  static QString derivedOutputPath(const QString& input);

  // ---- job control ----
  bool processing() const { return processing_; }
  int progressPercent() const { return progressPercent_; }
  QString statusText() const { return statusText_; }
  QString etaText() const { return etaText_; }
  double fpsValue() const { return fpsValue_; }
  // The engine's line on why the last job failed; empty after a job that did not fail.
  QString jobFailure() const { return jobFailure_; }
  Q_INVOKABLE void startDenoise();
  Q_INVOKABLE void cancelDenoise();
  // What one progress call shows, from frames done and to do and the job's elapsed time.
  struct ProgressTexts {
    int percent;
    double fps;
    QString eta;
    QString status;
  };
  static ProgressTexts progressTexts(int done, int total, qint64 elapsedMs);
  // Cancels a running job and waits for every worker, so the output is a valid shorter clip.
  void shutdown();

  // ---- job parameters ----
  float strength() const { return strength_; }
  int windowSize() const { return windowSize_; }
  float spatialStrength() const { return spatialStrength_; }
  int tfMode() const { return tfMode_; }
  bool useCNN() const { return useCNN_; }
  float unsharpAmount() const { return unsharpAmount_; }
  float grainAmount() const { return grainAmount_; }
  bool protectSubjects() const { return protectSubjects_; }
  bool invertMask() const { return invertMask_; }
  int startFrame() const { return startFrame_; }
  int endFrame() const { return endFrame_; }
  int outputFormat() const { return outputFormat_; }
  void setStrength(float v);
  void setWindowSize(int v);
  void setSpatialStrength(float v);
  void setTfMode(int v);
  void setUseCNN(bool v);
  void setUnsharpAmount(float v);
  void setGrainAmount(float v);
  void setProtectSubjects(bool v);
  void setInvertMask(bool v);
  void setStartFrame(int v);
  void setEndFrame(int v);
  void setOutputFormat(int v);
  QVariantList availableOutputFormats() const;

  // ---- settings store ----
  bool isFirstLaunch() const { return isFirstLaunch_; }
  bool trainingConsent() const { return trainingConsent_; }
  QString defaultOutputDir() const { return defaultOutputDir_; }
  bool autoRevealOutput() const { return autoRevealOutput_; }
  bool playSoundOnComplete() const { return playSoundOnComplete_; }
  bool showNotification() const { return showNotification_; }
  int defaultWindowSize() const { return defaultWindowSize_; }
  bool rememberSettings() const { return rememberSettings_; }
  void setTrainingConsent(bool v);
  void setDefaultOutputDir(const QString& v);
  void setAutoRevealOutput(bool v);
  void setPlaySoundOnComplete(bool v);
  void setShowNotification(bool v);
  void setDefaultWindowSize(int v);
  void setRememberSettings(bool v);
  Q_INVOKABLE void markOnboardingDone();
  QString gpuName() const;
  // Whether the CNN weights are installed; decided on first read.
  bool cnnAvailable() const;

  // ---- preview ----
  QImage previewImage() const;
  QImage beforeImage() const { return beforeImage_; }
  QImage afterImage() const { return afterImage_; }
  bool isPreviewLoading() const { return isPreviewLoading_; }
  int previewFrameIndex() const { return previewFrameIndex_; }
  int frameCount() const { return frameCount_; }
  bool showDenoised() const { return showDenoised_; }
  bool hasOriginal() const { return !beforeImage_.isNull(); }
  bool hasDenoised() const { return !afterImage_.isNull(); }
  bool isFrameLoading() const { return frameLoading_; }
  int rawWidth() const { return rawWidth_; }
  int rawHeight() const { return rawHeight_; }
  void setPreviewFrameIndex(int v);
  void setShowDenoised(bool v);
  // Loads frame previewFrameIndex as the before image. The frame is read off the GUI thread;
  // calls while a read runs are folded into one more read of the latest index.
  Q_INVOKABLE void loadPreview();
  Q_INVOKABLE void generateDenoisedPreview();
  // Half-size RGB888 image of an RGGB mosaic: red tl >> 8, green (tr + bl) >> 9, blue br >> 8.
  static QImage bayerToPreview(const uint16_t* mosaic, int width, int height);

  // ---- noise profile and motion ----
  float noiseBlackLevel() const { return noiseBlackLevel_; }
  float noiseShotGain() const { return noiseShotGain_; }
  float noiseReadNoise() const { return noiseReadNoise_; }
  float noiseSigma() const { return noiseSigma_; }
  bool noiseProfileValid() const { return noiseProfileValid_; }
  QString noiseProfileNote() const { return noiseProfileNote_; }
  // Rectangle in mosaic pixels (twice the preview image's scale).
  Q_INVOKABLE void profileNoise(int x, int y, int w, int h);
  Q_INVOKABLE void analyzeMotion();
  Q_INVOKABLE float motionAvg() const { return motionAvg_; }
  Q_INVOKABLE bool isAnalyzing() const { return isAnalyzing_; }
  Q_INVOKABLE QString motionHint() const;
  // The status text of a motion figure in plane pixels.
  static QString motionStatus(float motion);

  // ---- window helpers ----
  QString tracePath() const;

 signals:
  void inputPathChanged();
  void outputPathChanged();
  void processingChanged();
  void progressChanged();
  void statusChanged();
  void previewChanged();
  void noiseProfileChanged();
  void settingsChanged();
  void trainingConsentChanged();
  void motionAnalyzed();
  void previewLoadingChanged();
  void previewFrameChanged();
  void previewModeChanged();
  void originalPreviewReady();
  void denoisedPreviewReady();
  void frameLoadingChanged();

 private:
  enum class ParamsFor { job, preview };
  void setStatus(const QString& text);
  // Stores value and emits signal when it differs (exact comparison).
  template <typename T>
  void assign(T& member, const T& value, void (Backend::*signal)());
  // Refuses a start, with a status text, while another engine operation runs: the engine keeps
  // process-wide state (frame ring, models), so only one may run in the process.
  bool refuseWhileBusy();
  void fillParams(DenoiseParams& params, ParamsFor use) const;
  // Runs work on a new worker held in slot; slot's previous, finished thread is joined first.
  void startWorker(std::unique_ptr<QThread>& slot, std::function<void()> work);
  // Queues fn on the GUI thread.
  void post(std::function<void()> fn);
  static int32_t jobProgress(int32_t done, int32_t total, void* context);
  static int32_t motionProgress(int32_t done, int32_t total, void* context);
  void readPreviewFrame();
  void readSettings();
  void writeSetting(const char* key, const QVariant& value);

  // ---- clip and output ----
  QString inputPath_, outputPath_;
  int clipFormat_ = -1;
  float clipBlackLevel_ = 0.0f;  // the clip's black for the patch profile; 0 = unknown

  // ---- job parameters ----
  float strength_ = 1.5f;
  int windowSize_ = 15;
  float spatialStrength_ = 0.0f;
  int tfMode_ = 2;
  bool useCNN_ = true;
  float unsharpAmount_ = 0.0f;
  float grainAmount_ = 0.0f;
  bool protectSubjects_ = false;
  bool invertMask_ = false;
  int startFrame_ = 0;
  int endFrame_ = 0;
  int outputFormat_ = 0;

  // ---- job control ----
  bool processing_ = false;
  int progressPercent_ = 0;
  QString statusText_ = QStringLiteral("Ready");
  QString etaText_;
  double fpsValue_ = 0.0;
  QString jobFailure_;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> shuttingDown_{false};
  QElapsedTimer jobTimer_;  // worker side only
  std::unique_ptr<QThread> jobThread_;

  // ---- noise profile and motion ----
  float noiseBlackLevel_ = 0.0f, noiseShotGain_ = 0.0f, noiseReadNoise_ = 0.0f, noiseSigma_ = 0.0f;
  bool noiseProfileValid_ = false;
  QString noiseProfileNote_;
  float motionAvg_ = 0.0f;
  bool isAnalyzing_ = false;
  std::unique_ptr<QThread> motionThread_;

  // ---- preview ----
  uint16_t* rawFrame_ = nullptr;  // malloc'd by the engine
  int rawWidth_ = 0, rawHeight_ = 0;
  QImage beforeImage_, afterImage_;
  bool showDenoised_ = false;
  bool isPreviewLoading_ = false;
  int previewFrameIndex_ = 0;
  int frameCount_ = 0;
  bool frameLoading_ = false;
  bool frameReloadPending_ = false;
  std::unique_ptr<QThread> frameThread_;
  std::unique_ptr<QThread> previewThread_;

  // ---- settings store ----
  bool isFirstLaunch_ = true;
  bool trainingConsent_ = false;
  QString defaultOutputDir_;
  bool autoRevealOutput_ = false;
  bool playSoundOnComplete_ = true;
  bool showNotification_ = true;
  int defaultWindowSize_ = 15;
  bool rememberSettings_ = true;
};
