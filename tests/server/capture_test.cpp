/*
 * Runs RequestCapture against real directories under the system temp path and judges it by the
 * files it leaves behind. A test opens a capture with its limits, offers bodies and calls Flush
 * before it lists or reads the directory, because the files are expected in place once Flush
 * returns. The final test goes through Captured, which wraps a HookServe so that a body is offered
 * to the capture and still answered.
 */
#include "server/capture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orlan::server {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  // The process id keeps parallel runs apart and the object's address keeps apart instances alive
  // together. The directory itself is not created here, so each test does that first.
  fs::path path = fs::temp_directory_path() / ("orlan-capture-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order. Sorting puts the oldest capture first, as the tests
  // rely on capture names that sort in the order they were offered.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(RequestCapture, WritesPrivateFilesAndDropsTheOldestPastEitherBound) {
  TempDir tmp;
  const fs::path dir = tmp.path / "captures";  // made by Open
  fs::create_directories(tmp.path);
  {
    auto capture = RequestCapture::Open(dir.string(), CaptureLimits{3, 1000, 1 << 20}, log::Logger{});
    ASSERT_TRUE(capture) << capture.error().message();
    // Each body is 7 bytes, so five stay far below the 1000-byte bound and the limit of three
    // files decides: 0 and 1 go, 2 to 4 stay.
    for (int i = 0; i < 5; ++i) (*capture)->Offer("{\"n\":" + std::to_string(i) + "}");
    (*capture)->Flush();
    const auto names = Files(dir);
    ASSERT_EQ(names.size(), 3u) << "at most three files";
    EXPECT_EQ(Read(dir / names[0]), "{\"n\":2}") << "the oldest are gone";
    EXPECT_EQ(Read(dir / names[2]), "{\"n\":4}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / names[0]).c_str(), &st), 0);
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Bytes: a 600-byte body leaves room for no more than one other small one.
    (*capture)->Offer(std::string(600, 'x'));
    (*capture)->Offer(std::string(300, 'y'));
    (*capture)->Flush();
    const auto after = Files(dir);
    std::uint64_t bytes = 0;
    for (const auto& n : after) bytes += fs::file_size(dir / n);
    EXPECT_LE(bytes, 1000u);
    EXPECT_EQ(Read(dir / after.back()), std::string(300, 'y'));
    EXPECT_EQ(Read(dir / after[after.size() - 2]), std::string(600, 'x'));
    // Over the byte bound alone: not written at all.
    (*capture)->Offer(std::string(2000, 'z'));
    (*capture)->Flush();
    // The names must match exactly: a body that can never fit must not push out older captures
    // either.
    EXPECT_EQ(Files(dir), after);
  }
  // A new run counts the files already there, and leaves other files alone.
  std::ofstream(dir / "notes.txt") << "mine";
  {
    auto capture = RequestCapture::Open(dir.string(), CaptureLimits{2, 1000, 1 << 20}, log::Logger{});
    ASSERT_TRUE(capture);
    (*capture)->Offer("{}");
    (*capture)->Flush();
    const auto names = Files(dir);
    // Two captures, the new limit, plus notes.txt, which does not count towards it.
    EXPECT_EQ(names.size(), 3u);
    EXPECT_NE(std::find(names.begin(), names.end(), "notes.txt"), names.end());
  }
}

TEST(RequestCapture, QueueFullDropsTheCaptureNotTheRequest) {
  TempDir tmp;
  fs::create_directories(tmp.path);
  // The last limit is the bytes that may wait. 11 bytes exceed 10, while the file and byte bounds
  // would both have let the body through.
  auto capture = RequestCapture::Open(tmp.path.string(), CaptureLimits{100, 1 << 20, 10}, log::Logger{});
  ASSERT_TRUE(capture);
  (*capture)->Offer(std::string(11, 'a'));  // more than may wait
  (*capture)->Flush();
  EXPECT_TRUE(Files(tmp.path).empty());
}

TEST(RequestCapture, RefusesWhatIsNotAWritableDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.path);
  std::ofstream(tmp.path / "file") << "x";
  EXPECT_FALSE(RequestCapture::Open((tmp.path / "file").string(), {}, log::Logger{}));
  // Open creates a missing last directory, as the first test shows, but not one whose parent is
  // missing too.
  EXPECT_FALSE(RequestCapture::Open((tmp.path / "missing" / "deeper").string(), {}, log::Logger{}));
  EXPECT_FALSE(RequestCapture::Open("", {}, log::Logger{}));
}

TEST(RequestCapture, CapturedServeOffersTheBodyAndAnswersAsBefore) {
  TempDir tmp;
  fs::create_directories(tmp.path);
  auto capture = RequestCapture::Open(tmp.path.string(), {}, log::Logger{});
  ASSERT_TRUE(capture);
  runtime::HookServe serve;
  serve.serve = [](const Context&, std::string_view body) { return "answer to " + std::string(body); };
  const runtime::HookServe wrapped = Captured(serve, capture->get());
  EXPECT_EQ(wrapped.serve(Context{}, "{\"a\":1}"), "answer to {\"a\":1}");
  (*capture)->Flush();
  const auto names = Files(tmp.path);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("generate-patches-") && names[0].ends_with(".json")) << names[0];
  EXPECT_EQ(Read(tmp.path / names[0]), "{\"a\":1}");
  // With no capture the wrapper still has to answer, so callers need no separate path.
  EXPECT_EQ(Captured(serve, nullptr).serve(Context{}, "x"), "answer to x");
}

}  // namespace
}  // namespace orlan::server
