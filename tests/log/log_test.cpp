/*
 * Checks logging::write, which prefixes a date and adds a newline unless the message already ends
 * in one, and logging::writeStderr, which passes bytes through unchanged. Each test points
 * descriptor 2 at a packet socket or pipe it owns with StderrTo, so the logger's output can be
 * read back; the packet socket shows that each call is one write(2). Concurrent writers, a
 * non-blocking descriptor, a broken pipe and other failing descriptors are exercised in turn. The
 * last two run in a forked child through inChild, so a dying or stuck logger cannot take the test
 * process down.
 */
#include "log/log.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/zone.h"

namespace {

// Points standard error at fd for the life of the object.
class StderrTo {
 public:
  // Keeps a duplicate of the current descriptor 2 so the destructor can dup2 it back and close the
  // copy. Copying is deleted so that the restore happens only once.
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

using Fd = base::UniqueFd;

// A packet socket keeps the boundaries of every write(2), so each record received is one write.
struct PacketPair {
  PacketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    reader = std::make_unique<Fd>(fds[0]);
    writer = std::make_unique<Fd>(fds[1]);
  }
  // Every record written so far.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    // One mebibyte per receive, because a SEQPACKET receive into a smaller buffer would cut the
    // record, and the largest record tested is about 100 KB.
    std::string buf(1 << 20, '\0');
    for (;;) {
      // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop, so this must be
      // called only after the writes are done.
      const ssize_t n = ::recv(reader->get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
  std::unique_ptr<Fd> reader, writer;
};

// Loaded once: the zone named by TZ when it is set, otherwise no name is passed and loadZone gets
// the system zone directories and /etc/localtime.
const logging::Zone& processZone() {
  static const logging::Zone zone = [] {
    const char* tz = std::getenv("TZ");
    return logging::loadZone(tz ? std::optional<std::string_view>(tz) : std::nullopt, logging::systemZoneDirs(),
                             "/etc/localtime");
  }();
  return zone;
}

TEST(Write, OneRecordPerLineWithDateAndOneFinalNewline) {
  // A newline is added only when the message does not already end in one, so an empty message
  // becomes a lone newline. "%" sequences are written literally, and an embedded NUL or a
  // 100000-byte message still makes a single record.
  const std::pair<std::string, std::string> cases[] = {
      {"Unable to get metrics: boom. Sleeping for 1 minute.", "Unable to get metrics: boom. Sleeping for 1 minute.\n"},
      {"ends with newline\n", "ends with newline\n"},
      {"", "\n"},
      {"\n", "\n"},
      {"first\nsecond", "first\nsecond\n"},
      {"two at the end\n\n", "two at the end\n\n"},
      {"100% %s %v", "100% %s %v\n"},
      {std::string("nul\0inside", 10), std::string("nul\0inside\n", 11)},
      {std::string(100000, 'x'), std::string(100000, 'x') + "\n"},
  };
  const std::regex prefixShape(R"(\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& [message, want] : cases) {
    PacketPair pair;
    // The time is read before and after the write, and the prefix must match formatPrefix for one
    // of the two, in case the clock ticks in between.
    const int64_t before = ::time(nullptr);
    {
      const StderrTo redirect(pair.writer->get());
      logging::write(message);
    }
    const int64_t after = ::time(nullptr);
    const auto records = pair.records();
    ASSERT_EQ(records.size(), 1u) << message.substr(0, 40);
    const std::string& line = records[0];
    // The date prefix "YYYY/MM/DD hh:mm:ss " alone is twenty bytes.
    ASSERT_GE(line.size(), 20u);
    // Everything before the expected tail is taken as the prefix.
    const std::string prefix = line.substr(0, line.size() - want.size());
    EXPECT_EQ(line.substr(prefix.size()), want);
    EXPECT_TRUE(std::regex_match(prefix, prefixShape)) << prefix;
    EXPECT_TRUE(prefix == logging::formatPrefix(before, processZone()) ||
                prefix == logging::formatPrefix(after, processZone()))
        << prefix;
  }
}

TEST(WriteStderr, BytesGoOutUnchangedInOneRecord) {
  // Unlike write, no date is added and "no newline" gets no newline.
  for (const std::string bytes : {"flag provided but not defined: -x\n", "Usage of prog:\n  -listen-addr string\n",
                                  "no newline"}) {
    PacketPair pair;
    {
      const StderrTo redirect(pair.writer->get());
      logging::writeStderr(bytes);
    }
    EXPECT_EQ(pair.records(), std::vector<std::string>{bytes});
  }
}

TEST(Write, LinesFromManyThreadsNeverMix) {
  // Lines far beyond the pipe's atomic size: only the logger's lock keeps them whole.
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 40;
  constexpr size_t kLength = 20000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  std::string captured;
  // The reader drains the pipe while the writers run, so they never block on a full pipe. It stops
  // at end of file, once StderrTo has restored descriptor 2 and writeEnd is reset.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) captured.append(buf, static_cast<size_t>(n));
  });
  {
    const StderrTo redirect(writeEnd.get());
    std::vector<std::thread> writers;
    for (int i = 0; i < kThreads; ++i) {
      writers.emplace_back([i] {
        const std::string message(kLength, static_cast<char>('a' + i));
        for (int n = 0; n < kLinesEach; ++n) {
          // Half the lines go through each function, so write and writeStderr must also exclude
          // each other.
          if (n % 2 == 0) {
            logging::write(message);
          } else {
            logging::writeStderr(std::string(20, '#') + message + "\n");
          }
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  writeEnd.reset();
  reader.join();

  // Each line: a date or the raw marker, then one thread's letter throughout.
  const std::regex head(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |#{20})");
  std::map<char, int> perThread;
  size_t begin = 0;
  int lines = 0;
  while (begin < captured.size()) {
    const size_t end = captured.find('\n', begin);
    ASSERT_NE(end, std::string::npos);
    const std::string_view one(captured.data() + begin, end - begin);
    // A line of any other length means two writes were interleaved.
    ASSERT_EQ(one.size(), 20 + kLength) << "line " << lines << ": " << one.substr(0, 80);
    ASSERT_TRUE(std::regex_match(std::string(one.substr(0, 20)), head)) << "line " << lines << ": " << one.substr(0, 80);
    const std::string_view body = one.substr(20);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string_view::npos) << "line " << lines << " mixes writers";
    ++perThread[body[0]];
    ++lines;
    begin = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLinesEach);
  for (const auto& [c, n] : perThread) EXPECT_EQ(n, kLinesEach) << c;
}

TEST(Write, WaitsOnANonBlockingStandardErrorInsteadOfCuttingTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  // With O_NONBLOCK, write(2) fails with EAGAIN once the pipe is full, so the logger has to wait
  // and retry rather than give up mid-line.
  ASSERT_EQ(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK), 0);
  std::string captured;
  std::thread reader([&] {
    ::usleep(50000);  // let the pipe fill up first
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) captured.append(buf, static_cast<size_t>(n));
  });
  // Far more than a pipe holds, so the pipe fills while the reader sleeps.
  const std::string message(300000, 'w');
  {
    const StderrTo redirect(writeEnd.get());
    logging::write(message);
  }
  writeEnd.reset();
  reader.join();
  // The prefix, the whole message and the newline all arrived, so nothing was cut.
  ASSERT_EQ(captured.size(), 20 + message.size() + 1);
  EXPECT_EQ(captured.substr(20), message + "\n");
}

// Runs body in a child whose standard error is set up by prepare; returns the wait status. A child
// still alive after ten seconds is killed by SIGKILL, so a logger that spins shows as a failure.
int inChild(const std::function<void()>& prepare, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    prepare();
    body();
    ::_exit(0);
  }
  int status = 0;
  // Polls every 10 ms; 1000 polls make the roughly ten seconds after which the child is killed.
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited == 1000) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(10000);
  }
  return status;
}

// Does nothing; installing it makes SIGPIPE caught rather than left to its default action.
void noteSignal(int) {}

// Four SIGPIPE dispositions are crossed with two writers. Each pair runs in its own child that
// writes into a pipe whose read end is closed, and the child must end by SIGPIPE every time.
TEST(BrokenPipe, EndsTheProcessBySigpipeWhateverItsDisposition) {
  const std::pair<const char*, std::function<void()>> dispositions[] = {
      {"ignored", [] { ::signal(SIGPIPE, SIG_IGN); }},
      {"caught", [] { ::signal(SIGPIPE, noteSignal); }},
      {"blocked",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGPIPE);
         ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
       }},
      {"blocked on a second thread", [] { ::signal(SIGPIPE, SIG_IGN); }},
  };
  const std::pair<const char*, std::function<void()>> writers[] = {
      {"write", [] { logging::write("lost"); }},
      {"writeStderr", [] { logging::writeStderr("lost\n"); }},
  };
  // Named references, not structured bindings: clang 14 cannot capture a binding in a lambda.
  for (const auto& disposition : dispositions) {
    const char* how = disposition.first;
    const std::function<void()>& dispose = disposition.second;
    for (const auto& writer : writers) {
      const char* what = writer.first;
      const std::function<void()>& writeOne = writer.second;
      // In this case the process ignores SIGPIPE and the thread that writes also blocks it.
      const bool onThread = std::string(how) == "blocked on a second thread";
      const int status = inChild(
          [&dispose] {
            dispose();
            int fds[2];
            // Exit 10 marks a failed setup, which the signal check then reports. Closing the read
            // end before moving the write end onto descriptor 2 makes every write there meet a
            // broken pipe.
            if (::pipe(fds) != 0) ::_exit(10);
            ::close(fds[0]);
            ::dup2(fds[1], STDERR_FILENO);
          },
          [&] {
            if (!onThread) {
              writeOne();
              return;
            }
            std::thread t([&] {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGPIPE);
              ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
              writeOne();
            });
            t.join();
          });
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
          << what << " with SIGPIPE " << how << ": status " << status;
    }
  }
}

TEST(FailedWrite, OtherFailuresDropTheLineAndGoOn) {
  // A closed descriptor, one opened read-only and /dev/full each make writes fail with an error
  // other than a broken pipe.
  const std::pair<const char*, std::function<void()>> stderrs[] = {
      {"closed", [] { ::close(STDERR_FILENO); }},
      {"read-only", [] { ::dup2(::open("/dev/null", O_RDONLY), STDERR_FILENO); }},
      {"full device", [] { ::dup2(::open("/dev/full", O_WRONLY), STDERR_FILENO); }},
  };
  for (const auto& [how, prepare] : stderrs) {
    const int status = inChild(prepare, [] {
      logging::write("dropped");
      logging::writeStderr("dropped too\n");
      logging::write("and again");
      ::_exit(7);
    });
    // Exit status 7 is reached only if every call returned, which shows the logger dropped each
    // line and carried on.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "stderr " << how << ": status " << status;
  }
}

}  // namespace
