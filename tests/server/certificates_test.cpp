/*
 * Drives CertificateStore with real key pairs made by the openssl command, which must be installed
 * for these tests. One test calls Load itself over missing, good and broken files, while the other
 * leaves reloading to Watch on a second thread. Both use Fingerprint to tell which pair is in use:
 * it must survive a failed load and change after a rotation.
 */
#include "server/certificates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace orlan::server {
namespace {

namespace fs = std::filesystem;

// A temporary certificate directory with helpers to write key pairs into it.
class CertDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("orlan-cert-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise leak its files into
    // this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a fresh self-signed pair as tls.crt/tls.key (or into other names).
  void NewPair(const std::string& cert = "tls.crt", const std::string& key = "tls.key") {
    // Every call makes a new key, so two pairs never share a fingerprint. -nodes leaves the key
    // unencrypted, so no passphrase is asked for.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout '" +
        (dir_ / key).string() + "' -out '" + (dir_ / cert).string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // caller goes on.
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(CertDir, LoadsAMatchingPairAndRejectsBrokenOnes) {
  CertificateStore store(Path("tls.crt"), Path("tls.key"), log::Logger{});
  auto missing = store.Load();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("tls.crt"), std::string::npos);

  NewPair();
  ASSERT_TRUE(store.Load());
  const std::string first = store.Fingerprint();
  EXPECT_EQ(first.size(), 64u);

  // Each broken state keeps the pair that was loaded before.
  NewPair("other.crt", "other.key");
  // Copied now because the loop below overwrites tls.crt.
  const std::string cert = [&] {
    std::ifstream in(Path("tls.crt"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ifstream other_key_in(Path("other.key"));
  const std::string other_key(std::istreambuf_iterator<char>(other_key_in), {});
  struct Case {
    const char* name;
    std::string crt;
    std::string key;
  };
  const Case broken[] = {
      {"garbage certificate", "not a certificate", other_key},
      {"key of another certificate", cert, other_key},
      {"empty key", cert, ""},
  };
  // Both files are replaced in each round, so no case depends on what the one before it left.
  for (const auto& c : broken) {
    Write("tls.crt", c.crt);
    Write("tls.key", c.key);
    EXPECT_FALSE(store.Load()) << c.name;
    EXPECT_EQ(store.Fingerprint(), first) << c.name;
  }
}

TEST_F(CertDir, WatchPicksUpARotatedPairAndLogsFailedReads) {
  NewPair();
  std::string log;
  log::SetSinkForTesting(&log);
  CertificateStore store(Path("tls.crt"), Path("tls.key"), log::Logger{});
  ASSERT_TRUE(store.Load());
  const std::string first = store.Fingerprint();
  {
    // A long period: only the change notification can explain a quick reload.
    std::jthread watcher([&store](std::stop_token t) { store.Watch(t, std::chrono::hours(1)); });
    // Gives the watcher time to start, so that the next write is seen as a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Write("tls.key", "broken");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the log is read only after the watcher ends
    NewPair();
    // Waits at most 50 times 100 ms, about 5 seconds. The pair arrives as two files, so a reload
    // between them may still fail; only a changed fingerprint ends the wait early.
    for (int i = 0; i < 50 && store.Fingerprint() == first; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The jthread has stopped and joined at the end of the block above, so nothing in Watch still
  // writes to the string when it is detached and read.
  log::SetSinkForTesting(nullptr);
  EXPECT_NE(store.Fingerprint(), first);
  EXPECT_NE(log.find("failed read certificate"), std::string::npos) << log;
  EXPECT_NE(log.find("Updated current TLS certificate"), std::string::npos) << log;
}

}  // namespace
}  // namespace orlan::server
