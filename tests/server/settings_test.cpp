// The settings record: its defaults, how the command line fills and checks
// it, and that requests see the settings they were given.
#include "util/settings.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/flags.hpp"
#include "util/context.hpp"

namespace orlan::server {
namespace {

// One run of the command line parser. An empty exit_code means the options were accepted and the
// program may go on; a value is the code to exit with.
struct Parsed {
  std::optional<int> exit_code;
  Options opts;
  std::string out;
  std::string err;
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  // Streams of its own let the tests compare what would go to standard output and standard error,
  // and keep the usage text out of the test log.
  std::ostringstream out, err;
  p.exit_code = ParseCommandLine("orlan-extension", args, p.opts, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Without a newline find gives npos, and substr then returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(Settings, Defaults) {
  const Settings defaults;
  EXPECT_EQ(defaults.default_image_registry_host, "registry.orlan.io");
  EXPECT_EQ(defaults.legacy_image_registry_host, "registry-legacy.orlan.io");
  // The shared instance and a freshly made record must agree, since contexts use the former and
  // the options the latter.
  EXPECT_EQ(Settings::Defaults().default_image_registry_host, defaults.default_image_registry_host);
  EXPECT_EQ(Settings::Defaults().legacy_image_registry_host, defaults.legacy_image_registry_host);

  const Parsed p = Parse({});
  ASSERT_FALSE(p.exit_code) << p.err;
  EXPECT_EQ(p.opts.settings.default_image_registry_host, defaults.default_image_registry_host);
  EXPECT_EQ(p.opts.settings.legacy_image_registry_host, defaults.legacy_image_registry_host);

  // A context made without settings sees the defaults; one made with settings sees those.
  EXPECT_EQ(&Context{}.settings, &Settings::Defaults());
  // The context keeps a reference and no copy, as the address check below shows, so this record
  // must outlive ctx and its copy.
  Settings mine;
  mine.legacy_image_registry_host = "old.example";
  const Context ctx{log::Logger{}, mine};
  EXPECT_EQ(&ctx.settings, &mine);
  const Context copy = ctx;
  EXPECT_EQ(copy.settings.legacy_image_registry_host, "old.example");
}

TEST(Settings, FilledFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string default_host;
    std::string legacy_host;
  };
  // The cases cover a value given as its own argument and after "=", underscores in place of
  // dashes, and hosts with a port, a path or a bracketed IPv6 address. A flag that is not given
  // must leave its field at the default.
  const Case cases[] = {
      {{"--default-image-registry-host", "mirror.example:5000/orlan"}, "mirror.example:5000/orlan",
       "registry-legacy.orlan.io"},
      {{"--legacy_image_registry_host=old.example"}, "registry.orlan.io", "old.example"},
      {{"--default-image-registry-host=10.0.0.1:443", "--legacy-image-registry-host=[fd00::1]:5000"}, "10.0.0.1:443",
       "[fd00::1]:5000"},
      // A flag given twice keeps its last value.
      {{"--default-image-registry-host=a.example", "--default-image-registry-host=b.example"}, "b.example",
       "registry-legacy.orlan.io"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    // The parser's own error text is printed on failure, as it tells which flag was refused.
    // front() needs at least one argument in each case.
    ASSERT_FALSE(p.exit_code) << c.args.front() << ": " << p.err;
    EXPECT_EQ(p.opts.settings.default_image_registry_host, c.default_host) << c.args.front();
    EXPECT_EQ(p.opts.settings.legacy_image_registry_host, c.legacy_host) << c.args.front();
  }
}

TEST(Settings, BadHostsAreABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line written to standard error
  };
  // Refused are a space, a quote with a semicolon, an empty value and a shell substitution in the
  // path. The whole first line is compared, including the flag name that appears twice in it, so a
  // change to the wording has to be repeated here.
  const Case cases[] = {
      {{"--default-image-registry-host=reg example"},
       "Error: --default-image-registry-host: invalid --default-image-registry-host \"reg example\": a registry must "
       "be written as host[:port][/path]"},
      {{"--legacy-image-registry-host", "old'; reboot"},
       "Error: --legacy-image-registry-host: invalid --legacy-image-registry-host \"old'; reboot\": a registry must "
       "be written as host[:port][/path]"},
      {{"--default-image-registry-host="},
       "Error: --default-image-registry-host: invalid --default-image-registry-host \"\": a registry must be written "
       "as host[:port][/path]"},
      {{"--legacy-image-registry-host=reg.example/$(id)"},
       "Error: --legacy-image-registry-host: invalid --legacy-image-registry-host \"reg.example/$(id)\": a registry "
       "must be written as host[:port][/path]"},
      // Every value of a repeated flag must be valid, not only the one kept.
      {{"--default-image-registry-host=reg;id", "--default-image-registry-host=reg.example"},
       "Error: --default-image-registry-host: invalid --default-image-registry-host \"reg;id\": a registry must be "
       "written as host[:port][/path]"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    // ASSERT, because the next line reads the optional and must not run when it is empty.
    ASSERT_TRUE(p.exit_code) << c.args.front();
    // A bad command line exits with 2, and nothing may reach standard output: the error comes
    // first on standard error, followed by the usage.
    EXPECT_EQ(*p.exit_code, 2) << c.args.front();
    EXPECT_EQ(FirstLine(p.err), c.error);
    EXPECT_NE(p.err.find("Usage: orlan-extension"), std::string::npos) << c.args.front();
    EXPECT_EQ(p.out, "");
  }
}

}  // namespace
}  // namespace orlan::server
