/*
 * Drives the log functions against real files in a temporary folder and checks what ends up on
 * disk: text, size, mode and order. The fixture points LOCALAPPDATA at that folder and closes the
 * core log around each of its tests, because the open handle is shared by the whole process.
 * Rotation is provoked by stretching a file with truncate instead of writing 10 MiB. Threaded
 * tests write from several tasks, join them, and then parse the older generation followed by the
 * current file. Crash and exit paths run in forked children, whose files the parent reads
 * afterwards.
 */
#include "logs/logs.h"
#include "base/test_temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/text.h"

namespace qm::logs {
namespace {

namespace fs = std::filesystem;

// The rotation size, 10 * 1024 * 1024. The tests rely on the limit being inclusive: a file of
// exactly this size rotates, one byte less does not.
constexpr std::int64_t kTenMiB = 10485760;
// Holds one capturing group, the zone. In every pattern built from it the caller's own groups
// therefore start at m[2]; adding a group here would shift them all.
const char* const kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

// A file that is missing gives an empty string, just like an empty file, so tests that care about
// the difference check fs::exists as well.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A closing line feed does not produce an extra empty element, while empty lines in the middle are
// kept: "a\n\nb\n" gives "a", "", "b". Counts of lines therefore equal counts of records.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// The text after "<stamp> " of each line, checking every stamp on the way.
std::vector<std::string> markersOf(const std::string& path) {
  std::vector<std::string> out;
  const std::regex re(std::string("^") + kStamp + " (.*)$");
  for (const auto& line : linesOf(slurp(path))) {
    std::smatch m;
    // A line that does not match fails the test without ending it. The match is then empty, so the
    // whole line is returned and shows up in the caller's comparison. The dot does not match a
    // carriage return, so one left in a line fails here too.
    EXPECT_TRUE(std::regex_match(line, m, re)) << line;
    out.push_back(m.size() > 2 ? m[2].str() : line);
  }
  return out;
}

std::size_t countContaining(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A path that cannot be
// examined gives -1, which equals no expected mode.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets or, for a null value, unsets variables for one scope and puts the former state back at its
// end. The environment belongs to the whole process, so use it only while no other thread reads
// it.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, const char*>& values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      // nullopt records that the variable was not set, which differs from set but empty; the
      // destructor unsets it in that case instead of leaving an empty value.
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v != nullptr) {
        ::setenv(k.c_str(), v, 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  // The time zone is read again after the restore, since TZ may have been among the variables. The
  // constructor does not do this, so a test that changes TZ has to call tzset itself.
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    ::tzset();
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test an empty log folder location and a closed core log. The folder itself is not
// created, so tests can see whether a call made it; those that place files there first create it
// themselves.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    root_ = dir_.str();
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    // Done after the environment change and before the test body: a handle still open from earlier
    // would keep writing to a file in another folder.
    closeSingboxLogFile();
  }
  void TearDown() override { closeSingboxLogFile(); }
  std::string logDir() const { return root_ + "/qiramorvik-vpn/logs"; }
  std::string corePath() const { return logDir() + "/singbox.log"; }
  std::string bridgePath() const { return logDir() + "/windows-bridge.log"; }

  qm::testing::TempDir dir_{"qm-logs-test"};
  std::string root_;
};

TEST_F(LogsTest, LocationsFollowTheEnvironment) {
  struct Case {
    const char* localAppData;
    const char* xdg;
    const char* home;
    const char* proxy;
    std::string dir;
    std::string proxyPath;
  };
  // Covers the order of fallbacks: a trailing slash is not doubled, an empty LOCALAPPDATA counts
  // as unset and leads to the XDG folder, and an empty GANTRY_PROXY_LOG leads back to the default
  // name in the log folder.
  const Case cases[] = {
      {"/la", "/xdg", "/home/u", nullptr, "/la/qiramorvik-vpn/logs",
       "/la/qiramorvik-vpn/logs/gantry-vpn-proxy.log"},
      {"/la/", nullptr, "/home/u", "/tmp/p.log", "/la/qiramorvik-vpn/logs", "/tmp/p.log"},
      {"", "/xdg", "/home/u", "", "/xdg/qiramorvik-vpn/logs",
       "/xdg/qiramorvik-vpn/logs/gantry-vpn-proxy.log"},
      {nullptr, nullptr, "/home/u", nullptr, "/home/u/.local/share/qiramorvik-vpn/logs",
       "/home/u/.local/share/qiramorvik-vpn/logs/gantry-vpn-proxy.log"},
      // A relative XDG_DATA_HOME is ignored.
      {nullptr, "rel", "/home/u", nullptr, "/home/u/.local/share/qiramorvik-vpn/logs",
       "/home/u/.local/share/qiramorvik-vpn/logs/gantry-vpn-proxy.log"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so the variables are restored before the next case starts and no
    // value carries over.
    ScopedEnv env({{"LOCALAPPDATA", c.localAppData},
                   {"XDG_DATA_HOME", c.xdg},
                   {"HOME", c.home},
                   {"GANTRY_PROXY_LOG", c.proxy}});
    EXPECT_EQ(getLogDir(), c.dir);
    EXPECT_EQ(singboxLogPath(), c.dir + "/singbox.log");
    EXPECT_EQ(bridgeLogPath(), c.dir + "/windows-bridge.log");
    EXPECT_EQ(proxyLogPath(), c.proxyPath);
  }
}

TEST_F(LogsTest, MarkersReachTheCoreLogAsTheStateAllows) {
  writeSingboxLogMeta("dropped while closed");
  EXPECT_FALSE(fs::exists(corePath()));

  writeSingboxLogMetaAnyState("one-off line");
  EXPECT_EQ(modeOf(logDir()), 0700);
  EXPECT_EQ(modeOf(corePath()), 0600);
  // Taken after the one-off line and before the open, because the open marker reports the size it
  // found; it is compared with preexistingBytes below.
  const auto before = fs::file_size(corePath());
  EXPECT_FALSE(singboxLogIsOpen());

  // An Error is true when it holds a failure, so ASSERT_FALSE means the open succeeded.
  ASSERT_FALSE(openSingboxLogFile());
  EXPECT_TRUE(singboxLogIsOpen());
  writeSingboxLogMeta("while open");
  {
    // The lock is held across both lines, so the Locked writer must be used here; the plain one
    // takes the same non-recursive mutex and would block on its own thread.
    auto lk = lockSingboxLog();
    writeSingboxLogMetaLocked("locked one");
    writeSingboxLogMetaLocked("locked two");
  }
  // Opening while open succeeds and keeps the handle. It leaves a different marker from the first
  // open, without a byte count.
  ASSERT_FALSE(openSingboxLogFile());
  closeSingboxLogFile();
  writeSingboxLogMeta("dropped again");

  EXPECT_EQ(markersOf(corePath()),
            (std::vector<std::string>{"one-off line",
                                      "[LOGSESS] 日誌檔開啟 preexistingBytes=" +
                                          std::to_string(before) + " reason=OpenVpn",
                                      "while open", "locked one", "locked two",
                                      "[LOGSESS] 日誌檔沿用既有 handle reason=OpenVpn"}));
}

TEST_F(LogsTest, StampIsLocalRfc3339WithTheZoneOffset) {
  // POSIX zone strings count the offset westwards, so the sign is the reverse of the stamp's:
  // "<+0530>-5:30" lies east of UTC and has to come out as +05:30.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "Z"}, {"<+0530>-5:30", "+05:30"}, {"<-03>3", "-03:00"}};
  for (const auto& [tz, suffix] : zones) {
    ScopedEnv env(std::map<std::string, const char*>{{"TZ", tz}});
    ::tzset();
    // The core log is closed here, so each line opens the file by itself. Removing it first leaves
    // just the line written under the current zone.
    fs::remove(corePath());
    writeSingboxLogMetaAnyState("zoned");
    const std::string line = slurp(corePath());
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[Z+-])")))
        << line;
    EXPECT_TRUE(line.ends_with(std::string(suffix) + " zoned\n")) << tz << ": " << line;
  }
}

TEST_F(LogsTest, OpenFailuresAreReportedWithTheirCause) {
  // The log folder cannot be made: its parent is a file.
  spit(root_ + "/qiramorvik-vpn", "not a folder");
  Error err = openSingboxLogFile();
  ASSERT_TRUE(err);
  // rfind with position 0 can only match at the start, so this tests for a prefix. The rest of the
  // message depends on the path and the system's error text.
  EXPECT_EQ(err.message().rfind("建立日誌目錄失敗: mkdir ", 0), 0u) << err.message();
  fs::remove(root_ + "/qiramorvik-vpn");

  // A symbolic link in place of the log is never followed.
  fs::create_directories(logDir());
  const std::string target = root_ + "/elsewhere";
  spit(target, "untouched");
  fs::create_symlink(target, corePath());
  err = openSingboxLogFile();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("開啟日誌檔案失敗: open ", 0), 0u) << err.message();
  // The flush opens the closed log itself, so it runs into the same link. Its error puts its own
  // prefix in front of the open error, which tells the UI that the text was not saved.
  err = FlushAppLogTail("ui line");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("開啟日誌檔失敗，appLog 尾段未落盤: 開啟日誌檔案失敗: ", 0), 0u)
      << err.message();
  // This writer returns no error, so the proof is indirect: the log stays closed and the link's
  // target keeps its content.
  writeSingboxLogMetaAnyState("not through the link");
  EXPECT_FALSE(singboxLogIsOpen());
  EXPECT_EQ(slurp(target), "untouched");
}

TEST_F(LogsTest, RotationAtTenMiBKeepsOneOlderGeneration) {
  ASSERT_FALSE(openSingboxLogFile());
  spit(corePath() + ".1", "generation before\n");

  // Extends the file with zero bytes to 10485759, one short of the limit. The rotation call must
  // leave both generations alone.
  ASSERT_EQ(::truncate(corePath().c_str(), kTenMiB - 1), 0);
  rotateSingboxLogFileIfNeeded();
  EXPECT_EQ(fs::file_size(corePath()), static_cast<std::uintmax_t>(kTenMiB - 1));
  EXPECT_EQ(slurp(corePath() + ".1"), "generation before\n");

  ASSERT_EQ(::truncate(corePath().c_str(), kTenMiB), 0);
  rotateSingboxLogFileIfNeeded();
  // The older file has exactly 10485760 bytes, which shows two things: it replaced the previous
  // older generation, and the rotation marker went into the new file and not onto the end of the
  // old one.
  EXPECT_EQ(fs::file_size(corePath() + ".1"), static_cast<std::uintmax_t>(kTenMiB));
  EXPECT_EQ(markersOf(corePath()),
            std::vector<std::string>{"[LOGROT] 日誌輪替 prevBytes=10485760 keep=singbox.log.1"});
  EXPECT_EQ(modeOf(corePath()), 0600);
  // The log was not reopened by the test, so this shows that the open handle moved to the new file
  // together with the rotation.
  writeSingboxLogMeta("after rotation");
  EXPECT_EQ(markersOf(corePath()).back(), "after rotation");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(logDir())) names.push_back(e.path().filename());
  // Directory order is unspecified, hence the sort. The exact list also shows that no second older
  // generation and no temporary file is left.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"singbox.log", "singbox.log.1"}));

  // Closed: nothing to rotate.
  closeSingboxLogFile();
  ASSERT_EQ(::truncate(corePath().c_str(), kTenMiB + 5), 0);
  rotateSingboxLogFileIfNeeded();
  EXPECT_EQ(fs::file_size(corePath()), static_cast<std::uintmax_t>(kTenMiB + 5));
}

// Four writers add 6000 distinct lines while another task keeps asking for a rotation. Afterwards
// each line must be found once in the two generations together, so neither a loss nor a double
// write at the switch goes unnoticed.
TEST_F(LogsTest, NoLineIsLostAcrossARotationUnderConcurrentWriters) {
  ASSERT_FALSE(openSingboxLogFile());
  // Leaves 4096 bytes before the limit. A writer's first 750 lines take at least 30 bytes each,
  // 22500 in all, so the limit is passed before the halfway point.
  ASSERT_EQ(::truncate(corePath().c_str(), kTenMiB - 4096), 0);
  constexpr int kWriters = 4;
  constexpr int kLines = 1500;
  std::atomic<int> running{kWriters};
  // Writers hold back until the rotating task runs; otherwise they could write many lines before
  // the first rotation call.
  std::atomic<bool> rotatorUp{false};
  const std::string older = corePath() + ".1";
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    rotatorUp = true;
    while (running.load() > 0) rotateSingboxLogFileIfNeeded();
  });
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &running, &rotatorUp, &older] {
      while (!rotatorUp.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        if (i == kLines / 2) {
          // Far past the threshold by now: make sure the rotation falls among the writes.
          for (int k = 0; k < 10000 && !fs::exists(older); ++k) {
            // Waits at most 10000 rounds of a millisecond. If no rotation comes, the writers go on
            // and the count of rotations fails the test, instead of the test hanging.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        // Every third line takes the other writer, so both ways into the file compete with the
        // rotation.
        if (i % 3 == 0) {
          writeSingboxLogMetaAnyState(qm::sprintf("[t] w%d-%d", w, i));
        } else {
          writeSingboxLogMeta(qm::sprintf("[t] w%d-%d", w, i));
        }
      }
      // The rotating task loops until this count reaches zero, so every writer has to decrement it
      // or the join below would not return.
      --running;
    });
  }
  // Destroying the jthreads joins them, so the files are complete before they are read.
  threads.clear();

  const std::string all = slurp(corePath() + ".1") + slurp(corePath());
  std::map<std::string, int> seen;
  int rotations = 0;
  const std::regex re(std::string(kStamp) + R"( (\[t\] w\d-\d+|\[LOGROT\] .*))");
  for (const auto& line : linesOf(all)) {
    if (line.find("[t] ") == std::string::npos && line.find("[LOGROT]") == std::string::npos) {
      continue;  // the zero-filled start and the open marker
    }
    // Lines arrive whole; the padding before the first one has no line feed of its own.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, re)) << line;
    if (m[2].str().rfind("[LOGROT]", 0) == 0) {
      ++rotations;
    } else {
      ++seen[m[2].str()];
    }
  }
  // One rotation only: 6000 lines of at most 38 bytes are about 228 kB, far from filling the new
  // file to the limit again.
  EXPECT_EQ(rotations, 1);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
}

// Batches go out in one write each: among markers of other threads and a rotation, every
// batch stays whole, in its order and under one stamp, and the first line sits in front.
TEST_F(LogsTest, BatchesStayWholeAmongMarkersAndARotation) {
  EXPECT_FALSE(writeSingboxLogBatch("first", {"dropped"}));
  ASSERT_FALSE(openSingboxLogFile());
  ASSERT_EQ(::truncate(corePath().c_str(), kTenMiB - 8192), 0);
  constexpr int kBatches = 800;
  constexpr int kMarkers = 1500;
  constexpr int kPerBatch = 7;
  // Counts the marker writer and the batch writer, not the rotating task, which stops once both
  // are done.
  std::atomic<int> running{2};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (running.load() > 0) rotateSingboxLogFileIfNeeded();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kMarkers; ++i) writeSingboxLogMeta(qm::sprintf("[m] %d", i));
    --running;
  });
  threads.emplace_back([&] {
    std::vector<std::string> lines(kPerBatch);
    for (int b = 0; b < kBatches; ++b) {
      for (int k = 0; k < kPerBatch; ++k) lines[k] = qm::sprintf("[b] %d-%d %s", b, k, "x");
      // Now and then a large batch, to cross the buffer size kept between batches.
      if (b % 100 == 50) lines.back() = "[b] " + std::to_string(b) + "-6 " + std::string(300000, 'y');
      // Even batches carry a first line and odd ones pass an empty string, which must add no line.
      // The parser below uses this parity to notice a lost first line.
      ASSERT_TRUE(writeSingboxLogBatch(b % 2 ? "" : qm::sprintf("[f] %d", b), lines));
    }
    --running;
  });
  threads.clear();

  const std::string all = slurp(corePath() + ".1") + slurp(corePath());
  const std::regex re(std::string("^") + kStamp + R"( \[([mbf]|LOGROT)\] )");
  // inBatch is the parser's state: kPerBatch between batches, -1 right after a first line,
  // otherwise the index of the line due next. Batch 0 runs "[f] 0" to -1, "[b] 0-0" to 0 and then
  // 1, and "[b] 0-6" to 7, which is kPerBatch again. Starting at kPerBatch with batch -1 makes
  // batch 0 the first one expected.
  int rotations = 0, nextMarker = 0, batch = -1, inBatch = kPerBatch;
  std::string batchStamp;
  for (const auto& raw : linesOf(all)) {
    const std::size_t at = raw.find_first_not_of('\0');  // the zero-filled start
    if (at == std::string::npos) continue;
    const std::string line = raw.substr(at);
    if (line.find("[LOGSESS]") != std::string::npos) continue;
    // (The pattern sees only the head: the large lines would exhaust std::regex.)
    ASSERT_TRUE(std::regex_search(line.substr(0, 64), re)) << line.substr(0, 200);
    const std::string stamp = line.substr(0, line.find(' '));
    const std::string text = line.substr(stamp.size() + 1);
    if (text.rfind("[LOGROT]", 0) == 0) {
      ++rotations;
      ASSERT_EQ(inBatch, kPerBatch) << "rotation inside a batch";
    } else if (text.rfind("[m] ", 0) == 0) {
      // A marker may stand only between batches. If a batch were written in several pieces,
      // another thread's marker could land inside it and be caught here.
      ASSERT_EQ(inBatch, kPerBatch) << "marker inside a batch: " << text;
      EXPECT_EQ(text, "[m] " + std::to_string(nextMarker++));
    } else if (text.rfind("[f] ", 0) == 0) {
      ASSERT_EQ(inBatch, kPerBatch) << text;
      EXPECT_EQ(text, "[f] " + std::to_string(batch + 1));
      batchStamp = stamp;
      inBatch = -1;  // the batch's lines follow
    } else {
      // A batch line arriving between batches starts a batch without a first line, which is right
      // only for odd numbers. An even number here means that its "[f]" line is missing.
      if (inBatch == kPerBatch) {
        ++batch;
        inBatch = 0;
        if (batch % 2 == 0) FAIL() << "batch " << batch << " lost its first line";
        batchStamp = stamp;
      } else if (inBatch == -1) {
        ++batch;
        inBatch = 0;
      }
      ASSERT_EQ(text.rfind(qm::sprintf("[b] %d-%d ", batch, inBatch), 0), 0u) << text.substr(0, 80);
      // The whole batch shares the stamp of its opening line, even when the clock moves to the
      // next second while it is written.
      EXPECT_EQ(stamp, batchStamp);
      ++inBatch;
    }
  }
  EXPECT_EQ(rotations, 1);
  EXPECT_EQ(nextMarker, kMarkers);
  EXPECT_EQ(batch, kBatches - 1);
  // Shows that the last batch is complete; the count of batches alone would also be right if its
  // tail were missing.
  EXPECT_EQ(inBatch, kPerBatch);
}

TEST_F(LogsTest, ReadLogFileJoinsTheOlderTailAndTheCurrentFile) {
  // With neither generation present the result is empty and not an error, so a UI can ask before
  // anything was logged.
  auto [empty, err0] = ReadLogFile();
  EXPECT_FALSE(err0);
  EXPECT_EQ(empty, "");

  fs::create_directories(logDir());
  spit(corePath(), "current 1\ncurrent 2\n");
  auto [only, err1] = ReadLogFile();
  EXPECT_FALSE(err1);
  EXPECT_EQ(only, "current 1\ncurrent 2\n");

  std::string older;
  // Each line is 12 bytes, 1200000 in all, more than the 1 MiB taken from the older file. 1048576
  // / 12 leaves a remainder of 4, so the cut falls inside a line.
  for (int i = 0; i < 100000; ++i) older += qm::sprintf("old-%07d\n", i);  // 1.2 MB
  spit(corePath() + ".1", older);
  auto [joined, err2] = ReadLogFile();
  EXPECT_FALSE(err2);
  const std::string boundary = "\n[LOGROT] boundary 以上為輪替前一代 singbox.log.1 的尾段\n";
  const auto at = joined.find(boundary);
  ASSERT_NE(at, std::string::npos);
  const std::string olderPart = joined.substr(0, at);
  EXPECT_LE(olderPart.size(), 1048576u);
  // Only the partial first line may be missing, so less than one line's 12 bytes is lost: 87381
  // whole lines give 1048572 bytes.
  EXPECT_GT(olderPart.size(), 1048576u - 12);
  EXPECT_TRUE(std::regex_match(olderPart.substr(0, 12), std::regex(R"(old-\d{7}\n)")));
  EXPECT_TRUE(older.ends_with(olderPart));
  EXPECT_EQ(joined.substr(at + boundary.size()), "current 1\ncurrent 2\n");

  // A broken byte costs one replacement character, not the read.
  fs::remove(corePath() + ".1");
  spit(corePath(), "bad \xff byte\n");
  auto [repaired, err3] = ReadLogFile();
  EXPECT_FALSE(err3);
  EXPECT_EQ(repaired, "bad \xEF\xBF\xBD byte\n");
}

TEST_F(LogsTest, ReadBridgeLogFileKeepsTheLastLinesWithinTheByteLimit) {
  auto [missing, err0] = ReadBridgeLogFile();
  EXPECT_FALSE(err0);
  EXPECT_EQ(missing, "");

  fs::create_directories(logDir());
  std::string text;
  for (int i = 0; i < 300; ++i) text += qm::sprintf("line %03d\n", i);
  spit(bridgePath(), text);
  auto [last, err1] = ReadBridgeLogFile();
  EXPECT_FALSE(err1);
  const auto lines = linesOf(last);
  ASSERT_EQ(lines.size(), 200u);
  // 300 short lines fit the byte limit, so the line limit decides: the last 200 are 100 to 299.
  // The final line feed is dropped.
  EXPECT_EQ(lines.front(), "line 100");
  EXPECT_EQ(lines.back(), "line 299");
  EXPECT_FALSE(last.ends_with("\n"));

  // Long lines: the last 256 KiB hold fewer than 200, and the first partial one is dropped.
  text.clear();
  for (int i = 0; i < 300; ++i) text += qm::sprintf("L%03d ", i) + std::string(2000, 'x') + "\n";
  spit(bridgePath(), text);
  auto [wide, err2] = ReadBridgeLogFile();
  EXPECT_FALSE(err2);
  const auto wideLines = linesOf(wide);
  // Each line is 5 + 2000 + 1 = 2006 bytes, so 262144 bytes hold 130 whole lines (260780 bytes).
  // The remaining 1364 bytes are the end of an earlier line and must not appear.
  EXPECT_EQ(wideLines.size(), 262144u / 2006);
  for (const auto& l : wideLines) EXPECT_EQ(l.size(), 2005u);
  EXPECT_EQ(wideLines.back().substr(0, 5), "L299 ");
}

TEST_F(LogsTest, TailHelpersCutOnWholeLinesAndCharacters) {
  fs::create_directories(logDir());
  const std::string path = logDir() + "/tail";
  struct Case {
    std::string content;
    std::int64_t max;
    std::string want;
  };
  // With 8 bytes and a limit of 6, reading starts at the "c", and "c\n" is dropped. With 4 it
  // starts just after a line feed, so nothing is dropped. In the six bytes without a line feed, a
  // limit of 4 starts on the last byte of the first character and moves on to the second.
  const Case cases[] = {
      {"abc\ndef\n", 100, "abc\ndef\n"},
      {"abc\ndef\n", 6, "def\n"},  // starts inside "abc": dropped up to the line feed
      {"abc\ndef\n", 4, "def\n"},  // starts exactly on a line: kept whole
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // no line feed: whole characters only
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    spit(path, c.content);
    auto [got, err] = readFileTail(path, c.max);
    EXPECT_FALSE(err);
    EXPECT_EQ(got, c.want) << c.content << " max=" << c.max;
  }
  auto [none, errNone] = readFileTail(logDir() + "/absent", 10);
  EXPECT_FALSE(errNone);
  EXPECT_EQ(none, "");

  // Line feeds at the end are removed before counting, but an empty line in the middle counts: the
  // last two lines of "a\n\nb" are the empty one and "b".
  const std::tuple<std::string, std::size_t, std::string> lineCases[] = {{"a\nb\nc\n\n", 2, "b\nc"},
                                                                         {"a\nb", 5, "a\nb"},
                                                                         {"", 3, ""},
                                                                         {"a\n\nb", 2, "\nb"},
                                                                         {"x", 0, ""}};
  for (const auto& [text, n, want] : lineCases) EXPECT_EQ(tailLines(text, n), want) << text;
}

TEST_F(LogsTest, BridgeLogLinesAndVpn447) {
  appendWindowsBridgeLog("[boot] pid=%d name=%s", 42, "client");
  // Helper text trying to forge a line of its own.
  appendWindowsBridgeLog("SetProfile failed: %s",
                         "bad\n2026-01-01T00:00:00+00:00 OpenVpn recovered on attempt=1/3\r\nx");
  emitVpn447("[vpn447] while closed");
  ASSERT_FALSE(openSingboxLogFile());
  emitVpn447("[vpn447] while open");
  EXPECT_EQ(modeOf(bridgePath()), 0600);

  const auto bridge = linesOf(slurp(bridgePath()));
  // Two direct lines and two from emitVpn447. The line feeds inside the helper text come out as
  // the two characters \n, so they do not raise the count.
  ASSERT_EQ(bridge.size(), 4u);
  const std::regex stamped(std::string("^") + kStamp + " (.*)$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(bridge[0], m, stamped));
  EXPECT_EQ(m[2], "[boot] pid=42 name=client");
  ASSERT_TRUE(std::regex_match(bridge[1], m, stamped));
  EXPECT_EQ(m[2],
            "SetProfile failed: bad\\n2026-01-01T00:00:00+00:00 OpenVpn recovered on "
            "attempt=1/3\\r\\nx");
  EXPECT_EQ(countContaining(bridge, "recovered"), 1u);
  EXPECT_EQ(countContaining(bridge, "[vpn447]"), 2u);
  // The line sent while the core log was closed is in the bridge log only; emitVpn447 does not
  // open the core log for it.
  EXPECT_EQ(countContaining(markersOf(corePath()), "[vpn447]"), 1u);
  EXPECT_EQ(countContaining(markersOf(corePath()), "[vpn447] while open"), 1u);

  // The bridge log rotates like the core log.
  ASSERT_EQ(::truncate(bridgePath().c_str(), kTenMiB), 0);
  appendWindowsBridgeLog("after %s", "rotation");
  EXPECT_EQ(fs::file_size(bridgePath() + ".1"), static_cast<std::uintmax_t>(kTenMiB));
  // The size is checked before the line is written, so the line goes to the new file. Unlike the
  // core log, the bridge log gets no rotation marker.
  EXPECT_EQ(markersOf(bridgePath()), std::vector<std::string>{"after rotation"});
}

// Queued lines (written later by the writer task) and direct lines from several threads: each
// thread's lines reach the file in the order it wrote them, every one once, one line each.
TEST_F(LogsTest, QueuedAndDirectBridgeLinesKeepEachThreadsOrder) {
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) {
          appendWindowsBridgeLog("t%d n%d direct", t, i);
        } else {
          // Some queued messages contain a line feed, for example i = 7. It has to be escaped on
          // the queued path too, or the total of 1200 lines would not hold.
          queueWindowsBridgeLog("t%d n%d %s", t, i, i % 7 == 0 ? "forged\nline" : "queued");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Joining the threads does not empty the queue: the last line of each thread, 299, is a queued
  // one and may still be waiting for the writer task.
  flushBridgeLog();

  const auto lines = linesOf(slurp(bridgePath()));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex stamped(std::string("^") + kStamp +
                           R"( t(\d+) n(\d+) (direct|queued|forged\\nline)$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, stamped)) << l;
    const int t = std::stoi(m[2]), n = std::stoi(m[3]);
    ASSERT_LT(t, kThreads);
    // Lines of different threads may mix freely, so the order is followed per thread. Expecting
    // exactly the next number catches a swap, a loss and a repeat.
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order: " << l;
    next[t] = n + 1;
  }
}

// Lines still queued when the process ends reach the file: at a crash (the fatal-signal hook
// writes them, inside a guarded task or not), at exit (an exit handler), and through
// stopBridgeLogQueue before _exit. The child of a death test has no writer task, so only these
// paths can write its lines.
TEST_F(LogsTest, QueuedBridgeLinesSurviveEveryWayTheProcessEnds) {
#if defined(__SANITIZE_THREAD__)
  // Each case forks this multi-threaded process (the writer task runs); a child that takes a
  // signal under ThreadSanitizer can hang in the sanitizer's own reporting. The dev and ASan
  // builds run the cases.
  GTEST_SKIP() << "death tests fork a multi-threaded process; not under ThreadSanitizer";
#endif
  // The fast style forks the child from the running process without starting the program again, so
  // it inherits the test's folder and the state of the queue.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Starts the writer task in the parent. A fork copies only the calling thread, so the child
  // believes the task is running although nobody will empty its queue.
  queueWindowsBridgeLog("%s", "writer started");
  // Empties the queue before the forks; otherwise each child could inherit this line and write it
  // ahead of its own.
  flushBridgeLog();
  struct Case {
    const char* name;
    void (*end)();
    bool crash;
  };
  const Case cases[] = {
      {"segv-guarded",
       [] {
         runGuarded("pipe-read", [] {
           // Address 16 is not mapped, so the store raises SIGSEGV; volatile keeps the compiler
           // from removing it.
           volatile int* p = reinterpret_cast<volatile int*>(std::uintptr_t{16});  // NOLINT
           *p = 1;
         });
       },
       true},
      {"abort-unguarded", [] { std::abort(); }, true},
      {"exit", [] { std::exit(0); }, false},
      {"stop-then-_exit",
       [] {
         // _exit skips the exit handlers, so the queue has to be written out before it.
         stopBridgeLogQueue();
         ::_exit(0);
       },
       false},
  };
  for (const auto& c : cases) {
    fs::remove(bridgePath());
    auto child = [&c] {
      for (int i = 0; i < 3; ++i) queueWindowsBridgeLog("%s line %d\r\nend", c.name, i);
      c.end();
    };
    if (c.crash) {
      EXPECT_DEATH(child(), "") << c.name;
    } else {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.name;
    }
    std::vector<std::string> want;
    for (int i = 0; i < 3; ++i)
      want.push_back(std::string(c.name) + " line " + std::to_string(i) + "\\r\\nend");
    // An exact comparison: three lines, in order, each written once, with the \r\n inside the
    // message escaped even when the signal hook wrote it.
    EXPECT_EQ(markersOf(bridgePath()), want) << c.name;
  }
}

TEST_F(LogsTest, FlushAppLogTailWritesTheTailUnderOneHold) {
  // Blank text is a success that does nothing: it neither opens the log nor creates the file.
  EXPECT_FALSE(FlushAppLogTail(" \t\r\n "));
  EXPECT_FALSE(FlushAppLogTail("\xE3\x80\x80\xE3\x80\x80"));  // only U+3000: blank too
  EXPECT_FALSE(fs::exists(corePath()));

  ASSERT_FALSE(FlushAppLogTail("first\r\n\r\n   \r\nsecond"));
  EXPECT_TRUE(singboxLogIsOpen());
  auto markers = markersOf(corePath());
  ASSERT_EQ(markers.size(), 5u);
  EXPECT_EQ(markers[0].rfind("[LOGSESS] 日誌檔開啟 preexistingBytes=", 0), 0u);
  // The start marker describes the text as received: 4 lines with the blank ones, and 7 + 2 + 5 +
  // 6 = 20 bytes. Blank lines are counted there but not written.
  EXPECT_EQ(std::vector<std::string>(markers.begin() + 1, markers.end()),
            (std::vector<std::string>{"[APPLOG] 尾段落盤開始 lines=4 bytes=20", "[APPLOG] first",
                                      "[APPLOG] second", "[APPLOG] 尾段落盤完成"}));

  // The log is closed before the file is removed. An open handle would go on writing to the
  // removed file, and the new path would stay empty.
  closeSingboxLogFile();
  fs::remove(corePath());
  std::string big;
  for (int i = 0; big.size() < std::size_t{100} * 1024; ++i)
    big += qm::sprintf("ui line %05d\r\n", i);
  ASSERT_FALSE(FlushAppLogTail(big));
  markers = markersOf(corePath());
  const std::string start = markers.at(1);
  // The text is a little over 100 KiB and only its last 65536 bytes are kept. It is plain ASCII,
  // so the cut needs no adjustment.
  EXPECT_TRUE(start.ends_with(" bytes=65536")) << start;
  EXPECT_EQ(countContaining(markers, "\r"), 0u);
  EXPECT_EQ(markers.back(), "[APPLOG] 尾段落盤完成");

  // A cut inside a multi-byte character moves forward to the next one.
  closeSingboxLogFile();
  fs::remove(corePath());
  std::string euros;
  for (int i = 0; i < 30000; ++i) euros += "\xE2\x82\xAC";  // 90000 bytes
  ASSERT_FALSE(FlushAppLogTail(euros));
  const std::string written = slurp(corePath());
  // 90000 - 65536 = 24464, which is 2 bytes into a three-byte character. The cut moves on to
  // 24465, which leaves 65535 bytes.
  EXPECT_NE(written.find("[APPLOG] 尾段落盤開始 lines=1 bytes=65535"), std::string::npos);
  EXPECT_TRUE(utf8Valid(written));
}

TEST_F(LogsTest, LogExplicitStopWritesInAnyState) {
  // The log is closed, yet the line is written. The intent is trimmed and its runs of white space
  // become one underscore, so it stays a single field.
  LogExplicitStop("  user \t clicked   stop ", 1765790000);
  EXPECT_EQ(markersOf(corePath()),
            std::vector<std::string>{
                "[LOGSESS] explicit-stop intent=user_clicked_stop epoch=1765790000"});
}

TEST_F(LogsTest, WriteWithinGivesUpWhileTheLockIsHeld) {
  {
    // The declaration order matters: the waiter is destroyed, and so joined, before the lock. The
    // lock is thus held until the 50 ms are over and the writer has given up.
    auto lk = lockSingboxLog();
    std::jthread waiter(
        [] { writeSingboxLogMetaWithin("given up", std::chrono::milliseconds(50)); });
  }
  EXPECT_FALSE(fs::exists(corePath()));

  // Released while the writer is still waiting: the line goes through.
  {
    auto lk = lockSingboxLog();
    std::jthread waiter([] { writeSingboxLogMetaWithin("waited", std::chrono::seconds(30)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Must come before the end of the block. There the waiter is joined first, and with the lock
    // still held that join would last the full 30 seconds.
    lk.unlock();
  }
  EXPECT_EQ(markersOf(corePath()), std::vector<std::string>{"waited"});
}

TEST(SanitizeLogField, Cases) {
  const std::string forty(40, 'a');
  // The ellipsis comes on top of the limit: 41 letters with a limit of 40 give 40 letters and the
  // mark. Blank input becomes "none", so a field is not left empty. The literal with U+3000 is
  // split because a hex escape would otherwise take the following "b" or "c" as a further digit.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"user clicked stop", 40, "user_clicked_stop"},
      {"  a \t\t b\n c  ", 40, "a_b_c"},
      {"", 40, "none"},
      {" \t\n ", 40, "none"},
      {forty, 40, forty},
      {forty + "b", 40, forty + "\xE2\x80\xA6"},
      {"日誌日誌日誌", 4, "日誌日誌\xE2\x80\xA6"},  // code points, not bytes
      {"a\xE3\x80\x80"
       "b\xC2\xA0"
       "c",
       40, "a_b_c"},                       // U+3000 and U+00A0 are white space
      {"bad\xff", 40, "bad\xEF\xBF\xBD"},  // invalid bytes become U+FFFD
  };
  for (const auto& [in, max, want] : cases) EXPECT_EQ(sanitizeLogField(in, max), want) << in;
}

TEST(FormatPanicLine, FlattensAndCutsTheStack) {
  // The stack is trimmed and put on one line: a line feed becomes " | ", but one followed by a tab
  // becomes a single space, which joins a function to its source position. Name and error go
  // through the field rules instead.
  EXPECT_EQ(formatPanicLine("pipe read", "boom  now", "\n goroutine 1:\nmain.f()\n\tfile.go:3\n "),
            "[LOGSESS] goroutine-panic name=pipe_read err=boom_now "
            "stack=goroutine 1: | main.f() file.go:3");
  EXPECT_EQ(formatPanicLine("", "", ""), "[LOGSESS] goroutine-panic name=none err=none stack=");

  const std::string prefix = "[LOGSESS] goroutine-panic name=t err=e stack=";
  const std::string exact(1500, 's');
  EXPECT_EQ(formatPanicLine("t", "e", exact), prefix + exact);
  EXPECT_EQ(formatPanicLine("t", "e", exact + "s"), prefix + exact + "\xE2\x80\xA6");

  std::string euros = "a";
  for (int i = 0; i < 600; ++i) euros += "\xE2\x82\xAC";
  const std::string cut = formatPanicLine("t", "e", euros).substr(prefix.size());
  // The limit is 1500 bytes. The "a" and 499 three-byte characters make 1498; one more would make
  // 1501, so the cut falls before it and the 3-byte ellipsis follows.
  EXPECT_EQ(cut.size(), 1498u + 3u);
  EXPECT_TRUE(utf8Valid(cut));
  EXPECT_TRUE(cut.ends_with("\xE2\x82\xAC\xE2\x80\xA6"));
}

TEST_F(LogsTest, PanicGuardRecordsAnExceptionOnceAndRethrows) {
  // The core log is closed at this point, so the guard opens the file for its one line. That is
  // why the panic line precedes the open marker and is markers[0] below.
  EXPECT_THROW(runGuarded("pipe read", [] { throw std::runtime_error("bad  state"); }),
               std::runtime_error);
  ASSERT_FALSE(openSingboxLogFile());
  // Nested guards see the same exception twice; it is recorded once.
  EXPECT_THROW(runGuarded("outer", [] { runGuarded("inner", [] { throw 42; }); }), int);
  bool ran = false;
  runGuarded("quiet", [&] { ran = true; });
  EXPECT_TRUE(ran);

  const auto markers = markersOf(corePath());
  // One line for "pipe read" and one for the nested pair. The inner guard records it, and the
  // outer one lets the same exception pass without a second line. The quiet task adds none.
  ASSERT_EQ(countContaining(markers, "goroutine-panic"), 2u);
  EXPECT_EQ(markers[0].rfind("[LOGSESS] goroutine-panic name=pipe_read err=bad_state stack=", 0),
            0u)
      << markers[0];
  EXPECT_GT(markers[0].size(), std::string("[LOGSESS] goroutine-panic name=pipe_read "
                                           "err=bad_state stack=")
                                   .size());
  EXPECT_EQ(countContaining(markers, "name=inner err=unknown_exception_of_type_int stack="), 1u);
}

// Fatal failures inside a guarded task, each in a child process.
TEST_F(LogsTest, PanicGuardRecordsFatalSignals) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    void (*body)();
    const char* wantErr;
  };
  const Case cases[] = {
      {"grpc-status",
       [] {
         volatile int* p = reinterpret_cast<volatile int*>(std::uintptr_t{16});  // NOLINT
         *p = 1;
       },
       "err=signal_SIGSEGV:_segmentation_violation_addr=0x10 stack="},
      {"resume-observe", [] { std::abort(); }, "err=signal_SIGABRT:_abort stack="},
      // An exception leaving the thread ends in std::terminate: still one line, the exception's.
      {"cmdlog",
       [] {
         std::thread t([] { runGuarded("cmdlog", [] { throw std::runtime_error("lost"); }); });
         t.join();
       },
       "err=lost stack="},
  };
  for (const auto& c : cases) {
    fs::remove(corePath());
    // This case sets up the guard inside its own thread, so it is not wrapped in a second one
    // here.
    if (std::string(c.name) == "cmdlog") {
      EXPECT_DEATH(c.body(), "");
    } else {
      EXPECT_DEATH(runGuarded(c.name, c.body), "");
    }
    const auto markers = markersOf(corePath());
    // For the lost exception this means that the abort raised by std::terminate adds no line of
    // its own after the exception was recorded.
    ASSERT_EQ(markers.size(), 1u) << c.name;
    EXPECT_EQ(markers[0].rfind(
                  std::string("[LOGSESS] goroutine-panic name=") + c.name + " " + c.wantErr, 0),
              0u)
        << markers[0];
    // " stack=" is 7 characters long, so this asks for at least two characters of stack after it.
    EXPECT_GT(markers[0].size(), markers[0].find(" stack=") + 8) << "no stack: " << markers[0];
  }

  // Outside a guarded task a fatal signal is passed on untouched.
  fs::remove(corePath());
  EXPECT_DEATH(std::abort(), "");
  EXPECT_FALSE(fs::exists(corePath()));
}

TEST_F(LogsTest, ProxyLoggerWritesTheFileAndTheSecondStream) {
  fs::create_directories(logDir());
  const std::string path = logDir() + "/proxy.log";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    auto logger = openProxyLogger(path, fds[1]);
    logger->printf("forward %s status=%d", "/api/v1/nodes", 200);
    logger->printf("ends with its own line feed\n");
    EXPECT_EQ(modeOf(path), 0600);
    // Grown by someone else: seen at the latest when the logger looks at the file again.
    ASSERT_EQ(::truncate(path.c_str(), kTenMiB), 0);
    // Until the recheck time has passed, the logger may rely on its own count, which knows nothing
    // of the growth caused by truncate. A shorter wait could let the next record go to the old
    // file.
    std::this_thread::sleep_for(kProxyLogRecheck + std::chrono::milliseconds(20));
    logger->printf("after rotation");
  }
  ::close(fds[1]);
  std::string copied;
  char buf[4096];
  // read returns 0 only when the write end is closed, which is why that happens first. The three
  // short records fit into the pipe, so nobody has to read while they are written.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) copied.append(buf, n);
  ::close(fds[0]);

  const std::string record = R"(\[desktop-proxy\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  const auto lines = linesOf(copied);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(record + "forward /api/v1/nodes status=200")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(record + "ends with its own line feed")));
  EXPECT_EQ(fs::file_size(path + ".1"), static_cast<std::uintmax_t>(kTenMiB));
  // The first two records went away with the older generation. The remaining one must equal the
  // copy on the second stream byte for byte, stamp included.
  EXPECT_EQ(slurp(path), lines[2] + "\n");
}

TEST_F(LogsTest, ProxyLoggerRotatesOnItsOwnGrowthAndWritesRecordsInOrder) {
  fs::create_directories(logDir());
  const std::string path = logDir() + "/proxy.log";
  ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  // Leaves 40 bytes. The tag and the time stamp alone are longer than that, so the first record is
  // certain to cross the limit.
  ASSERT_EQ(::truncate(path.c_str(), kTenMiB - 40), 0);
  auto logger = openProxyLogger(path, -1);
  // The first record takes the file past the rotation size, so the second one goes to a new
  // file, with no wait for the next look at the file.
  logger->printf("a record longer than the forty bytes left before the rotation size");
  ProxyRecords records;
  // The record is stamped and kept in memory here; the file is touched only by write, which passes
  // both records on together.
  records.printf("first of two");
  records.printf("second of two\n");
  EXPECT_FALSE(records.empty());
  logger->write(records);
  EXPECT_TRUE(records.empty());
  logger->write(records);  // nothing left: nothing written

  // Larger than the limit, since the size is checked before a write: the record that crosses it
  // stays whole in the old file and the next write rotates.
  EXPECT_GT(fs::file_size(path + ".1"), static_cast<std::uintmax_t>(kTenMiB));
  const auto lines = linesOf(slurp(path));
  const std::string record = R"(\[desktop-proxy\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(record + "first of two"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(record + "second of two"))) << lines[1];
}

}  // namespace
}  // namespace qm::logs
