#include "support/test_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quelby::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "quelby-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::size_t own_stack_size() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  return size;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// Present only in sanitized builds.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

std::size_t resident_bytes() {
  if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
  ::malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

bool run_on_processors(std::size_t cpus, const std::function<void()>& fn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  std::size_t taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  if (taken < cpus) return false;
  bool pinned = false;
  std::thread([&] {
    pinned = ::sched_setaffinity(0, sizeof chosen, &chosen) == 0;
    if (pinned) fn();
  }).join();
  return pinned;
}

std::size_t raise_descriptor_limit(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < wanted) {
    lim.rlim_cur = std::min<rlim_t>(wanted, lim.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<std::size_t>(lim.rlim_cur);
}

int run_where_unreadable(const std::filesystem::path& root, const std::filesystem::path& file,
                         const std::function<int()>& body) {
  namespace fs = std::filesystem;
  const bool root_user = ::geteuid() == 0;
  std::error_code ec;
  if (root_user) {
    // The other user may walk and change the folders, not read the file.
    for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
      fs::permissions(dir, fs::perms::all, ec);
      if (dir == root || dir == dir.parent_path()) break;
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  } else {
    fs::permissions(file, fs::perms::none, ec);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (root_user && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  const bool exited = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  return exited ? WEXITSTATUS(status) : -1;
}

int dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return static_cast<int>(child);
}

std::size_t running_copies_of(const std::filesystem::path& program) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path() / "exe", link_ec) == program) ++n;
  }
  return n;
}

namespace {

struct TcpEntry {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  bool listening = false;
};

// /proc/net/tcp and tcp6 of the process's network namespace, by inode.
std::map<unsigned long, TcpEntry> tcp_table(int pid) {
  std::map<unsigned long, TcpEntry> out;
  const std::string base = pid == 0 ? std::string("/proc/self/net/") : "/proc/" + std::to_string(pid) + "/net/";
  for (const char* name : {"tcp", "tcp6"}) {
    std::ifstream in(base + name);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout;
      unsigned long inode = 0;
      row >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
      auto port_of = [](const std::string& addr) {
        auto colon = addr.rfind(':');
        return colon == std::string::npos ? std::uint16_t{0}
                                          : static_cast<std::uint16_t>(std::stoul(addr.substr(colon + 1), nullptr, 16));
      };
      if (inode == 0) continue;
      out[inode] = TcpEntry{port_of(local), port_of(remote), state == "0A"};
    }
  }
  return out;
}

}  // namespace

std::vector<TcpDescriptor> tcp_descriptors(int pid) {
  const auto table = tcp_table(pid);
  const std::string dir = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  const std::string info = pid == 0 ? std::string("/proc/self/fdinfo/") : "/proc/" + std::to_string(pid) + "/fdinfo/";
  std::vector<TcpDescriptor> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(it->path(), lec).string();
    if (lec || !target.starts_with("socket:[")) continue;
    const unsigned long inode = std::stoul(target.substr(8));
    auto found = table.find(inode);
    if (found == table.end()) continue;
    TcpDescriptor d;
    d.fd = std::stoi(it->path().filename().string());
    d.local_port = found->second.local_port;
    d.remote_port = found->second.remote_port;
    d.listening = found->second.listening;
    // "flags:" in fdinfo is octal; O_CLOEXEC shows there.
    std::ifstream fi(info + it->path().filename().string());
    std::string key;
    while (fi >> key) {
      if (key == "flags:") {
        std::string flags;
        fi >> flags;
        d.close_on_exec = (std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0;
        break;
      }
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace quelby::test
