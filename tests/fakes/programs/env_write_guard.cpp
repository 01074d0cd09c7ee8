// Preloaded into a program under test (LD_PRELOAD): ends it, with a line on
// standard error that starts "env-guard:", when the environment is written
// while the process has a second thread, or when one of the program's own
// variables (QUELBY_...) is read then. A write beside a read on another
// thread can crash the reader, so a program must make its writes before it
// starts threads, and read what it needs once, early.
//
// Built without the sanitizers (a preloaded library comes before their
// runtime); the program it runs under needs ASAN_OPTIONS with
// verify_asan_link_order=0.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// The threads of this process, from /proc/self/status (no allocation: this
// runs inside the environment functions); -1 when unreadable.
int thread_count() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, "\nThreads:");
  return at ? std::atoi(at + 9) : -1;
}

void say(const char* text) {
  if (text) (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

void refuse_if_threaded(const char* call, const char* name) {
  const int threads = thread_count();
  if (threads <= 1) return;
  char count[16];
  int len = 0;
  for (int t = threads; t > 0 && len < 15; t /= 10) count[len++] = char('0' + t % 10);
  char digits[16];
  for (int i = 0; i < len; ++i) digits[i] = count[len - 1 - i];
  digits[len] = '\0';
  say("env-guard: ");
  say(call);
  say("(");
  say(name ? name : "");
  say(") while ");
  say(digits);
  say(" threads run\n");
  std::abort();
}

template <class F>
F next(F& cached, const char* symbol) {
  if (!cached) cached = reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
  return cached;
}

int (*g_setenv)(const char*, const char*, int) = nullptr;
int (*g_unsetenv)(const char*) = nullptr;
int (*g_putenv)(char*) = nullptr;
int (*g_clearenv)() = nullptr;
char* (*g_getenv)(const char*) = nullptr;

}  // namespace

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  refuse_if_threaded("setenv", name);
  return next(g_setenv, "setenv")(name, value, overwrite);
}

int unsetenv(const char* name) {
  refuse_if_threaded("unsetenv", name);
  return next(g_unsetenv, "unsetenv")(name);
}

int putenv(char* entry) {
  refuse_if_threaded("putenv", entry);
  return next(g_putenv, "putenv")(entry);
}

int clearenv() {
  refuse_if_threaded("clearenv", "");
  return next(g_clearenv, "clearenv")();
}

char* getenv(const char* name) {
  if (std::strncmp(name, "QUELBY_", 7) == 0) refuse_if_threaded("getenv", name);
  return next(g_getenv, "getenv")(name);
}

}  // extern "C"
