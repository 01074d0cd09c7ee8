// Compiles patterns with PCRE2 and runs tests, searches and replacements on them. Regex owns an
// Impl holding the compiled code, which matching only reads; what a match writes to lives in a
// per-thread MatchData block and match context, so threads can share one Regex. Every match goes
// through Impl::run: the single tests read its return code directly, while find_all and the
// replacements let Impl::for_each walk the subject. Offsets in match data last only until the
// thread's next match, so to_match copies them into a RegexMatch. The code unit width has to be
// defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include <cstdint>

namespace quelby::core {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Match data is per thread: a compiled pattern is shared read-only, the
// vector of offsets is not. One block big enough for most patterns is kept
// per thread; bigger ones get their own for the call.
constexpr uint32_t kCachedPairs = 32;

// Holds one offset pair for group 0 and one per capture group, so patterns of up to 31 groups
// borrow the thread's cached block. Two borrowers alive on one thread share that block, and a
// nested match overwrites the outer one's offsets. md is null when allocation failed; callers
// check it before matching.
struct MatchData {
  pcre2_match_data* md;
  bool owned;
  explicit MatchData(uint32_t pairs) {
    thread_local struct Cache {
      pcre2_match_data* md = pcre2_match_data_create(kCachedPairs, nullptr);
      ~Cache() { pcre2_match_data_free(md); }
    } cache;
    if (pairs <= kCachedPairs && cache.md != nullptr) {
      md = cache.md;
      owned = false;
    } else {
      md = pcre2_match_data_create(pairs, nullptr);
      owned = true;
    }
  }
  ~MatchData() {
    if (owned) pcre2_match_data_free(md);
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// JIT matching runs on its own stack; the default 32 KiB is too small for
// repeated groups over long subjects. One per thread, grown on demand.
struct MatchContext {
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  MatchContext() {
    // If either allocation failed nothing is assigned; a null context makes pcre2_match use its
    // defaults.
    if (ctx != nullptr && stack != nullptr) pcre2_jit_stack_assign(ctx, nullptr, stack);
  }
  ~MatchContext() {
    // The context refers to the stack, so it goes first. Both calls accept null.
    pcre2_match_context_free(ctx);
    pcre2_jit_stack_free(stack);
  }
};

// The result belongs to the calling thread and must not be handed to another one.
pcre2_match_context* match_context() {
  thread_local MatchContext mc;
  return mc.ctx;
}

// PCRE2's error codes are negative and count downwards, so ERR1 is the upper bound of the range
// and ERR21 the lower.
bool is_utf_error(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

// Length in bytes of the character that starts at `pos`, which must be below s.size(). For the
// bytes C3 A9 at 0, the second is a continuation byte, so the answer is 2.
std::size_t char_len_at(std::string_view s, std::size_t pos) {
  // The subject is known to be valid UTF-8 here: skip continuation bytes.
  std::size_t i = pos + 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i - pos;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  uint32_t captures = 0;
  ~Impl() { pcre2_code_free(code); }

  // One pcre2_match call. >0: matched; 0 never (ovector is large enough);
  // PCRE2_ERROR_NOMATCH: none; other negatives are errors.
  int run(std::string_view subject, std::size_t start, uint32_t options, pcre2_match_data* md) const {
    const auto* p = reinterpret_cast<PCRE2_SPTR>(subject.data());
    pcre2_match_context* ctx = match_context();
    int rc = pcre2_match(code, p, subject.size(), start, options, md, ctx);
    // Out of JIT stack: the interpreter keeps its backtracking on the heap.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = pcre2_match(code, p, subject.size(), start, options | PCRE2_NO_JIT, md, ctx);
    return rc;
  }

  // Must run before `md` is used for another match, since the UTF-8 offset is read from it.
  // Exhausted limits become TooLarge, as they depend on the pattern and subject; other codes
  // become Internal.
  static Error match_error(int rc, pcre2_match_data* md) {
    if (is_utf_error(rc)) {
      // For UTF errors PCRE2 reports the offset of the bad character here.
      return Error(ErrorKind::Parse, fmt::format("invalid UTF-8 at byte {}", pcre2_get_startchar(md)));
    }
    const bool limit = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
                       rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
    return Error(limit ? ErrorKind::TooLarge : ErrorKind::Internal,
                 fmt::format("regex match failed: {}", pcre2_message(rc)));
  }

  // Call only after a successful run. A group that took no part stays nullopt, while one that
  // matched nothing gets a Span with equal ends. The result keeps no pointer into `md`.
  RegexMatch to_match(pcre2_match_data* md) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.groups.resize(captures + 1);
    for (uint32_t i = 0; i <= captures; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.groups[i] = Span{ov[2 * i], ov[2 * i + 1]};
    }
    return m;
  }

  // Visits every non-overlapping match left to right. fn(md) per match.
  // The first call checks the subject's UTF-8; later calls skip the check.
  template <class Fn>
  Status for_each(std::string_view subject, Fn&& fn) const {
    MatchData data(captures + 1);
    if (data.md == nullptr) return fail(ErrorKind::Internal, "out of memory for regex match data");
    std::size_t pos = 0;
    uint32_t check = 0;
    uint32_t extra = 0;
    // `pos` may equal the size, so that an empty match at the very end, or in an empty subject, is
    // found. For `a*` on "baac" the matches are 0-0, 1-3, 3-3 and 4-4: after 0-0 the anchored
    // retry fails, `pos` steps to 1 and the normal search resumes.
    while (pos <= subject.size()) {
      int rc = run(subject, pos, check | extra, data.md);
      if (rc == PCRE2_ERROR_NOMATCH) {
        // With no retry pending, this was a search of the whole rest, so nothing is left to find.
        if (extra == 0) break;
        // No non-empty match at pos after an empty one: step one character.
        if (pos >= subject.size()) break;
        pos += char_len_at(subject, pos);
        extra = 0;
        continue;
      }
      if (rc < 0) return fail(match_error(rc, data.md));
      check = PCRE2_NO_UTF_CHECK;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
      // Both ends are copied before fn runs, because fn may match on this thread and overwrite the
      // shared block.
      const std::size_t s = ov[0];
      const std::size_t e = ov[1];
      fn(data.md);
      pos = e;
      // After an empty match, look for a non-empty one at the same place.
      extra = s == e ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    return ok();
  }
};

std::string_view RegexMatch::text(std::string_view subject, std::size_t i) const {
  // `subject` must be the string that was searched, since the spans are only offsets into it.
  if (i >= groups.size() || !groups[i]) return {};
  return subject.substr(groups[i]->start, groups[i]->end - groups[i]->start);
}

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from Regex has a null impl_ and can only be assigned to or destroyed.
Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.invalid_utf8 == InvalidUtf8::NoMatch) flags |= PCRE2_MATCH_INVALID_UTF;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (code == nullptr) {
    return fail(ErrorKind::Invalid,
                fmt::format("invalid regular expression at offset {}: {}", offset, pcre2_message(err)));
  }
  auto impl = std::make_unique<Impl>();
  impl->pattern = std::string(pattern);
  impl->code = code;
  // Without JIT support the interpreter runs the same pattern.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  return Regex(std::move(impl));
}

// Checking the end of an ordinary match would not do: `a|ab` on "ab" stops at "a", whereas the end
// anchor forces the second alternative to be tried.
Result<bool> Regex::full_match(std::string_view subject) const {
  MatchData data(impl_->captures + 1);
  if (data.md == nullptr) return fail(ErrorKind::Internal, "out of memory for regex match data");
  // Both anchors at match time make backtracking look for a whole-subject
  // match (the interpreter runs these; JIT does not take the options).
  const int rc = impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.md);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return fail(Impl::match_error(rc, data.md));
  return true;
}

Result<bool> Regex::contains(std::string_view subject) const {
  MatchData data(impl_->captures + 1);
  if (data.md == nullptr) return fail(ErrorKind::Internal, "out of memory for regex match data");
  const int rc = impl_->run(subject, 0, 0, data.md);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return fail(Impl::match_error(rc, data.md));
  return true;
}

// The subject is passed whole rather than cut at `start`, so lookbehind and \b still see the bytes
// before it and the spans count from its beginning. `start` equal to the size is allowed and can
// give an empty match.
Result<std::optional<RegexMatch>> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return fail(ErrorKind::Invalid, "regex start offset past the end of the subject");
  MatchData data(impl_->captures + 1);
  if (data.md == nullptr) return fail(ErrorKind::Internal, "out of memory for regex match data");
  const int rc = impl_->run(subject, start, 0, data.md);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
  // Tested ahead of the general branch, where match_error would report it as Internal.
  if (rc == PCRE2_ERROR_BADUTFOFFSET) return fail(ErrorKind::Invalid, "regex start offset inside a character");
  if (rc < 0) return fail(Impl::match_error(rc, data.md));
  return std::optional<RegexMatch>(impl_->to_match(data.md));
}

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  auto st = impl_->for_each(subject, [&](pcre2_match_data* md) { out.push_back(impl_->to_match(md)); });
  // A failure partway through, such as a match limit, drops the matches already collected.
  if (!st) return std::unexpected(st.error());
  return out;
}

namespace {

// A parsed replacement: literal pieces and group references.
struct Piece {
  // A view into the replacement string, which must outlive the piece.
  std::string_view literal;
  int group = -1;  // >= 0: a group reference
};

// Splits "a$1b" into "a", group 1 and "b". `lit` marks where the pending literal began, and flush
// emits it when a reference is met. All digits are taken, so "$10" is group 10 and "${1}0" is
// group 1 followed by "0". Malformed forms such as "${}" or "${1" stay literal.
std::vector<Piece> parse_replacement(std::string_view r) {
  std::vector<Piece> out;
  std::size_t lit = 0;
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > lit) out.push_back(Piece{r.substr(lit, end - lit), -1});
  };
  auto digits = [&](std::size_t from, std::size_t& to) {
    long long n = 0;
    to = from;
    while (to < r.size() && r[to] >= '0' && r[to] <= '9') {
      // Stops growing after seven significant digits, so the value fits an int, while the loop
      // still consumes the remaining digits.
      if (n < 1'000'000) n = n * 10 + (r[to] - '0');
      ++to;
    }
    return n;
  };
  while (i < r.size()) {
    if (r[i] != '$' || i + 1 >= r.size()) {
      ++i;
      continue;
    }
    std::size_t end = 0;
    if (r[i + 1] >= '0' && r[i + 1] <= '9') {
      const long long n = digits(i + 1, end);
      flush(i);
      out.push_back(Piece{{}, static_cast<int>(n)});
      i = lit = end;
    } else if (r[i + 1] == '{') {
      const long long n = digits(i + 2, end);
      if (end > i + 2 && end < r.size() && r[end] == '}') {
        flush(i);
        out.push_back(Piece{{}, static_cast<int>(n)});
        i = lit = end + 1;
      } else {
        ++i;
      }
    } else {
      ++i;
    }
  }
  flush(r.size());
  return out;
}

}  // namespace

// Builds the result in `out`, since `subject` views `text` and must stay intact until the last
// append. On an error or without a match `text` keeps its value. `parsed` delays parsing until the
// first match and also records that there was one.
Result<bool> Regex::replace_all_in(std::string& text, std::string_view replacement) const {
  std::vector<Piece> pieces;
  bool parsed = false;
  std::string out;
  std::size_t copied = 0;
  const std::string_view subject(text);
  auto st = impl_->for_each(subject, [&](pcre2_match_data* md) {
    if (!parsed) {
      pieces = parse_replacement(replacement);
      parsed = true;
      out.reserve(text.size() + 16);
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.append(subject.substr(copied, ov[0] - copied));
    for (const auto& p : pieces) {
      if (p.group < 0) {
        // The group number is compared with the capture count before it indexes the offsets; a
        // group beyond it adds nothing.
        out.append(p.literal);
      } else if (static_cast<uint32_t>(p.group) <= impl_->captures && ov[2 * p.group] != PCRE2_UNSET) {
        out.append(subject.substr(ov[2 * p.group], ov[2 * p.group + 1] - ov[2 * p.group]));
      }
    }
    copied = ov[1];
  });
  if (!st) return std::unexpected(st.error());
  if (!parsed) return false;
  out.append(subject.substr(copied));
  text = std::move(out);
  return true;
}

Result<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string text(subject);
  auto r = replace_all_in(text, replacement);
  if (!r) return std::unexpected(r.error());
  return text;
}

// `copied` is the end of the last match, so each round appends the gap before the match and then
// lets `fn` add its text. `fn` gets the whole output so far and must only append. Its text is not
// searched again.
Result<bool> Regex::replace_each_in(std::string& text, const Replacer& fn) const {
  std::string out;
  bool any = false;
  std::size_t copied = 0;
  const std::string_view subject(text);
  auto st = impl_->for_each(subject, [&](pcre2_match_data* md) {
    if (!any) {
      out.reserve(text.size() + 16);
      any = true;
    }
    // A copy, so `fn` may run other patterns on this thread without disturbing the match.
    const RegexMatch m = impl_->to_match(md);
    out.append(subject.substr(copied, m.whole().start - copied));
    fn(subject, m, out);
    copied = m.whole().end;
  });
  if (!st) return std::unexpected(st.error());
  if (!any) return false;
  out.append(subject.substr(copied));
  text = std::move(out);
  return true;
}

Result<std::string> Regex::replace_each(std::string_view subject, const Replacer& fn) const {
  std::string text(subject);
  auto r = replace_each_in(text, fn);
  if (!r) return std::unexpected(r.error());
  return text;
}

// Turns "a.b" into "a\.b". Letters and digits stay bare because a backslash can give them a
// meaning, as in \d; bytes of 0x80 and above pass through, keeping UTF-8 sequences whole.
std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A backslash before any non-alphanumeric ASCII character makes it literal.
    const bool punct = (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
                       (b >= 0x7B && b <= 0x7E);
    if (punct) out += '\\';
    out += c;
  }
  return out;
}

std::size_t Regex::group_count() const { return impl_->captures; }
const std::string& Regex::pattern() const { return impl_->pattern; }

}  // namespace quelby::core
