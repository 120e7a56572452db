#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "util/log.hpp"

namespace orlan {
namespace {

TEST(LineBatchTest, LinesOfABatchAreWrittenTogetherAtItsEnd) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  log::Logger logger;
  {
    const log::LineBatch batch;
    logger.Info("first");
    {
      const log::LineBatch inner;
      logger.Info("second", {{"k", "v"}});
    }
    EXPECT_EQ(sink, "");
  }
  logger.Info("third");
  log::SetSinkForTesting(nullptr);
  const auto first = sink.find("\"first\"");
  const auto second = sink.find("\"second\" k=\"v\"");
  const auto third = sink.find("\"third\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 3);
}

// Batches one after the other on a thread share their room, never their
// lines: each writes its own once, a large one included.
TEST(LineBatchTest, EachBatchWritesOnlyItsOwnLines) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  log::Logger logger;
  const std::string large(300 << 10, 'x');
  for (const std::string& text : {std::string("one"), large, std::string("two"), std::string("three")}) {
    sink.clear();
    {
      const log::LineBatch batch;
      logger.Info(text);
    }
    EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 1);
    EXPECT_NE(sink.find("\"" + text + "\""), std::string::npos);
  }
  log::SetSinkForTesting(nullptr);
}

// A request's batch of lines is larger than a default pipe holds: with the
// pipe widened, the write completes although no reader has taken anything.
TEST(WidenPipeTest, APipeTakesABatchWithoutAReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  const std::string batch(200 * 1024, 'x');
  EXPECT_LT(::write(fds[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  char drain[64 * 1024];
  while (::read(fds[0], drain, sizeof drain) > 0) {
  }

  ASSERT_TRUE(log::WidenPipe(fds[1], 256 * 1024));
  EXPECT_GE(::fcntl(fds[0], F_GETPIPE_SZ), 256 * 1024);  // one pipe, both ends
  EXPECT_EQ(::write(fds[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  EXPECT_TRUE(log::WidenPipe(fds[1], 128 * 1024));  // already wide enough: left as it is
  EXPECT_GE(::fcntl(fds[1], F_GETPIPE_SZ), 256 * 1024);
  ::close(fds[0]);
  ::close(fds[1]);

  // Not a pipe: nothing to widen.
  char path[] = "/tmp/widen-pipe-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(log::WidenPipe(file, 256 * 1024));
  ::close(file);
  ::unlink(path);
}

TEST(LineBatchTest, ABatchPastItsLimitIsWrittenEarly) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  log::Logger logger;
  {
    const log::LineBatch batch;
    logger.Info("first");
    log::LineBatch::WriteIfOver(1 << 20);
    EXPECT_EQ(sink, "");
    log::LineBatch::WriteIfOver(1);
    EXPECT_NE(sink.find("\"first\""), std::string::npos);
    logger.Info("second");
    EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 1);
  }
  log::SetSinkForTesting(nullptr);
  EXPECT_NE(sink.find("\"second\""), std::string::npos);
  EXPECT_EQ(std::count(sink.begin(), sink.end(), '\n'), 2);
}

}  // namespace
}  // namespace orlan
