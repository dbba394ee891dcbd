/*
 * Exercises a flow client that talks to a server through files in a shared directory: it writes
 * raw planes and a command line, announces them with a "go" file, waits for "done" and reads flow
 * files back. Exchange owns the buffers of one call and builds the command text the call should
 * produce. FakeServer answers from its own thread with flow computed from neighbour and sample
 * index. A test starts the server before the call, then uses finish() to join the thread before it
 * looks at what arrived. The timeout tests run with no server at all.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "filters/flow.h"
#include "filters/flow_internal.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace {

// The text expected in AfterATimeoutTheBuiltInFlowServesTheRestOfTheJob spells this out as "40
// ms", so the two must change together.
constexpr int kShortTimeoutMs = 40;
constexpr int kTestTimeoutMs = 60000;  // only reached when the exchange is broken

// The flow the fake server answers for neighbour i at sample k.
float served_fx(int i, size_t k) { return 0.25f * float(k) + float(i); }
// Both formulas are exact in float at these plane sizes, so the tests can compare with plain
// equality. Neighbour 1 at sample 3 gives fx 1.75 and fy -103, so swapped axes or neighbours show
// up.
float served_fy(int i, size_t k) { return -float(k) - 100.0f * float(i); }

std::vector<uint8_t> little_endian(const std::vector<uint16_t>& plane) {
  std::vector<uint8_t> bytes;
  for (const uint16_t s : plane) {
    // The cast keeps the low byte, so 40003 (0x9C43) becomes 43 9C whatever the host's byte order.
    bytes.push_back(uint8_t(s));
    bytes.push_back(uint8_t(s >> 8));
  }
  return bytes;
}

std::vector<uint8_t> little_endian(const std::vector<float>& plane) {
  std::vector<uint8_t> bytes;
  for (const float f : plane) {
    uint32_t word;
    // Copies the bit pattern rather than converting the value; the shifts then emit it low byte
    // first, so 1.0f (0x3F800000) becomes 00 00 80 3F.
    std::memcpy(&word, &f, sizeof word);
    for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(word >> (8 * b)));
  }
  return bytes;
}

std::vector<float> served_plane(bool horizontal, int i, size_t count) {
  std::vector<float> plane(count);
  for (size_t k = 0; k < count; ++k) plane[k] = horizontal ? served_fx(i, k) : served_fy(i, k);
  return plane;
}

// What the fake server saw for one exchange.
struct Request {
  std::string command;
  std::vector<std::vector<uint8_t>> planes;  // centre first, then the neighbours
};

// A flow server watching a directory the way the real one does, for a fixed number of
// exchanges. Flow files named in `unanswered` (by index of the neighbour; fx and fy) are left
// out; `short_fy` gets a truncated fy file.
class FakeServer {
 public:
  struct Options {
    int exchanges = 1;
    std::set<int> unanswered;
    std::optional<int> short_fy;
  };

  FakeServer(std::string directory, Options options)
      : directory_(std::move(directory)),
        options_(std::move(options)),
        thread_([this](std::stop_token stop) { serve(stop); }) {}
  // Lets a test that returns early on a failed ASSERT end the polling loop; the jthread's own
  // destructor then joins.
  ~FakeServer() { thread_.request_stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Joins without asking for a stop, so it returns only once all `exchanges` have been served and
  // would block if fewer were announced. Call it once: a second join would throw.
  std::vector<Request> finish() {
    thread_.join();
    return requests_;
  }

 private:
  void serve(const std::stop_token& stop) {
    const std::string go = directory_ + "/qn_raft_go";
    // requests_ doubles as the exchange counter. A stop request is noticed between exchanges,
    // never in the middle of an answer.
    while (int(requests_.size()) < options_.exchanges && !stop.stop_requested()) {
      if (base::path_kind(go) != base::PathKind::file) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      // Removed before answering, because once "done" appears the client may announce the next
      // exchange, and a later removal could delete that new "go".
      std::filesystem::remove(go);
      answer();
      // Written last, so every flow file is complete by the time the client sees it. The temporary
      // stream closes, and so flushes, at the end of the statement.
      std::ofstream(directory_ + "/qn_raft_done") << "done";
    }
  }

  void answer() {
    Request request;
    std::vector<uint8_t> bytes;
    // If the command cannot be read it stays empty and the request is still recorded, so the test
    // fails on a comparison instead of hanging in finish().
    if (base::read_file(directory_ + "/qn_raft_cmd.txt", bytes)) request.command.assign(bytes.begin(), bytes.end());
    std::istringstream words(request.command);
    std::string centre, neighbour, fx, fy;
    int pw = 0, ph = 0;
    words >> centre >> pw >> ph;
    const size_t count = size_t(pw) * size_t(ph);
    request.planes.emplace_back();
    static_cast<void>(base::read_file(centre, request.planes.back()));
    // Each neighbour takes three words: its plane to read and the two flow files to write.
    // Splitting at whitespace means the directory must not contain spaces.
    for (int i = 0; words >> neighbour >> fx >> fy; ++i) {
      // The slot is added before the read, so neighbour i stays at planes[i + 1] even if its file
      // is missing.
      request.planes.emplace_back();
      static_cast<void>(base::read_file(neighbour, request.planes.back()));
      // Skipped only after the plane was recorded, so an unanswered neighbour still appears in the
      // request.
      if (options_.unanswered.count(i)) continue;
      testsupport::write_bytes(fx, little_endian(served_plane(true, i, count)));
      auto fy_bytes = little_endian(served_plane(false, i, count));
      // One byte short is enough: a 5 x 3 plane is 60 bytes and becomes 59. An empty optional
      // equals no index, so by default nothing is cut.
      if (options_.short_fy == i) fy_bytes.resize(fy_bytes.size() - 1);
      testsupport::write_bytes(fy, fy_bytes);
    }
    requests_.push_back(std::move(request));
  }

  const std::string directory_;
  const Options options_;
  std::vector<Request> requests_;  // read by finish() only after the join
  // Must stay the last member: the thread starts in the constructor and uses all the others, and
  // being destroyed first it is joined while they still exist.
  std::jthread thread_;
};

// Planes and flow buffers for one exchange; flows start as a value the protocol never writes.
struct Exchange {
  int pw, ph;
  std::vector<uint16_t> centre;
  std::vector<std::vector<uint16_t>> neighbours;
  std::vector<std::vector<float>> fx, fy;
  // These point into the vectors above, so resizing an inner vector would leave them dangling, and
  // a copied Exchange would still point at the original's buffers.
  std::vector<const uint16_t*> neighbour_ptrs;
  std::vector<float*> fx_ptrs, fy_ptrs;

  Exchange(int width, int height, int n) : pw(width), ph(height) {
    const size_t count = size_t(pw) * size_t(ph);
    // Values above 32767 would expose samples treated as signed; the largest plane here, 64 x 48,
    // ends at 49213 and still fits 16 bits.
    for (size_t k = 0; k < count; ++k) centre.push_back(uint16_t(40000 + 3 * k));
    for (int i = 0; i < n; ++i) {
      neighbours.emplace_back();
      // Neighbour 0 starts at 257 and neighbour 1 at 514, so in a 24-sample plane no two
      // neighbours share a value and mixed-up files are caught.
      for (size_t k = 0; k < count; ++k) neighbours.back().push_back(uint16_t(size_t(257 * (i + 1)) + k));
      fx.emplace_back(count, 7.0f);
      fy.emplace_back(count, 7.0f);
    }
    for (int i = 0; i < n; ++i) {
      neighbour_ptrs.push_back(neighbours[size_t(i)].data());
      fx_ptrs.push_back(fx[size_t(i)].data());
      fy_ptrs.push_back(fy[size_t(i)].data());
    }
  }

  int n() const { return int(neighbours.size()); }
  size_t count() const { return size_t(pw) * size_t(ph); }

  [[nodiscard]] int run(const std::string& directory, int timeout_ms) {
    return flow_internal::server_flow(directory, timeout_ms, centre.data(), neighbour_ptrs.data(), n(), pw, ph,
                                      fx_ptrs.data(), fy_ptrs.data());
  }

  // One line holding the centre and size, then three paths per neighbour. For directory /d, 6 x 4
  // and one neighbour: "/d/qn_center.raw 6 4 /d/qn_n0.raw /d/qn_fx0.raw /d/qn_fy0.raw" and a
  // newline.
  std::string expected_command(const std::string& directory) const {
    std::string text = directory + "/qn_center.raw " + std::to_string(pw) + " " + std::to_string(ph);
    for (int i = 0; i < n(); ++i) {
      const std::string tag = std::to_string(i) + ".raw";
      text += " " + directory + "/qn_n" + tag + " " + directory + "/qn_fx" + tag + " " + directory + "/qn_fy" + tag;
    }
    return text + "\n";
  }

  void expect_served(int i) const {
    EXPECT_EQ(fx[size_t(i)], served_plane(true, i, count())) << "fx " << i;
    EXPECT_EQ(fy[size_t(i)], served_plane(false, i, count())) << "fy " << i;
  }
};

void expect_zero(const std::vector<float>& plane, const std::string& what) {
  EXPECT_EQ(plane, std::vector<float>(plane.size(), 0.0f)) << what;
}

TEST(FlowServer, ExchangesPlanesCommandAndFlowFiles) {
  // The long directory makes every full path longer than 255 characters.
  const std::string base_dir = testsupport::make_temp_dir("flow-server");
  const std::string long_dir = base_dir + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
  std::filesystem::create_directories(long_dir);
  for (const std::string& dir : {base_dir, long_dir}) {
    Exchange exchange(6, 4, 3);
    // Default options: one exchange, with every neighbour answered in full.
    FakeServer server(dir, {});
    ASSERT_EQ(exchange.run(dir, kTestTimeoutMs), 0) << dir;
    const auto requests = server.finish();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].command, exchange.expected_command(dir));
    ASSERT_EQ(requests[0].planes.size(), 4u);
    EXPECT_EQ(requests[0].planes[0], little_endian(exchange.centre));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(requests[0].planes[size_t(i) + 1], little_endian(exchange.neighbours[size_t(i)])) << i;
      exchange.expect_served(i);
    }
    // The client must consume "done" itself, or it would be lying there when the next exchange
    // starts.
    EXPECT_EQ(base::path_kind(dir + "/qn_raft_done"), base::PathKind::missing);
  }
}

TEST(FlowServer, MissingOrShortFlowFilesGiveZeroFlow) {
  const std::string dir = testsupport::make_temp_dir("flow-missing");
  Exchange exchange(5, 3, 3);
  // Neighbour 0 is answered normally, neighbour 1 gets neither file, and neighbour 2 gets a whole
  // fx but a truncated fy.
  FakeServer server(dir, {.exchanges = 1, .unanswered = {1}, .short_fy = 2});
  ASSERT_EQ(exchange.run(dir, kTestTimeoutMs), 0);
  static_cast<void>(server.finish());
  exchange.expect_served(0);
  expect_zero(exchange.fx[1], "fx 1");
  expect_zero(exchange.fy[1], "fy 1");
  // fx and fy are judged separately: the bad fy does not discard the good fx of the same
  // neighbour.
  EXPECT_EQ(exchange.fx[2], served_plane(true, 2, exchange.count()));
  expect_zero(exchange.fy[2], "fy 2");
}

TEST(FlowServer, TimeoutReadsWhateverFlowFilesExist) {
  const std::string dir = testsupport::make_temp_dir("flow-timeout");
  // A "done" left from an earlier exchange must not count as this exchange's answer.
  ASSERT_TRUE(testsupport::write_bytes(dir + "/qn_raft_done", {'x'}));
  // A full-size file for 4 x 2 samples, present before the call. It is read despite the timeout,
  // while the three absent files give zeros.
  ASSERT_TRUE(testsupport::write_bytes(dir + "/qn_fx1.raw", little_endian(served_plane(true, 1, 8))));
  Exchange exchange(4, 2, 2);
  testing::internal::CaptureStderr();
  ASSERT_EQ(exchange.run(dir, kShortTimeoutMs), flow_internal::kServerTimedOut);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RAFT server timeout!\n");
  expect_zero(exchange.fx[0], "fx 0");
  expect_zero(exchange.fy[0], "fy 0");
  EXPECT_EQ(exchange.fx[1], served_plane(true, 1, 8));
  expect_zero(exchange.fy[1], "fy 1");
  std::vector<uint8_t> go;
  // With nobody to take it, the announcement stays behind after a timeout.
  ASSERT_TRUE(base::read_file(dir + "/qn_raft_go", go));
  EXPECT_EQ(std::string(go.begin(), go.end()), "go");
  EXPECT_EQ(base::path_kind(dir + "/qn_raft_done"), base::PathKind::missing);
}

TEST(FlowServer, UnwritableDirectoryFailsBeforeAnnouncing) {
  const std::string dir = testsupport::make_temp_dir("flow-unwritable") + "/absent";
  Exchange exchange(4, 2, 1);
  testing::internal::CaptureStderr();
  // The centre plane is the first thing that fails to be written, and the call returns -1 without
  // the timeout message.
  EXPECT_EQ(exchange.run(dir, kShortTimeoutMs), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "RAFT: cannot write center\n");
}

// A server that never answers costs the job one timeout: that exchange and every later one get
// the built-in flow, not the zero or stale flow files the timeout leaves.
TEST(FlowServer, AfterATimeoutTheBuiltInFlowServesTheRestOfTheJob) {
  const std::string dir = testsupport::make_temp_dir("flow-abandoned");
  // A stale but full-size fx file for neighbour 0; if the backend used it, the comparison with the
  // built-in flow below would fail.
  ASSERT_TRUE(testsupport::write_bytes(dir + "/qn_fx0.raw", little_endian(served_plane(true, 0, 64 * 48))));
  // Lives outside the loop because it has to remember the timeout from the first call to the
  // second.
  flow_internal::ServerBackend backend(kShortTimeoutMs);
  FlowScratch scratch;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Fresh buffers for each call, so the second cannot pass on results left by the first.
    Exchange exchange(64, 48, 2);
    testing::internal::CaptureStderr();
    ASSERT_EQ(backend.flow(scratch, dir, exchange.centre.data(), exchange.neighbour_ptrs.data(), exchange.n(),
                           exchange.pw, exchange.ph, exchange.fx_ptrs.data(), exchange.fy_ptrs.data()),
              0);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, call == 0 ? "RAFT server timeout!\nOF: no answer from the flow server within 40 ms: built-in "
                                   "DIS flow for the rest of the job\n"
                                 : "");
    for (int i = 0; i < exchange.n(); ++i) {
      // The same frame pair goes straight through the built-in flow, and the backend's result must
      // match it exactly.
      std::vector<float> fx(exchange.count()), fy(exchange.count());
      ASSERT_EQ(flow_internal::builtin_flow(exchange.centre.data(), exchange.neighbour_ptrs[size_t(i)], exchange.pw,
                                            exchange.ph, fx.data(), fy.data()),
                0);
      EXPECT_EQ(exchange.fx[size_t(i)], fx) << i;
      EXPECT_EQ(exchange.fy[size_t(i)], fy) << i;
    }
    // The server is not asked again.
    ASSERT_TRUE(std::filesystem::remove(dir + "/qn_raft_go") == (call == 0));
  }
}

using testsupport::ScopedEnv;

TEST(FlowServer, DirectoryIsTempThenTmpdirThenCurrent) {
  // An empty variable counts as unset, so the search moves on to the next one and ends at ".".
  const struct {
    const char* temp;
    const char* tmpdir;
    const char* expected;
  } cases[] = {
      {"/t/a", "/t/b", "/t/a"}, {nullptr, "/t/b", "/t/b"}, {"", "/t/b", "/t/b"}, {nullptr, nullptr, "."}, {"", "", "."},
  };
  for (const auto& c : cases) {
    const ScopedEnv temp("TEMP", c.temp);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(flow_internal::server_directory(), c.expected)
        << (c.temp ? c.temp : "(unset)") << " / " << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(ComputeFlow, SwitchSelectsTheServerOnceForTheProcess) {
  const std::string dir = testsupport::make_temp_dir("flow-compute");
  // Both variables are set before the first compute_flow call, since that call settles which
  // backend is used.
  const ScopedEnv no_raft("QUENRA_NO_ONNX_RAFT", "1");
  const ScopedEnv temp("TEMP", dir.c_str());
  // Two exchanges, so finish() returns only after both calls were served, with the requests in
  // call order.
  FakeServer server(dir, {.exchanges = 2, .unanswered = {}, .short_fy = {}});
  Exchange first(6, 4, 2), second(3, 2, 1);  // a later size is served at its own size
  testing::internal::CaptureStderr();
  ASSERT_EQ(compute_flow(first.centre.data(), first.neighbour_ptrs.data(), first.n(), first.pw, first.ph,
                         first.fx_ptrs.data(), first.fy_ptrs.data()),
            0);
  ASSERT_EQ(compute_flow(second.centre.data(), second.neighbour_ptrs.data(), second.n(), second.pw, second.ph,
                         second.fx_ptrs.data(), second.fy_ptrs.data()),
            0);
  // The message appears once, with the first call's 6x4; the 3 x 2 call prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "OF: RAFT Python server (ONNX disabled via env) 6x4\n");
  const auto requests = server.finish();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].command, first.expected_command(dir));
  EXPECT_EQ(requests[1].command, second.expected_command(dir));
  first.expect_served(0);
  first.expect_served(1);
  second.expect_served(0);
}

}  // namespace
