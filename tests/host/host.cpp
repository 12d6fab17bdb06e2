/*
 * Loads one of two builds of the library with dlopen, resolves its entry points by name and calls
 * them with a frame of pointers. The current choice of library is one process-wide atomic, read at
 * each lookup, so an address resolved earlier still belongs to the library chosen then. The rest
 * runs registered functions in a fresh copy of this program: run_child_if_requested must run first
 * in the parent, because it records the executable path that run_child starts.
 */
#include "host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

namespace host {
namespace {

std::atomic<Library> chosen{Library::built};

const char *path_of(Library which) {
  return which == Library::baseline ? SLITKIT_BASELINE_LIBRARY_PATH : SLITKIT_LIBRARY_PATH;
}

void *load(Library which) {
  // RTLD_LOCAL keeps the same-named exports of the two libraries from binding to each other;
  // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a test.
  void *h = dlopen(path_of(which), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path_of(which), dlerror());
    std::abort();
  }
  return h;
}

// Each library is loaded on first use and kept to the end.
void *library_handle() {
  if (chosen.load() == Library::baseline) {
    static void *baseline = load(Library::baseline);
    return baseline;
  }
  static void *built = load(Library::built);
  return built;
}

// A function-local static, because register_child runs from static initialisers in other source
// files, possibly before a global map here would be constructed.
std::map<std::string, ChildFn> &child_registry() {
  static std::map<std::string, ChildFn> registry;
  return registry;
}

std::string &self_path() {
  static std::string path;
  return path;
}

// Reads a file descriptor to its end.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      s.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

Library use_library(Library which) { return chosen.exchange(which); }

bool built_with_avx2() { return SLITKIT_BUILT_WITH_AVX2; }

const char *library_path() { return path_of(chosen.load()); }

void *symbol_address(const char *name) {
  dlerror();
  void *p = dlsym(library_handle(), name);
  if (p == nullptr) ADD_FAILURE() << "symbol not exported: " << name;
  return p;
}

// Each scalar gets its own zeroed 8-byte slot, so n must not exceed 8. A deque's push_back leaves
// existing elements in place, which keeps the pointers already in argv_ valid.
Frame &Frame::push_scalar(const void *p, std::size_t n) {
  store_.push_back(0);
  std::memcpy(&store_.back(), p, n);
  argv_.push_back(&store_.back());
  return *this;
}

IDL_LONG call(const char *name, Frame &frame) {
  using Entry = IDL_LONG(int, void **);
  Entry *fn = symbol<Entry>(name);
  if (fn == nullptr) return 0;
  IDL_LONG r = fn(frame.argc(), frame.argv());
  EXPECT_EQ(r, 1) << name << " returned " << r;
  return r;
}

bool register_child(const char *name, ChildFn fn) {
  child_registry()[name] = fn;
  return true;
}

ChildResult run_child(const char *name, const std::vector<std::string> &args) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  std::vector<std::string> words = {self_path(), "--host-child", name};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Set after the fork, so the parent's environment stays unchanged.
    setenv("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1", 1);
    std::vector<char *> av;
    for (auto &w : words) av.push_back(const_cast<char *>(w.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    // Reached only when execv fails; _exit avoids flushing stdio buffers inherited from the parent
    // a second time.
    _exit(127);
  }
  // The parent's write ends must be closed before draining, or read would never report end of
  // file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Drain both pipes concurrently so a chatty child cannot block on either.
  std::string err;
  std::thread err_reader([&] { err = drain(err_pipe[0]); });
  result.out = drain(out_pipe[0]);
  err_reader.join();
  close(out_pipe[0]);
  close(err_pipe[0]);
  result.err = err;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    result.exited = true;
    result.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    result.signal = WTERMSIG(st);
  }
  return result;
}

bool run_child_if_requested(int argc, char **argv) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Set before the argument check so that ordinary runs record it too. readlink adds no
  // terminator, hence the explicit length.
  self_path() = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(argv[0]);
  if (argc < 3 || std::strcmp(argv[1], "--host-child") != 0) return false;
  auto it = child_registry().find(argv[2]);
  // Status 126 marks an unregistered name, distinct from 127 for a failed execv.
  if (it == child_registry().end()) _exit(126);
  std::vector<std::string> args(argv + 3, argv + argc);
  it->second(args);
  _exit(0);
}

}  // namespace host
