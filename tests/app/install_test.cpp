// The installed window: cmake --install puts quenra, its QML, icon and desktop entry in place,
// and the program, moved with its prefix, starts, finds its QML and writes its trace into the
// per-user data folder, beginning as start-up does.
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/process.h"
#include "synthetic/synthetic_clip.h"
#include "tests/cli/install_tree.h"
#include "tests/support/scoped_env.h"

namespace {

std::string text_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!base::read_file(path, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

TEST(AppInstall, TheMovedTreeStartsTheWindow) {
  const std::string prefix = testsupport::install_build("app_install");
  ASSERT_FALSE(prefix.empty());
  for (const char* file :
       {"bin/quenra", "share/quenra/qml/main.qml", "share/quenra/qml/qmldir", "share/quenra/qml/FrameView.qml",
        "share/quenra/qml/icon.png", "share/icons/hicolor/256x256/apps/quenra.png"}) {
    EXPECT_EQ(base::path_kind(prefix + "/" + file), base::PathKind::file) << file;
  }
  const std::string desktop = text_of(prefix + "/share/applications/quenra.desktop");
  EXPECT_NE(desktop.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(desktop.find("\nExec=quenra"), std::string::npos);
  EXPECT_NE(desktop.find("\nIcon=quenra\n"), std::string::npos);

  // The window runs until it is closed; the time limit ends it once it is up.
  const std::string data = testsupport::make_temp_dir("app_data");
  SyntheticClipSettings small;
  small.width = 64;
  small.height = 32;
  small.frames = 2;
  ASSERT_EQ(write_synthetic_clip((data + "/clip").c_str(), small), 0);
  const testsupport::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  const testsupport::ScopedEnv renderer("QT_QUICK_BACKEND", "software");
  const testsupport::ScopedEnv home("XDG_DATA_HOME", data.c_str());
  const base::ProcessResult run = base::run_process({prefix + "/bin/quenra", data + "/clip/noisy"}, 3000);
  EXPECT_TRUE(run.timed_out) << "exit " << run.exit_code << ": " << run.out << run.err;
  EXPECT_EQ(run.err.find("QML WARNING"), std::string::npos) << run.err;
  const std::string trace = text_of(data + "/Quenra/Quenra/qn_debug.txt");
  EXPECT_EQ(trace.rfind("QN_DBG: main() start\n", 0), 0u) << trace;
  const size_t constructor = trace.find("QN_DBG: Backend constructor start\n");
  const size_t loading = trace.find("QN_DBG: loading QML...\n");
  EXPECT_LT(constructor, loading) << trace;
  EXPECT_NE(trace.find("QN_DBG: QML loaded, rootObjects=1\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("QML WARNING"), std::string::npos) << trace;
  // The clip named on the command line was opened, and the engine's lines reach the trace.
  EXPECT_NE(trace.find("dng_reader: opened 2 frames, 64x32"), std::string::npos) << trace;

  // QML that does not load: its warnings and the failure line in the trace, exit code -1.
  ASSERT_TRUE(base::write_file_atomic(prefix + "/share/quenra/qml/main.qml", std::vector<uint8_t>{'I', 't', '{'}));
  const base::ProcessResult broken = base::run_process({prefix + "/bin/quenra"}, 20000);
  EXPECT_EQ(broken.exit_code, 255);
  const std::string failed = text_of(data + "/Quenra/Quenra/qn_debug.txt");
  EXPECT_NE(failed.find("QML WARNING: "), std::string::npos) << failed;
  EXPECT_NE(failed.find("QN_DBG: QML loaded, rootObjects=0\nQN_DBG: No root objects - QML failed to load!\n"),
            std::string::npos)
      << failed;
}

}  // namespace
