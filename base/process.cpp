/*
 * Starts child processes on pipes and collects what they print. run_process() gathers both streams
 * in memory and waits for the end, while PipedProcess hands the caller a stream to read as the
 * child runs and reaps the child in close(). Both start it through spawn() and then close their
 * own copy of the write end, without which reading would never reach end of file.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace base {

namespace {

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts argv[0] from PATH with standard input from /dev/null and the two output streams on
// the given descriptors; the child's pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipes are close-on-exec, but dup2 clears that flag on the copies, so the program keeps
  // just its standard streams and not the pipe ends themselves.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number rather than setting errno, so zero is the only success.
  return spawned == 0 ? pid : -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, int timeout_ms) {
  ProcessResult result;
  if (argv.empty()) return result;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    close_if_open(out_pipe[0]);
    close_if_open(out_pipe[1]);
    return result;
  }
  const pid_t pid = spawn(argv, out_pipe[1], err_pipe[1]);
  close_if_open(out_pipe[1]);
  close_if_open(err_pipe[1]);
  if (pid < 0) {
    close_if_open(out_pipe[0]);
    close_if_open(err_pipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  char chunk[65536];
  // Both pipes are polled together: reading one to its end first could block forever once the
  // child fills the other. A descriptor becomes -1 at end of file, and the loop ends when both
  // have.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polls[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        polls[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    int wait_ms = -1;
    if (timeout_ms > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      // Recomputed on each pass, so output arriving steadily cannot extend the deadline. With a
      // limit of 1000 ms and 300 ms gone, poll waits at most 700.
      wait_ms = int(left.count());
    }
    const int ready = ::poll(polls, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(polls[k].fd, chunk, sizeof chunk);
      if (got > 0) {
        sinks[which[k]]->append(chunk, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        // A read interrupted by a signal leaves the descriptor open for the next pass; end of file
        // or another error closes it.
        close_if_open(fds[which[k]]);
      }
    }
  }
  close_if_open(fds[0]);
  close_if_open(fds[1]);
  int status = 0;
  // Reaps the child in the killed case too, so it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// The source is emptied so that one object alone closes the stream and reaps the child.
PipedProcess::PipedProcess(PipedProcess&& other) noexcept : stream_(other.stream_), pid_(other.pid_) {
  other.stream_ = nullptr;
  other.pid_ = -1;
}

PipedProcess& PipedProcess::operator=(PipedProcess&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far, which is why self-assignment must be excluded above.
    close();
    stream_ = other.stream_;
    pid_ = other.pid_;
    other.stream_ = nullptr;
    other.pid_ = -1;
  }
  return *this;
}

bool PipedProcess::start(const std::vector<std::string>& argv) {
  close();
  if (argv.empty()) return false;
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Both output streams share one pipe, so the reader gets errors mixed in with normal output.
  const pid_t pid = spawn(argv, fds[1], fds[1]);
  close_if_open(fds[1]);
  if (pid < 0) {
    close_if_open(fds[0]);
    return false;
  }
  // Set before fdopen so that close() can end and reap the child if fdopen fails.
  pid_ = pid;
  stream_ = ::fdopen(fds[0], "r");
  if (!stream_) {
    close_if_open(fds[0]);
    close();
    return false;
  }
  return true;
}

void PipedProcess::close() {
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
  if (pid_ > 0) {
    // A child still writing would get SIGPIPE anyway; one still computing must not keep us waiting.
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

// Keeps a relative path from being taken for an option: "-a.dng" becomes "./-a.dng".
std::string path_argument(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return "./" + path;
}

bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string dirs(path);
  size_t start = 0;
  // The bound includes the size itself so that an empty last entry counts: "/bin:" yields "/bin"
  // and then "", which stands for the current directory.
  while (start <= dirs.size()) {
    const size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool run_command_first_line(const std::vector<std::string>& argv, std::string& line) {
  PipedProcess child;
  if (!child.start(argv)) return false;
  char buffer[256];
  // Reads at most 255 characters, so a longer line is cut. A child that prints nothing gives false
  // and leaves line unchanged.
  if (!std::fgets(buffer, sizeof buffer, child.stream())) return false;
  line.assign(buffer, std::strcspn(buffer, "\r\n"));
  return true;
}

}  // namespace base
