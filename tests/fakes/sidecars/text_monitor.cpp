// A stand-in for the text-monitor helper (windows-text-monitor.exe). It takes
// the helper's command line (an optional target process id) and follows a
// script named by QUELBY_FAKE_TEXT_MONITOR_SCRIPT, one command a line, read as
// it comes (the script may be a FIFO a test writes to while the fake runs):
//   print TEXT      writes TEXT and LF; \r \n \t \\ and \xHH are unescaped
//   raw TEXT        writes TEXT without LF
//   long N TEXT     writes TEXT, N times "x", and LF
//   args PATH       writes the arguments, one a line ("<none>" for none)
//   pid PATH        writes this process's id
//   stdin PATH      reads standard input to its end and writes it to PATH
//   sleep MS        waits MS milliseconds
//   hang            waits until it is ended (at most two minutes)
//   exit CODE       ends with CODE
// At the end of the script it exits with 0. Standard input is left unread
// unless a "stdin" command asks for it. Files are written whole and renamed
// into place, so a test can wait for them to appear.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

namespace {

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::exit(3);  // our reader has gone
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'n') {
      out.push_back('\n');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'x' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void write_file(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".partial";
  {
    std::ofstream f(tmp, std::ios::binary);
    f << content;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = std::getenv("QUELBY_FAKE_TEXT_MONITOR_SCRIPT");
  if (!script_path) return 2;
  std::ifstream script(script_path);
  if (!script) return 2;
  std::string line;
  while (std::getline(script, line)) {
    const auto space = line.find(' ');
    const std::string_view command = std::string_view(line).substr(0, space);
    const std::string_view rest = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
    if (command == "print") {
      write_all(STDOUT_FILENO, unescape(rest) + "\n");
    } else if (command == "raw") {
      write_all(STDOUT_FILENO, unescape(rest));
    } else if (command == "long") {
      const auto gap = rest.find(' ');
      const std::size_t n = std::stoul(std::string(rest.substr(0, gap)));
      std::string text = gap == std::string_view::npos ? std::string() : unescape(rest.substr(gap + 1));
      write_all(STDOUT_FILENO, text + std::string(n, 'x') + "\n");
    } else if (command == "args") {
      std::string out;
      for (int i = 1; i < argc; ++i) out += std::string(argv[i]) + "\n";
      write_file(std::string(rest), argc > 1 ? out : "<none>\n");
    } else if (command == "pid") {
      write_file(std::string(rest), std::to_string(::getpid()));
    } else if (command == "stdin") {
      std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      write_file(std::string(rest), input);
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(std::string(rest))));
    } else if (command == "hang") {
      // Ended by the program under test; the bound only stops a stray fake.
      std::this_thread::sleep_for(std::chrono::minutes(2));
      return 4;
    } else if (command == "exit") {
      return std::stoi(std::string(rest));
    }
  }
  return 0;
}
