/*
 * Checks the JSON lines a Logger writes to a stream and the plain text lines that stderrLine and
 * stderrPrint send to standard error. Capture gives a logger a temporary file and reads it back as
 * lines, while StderrCapture redirects descriptor 2 for as long as it is needed. Timestamps vary,
 * so startsWithShape checks their form and hands back the rest for an exact comparison. In both
 * helpers the buffered output must be flushed before the file is rewound and read.
 */
#include "lib/log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using lib::log::Level;
using lib::log::Logger;

// Whether text starts with the pattern, where 'D' stands for any decimal digit; returns the rest.
std::optional<std::string> startsWithShape(std::string_view text, std::string_view pattern) {
  // The length check comes first so that text[i] below stays in range.
  if (text.size() < pattern.size()) return std::nullopt;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char may
    // hold for non-ASCII bytes.
    const bool ok = pattern[i] == 'D' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                      : text[i] == pattern[i];
    if (!ok) return std::nullopt;
  }
  return std::string(text.substr(pattern.size()));
}

// A logger writing to a temporary file, with the lines read back.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::vector<std::string> lines() {
    // C streams require a flush or a reposition between writing and reading. Reading starts from
    // the beginning each time, so a call returns the whole file so far.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
      all.append(buf, n);
    // getline accepts a last line without its newline, so the missing terminator has to be caught
    // here.
    EXPECT_TRUE(all.empty() || all.back() == '\n') << "last line not terminated";
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Logger, LineFormatAndAttributeOrder) {
  Capture cap;
  Logger log(Level::Debug, cap.file());
  // Taken before the call, as the lower bound for the logged time.
  const auto before = std::time(nullptr);
  // Attributes must come out in the order given, with the repeated "key" kept twice. Only the keys
  // inside the nested object are sorted, so "a" precedes "z" there.
  log.info("login: rate-limited <x> & \"q\"\n\u2028",
           {{"user_id", 7},
            {"error", lib::Error("insert session: boom")},
            {"retry_after", std::chrono::nanoseconds(59min + 12s)},
            {"key", "a"},
            {"key", "b"},
            {"big", std::numeric_limits<std::uint64_t>::max()},
            {"ratio", 0.5},
            {"ok", true},
            {"none", nullptr},
            {"obj", lib::json::Object{{"z", 1}, {"a", lib::json::Array{"<"}}}}});
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  auto rest = startsWithShape(line, R"({"time":"DDDD-DD-DDTDD:DD:DD)");
  ASSERT_TRUE(rest.has_value()) << line;
  // A fraction of one to nine digits without trailing zeros, or none on a whole second.
  std::size_t digits = 0;
  if (rest->starts_with('.')) {
    // With the dot at index 0, digit n is at index n, so after the loop (*rest)[digits] is the
    // last digit. For ".25Z" digits is 2, that character is '5', and substr(3) leaves "Z".
    while (digits + 1 < rest->size() &&
           std::isdigit(static_cast<unsigned char>((*rest)[digits + 1]))) {
      ++digits;
    }
    EXPECT_TRUE(digits >= 1 && digits <= 9) << line;
    EXPECT_NE((*rest)[digits], '0') << line;
    rest = rest->substr(digits + 1);
  }
  // Unlike the default of json::write, the message keeps <, > and & as they are, but U+2028 is
  // still escaped.
  EXPECT_EQ(*rest,
            R"(Z","level":"INFO","msg":"login: rate-limited <x> & \"q\"\n\u2028","user_id":7,)"
            R"("error":"insert session: boom","retry_after":"59m12s","key":"a","key":"b",)"
            R"("big":18446744073709551615,"ratio":0.5,"ok":true,"none":null,)"
            R"("obj":{"a":["<"],"z":1}})");
  // The time is now, in UTC.
  std::tm tm{};
  // The offset 9 skips {"time":" and strptime stops before any fraction. timegm then reads the
  // fields as UTC, so a stamp in another zone's local time would miss the bounds below.
  ASSERT_NE(strptime(line.c_str() + 9, "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  const auto stamp = timegm(&tm);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, std::time(nullptr));
}

TEST(Logger, EveryLineIsValidJson) {
  Capture cap;
  Logger log(Level::Debug, cap.file());
  // Two invalid bytes in the message and a control character in an attribute must both be escaped
  // for the line to parse.
  log.warn("bad bytes \xff\xfe and a tab\t", {{"path", "/x/\x01y"}});
  log.error("not finite", {{"value", std::nan("")}, {"after", 1}});
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto node = lib::json::parse(line);
    ASSERT_TRUE(node.has_value()) << line << ": " << node.error().text();
  }
  EXPECT_NE(lines[0].find(R"("msg":"bad bytes \ufffd\ufffd and a tab\t","path":"/x/\u0001y"})"),
            std::string::npos)
      << lines[0];
  // A value that cannot be written becomes an error text in its place; the line survives.
  EXPECT_NE(lines[1].find(R"("value":"!ERROR:json: unsupported value: NaN","after":1})"),
            std::string::npos)
      << lines[1];
}

TEST(Logger, LevelsBelowTheMinimumAreDropped) {
  struct Case {
    Level min;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const auto& c : cases) {
    Capture cap;
    Logger log(c.min, cap.file());
    log.debug("d");
    log.info("i");
    log.warn("w");
    log.error("e");
    EXPECT_EQ(log.enabled(Level::Debug), c.min == Level::Debug);
    const auto lines = cap.lines();
    // Fatal on a mismatch, because the loop below indexes c.want by line number.
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("\"level\":\"" + c.want[i] + "\""), std::string::npos) << lines[i];
    }
  }
}

TEST(Logger, ConcurrentWritersProduceWholeLines) {
  Capture cap;
  // Two loggers on one stream: the lock is shared, not per logger.
  const auto a = std::make_shared<const Logger>(Level::Info, cap.file());
  const auto b = std::make_shared<const Logger>(Level::Info, cap.file());
  // Six threads with 300 lines each give 1800 lines, three threads on each logger.
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  // Longer than a stdio buffer, so a line needs several writes to the file.
  const std::string filler(6000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The other captures are
    // references to locals that outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      const auto& log = t % 2 == 0 ? a : b;
      for (int i = 0; i < kLines; ++i)
        log->info(filler, {{"thread", t}, {"i", i}});
    });
  }
  // All writers must be done before lines() rewinds the stream they share.
  for (auto& th : threads)
    th.join();
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // next[t] is the index expected in the next line of thread t. Lines of different threads may mix
  // freely, but within one thread they must count 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    // Starting at -1 makes a line without a "thread" field fail the range check, which must pass
    // before the value is used as an index.
    std::int64_t thread = -1, i = -1;
    std::string msg;
    auto st = lib::json::decode(line, [&](lib::json::Fields& f) {
      f.field("thread", thread);
      f.field("i", i);
      f.field("msg", msg);
    });
    ASSERT_TRUE(st.has_value()) << st.error().text();
    ASSERT_EQ(msg, filler);
    ASSERT_TRUE(thread >= 0 && thread < kThreads);
    // Each thread's lines appear in the order it wrote them.
    EXPECT_EQ(i, next[static_cast<std::size_t>(thread)]++);
  }
}

// Captures what is written to file descriptor 2 while alive.
class StderrCapture {
 public:
  // The flush sends text buffered earlier to the real stderr before the switch. Replacing the
  // descriptor itself catches direct writes to 2 as well as output through stdio.
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    // Descriptor 2 must point at the old target again before the temporary file is closed.
    restore();
    std::fclose(file_);
  }
  std::string text() {
    // Restoring first flushes what is still buffered into the file, and lets later test failures
    // reach the real stderr. Capturing ends here, so later output is not included.
    restore();
    std::rewind(file_);
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;)
      all.append(buf, n);
    return all;
  }

 private:
  void restore() {
    // A negative saved_ means the switch back is done, which makes the destructor's call after
    // text() harmless.
    if (saved_ < 0) return;
    // Has to happen while descriptor 2 still refers to the file, or the buffered text would go to
    // the real stderr.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

TEST(StderrLine, PlainTextForm) {
  StderrCapture cap;
  lib::log::stderrLine(Level::Error, "fatal",
                       {{"error", lib::Error("listen tcp :8080: bind: address in use")},
                        {"path", "/x/y"},
                        {"empty", ""},
                        {"q", "a\"b"},
                        {"eq", "k=v"},
                        {"ctl", "a\x01\n\xff"},
                        {"uni", "é"},
                        {"nbsp", "a\u00a0b"},
                        {"n", -3},
                        {"big", 1e6},
                        {"small", 0.25},
                        {"ok", true},
                        {"nil", nullptr},
                        {"took", std::chrono::nanoseconds(1500ms)}});
  const std::string text = cap.text();
  ASSERT_TRUE(text.ends_with("\n"));
  const auto rest = startsWithShape(text, "DDDD/DD/DD DD:DD:DD ");
  ASSERT_TRUE(rest.has_value()) << text;
  // Values are quoted when empty or when they hold a space, a quote, "=", a control character, an
  // invalid byte or a no-break space; a plain "é" is not. Numbers and null also differ from the
  // JSON form: 1e6 is 1e+06 and null is <nil>.
  EXPECT_EQ(*rest,
            R"(ERROR fatal error="listen tcp :8080: bind: address in use" path=/x/y empty="" )"
            R"(q="a\"b" eq="k=v" ctl="a\x01\n\xff" uni=é nbsp="a\u00a0b" n=-3 big=1e+06 )"
            R"(small=0.25 ok=true nil=<nil> took=1.5s)"
            "\n");
}

TEST(StderrLine, BareTextAfterTheDate) {
  StderrCapture cap;
  lib::log::stderrPrint("http: Accept error: accept tcp 127.0.0.1:8080: too many open files");
  const std::string text = cap.text();
  const auto rest = startsWithShape(text, "DDDD/DD/DD DD:DD:DD ");
  ASSERT_TRUE(rest.has_value()) << text;
  // The message goes out unquoted despite its spaces and colons, without a level, and gets its
  // newline added.
  EXPECT_EQ(*rest, "http: Accept error: accept tcp 127.0.0.1:8080: too many open files\n");
}

}  // namespace
