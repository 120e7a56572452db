// containerd's registry settings: the additional-registries script, the pause
// image commands, the image repository's TLS settings and CA, the containerd
// restart, and the Linux worker gate. The generated shell runs under real
// shells here, with stand-ins for ctr and containerd's directory.
#include "patches/imageregistry/imageregistry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fixture.hpp"

namespace orlan::patches::imageregistry {
namespace {

using testing::At;
using testing::ErrorText;
using testing::FilePaths;
using testing::KcpSpec;
using testing::KcpTemplate;
using testing::LogCapture;
using testing::Strings;
using testing::WorkerTemplate;
namespace v1 = api::v1alpha1;
namespace fs = std::filesystem;

// Expected text for the repository reg.example:8443/library, which the tests comparing against it
// set as imageRepository.host. The pattern runs from the first double quote to the last "/pause",
// so a line holding "a.example/x/pause:3.9" becomes "reg.example:8443/library/pause:3.9" and the
// tag survives. With | as the delimiter, the slashes of the repository need no escaping.
constexpr std::string_view kSedCommand =
    R"(sed -i 's|".*/pause|"reg.example:8443/library/pause|' /etc/containerd/config.toml)";

// Both settings stay optional so that a case can tell an absent field from an explicit false or an
// empty string. An empty caCert and a missing one give different errors in Refusals.
v1::AdditionalImageRegistry Registry(std::string host, std::optional<std::string> ca, std::optional<bool> skip) {
  v1::AdditionalImageRegistry r;
  r.host = std::move(host);
  r.caCert = std::move(ca);
  r.skipTlsVerify = skip;
  return r;
}

// Takes the map by value and adds the control plane builtin to it, replacing a builtin entry
// already there. The version is pasted into the JSON as it is, so it must not contain quotes or
// backslashes. The doubled braces are fmt's escape for single ones.
VariableMap ControlPlane(std::string_view version, VariableMap vars = {}) {
  vars["builtin"] = fmt::format(R"({{"controlPlane":{{"version":"{}"}}}})", version);
  return vars;
}

// Worker counterpart of ControlPlane: version and class sit under machineDeployment. The default
// class is the one the worker patches act on, so a test passes another class just to show that the
// template is left alone.
VariableMap Worker(std::string_view version, VariableMap vars = {}, std::string_view cls = "orlan-worker") {
  vars["builtin"] = fmt::format(R"({{"machineDeployment":{{"version":"{}","class":"{}"}}}})", version, cls);
  return vars;
}

// Owns one directory under /tmp and removes it with its contents when the test's scope ends, also
// after a failed ASSERT. Keep it as a local object and do not copy it, since the first copy
// destroyed would delete the directory under the other.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/orlan-registry-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Replaces a file that already exists, which lets a test swap one fake program for another. The
  // stream is a temporary, so it is flushed and closed at the end of its statement, before chmod
  // and before a shell can run the file.
  void Write(std::string_view name, std::string_view text, bool executable = false) const {
    std::ofstream(path_ + "/" + std::string(name)) << text;
    if (executable) chmod((path_ + "/" + std::string(name)).c_str(), 0755);
  }
  // A missing file reads as an empty string, the same as an empty one. A comparison with non-empty
  // text therefore also proves that the file was written.
  std::string Read(std::string_view name) const {
    std::ifstream in(path_ + "/" + std::string(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(std::string_view name) const { return fs::exists(path_ + "/" + std::string(name)); }

 private:
  std::string path_;
};

// ---- Additional registries ----

TEST(PrepareFileContentTest, Script) {
  struct Case {
    std::string name;
    v1::AdditionalImageRegistries registries;
    std::string want;
  };
  // What the script is with no registries, without a final newline. Each further line brings its
  // own leading newline, which is why the expected texts are built as head + "\n...". Under set -e
  // a failing command ends the script.
  const std::string head = "#!/bin/bash\nset -e";
  // A registry with a CA adds three lines: decode the certificate, open the TOML table, name the
  // file. One that skips verification adds two and writes no certificate. The table header has to
  // come before its key, because TOML assigns a key to the table opened last. "Q0E=" and "Q0F="
  // both decode to the bytes "CA", so they count as one certificate, and the text of the first
  // entry is the one written.
  const Case cases[] = {
      {"no registry", {}, head},
      {"ca for a bare host",
       {Registry("reg.example:5000", "Q0E=", false)},
       head + "\necho 'Q0E=' | base64 -d > /etc/containerd/reg.example:5000.crt"
              "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"reg.example:5000\".tls]' >> "
              "/etc/containerd/config.toml"
              "\necho '  ca_file = \"/etc/containerd/reg.example:5000.crt\"' >> /etc/containerd/config.toml"},
      {"skip verification ignores the ca",
       {Registry("insecure.example", "Q0E=", true)},
       head + "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"insecure.example\".tls]' >> "
              "/etc/containerd/config.toml"
              "\necho \"  insecure_skip_verify = true\" >> /etc/containerd/config.toml"},
      // Files and sections are named after the registry address, not the project path.
      {"host with a project path",
       {Registry("reg.example:8443/library", "Q0E=", std::nullopt)},
       head + "\necho 'Q0E=' | base64 -d > /etc/containerd/reg.example:8443.crt"
              "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"reg.example:8443\".tls]' >> "
              "/etc/containerd/config.toml"
              "\necho '  ca_file = \"/etc/containerd/reg.example:8443.crt\"' >> /etc/containerd/config.toml"},
      {"two projects of one registry are written once",
       {Registry("reg.example/a", "Q0E=", false), Registry("reg.example/b", "Q0E=", false)},
       head + "\necho 'Q0E=' | base64 -d > /etc/containerd/reg.example.crt"
              "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"reg.example\".tls]' >> "
              "/etc/containerd/config.toml"
              "\necho '  ca_file = \"/etc/containerd/reg.example.crt\"' >> /etc/containerd/config.toml"},
      {"two projects with one CA in two Base64 texts are written once",
       {Registry("reg.example/a", "Q0E=", false), Registry("reg.example/b", "Q0F=", false)},
       head + "\necho 'Q0E=' | base64 -d > /etc/containerd/reg.example.crt"
              "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"reg.example\".tls]' >> "
              "/etc/containerd/config.toml"
              "\necho '  ca_file = \"/etc/containerd/reg.example.crt\"' >> /etc/containerd/config.toml"},
      {"skip verification does not read the ca",
       {Registry("insecure.example", "not base64", true)},
       head + "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"insecure.example\".tls]' >> "
              "/etc/containerd/config.toml"
              "\necho \"  insecure_skip_verify = true\" >> /etc/containerd/config.toml"},
  };
  for (const Case& c : cases) {
    auto script = prepareFileContent(c.registries);
    // Has to be an ASSERT: the next line reads the script, which does not exist when the result
    // holds an error.
    ASSERT_TRUE(script) << c.name << ": " << script.error().message();
    EXPECT_EQ(*script, c.want) << c.name;
  }
}

// One bad entry refuses the whole list, with no partial script. The messages give the zero-based
// position of the entry, so a fault behind a good first entry is reported as [1].
TEST(PrepareFileContentTest, Refusals) {
  struct Case {
    v1::AdditionalImageRegistries registries;
    std::string want;
  };
  // Host and CA text both end up inside single-quoted shell words, and the host is part of a file
  // path too, so quotes and ".." segments must be refused before a script is built. An absent
  // skipTlsVerify gives the same error as false. Entries that differ in project path but share an
  // address must agree on TLS, since they share one table.
  const Case cases[] = {
      {{Registry("reg.example'; reboot; '", std::nullopt, true)},
       "invalid additionalImageRegistries[0].host \"reg.example'; reboot; '\": a registry must be written as "
       "host[:port][/path]"},
      {{Registry("ok.example", "Q0E=", false), Registry("reg.example/../../etc", "Q0E=", false)},
       "invalid additionalImageRegistries[1].host \"reg.example/../../etc\": a registry must be written as "
       "host[:port][/path]"},
      {{Registry("", std::nullopt, true)},
       "invalid additionalImageRegistries[0].host \"\": a registry must be written as host[:port][/path]"},
      {{Registry("reg.example", std::nullopt, false)},
       "additionalImageRegistries[0] (\"reg.example\") has no caCert and does not set skipTlsVerify"},
      {{Registry("reg.example", std::nullopt, std::nullopt)},
       "additionalImageRegistries[0] (\"reg.example\") has no caCert and does not set skipTlsVerify"},
      {{Registry("reg.example/a", "Q0E=", false), Registry("reg.example/b", std::nullopt, true)},
       "additionalImageRegistries[0] (\"reg.example/a\") and additionalImageRegistries[1] (\"reg.example/b\") give "
       "the registry \"reg.example\" different TLS settings"},
      // base64 -d would stop the script under set -e: no later registry gets its table.
      {{Registry("r.example", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false)},
       "invalid additionalImageRegistries variable: additionalImageRegistries[0].caCert is not standard Base64 text"},
      {{Registry("r.example", "x'; touch /tmp/pwned; echo '", false)},
       "invalid additionalImageRegistries variable: additionalImageRegistries[0].caCert is not standard Base64 text"},
      {{Registry("ok.example", "Q0E=", false), Registry("r.example", "", false)},
       "invalid additionalImageRegistries variable: additionalImageRegistries[1].caCert is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorText(prepareFileContent(c.registries)), c.want);
}

// Runs the generated text under bash to check what the string comparisons cannot: that the quoting
// holds, the certificate is decoded and the appended lines form the expected config.
TEST(PrepareFileContentTest, ScriptRunsAndCannotBeSubverted) {
  TempDir dir;
  auto script = prepareFileContent(
      {Registry("reg.example:8443/library", "aGVsbG8K", false), Registry("insecure.example", std::nullopt, true)});
  ASSERT_TRUE(script) << script.error().message();
  // The same script with containerd's directory moved into the test's own.
  std::string text = *script;
  // 16 is the length of "/etc/containerd/". The loop ends because the replacement, a path under
  // /tmp, does not contain the searched text. The path written into the ca_file line is moved as
  // well, so the expected config below names the test directory.
  for (size_t at; (at = text.find("/etc/containerd/")) != std::string::npos;) {
    text.replace(at, 16, dir.path() + "/");
  }
  dir.Write("insert.sh", text);
  // std::system returns a wait status, and 0 means that bash ran and exited with 0. Because of set
  // -e, that also requires the base64 step to have succeeded.
  const int status = std::system(fmt::format("bash {}/insert.sh 2>/dev/null", dir.path()).c_str());
  EXPECT_EQ(status, 0);
  // "aGVsbG8K" is Base64 for "hello" and a newline. The file name keeps the port and drops the
  // /library path.
  EXPECT_EQ(dir.Read("reg.example:8443.crt"), "hello\n");
  // The directory starts without a config.toml, so the first >> creates it and the content is
  // exactly what the script appended, with the tables in the order of the registry list.
  EXPECT_EQ(dir.Read("config.toml"),
            "[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"reg.example:8443\".tls]\n"
            "  ca_file = \"" +
                dir.path() +
                "/reg.example:8443.crt\"\n"
                "[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"insecure.example\".tls]\n"
                "  insecure_skip_verify = true\n");
}

// containerd refuses a table declared twice: the image repository's registry
// CA commands and the script share one table per address.
TEST(PrepareFileContentTest, RepositoryRegistryWrittenOnce) {
  // Describes the table that the image repository's own commands write. The address is what list
  // entries are matched against, while source and repository are the words an error uses to name
  // the other party of a conflict.
  RepositoryTLSTable verified{.address = "harbor.example",
                              .repository = "harbor.example/orlan",
                              .source = "imageRepository.host",
                              .skipVerify = false,
                              .caData = "Q0E="};
  // Same address with verification skipped. The CA is cleared because a table that skips
  // verification carries none.
  RepositoryTLSTable insecure = verified;
  insecure.skipVerify = true;
  insecure.caData.clear();
  const std::string head = "#!/bin/bash\nset -e";
  // Lines for a second, unrelated registry that follows the tested one in each case. They show
  // that leaving out a shared table drops that one entry and not the rest of the list.
  const std::string other =
      "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"o.example\".tls]' >> "
      "/etc/containerd/config.toml\necho \"  insecure_skip_verify = true\" >> "
      "/etc/containerd/config.toml";
  // Names the list entry first and the repository second, each with its full host including the
  // project path, then the bare address they share.
  const std::string conflict =
      "additionalImageRegistries[0] (\"harbor.example\") and imageRepository.host (\"harbor.example/orlan\") give "
      "the registry \"harbor.example\" different TLS settings";
  struct Case {
    std::string name;
    RepositoryTLSTable table;
    v1::AdditionalImageRegistry registry;
    std::string want;  // the script, or the error
  };
  // Where both sides agree on one address, the script omits the entry because the repository's
  // commands already write that table. Addresses are compared as text: "harbor.example:443" is not
  // "harbor.example", so it gets a table of its own. "Q0I=" decodes to "CB" and not "CA", hence
  // the conflict.
  const Case cases[] = {
      {"same CA", verified, Registry("harbor.example", "Q0E=", false), head + other},
      // "Q0F=" differs from "Q0E=" only in bits that decoding drops: the same certificate.
      {"same CA in another Base64 text", verified, Registry("harbor.example", "Q0F=", false), head + other},
      {"both skip verification", insecure, Registry("harbor.example:443/x", std::nullopt, true),
       head +
           "\necho '[plugins.\"io.containerd.grpc.v1.cri\".registry.configs.\"harbor.example:443\".tls]' >> "
           "/etc/containerd/config.toml\necho \"  insecure_skip_verify = true\" >> /etc/containerd/config.toml" +
           other},
      {"both skip verification on one address", insecure, Registry("harbor.example", std::nullopt, true), head + other},
      {"another CA", verified, Registry("harbor.example", "Q0I=", false), conflict},
      {"verified against skipped", verified, Registry("harbor.example", std::nullopt, true), conflict},
      {"skipped against verified", insecure, Registry("harbor.example", "Q0E=", false), conflict},
  };
  for (const Case& c : cases) {
    auto script = prepareFileContent({c.registry, Registry("o.example", std::nullopt, true)}, &c.table);
    // One column serves both outcomes, so a script where an error was due, or the reverse, shows
    // up as a plain text difference.
    EXPECT_EQ(script ? *script : script.error().message(), c.want) << c.name;
  }
}

// The two patches belong together: one writes the script into files, the other adds the command
// that runs it. Both must use the same path, or the node would run a script that is not there.
TEST(AdditionalRegistriesPatchesTest, FileAndCommand) {
  json::value doc = KcpTemplate();
  // The template object works on doc itself, so changes made by a patch are read back from doc.
  // That means doc must outlive the template.
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  LogCapture logs;
  const VariableMap vars = {{"additionalImageRegistries", "[]"}};  // present, even empty
  ASSERT_TRUE(PatchAdditionalRegistriesCACertsForKCPPreKubeadmCommand(Context{}, tpl, vars, testing::kHolder));
  ASSERT_TRUE(PatchAdditionalRegistriesCACertsForKCPFile(Context{}, tpl, vars, testing::kHolder));
  EXPECT_EQ(At(KcpSpec(doc), {"preKubeadmCommands"}), json::parse(R"(["bash /tmp/insert_registry_ca_certs.sh"])"));
  EXPECT_EQ(At(KcpSpec(doc), {"files"}),
            json::parse(R"([{"path":"/tmp/insert_registry_ca_certs.sh","permissions":"0755",
                             "content":"#!/bin/bash\nset -e"}])"));
  EXPECT_TRUE(logs.Contains("[KCP]Setting additionalImageRegistries preKubeadmCommands: []"));

  // Absent: nothing.
  json::value untouched = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl2(untouched.as_object());
  ASSERT_TRUE(PatchAdditionalRegistriesCACertsForKCPFile(Context{}, tpl2, {}, testing::kHolder));
  EXPECT_EQ(untouched, KcpTemplate());

  // The variable is an object where a list is needed. rfind(prefix, 0) == 0 means "starts with";
  // the parser's own words after the prefix are left unchecked.
  EXPECT_EQ(ErrorText(PatchAdditionalRegistriesCACertsForKCPFile(
                          Context{}, tpl2, {{"additionalImageRegistries", R"({"host":1})"}}, testing::kHolder))
                .rfind("could not get variable additionalImageRegistries: unmarshal additionalImageRegistries "
                       "variable: ",
                       0),
            0u);
}

// ---- Pause image ----

TEST(PauseRetagTest, RetagFollowsTheSedCommandFrom136) {
  struct Case {
    std::string version;  // "" = no version builtin
    bool retag;
  };
  // The threshold follows semantic version order: build metadata such as +orlan.1 does not count,
  // and v1.36.0-rc.1 sorts before v1.36.0 and so gets no retag. The leading v may be missing. An
  // absent or unreadable version means no retag, not an error, and the sed command is still added.
  const Case cases[] = {
      {"v1.36.0", true}, {"v1.36.2+orlan.1", true}, {"1.37.0", true}, {"v1.35.9", false}, {"v1.36.0-rc.1", false},
      {"", false},       {"latest", false},
  };
  for (bool worker : {false, true}) {
    for (const Case& c : cases) {
      VariableMap vars = {{"imageRepository", R"({"host":"reg.example:8443/library"})"}};
      // With an empty version the control plane gets no builtin entry at all.
      if (!c.version.empty()) vars = worker ? Worker(c.version, vars) : ControlPlane(c.version, vars);
      // The worker still needs its class here, so that this case tests a missing version and not a
      // class the patches pass over.
      if (worker && c.version.empty()) vars["builtin"] = R"({"machineDeployment":{"class":"orlan-worker"}})";
      json::value doc = worker ? WorkerTemplate() : KcpTemplate();
      Status s;
      if (worker) {
        api::KubeadmConfigTemplate tpl(doc.as_object());
        s = PatchCustomizedImageRepoKubeadmConfigCommands(Context{}, tpl, vars, testing::kHolder);
      } else {
        api::KubeadmControlPlaneTemplate tpl(doc.as_object());
        s = PatchCustomizedImageRepoKCPCommands(Context{}, tpl, vars, testing::kHolder);
      }
      ASSERT_TRUE(s) << c.version << ": " << s.error().message();
      const json::value commands = worker ? At(doc, {"spec", "template", "spec", "preKubeadmCommands"})
                                          : At(KcpSpec(doc), {"preKubeadmCommands"});
      // The sed command is expected for each version and the retag after it. Comparing whole
      // vectors pins the order and rules out extra commands.
      std::vector<std::string> want = {std::string(kSedCommand)};
      if (c.retag) want.push_back(PauseRetagCommand(Settings::Defaults()));
      EXPECT_EQ(Strings(commands), want) << (worker ? "worker " : "control plane ") << c.version;
    }
  }
}

TEST(PauseRetagTest, CommandRetagsUnderPosixShells) {
  // A stand-in for ctr that lists three images and records every tag request.
  TempDir dir;
  // The subcommand is tested at $3 and $4, so the command under test must pass two words before
  // "images". Of the three listed names just the first has both the configured host and the pause
  // image; the others differ in host or in image name and must not be tagged. Tag requests are
  // appended to the file named by TAGS.
  dir.Write("ctr", R"(#!/bin/sh
if [ "$3" = images ] && [ "$4" = ls ]; then
  printf '%s\n' cur.example:5000/orlan/pause:3.9 other.example/orlan/pause:3.9 cur.example:5000/orlan/coredns:1.11
  exit 0
fi
if [ "$3" = images ] && [ "$4" = tag ]; then echo "$5 -> $6" >> "$TAGS"; exit 0; fi
exit 1
)",
            true);
  Settings settings;
  settings.default_image_registry_host = "cur.example:5000";
  settings.legacy_image_registry_host = "old.example";
  // The extra echo shows that the shell goes on after the retag command. As the output must be
  // exactly "done", it also shows that the command prints nothing to standard output.
  dir.Write("retag.sh", PauseRetagCommand(settings) + "\necho done\n");
  for (std::string_view shell : {"sh", "dash", "bash"}) {
    // A shell that is not installed on the test machine is passed over, not counted as a failure.
    if (std::system(fmt::format("command -v {} >/dev/null", shell).c_str()) != 0) continue;
    // The fake ctr appends, so a file left from the previous shell would show its request twice.
    // Removing a file that does not exist is no error, which covers the first round.
    fs::remove(dir.path() + "/tags");
    // The test directory comes first in PATH so that the fake ctr is found before a real one, with
    // /usr/bin and /bin behind it for grep and sed. TAGS is exported to the shell and through it
    // to ctr.
    const int status = std::system(
        fmt::format("cd {0} && PATH={0}:/usr/bin:/bin TAGS={0}/tags {1} retag.sh > {0}/out", dir.path(), shell)
            .c_str());
    EXPECT_EQ(status, 0) << shell;
    EXPECT_EQ(dir.Read("tags"), "cur.example:5000/orlan/pause:3.9 -> old.example/orlan/pause:3.9\n") << shell;
    EXPECT_EQ(dir.Read("out"), "done\n") << shell;
  }
  // Without ctr, or when tagging fails, the command still succeeds.
  dir.Write("ctr", "#!/bin/sh\nexit 1\n", true);
  // This ctr fails on each call, including the listing, so there is nothing to tag. TAGS can stay
  // unset because this version does not use it.
  EXPECT_EQ(std::system(fmt::format("cd {0} && PATH={0}:/usr/bin:/bin sh retag.sh > /dev/null", dir.path()).c_str()),
            0);
}

// Guards against a patch that falls back on the default settings: both hosts differ from those
// used elsewhere, and the patched commands must carry them.
TEST(PauseRetagTest, PatchesTakeTheHostsFromTheContextSettings) {
  Settings settings;
  settings.default_image_registry_host = "mirror.example:5000";
  settings.legacy_image_registry_host = "legacy.example";
  const Context ctx{log::Logger{}, settings};
  const std::string command = PauseRetagCommand(settings);
  EXPECT_NE(command.find("grep 'mirror.example:5000/orlan/pause:'"), std::string::npos) << command;
  // In the sed pattern the dots of the host are escaped, since a bare dot would match any
  // character. The replacement side needs no such escape. "mirror\\." in this C++ literal is a
  // single backslash and a dot in the command.
  EXPECT_NE(command.find("sed 's|mirror\\.example:5000/|legacy.example/|'"), std::string::npos) << command;
  for (bool worker : {false, true}) {
    const VariableMap repository = {{"imageRepository", R"({"host":"reg.example:8443/library"})"}};
    const VariableMap vars = worker ? Worker("v1.36.0", repository) : ControlPlane("v1.36.0", repository);
    json::value doc = worker ? WorkerTemplate() : KcpTemplate();
    Status s;
    if (worker) {
      api::KubeadmConfigTemplate tpl(doc.as_object());
      s = PatchCustomizedImageRepoKubeadmConfigCommands(ctx, tpl, vars, testing::kHolder);
    } else {
      api::KubeadmControlPlaneTemplate tpl(doc.as_object());
      s = PatchCustomizedImageRepoKCPCommands(ctx, tpl, vars, testing::kHolder);
    }
    ASSERT_TRUE(s) << s.error().message();
    const json::value commands =
        worker ? At(doc, {"spec", "template", "spec", "preKubeadmCommands"}) : At(KcpSpec(doc), {"preKubeadmCommands"});
    const std::vector<std::string> got = Strings(commands);
    // back() on an empty vector is undefined, so the test stops here if the patch added nothing.
    ASSERT_FALSE(got.empty()) << worker;
    // v1.36.0 reaches the retag threshold, so the retag is the last command, behind the sed
    // command.
    EXPECT_EQ(got.back(), command) << worker;
  }
}

TEST(CustomizedImageRepoTest, RepositorySources) {
  // Release data is keyed by version. v1.30.1 names a repository and v1.30.2 has an entry without
  // one, which changes nothing. A version with no entry at all, such as v1.30.9 below, is an
  // error.
  const std::string dovan = R"({"v1.30.1":{"kubernetesSpec":{"imageRepository":"release.example/orlan"}},
                                "v1.30.2":{"kubernetesSpec":{}}})";
  struct Case {
    std::string name;
    VariableMap vars;
    std::vector<std::string> commands;  // empty: template unchanged
    std::string error;
    std::string log;
  };
  // The imageRepository variable is preferred over the release data, and the log names the source
  // that was used. Without either source the patch succeeds and changes nothing. Text from both
  // sources passes the same host check, because both would land in the sed command.
  const Case cases[] = {
      {"release data",
       ControlPlane("v1.30.1", {{"DOVAN_DATA", dovan}}),
       {R"(sed -i 's|".*/pause|"release.example/orlan/pause|' /etc/containerd/config.toml)"},
       "",
       "[pauseRetag] set customized image repository (DOVAN_DATA var) to: release.example/orlan"},
      {"variable wins",
       ControlPlane("v1.30.1", {{"DOVAN_DATA", dovan}, {"imageRepository", R"({"host":"reg.example:8443/library"})"}}),
       {std::string(kSedCommand)},
       "",
       "[pauseRetag] set customized image repository (imageRepository var) to: reg.example:8443/library"},
      {"release data without repository", ControlPlane("v1.30.2", {{"DOVAN_DATA", dovan}}), {}, "", ""},
      {"no release data", ControlPlane("v1.30.1"), {}, "", ""},
      {"version without release data",
       ControlPlane("v1.30.9", {{"DOVAN_DATA", dovan}}),
       {},
       "can not find dovan_data to fetch the version v1.30.9",
       ""},
      {"unsafe repository",
       ControlPlane("v1.30.1", {{"imageRepository", R"({"host":"reg.example|x"})"}}),
       {},
       "invalid imageRepository.host \"reg.example|x\": a registry must be written as host[:port][/path]",
       ""},
      {"unsafe release data",
       ControlPlane("v1.30.1", {{"DOVAN_DATA", R"({"v1.30.1":{"kubernetesSpec":{"imageRepository":"a b"}}})"}}),
       {},
       "invalid DOVAN_DATA kubernetesSpec.imageRepository \"a b\": a registry must be written as host[:port][/path]",
       ""},
  };
  for (const Case& c : cases) {
    json::value doc = KcpTemplate();
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    // Created anew for each case, so a log line from an earlier case cannot satisfy the check of a
    // later one.
    LogCapture logs;
    Status s = PatchCustomizedImageRepoKCPCommands(Context{}, tpl, c.vars, testing::kHolder);
    EXPECT_EQ(ErrorText(s), c.error.empty() ? "<ok>" : c.error) << c.name;
    // Checked after errors too: a refused repository must leave no command behind.
    EXPECT_EQ(Strings(At(KcpSpec(doc), {"preKubeadmCommands"})), c.commands) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << c.name;
    }
  }
}

// ---- Image repository TLS and CA ----

TEST(GetImageRepositoryAndTLSConfigTest, Combinations) {
  const std::string ca = R"({"additionalTrustedCAs":[{"name":"imageRepository","data":"Q0E="}]})";
  const std::string repo = "reg.example:8443/library";
  // In these cases need_patch is true when verification is off or a trust list with entries is
  // given. A verified repository without extra CAs needs no table in containerd's config.
  struct Case {
    std::string name;
    VariableMap vars;
    std::string url;
    bool verify;
    bool need_patch;
    bool trust;
  };
  // The bare "v1" works as a version because a repository given by variable needs no release data
  // lookup. The two release data cases share one document, and the builtin decides which entry is
  // read: v1.30.1 for the control plane, v1.29.0 for the worker. An empty trust list counts as no
  // trust.
  const Case cases[] = {
      {"verified with trust",
       ControlPlane("v1",
                    {{"imageRepository", R"({"host":"reg.example:8443/library","tlsCertificateValidation":true})"},
                     {"trust", ca}}),
       repo, true, true, true},
      {"verified without trust",
       ControlPlane("v1",
                    {{"imageRepository", R"({"host":"reg.example:8443/library","tlsCertificateValidation":true})"}}),
       repo, true, false, false},
      {"not verified without trust",
       ControlPlane("v1",
                    {{"imageRepository", R"({"host":"reg.example:8443/library","tlsCertificateValidation":false})"}}),
       repo, false, true, false},
      {"not verified with trust",
       ControlPlane("v1",
                    {{"imageRepository", R"({"host":"reg.example:8443/library","tlsCertificateValidation":false})"},
                     {"trust", ca}}),
       repo, false, true, true},
      {"validation not given counts as verified",
       ControlPlane("v1", {{"imageRepository", R"({"host":"reg.example:8443/library"})"}, {"trust", ca}}), repo, true,
       true, true},
      {"empty trust list",
       ControlPlane("v1", {{"imageRepository", R"({"host":"r.example","tlsCertificateValidation":true})"},
                           {"trust", R"({"additionalTrustedCAs":[]})"}}),
       "r.example", true, false, false},
      {"release data for the control plane",
       ControlPlane(
           "v1.30.1",
           {{"DOVAN_DATA",
             R"({"v1.30.1":{"kubernetesSpec":{"imageRepository":"cp.example/o"}},"v1.29.0":{"kubernetesSpec":{"imageRepository":"w.example/o"}}})"},
            {"trust", ca}}),
       "cp.example/o", true, true, true},
      {"release data for workers",
       Worker(
           "v1.29.0",
           {{"DOVAN_DATA",
             R"({"v1.30.1":{"kubernetesSpec":{"imageRepository":"cp.example/o"}},"v1.29.0":{"kubernetesSpec":{"imageRepository":"w.example/o"}}})"}}),
       "w.example/o", true, false, false},
  };
  for (const Case& c : cases) {
    // Takes the flag from the builtin, so it cannot disagree with the helper that built the case.
    // at() requires each case to have a builtin entry.
    const bool worker = c.vars.at("builtin").Text().find("machineDeployment") != std::string::npos;
    auto config = GetImageRepositoryAndTLSConfig(c.vars, worker);
    ASSERT_TRUE(config) << c.name << ": " << config.error().message();
    EXPECT_EQ(config->imageRepoURL, c.url) << c.name;
    EXPECT_EQ(config->verifyTLS, c.verify) << c.name;
    EXPECT_EQ(config->needPatch, c.need_patch) << c.name;
    EXPECT_EQ(config->trust.has_value(), c.trust) << c.name;
  }

  // Missing release data is an error here, whereas the pause image patch treats the same variables
  // as nothing to do.
  EXPECT_EQ(ErrorText(GetImageRepositoryAndTLSConfig(ControlPlane("v1.30.1"), false)),
            "DOVAN_DATA's hasn't been added to variables yet. It might because of ORLAN erroring out so the patch "
            "could be retried");
  EXPECT_EQ(ErrorText(GetImageRepositoryAndTLSConfig({}, false)),
            "could not find builtin.controlPlane.version from templateVariables");
  // The raw string needs the j delimiter because the text contains )" which would otherwise end
  // it. The host is refused although no version is given.
  EXPECT_EQ(ErrorText(GetImageRepositoryAndTLSConfig({{"imageRepository", R"j({"host":"$(reboot)"})j"}}, false)),
            "invalid imageRepository.host \"$(reboot)\": a registry must be written as host[:port][/path]");
}

TEST(RegistryCACertTest, CommandsAndFileUseTheRegistryAddress) {
  // The /library path is dropped from both the table name and the file name. The header command
  // has to stay first, because the key appended next belongs to the table opened last.
  EXPECT_EQ(
      registryCACertCommands("reg.example:8443/library", true),
      (std::vector<std::string>{
          R"(echo '[plugins."io.containerd.grpc.v1.cri".registry.configs."reg.example:8443".tls]' >> /etc/containerd/config.toml)",
          R"(echo '  ca_file = "/etc/containerd/reg.example:8443.crt"' >> /etc/containerd/config.toml)"}));
  EXPECT_EQ(
      registryCACertCommands("reg.example", false),
      (std::vector<std::string>{
          R"(echo '[plugins."io.containerd.grpc.v1.cri".registry.configs."reg.example".tls]' >> /etc/containerd/config.toml)",
          "echo 'insecure_skip_verify = true' >> /etc/containerd/config.toml"}));

  using CAs = std::vector<v1::AdditionalTrustedCA>;
  struct Case {
    CAs cas;
    std::string content;
  };
  // Each entry is the data followed by the name. The first entry named "imageRepository" or
  // "proxy" supplies the content, so list order decides between the two and neither name has
  // priority. Names are case-sensitive: "Proxy" does not match.
  const Case cases[] = {
      {CAs{{"T1RIRVI=", "other"}, {"UkVQTw==", "imageRepository"}, {"UFJPWFk=", "proxy"}}, "UkVQTw=="},
      {CAs{{"UFJPWFk=", "proxy"}, {"UkVQTw==", "imageRepository"}}, "UFJPWFk="},
      {CAs{{"T1RIRVI=", "other"}, {"eA==", "Proxy"}}, ""},
  };
  for (const Case& c : cases) {
    const api::File file = registryCACertFile("reg.example:8443/library", c.cas);
    // Without a matching CA the content key is absent, not an empty string. The data is passed on
    // in its Base64 form, with the encoding field saying so.
    EXPECT_EQ(json::value(file.ToJson()),
              json::parse(c.content.empty() ? R"({"path":"/etc/containerd/reg.example:8443.crt","permissions":"0444",
                                                  "encoding":"base64"})"
                                            : fmt::format(R"({{"path":"/etc/containerd/reg.example:8443.crt",
                                                  "permissions":"0444","encoding":"base64","content":"{}"}})",
                                                          c.content)));
  }
}

TEST(RegistryCACertTest, Patches) {
  // Verification is off and there is no trust: the commands are still needed to write
  // insecure_skip_verify, but there is no certificate to put into files.
  const VariableMap not_verified = ControlPlane(
      "v1.30.1", {{"imageRepository", R"({"host":"reg.example:8443/library","tlsCertificateValidation":false})"}});
  json::value doc = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  LogCapture logs;
  ASSERT_TRUE(PatchRegistryCACertKCPCommands(Context{}, tpl, not_verified, testing::kHolder));
  ASSERT_TRUE(PatchRegistryCACertKCPFiles(Context{}, tpl, not_verified, testing::kHolder));
  // The expected value is built from the address without its path. It matches because the commands
  // depend on the address alone.
  EXPECT_EQ(Strings(At(KcpSpec(doc), {"preKubeadmCommands"})), registryCACertCommands("reg.example:8443", false));
  EXPECT_TRUE(At(KcpSpec(doc), {"files"}).is_null());
  EXPECT_TRUE(logs.Contains("Setting registry ca cert related preKubeadmCommands 'reg.example:8443/library'"));
  EXPECT_TRUE(logs.Contains("skip adding CA file for reg.example:8443/library since variable.trust is empty"));

  // The opposite case: verified and without trust, so the command patch succeeds, leaves the
  // template as it was and logs why.
  const VariableMap verified =
      ControlPlane("v1.30.1", {{"imageRepository", R"({"host":"r.example","tlsCertificateValidation":true})"}});
  json::value untouched = KcpTemplate();
  api::KubeadmControlPlaneTemplate tpl2(untouched.as_object());
  ASSERT_TRUE(PatchRegistryCACertKCPCommands(Context{}, tpl2, verified, testing::kHolder));
  EXPECT_EQ(untouched, KcpTemplate());
  EXPECT_TRUE(
      logs.Contains("skip patching registry ca cert related preKubeadmCommands since imageRepository nor "
                    "trust has been configured"));
}

// ---- containerd restart ----

TEST(RestartContainerdTest, WhenAnythingRegistryOrProxyIsConfigured) {
  struct Case {
    VariableMap vars;
    bool restart;
  };
  // The variables differ in what counts as configured. For proxy and additionalImageRegistries
  // being present is enough, even as "{}" or "[]". trust needs at least one entry, and
  // imageRepository needs a non-empty host.
  const Case cases[] = {
      {{}, false},
      {{{"proxy", R"({"httpProxy":"http://p:3128"})"}}, true},
      {{{"trust", R"({"additionalTrustedCAs":[{"name":"x","data":"eA=="}]})"}}, true},
      {{{"trust", R"({"additionalTrustedCAs":[]})"}}, false},
      {{{"imageRepository", R"({"host":"r.example"})"}}, true},
      {{{"imageRepository", R"({"host":"","tlsCertificateValidation":true})"}}, false},
      {{{"additionalImageRegistries", "[]"}}, true},
      // The first configured one decides; later variables are not read.
      {{{"proxy", "{}"}, {"trust", "not json"}}, true},
  };
  for (const Case& c : cases) {
    auto restart = needToRestartContainerdService(c.vars);
    ASSERT_TRUE(restart) << restart.error().message();
    EXPECT_EQ(*restart, c.restart);

    // Sends the same variables through the patch, so that the decision and the command it leads to
    // are checked together.
    json::value doc = KcpTemplate();
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    ASSERT_TRUE(PatchRestartContainerdServiceKCPCommands(Context{}, tpl, c.vars, testing::kHolder));
    EXPECT_EQ(Strings(At(KcpSpec(doc), {"preKubeadmCommands"})),
              c.restart ? std::vector<std::string>{"systemctl restart containerd"} : std::vector<std::string>{});
  }
  // Valid JSON whose list element has the wrong type is an error, not a "no restart". Just the
  // start of the message is compared, as the rest comes from the parser.
  EXPECT_EQ(ErrorText(needToRestartContainerdService({{"trust", "[1]"}}))
                .rfind("could not load trust variable: failed to unmarshal trust variable: ", 0),
            0u);
}

// ---- Workers ----

using WorkerPatch = Status (*)(const Context&, api::KubeadmConfigTemplate&, const VariableMap&,
                               const runtime::HolderReference&);
// The order matters because each patch appends to the lists. The script and the CA commands extend
// config.toml and the sed command edits it, so the restart has to come last for containerd to
// start with the finished file.
const WorkerPatch kWorkerPatches[] = {
    // Catalogue order: the file group, then the pre-kubeadm command group.
    PatchAdditionalRegistriesCACertsForKubeadmConfigFile,
    PatchRegistryCACertKubeadmConfigFiles,
    PatchAdditionalRegistriesCACertsForKubeadmConfigPreKubeadmCommand,
    PatchCustomizedImageRepoKubeadmConfigCommands,
    PatchRegistryCACertKubeadmConfigCommands,
    PatchRestartContainerdServiceKubeadmConfigCommands,
};

// Variables chosen so that each worker patch has something to do: v1.36.1 is past the retag
// threshold, the trust entry supplies a CA file, and the extra registry has an address of its own
// and so keeps its table in the script.
VariableMap EverythingForWorkers(std::string_view cls) {
  return Worker("v1.36.1",
                {{"additionalImageRegistries", R"([{"host":"extra.example/team","skipTlsVerify":true}])"},
                 {"imageRepository", R"({"host":"reg.example:8443/library","tlsCertificateValidation":true})"},
                 {"trust", R"({"additionalTrustedCAs":[{"name":"imageRepository","data":"Q0E="}]})"}},
                cls);
}

// Applies the patches one after another to a single template, so the final lists show how their
// results combine, not just what each adds alone.
TEST(WorkerPatchesTest, LinuxWorkersInCatalogueOrder) {
  json::value doc = WorkerTemplate();
  api::KubeadmConfigTemplate tpl(doc.as_object());
  LogCapture logs;
  for (WorkerPatch patch : kWorkerPatches) {
    ASSERT_TRUE(patch(Context{}, tpl, EverythingForWorkers("orlan-worker"), testing::kHolder));
  }
  const json::value spec = At(doc, {"spec", "template", "spec"});
  EXPECT_EQ(FilePaths(At(spec, {"files"})),
            (std::vector<std::string>{"/tmp/insert_registry_ca_certs.sh", "/etc/containerd/reg.example:8443.crt"}));
  // Full expected sequence: run the script, point the pause image at the repository, retag, write
  // the repository's CA table, restart.
  std::vector<std::string> want = {"bash /tmp/insert_registry_ca_certs.sh", std::string(kSedCommand),
                                   PauseRetagCommand(Settings::Defaults())};
  for (auto& c : registryCACertCommands("reg.example:8443/library", true)) want.push_back(c);
  want.push_back("systemctl restart containerd");
  EXPECT_EQ(Strings(At(spec, {"preKubeadmCommands"})), want);
  // The log holds the script on one line with its newlines escaped, so the search text has a
  // backslash and an n where the script has a line break.
  EXPECT_TRUE(logs.Contains("[KubeadmConfig]Setting additionalImageRegistries File:\\n#!/bin/bash"));
  EXPECT_TRUE(logs.Contains("[pauseRetag] worker: set customized image repository (imageRepository var) to: "));
  EXPECT_TRUE(logs.Contains("patch restart containerd command for KubeadmConfigTemplate"));
}

// The variables would trigger each patch for a Linux worker, so an unchanged template shows that
// the class alone stops them. A known non-Linux class and an unknown one are treated alike.
TEST(WorkerPatchesTest, OtherClassesAreLeftAlone) {
  for (std::string_view cls : {"orlan-worker-windows", "custom"}) {
    json::value doc = WorkerTemplate();
    api::KubeadmConfigTemplate tpl(doc.as_object());
    for (WorkerPatch patch : kWorkerPatches) {
      ASSERT_TRUE(patch(Context{}, tpl, EverythingForWorkers(cls), testing::kHolder));
    }
    EXPECT_EQ(doc, WorkerTemplate()) << cls;
  }
  json::value doc = WorkerTemplate();
  api::KubeadmConfigTemplate tpl(doc.as_object());
  // The class is a number, not text. Each patch must report that and not treat it as just another
  // class to pass over, which would hide the bad value.
  const VariableMap bad_class = {{"builtin", R"({"machineDeployment":{"class":7}})"}};
  for (WorkerPatch patch : kWorkerPatches) {
    EXPECT_EQ(ErrorText(patch(Context{}, tpl, bad_class, testing::kHolder)),
              "could not get variable builtin.machineDeployment.class: invalid syntax");
  }
}

}  // namespace
}  // namespace orlan::patches::imageregistry
