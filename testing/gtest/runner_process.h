// The real sipcall-runner executable, run as a child of the test: its
// standard input a pipe the test writes presses into, its stdout and stderr
// collected in files the test reads as they grow.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "common/glib_ptr.h"

// A temporary folder for a test's files, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  // Writes @contents to @name in the folder and returns the file's path.
  std::string write(const std::string &name, const std::string &contents) const;

 private:
  std::string path_;
};

class RunnerProcess {
 public:
  // Starts the runner with @args; @env entries (NAME=VALUE) are added to the
  // test's environment.
  explicit RunnerProcess(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
  // Kills a runner still running and removes its files.
  ~RunnerProcess();
  RunnerProcess(const RunnerProcess &) = delete;
  RunnerProcess &operator=(const RunnerProcess &) = delete;

  void press();
  void close_input();
  void send_signal(int signal);

  // Waits up to @timeout_ms until stdout holds @count lines equal to @line.
  bool wait_for_line(const std::string &line, size_t count = 1, int timeout_ms = 5000);
  // The exit status, or -1 when the runner did not exit normally in time.
  int wait_exit(int timeout_ms = 10000);

  std::vector<std::string> lines() const;
  std::string out() const;
  std::string err() const;

 private:
  std::string read(const std::string &name) const;

  ScratchDir folder_;  // holds the stdout and stderr files
  sipcall::Owned<GSubprocess> process_;  // owned
  GOutputStream *input_;                 // the process's; null once closed
  bool exited_ = false;
};
