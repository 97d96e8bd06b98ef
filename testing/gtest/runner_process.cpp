/*
 * Starts the runner with a pipe as its stdin and two files in a scratch folder as its output, then
 * watches it by rereading those files while the main context iterates. Closing the pipe is the
 * normal way to end a run, and wait_exit() collects the result or kills the process. The
 * destructor does both before the folder member goes, so the files outlast that wait.
 */
#include "testing/gtest/runner_process.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <memory>

#include "testing/gtest/bus_bed.h"

namespace {

// Symbolic links are removed, not followed.
void remove_tree(const std::string &path) {
  // A path that cannot be opened as a folder skips the loop and goes straight to g_rmdir.
  if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
    while (const gchar *name = g_dir_read_name(dir)) {
      const std::string child = path + "/" + name;
      // G_FILE_TEST_IS_DIR follows links, so the symlink test has to come first; without it a link
      // to a folder would have that folder's contents deleted.
      if (!g_file_test(child.c_str(), G_FILE_TEST_IS_SYMLINK) && g_file_test(child.c_str(), G_FILE_TEST_IS_DIR)) {
        remove_tree(child);
      } else {
        g_unlink(child.c_str());
      }
    }
    g_dir_close(dir);
  }
  // rmdir takes only an empty folder, so this has to follow the loop.
  g_rmdir(path.c_str());
}

}  // namespace
// ---------------------------------------------------------------------------

RunnerProcess::RunnerProcess(const std::vector<std::string> &args, const std::vector<std::string> &env)
    : input_(nullptr) {
  auto launcher = sipcall::adopt(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_PIPE));
  for (const auto &entry : env) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
    const auto equals = entry.find('=');
    g_subprocess_launcher_setenv(launcher.get(), entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(),
                                 TRUE);
  }
  // Files rather than pipes: the runner cannot block on a full pipe while the test is not reading.
  g_subprocess_launcher_set_stdout_file_path(launcher.get(), (folder_.path() + "/stdout").c_str());
  g_subprocess_launcher_set_stderr_file_path(launcher.get(), (folder_.path() + "/stderr").c_str());
  std::vector<const gchar *> argv{SIPCALL_RUNNER_PATH};
  for (const auto &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  sipcall::Owned<GError> error;
  process_ = sipcall::adopt(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), sipcall::out(error)));
  if (!process_) {
    ADD_FAILURE() << "cannot start the runner: " << error->message;
    return;
  }
  // Borrowed from process_, which owns the stream, so it is never unreferenced here.
  input_ = g_subprocess_get_stdin_pipe(process_.get());
}

RunnerProcess::~RunnerProcess() {
  // End of input ends a healthy run; wait_exit kills one that hangs.
  close_input();
  wait_exit(5000);
}

void RunnerProcess::press() {
  // A failed ASSERT only leaves press(); the calling test goes on, marked as failed.
  ASSERT_NE(input_, nullptr);
  ASSERT_TRUE(g_output_stream_write_all(input_, "\n", 1, nullptr, nullptr, nullptr));
}

void RunnerProcess::close_input() {
  if (input_ == nullptr) return;
  g_output_stream_close(input_, nullptr, nullptr);
  input_ = nullptr;
}

void RunnerProcess::send_signal(int signal) {
  if (process_) g_subprocess_send_signal(process_.get(), signal);
}

bool RunnerProcess::wait_for_line(const std::string &line, size_t count, int timeout_ms) {
  return bed::iterate_until(
      [&] {
        size_t seen = 0;
        // Compares whole lines and counts from the start of the output, not from the call: to wait
        // for a second "DONE" after one was seen, pass a count of 2.
        for (const auto &each : lines()) seen += each == line;
        return seen >= count;
      },
      timeout_ms);
}

int RunnerProcess::wait_exit(int timeout_ms) {
  if (!process_) return -1;
  // The wait is done once; later calls skip it and read the stored status.
  if (!exited_) {
    // The child watch that ends the wait runs in GLib's worker thread; the
    // completion is dispatched here.
    struct Wait {
      bool done = false;
    } wait;
    g_subprocess_wait_async(
        process_.get(), nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
          static_cast<Wait *>(data)->done = true;
        },
        &wait);
    if (!bed::iterate_until([&] { return wait.done; }, timeout_ms)) {
      // A killed runner still has to be reaped, hence the second wait. The result is -1 even if
      // that wait succeeds, since the runner did not end by itself.
      g_subprocess_force_exit(process_.get());
      exited_ = bed::iterate_until([&] { return wait.done; }, 5000);
      return -1;
    }
    exited_ = true;
  }
  // Death by a signal also gives -1, because an exit status exists only after a normal exit.
  return g_subprocess_get_if_exited(process_.get()) ? g_subprocess_get_exit_status(process_.get()) : -1;
}

std::string RunnerProcess::read(const std::string &name) const {
  gchar *contents = nullptr;
  // A file that cannot be read counts as empty output, so polling simply tries again.
  if (!g_file_get_contents((folder_.path() + "/" + name).c_str(), &contents, nullptr, nullptr)) return "";
  auto owned = sipcall::adopt(contents);
  return owned.get();
}

std::vector<std::string> RunnerProcess::lines() const {
  std::vector<std::string> all;
  const std::string text = out();
  // Only text ended by a newline counts: "a\nb" gives just "a", so a line the runner is still
  // writing is never matched half done.
  for (std::string::size_type start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    all.push_back(text.substr(start, end - start));
  }
  return all;
}

std::string RunnerProcess::out() const { return read("stdout"); }
std::string RunnerProcess::err() const { return read("stderr"); }

// ---------------------------------------------------------------------------

ScratchDir::ScratchDir() {
  auto made = sipcall::adopt(g_dir_make_tmp("sipcall-runner-test-XXXXXX", nullptr));
  path_ = made ? made.get() : "";
}

ScratchDir::~ScratchDir() { remove_tree(path_); }

std::string ScratchDir::write(const std::string &name, const std::string &contents) const {
  const std::string path = path_ + "/" + name;
  EXPECT_TRUE(g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()), nullptr))
      << path;
  return path;
}
