#pragma once
// What the fake sidecar programs share: scripted text from an environment
// variable (with \n, \r, \t and a doubled backslash unescaped) and writes
// that reach the reader at once.
#include <cstdio>
#include <string>
#include <string_view>

namespace quelby::fake_sidecar {

inline std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline void put(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace quelby::fake_sidecar
