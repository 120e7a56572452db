// The HTTP proxy patches: the no-proxy text, the drop-ins, the exports, the
// proxy CA and the system-wide lines, and that values reach the shell intact.
#include "patches/network/proxy/proxy.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "support/fixture.hpp"

namespace orlan::patches::network::proxy {
namespace {

using orlan::testing::ErrorText;
using orlan::testing::J;
using orlan::testing::kBareWorkerTemplate;
using orlan::testing::kKcpWithCommandsTemplate;
using orlan::testing::kLinuxWorkerBuiltin;
using orlan::testing::kWindowsWorkerBuiltin;

constexpr std::string_view kIPv4Builtin =
    R"({"cluster":{"network":{"pods":["100.96.0.0/11"],"services":["100.64.0.0/13"]}}})";
constexpr std::string_view kPlainProxy =
    R"({"httpProxy":"http://proxy.example:3128","httpsProxy":"https://proxy.example:3129","noProxy":["example.org"]})";
constexpr std::string_view kNoProxyText =
    ".svc,.svc.cluster.local,100.64.0.0/13,100.96.0.0/11,127.0.0.1,example.org,localhost";

v1alpha1::ClusterNetworkBuiltins Network(std::vector<std::string> pods, std::vector<std::string> services) {
  v1alpha1::ClusterNetworkBuiltins n;
  n.pods = std::move(pods);
  n.services = std::move(services);
  return n;
}

TEST(NoProxyTest, SortsDeduplicatesAndAddsClusterNetworks) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> no_proxy;
    std::optional<v1alpha1::ClusterNetworkBuiltins> network;
    std::string want;
  };
  const Case cases[] = {
      {"ipv4 cluster", std::vector<std::string>{}, Network({"100.96.0.0/11"}, {"100.64.0.0/13"}),
       ".svc,.svc.cluster.local,100.64.0.0/13,100.96.0.0/11,127.0.0.1,localhost"},
      {"duplicates and a fixed member in noProxy", std::vector<std::string>{"localhost", "b.example", "b.example"},
       Network({"10.0.0.0/16"}, {"10.0.0.0/16"}), ".svc,.svc.cluster.local,10.0.0.0/16,127.0.0.1,b.example,localhost"},
      {"dual-stack pods", std::vector<std::string>{}, Network({"10.0.0.0/16", "fd00::/48"}, {"10.96.0.0/12"}),
       ".svc,.svc.cluster.local,10.0.0.0/16,10.96.0.0/12,127.0.0.1,::1,fd00::/48,localhost"},
      {"ipv6 cluster", std::vector<std::string>{}, Network({"fd00:1::/64"}, {"fd00:2::/108"}),
       ".svc,.svc.cluster.local,127.0.0.1,::1,fd00:1::/64,fd00:2::/108,localhost"},
      {"no network builtins", std::vector<std::string>{"z.example", "a.example", "a.example"}, std::nullopt,
       ".svc,.svc.cluster.local,127.0.0.1,a.example,localhost,z.example"},
      {"network without CIDRs counts as ipv4", std::vector<std::string>{}, Network({}, {}),
       ".svc,.svc.cluster.local,127.0.0.1,localhost"},
      {"absent noProxy is an empty list", std::nullopt, Network({"100.96.0.0/11"}, {}),
       ".svc,.svc.cluster.local,100.96.0.0/11,127.0.0.1,localhost"},
      // The family cannot be computed: fixed members and noProxy as given.
      {"unparsable CIDR", std::vector<std::string>{"z.example", "a.example", "a.example"},
       Network({"not-a-cidr"}, {"10.96.0.0/12"}),
       "localhost,127.0.0.1,.svc,.svc.cluster.local,z.example,a.example,a.example"},
      {"pods and services of different families", std::vector<std::string>{}, Network({"10.0.0.0/16"}, {"fd00::/108"}),
       "localhost,127.0.0.1,.svc,.svc.cluster.local"},
      {"too many CIDRs", std::vector<std::string>{}, Network({"10.0.0.0/16", "10.1.0.0/16", "10.2.0.0/16"}, {}),
       "localhost,127.0.0.1,.svc,.svc.cluster.local"},
  };
  for (const Case& c : cases) {
    v1alpha1::Proxy proxy;
    proxy.noProxy = c.no_proxy;
    EXPECT_EQ(PrepareNoProxyString(proxy, c.network), c.want) << c.name;
  }
}

TEST(DropInTest, ContentAndEscaping) {
  v1alpha1::Proxy proxy;
  proxy.httpProxy = "http://proxy.example:3128";
  proxy.httpsProxy = "https://proxy.example:3129";
  EXPECT_EQ(PrepareProxyFileContent(proxy, std::nullopt),
            "[Service]\n"
            "Environment=\"HTTP_PROXY=http://proxy.example:3128\"\n"
            "Environment=\"HTTPS_PROXY=https://proxy.example:3129\"\n"
            "Environment=\"NO_PROXY=.svc,.svc.cluster.local,127.0.0.1,localhost\"");

  // A quote or backslash cannot end the quoted assignment, and % is not a
  // systemd specifier.
  proxy.httpProxy = R"(http://us%40er:p"w\d@proxy:3128)";
  proxy.httpsProxy = "";
  EXPECT_EQ(PrepareProxyFileContent(proxy, std::nullopt),
            "[Service]\n"
            R"(Environment="HTTP_PROXY=http://us%%40er:p\"w\\d@proxy:3128")"
            "\n"
            R"(Environment="HTTPS_PROXY=")"
            "\n"
            "Environment=\"NO_PROXY=.svc,.svc.cluster.local,127.0.0.1,localhost\"");
}

// Runs a shell script with /bin/sh and returns its standard output.
std::string RunShell(const std::string& script) {
  char path[] = "/tmp/proxy_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << script;
  std::string out;
  if (FILE* p = popen(("/bin/sh " + std::string(path)).c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  return out;
}

// Values with shell syntax reach the environment and the profile files as
// they are, without running anything; plain values keep the plain command text.
TEST(ShellSafetyTest, ExportsAndProfileLinesCarryTheExactValue) {
  const std::string values[] = {
      "http://proxy.example:3128",
      "http://user:pa ss@proxy:3128",
      R"(http://u:p'w"d$(echo INJECTED)`echo INJECTED`;echo INJECTED@proxy:80)",
      R"(http://proxy\c\n:80)",
      "*",
      "",
  };
  for (const std::string& value : values) {
    v1alpha1::Proxy proxy;
    proxy.httpProxy = value;
    proxy.httpsProxy = value;
    std::vector<std::string> exports = ProxyCommands(proxy, std::nullopt);
    ASSERT_EQ(exports.size(), 4u);
    EXPECT_EQ(RunShell(exports[1] + "\nprintf '%s' \"$HTTP_PROXY\"\n"), value) << exports[1];

    std::vector<std::string> lines = SystemWideProxyCommands(proxy, std::nullopt);
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i : {0u, 3u}) {
      const std::string file = i == 0 ? "/etc/profile" : "/etc/environment";
      std::string command = lines[i];
      ASSERT_TRUE(command.ends_with(" >> " + file)) << command;
      char path[] = "/tmp/proxy_profile_XXXXXX";
      int fd = mkstemp(path);
      close(fd);
      command.replace(command.size() - file.size(), file.size(), path);
      // /etc/profile is read by a shell; /etc/environment by pam_env, which
      // takes the text after "=" as it is.
      const std::string shell_value = RunShell(command + "\n. " + path + "\nprintf '%s' \"$HTTP_PROXY\"\n");
      std::ifstream written(path);
      std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
      unlink(path);
      if (i == 0) {
        EXPECT_EQ(shell_value, value) << lines[i];
        EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
      } else {
        EXPECT_EQ(content, "export HTTP_PROXY=" + value + "\n") << lines[i];
      }
    }
  }
}

TEST(ShellSafetyTest, PlainValuesKeepTheCommandText) {
  v1alpha1::Proxy proxy;
  proxy.httpProxy = "http://proxy.example:3128";
  proxy.httpsProxy = "";
  proxy.noProxy = std::vector<std::string>{"*.internal"};
  EXPECT_EQ(ProxyCommands(proxy, std::nullopt),
            (std::vector<std::string>{
                "systemctl daemon-reload", "export HTTP_PROXY=http://proxy.example:3128",
                "export HTTPS_PROXY=", "export NO_PROXY='*.internal,.svc,.svc.cluster.local,127.0.0.1,localhost'"}));
  EXPECT_EQ(
      SystemWideProxyCommands(proxy, std::nullopt),
      (std::vector<std::string>{
          R"(echo "export HTTP_PROXY=http://proxy.example:3128" >> /etc/profile)",
          R"(echo "export HTTPS_PROXY=" >> /etc/profile)",
          R"(printf '%s\n' 'export NO_PROXY='"'"'*.internal,.svc,.svc.cluster.local,127.0.0.1,localhost'"'"'' >> /etc/profile)",
          R"(echo "export HTTP_PROXY=http://proxy.example:3128" >> /etc/environment)",
          R"(echo "export HTTPS_PROXY=" >> /etc/environment)",
          // pam_env takes no shell quoting: the value is written as it is.
          R"(printf '%s\n' 'export NO_PROXY=*.internal,.svc,.svc.cluster.local,127.0.0.1,localhost' >> /etc/environment)",
      }));
}

class ProxyPatchTest : public orlan::testing::PatchFixture {};

const json::value& DropInFiles() {
  static const json::value files = J(R"([
    {"path":"/etc/systemd/system/containerd.service.d/http-proxy.conf","owner":"root:root","permissions":"0640",
     "content":"[Service]\nEnvironment=\"HTTP_PROXY=http://proxy.example:3128\"\nEnvironment=\"HTTPS_PROXY=https://proxy.example:3129\"\nEnvironment=\"NO_PROXY=.svc,.svc.cluster.local,100.64.0.0/13,100.96.0.0/11,127.0.0.1,example.org,localhost\""},
    {"path":"/usr/lib/systemd/system/kubelet.service.d/http-proxy.conf","owner":"root:root","permissions":"0640",
     "content":"[Service]\nEnvironment=\"HTTP_PROXY=http://proxy.example:3128\"\nEnvironment=\"HTTPS_PROXY=https://proxy.example:3129\"\nEnvironment=\"NO_PROXY=.svc,.svc.cluster.local,100.64.0.0/13,100.96.0.0/11,127.0.0.1,example.org,localhost\""}
  ])");
  return files;
}

std::vector<std::string> ExpectedExports() {
  return {"systemctl daemon-reload", "export HTTP_PROXY=http://proxy.example:3128",
          "export HTTPS_PROXY=https://proxy.example:3129", "export NO_PROXY=" + std::string(kNoProxyText)};
}

json::array Strings(std::vector<std::string> items) {
  json::array a;
  for (auto& s : items) a.emplace_back(s);
  return a;
}

TEST_F(ProxyPatchTest, ControlPlaneFilesAndCommandsAppendAfterExistingEntries) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"proxy", std::string(kPlainProxy)}, {"builtin", std::string(kIPv4Builtin)}};
  ASSERT_TRUE(Run(PatchHTTPProxyKCPFiles));
  ASSERT_TRUE(Run(PatchHTTPProxyKCPCommands));
  ASSERT_TRUE(Run(PatchSystemWideProxyKCPCommands));  // systemWide absent: nothing

  json::array files = {J(R"({"path":"/etc/existing","content":"x"})")};
  for (const auto& f : DropInFiles().as_array()) files.push_back(f);
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/files"), json::value(files));
  std::vector<std::string> commands = {"echo first"};
  for (auto& c : ExpectedExports()) commands.push_back(c);
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/preKubeadmCommands"), json::value(Strings(commands)));
  EXPECT_TRUE(Logged("Setting proxy related file content\n"));
  EXPECT_TRUE(Logged("Setting proxy related preKubeadmCommands"));
  EXPECT_FALSE(Logged("Setting system wide proxy related preKubeadmCommands"));
}

TEST_F(ProxyPatchTest, SystemWideLinesOnlyWhenRequested) {
  for (std::string_view system_wide : {"false", "true"}) {
    Load(kKcpWithCommandsTemplate);
    vars_ = {{"proxy",
              R"({"httpProxy":"http://p:1","httpsProxy":"http://p:2","systemWide":)" + std::string(system_wide) + "}"}};
    ASSERT_TRUE(Run(PatchSystemWideProxyKCPCommands));
    if (system_wide == "false") {
      EXPECT_TRUE(Unchanged());
      continue;
    }
    const std::string no_proxy = ".svc,.svc.cluster.local,127.0.0.1,localhost";
    EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/preKubeadmCommands"),
              json::value(Strings({
                  "echo first",
                  R"(echo "export HTTP_PROXY=http://p:1" >> /etc/profile)",
                  R"(echo "export HTTPS_PROXY=http://p:2" >> /etc/profile)",
                  "echo \"export NO_PROXY=" + no_proxy + "\" >> /etc/profile",
                  R"(echo "export HTTP_PROXY=http://p:1" >> /etc/environment)",
                  R"(echo "export HTTPS_PROXY=http://p:2" >> /etc/environment)",
                  "echo \"export NO_PROXY=" + no_proxy + "\" >> /etc/environment",
              })));
    EXPECT_TRUE(Logged("Setting system wide proxy related preKubeadmCommands"));
  }
}

TEST_F(ProxyPatchTest, WithoutProxyNothingButTheProxyCA) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"trust", R"({"additionalTrustedCAs":[{"name":"proxy","data":"Q0EK"}]})"}};
  for (auto patch : {PatchHTTPProxyKCPFiles, PatchHTTPProxyKCPCommands, PatchSystemWideProxyKCPCommands}) {
    ASSERT_TRUE(Run(patch));
  }
  EXPECT_TRUE(Unchanged());
  ASSERT_TRUE(Run(PatchHTTPProxyCACertKCPFiles));
  ASSERT_TRUE(Run(PatchHTTPProxyCACertKCPCommands));
  EXPECT_EQ(
      At("/spec/template/spec/kubeadmConfigSpec/files/1"),
      J(R"({"path":"/etc/ssl/certs/orlan-custom-ca.pem","permissions":"0444","encoding":"base64","content":"Q0EK"})"));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/preKubeadmCommands").as_array().size(), 4u);
}

TEST_F(ProxyPatchTest, ProxyCAInstalledOncePerCANamedProxy) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"trust", R"({"additionalTrustedCAs":[{"name":"proxy","data":"AAAA"},{"name":"Proxy","data":"BBBB"},
                        {"name":"registry","data":"CCCC"},{"name":"proxy","data":"DDDD"}]})"}};
  ASSERT_TRUE(Run(PatchHTTPProxyCACertKCPFiles));
  ASSERT_TRUE(Run(PatchHTTPProxyCACertKCPCommands));
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/files"), J(R"([{"path":"/etc/existing","content":"x"},
      {"path":"/etc/ssl/certs/orlan-custom-ca.pem","permissions":"0444","encoding":"base64","content":"AAAA"},
      {"path":"/etc/ssl/certs/orlan-custom-ca.pem","permissions":"0444","encoding":"base64","content":"DDDD"}])"));
  std::vector<std::string> commands = {"echo first"};
  for (int i = 0; i < 2; ++i)
    commands.insert(commands.end(), ProxyCACertCommands().begin(), ProxyCACertCommands().end());
  EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/preKubeadmCommands"), json::value(Strings(commands)));
  EXPECT_EQ(ProxyCACertCommands()[1],
            "! which update-ca-certificates 2>/dev/null || (mv /etc/ssl/certs/orlan-custom-ca.pem "
            "/usr/local/share/ca-certificates/orlan-custom-ca.crt && update-ca-certificates)");
  EXPECT_TRUE(Logged("Processing trust [{AAAA proxy} {BBBB Proxy} {CCCC registry} {DDDD proxy}]"));
  EXPECT_TRUE(Logged("patch proxy certificate:\nDDDD"));
  EXPECT_TRUE(Logged("patch proxy certificate related preKubeadmCommands"));
}

TEST_F(ProxyPatchTest, WorkerPatchesActOnLinuxWorkersOnly) {
  const std::string trust = R"({"additionalTrustedCAs":[{"name":"proxy","data":"AAAA"}]})";
  const std::string proxy = R"({"httpProxy":"http://proxy.example:3128","httpsProxy":"https://proxy.example:3129",
      "noProxy":["example.org"],"systemWide":true})";
  auto run_all = [&] {
    for (auto patch :
         {PatchHTTPProxyKubeadmConfigFiles, PatchHTTPProxyCACertKubeadmConfigFiles, PatchHTTPProxyKubeadmConfigCommands,
          PatchHTTPProxyCACertKubeadmConfigCommands, PatchSystemWideProxyKubeadmConfigCommands}) {
      ASSERT_TRUE(Run(patch));
    }
  };
  for (std::string_view builtin : {kWindowsWorkerBuiltin, std::string_view(R"({"machineDeployment":{"class":"x"}})")}) {
    Load(kBareWorkerTemplate);
    vars_ = {{"proxy", proxy}, {"trust", trust}, {"builtin", std::string(builtin)}};
    run_all();
    EXPECT_TRUE(Unchanged()) << builtin;
  }

  Load(kBareWorkerTemplate);
  const std::string builtin = R"({"machineDeployment":{"class":"orlan-worker","version":"v1.30.1"},
      "cluster":{"network":{"pods":["100.96.0.0/11"],"services":["100.64.0.0/13"]}}})";
  vars_ = {{"proxy", proxy}, {"trust", trust}, {"builtin", builtin}};
  run_all();
  json::array files = DropInFiles().as_array();
  files.push_back(
      J(R"({"path":"/etc/ssl/certs/orlan-custom-ca.pem","permissions":"0444","encoding":"base64","content":"AAAA"})"));
  EXPECT_EQ(At("/spec/template/spec/files"), json::value(files));
  std::vector<std::string> commands = ExpectedExports();
  commands.insert(commands.end(), ProxyCACertCommands().begin(), ProxyCACertCommands().end());
  for (std::string file : {"/etc/profile", "/etc/environment"}) {
    commands.push_back("echo \"export HTTP_PROXY=http://proxy.example:3128\" >> " + file);
    commands.push_back("echo \"export HTTPS_PROXY=https://proxy.example:3129\" >> " + file);
    commands.push_back("echo \"export NO_PROXY=" + std::string(kNoProxyText) + "\" >> " + file);
  }
  EXPECT_EQ(At("/spec/template/spec/preKubeadmCommands"), json::value(Strings(commands)));
  EXPECT_FALSE(Logged("Processing trust [{AAAA proxy}]"));  // workers do not log the trust list
  EXPECT_FALSE(Logged("Setting system wide proxy related preKubeadmCommands"));
}

// The check of a proxy value is made once per value: every patch that reads
// the same value, first or later, gets the same outcome.
TEST_F(ProxyPatchTest, EveryPatchReadingAValueGetsItsCheck) {
  const std::string env_problem =
      "invalid proxy variable: httpProxy holds a character that /etc/environment cannot carry (#, \\, \" or ')";
  struct Case {
    const char* proxy;
    const char* error;  // nullptr: the value passes
  };
  for (const Case& c : {Case{R"({"httpProxy":"http://p:1/#x","systemWide":true})", env_problem.c_str()},
                        Case{R"({"httpProxy":"http://p:1/#x"})", nullptr},
                        Case{R"({"httpProxy":"http://p:1\n","systemWide":true})",
                             "invalid proxy variable: httpProxy holds a control character"}}) {
    vars_ = {{"proxy", c.proxy}};
    for (auto patch : {PatchSystemWideProxyKCPCommands, PatchHTTPProxyKCPFiles, PatchSystemWideProxyKCPCommands,
                       PatchHTTPProxyKCPCommands}) {
      Load(kKcpWithCommandsTemplate);
      const Status s = Run(patch);
      EXPECT_EQ(s ? "" : s.error().message(), c.error ? c.error : "") << c.proxy;
    }
  }
}

TEST_F(ProxyPatchTest, ErrorsAreWrappedAndLeaveTheTemplateAlone) {
  const std::string bad_class = R"({"machineDeployment":{"class":5}})";
  const std::string class_error = "could not get variable builtin.machineDeployment.class: invalid syntax";
  ExpectFailures({
      {"proxy does not decode",
       {{"proxy", R"({"httpProxy":5})"}},
       PatchHTTPProxyKCPFiles,
       nullptr,
       "could not load proxy variable: failed to unmarshal proxy variable: json: cannot unmarshal number"},
      {"system-wide proxy does not decode",
       {{"proxy", R"({"systemWide":"yes"})"}},
       PatchSystemWideProxyKCPCommands,
       nullptr,
       "could not load proxy variable: failed to unmarshal proxy variable: json: cannot unmarshal string"},
      {"builtin.cluster does not decode",
       {{"proxy", std::string(kPlainProxy)}, {"builtin", R"({"cluster":{"network":5}})"}},
       PatchHTTPProxyKCPCommands,
       nullptr,
       "could not load builtin.cluster.network variable: could not load builtin.cluster variable: failed to "
       "unmarshal builtin.cluster variable: json: cannot unmarshal number"},
      {"control character in httpProxy",
       {{"proxy", R"({"httpProxy":"http://p:1\nExecStartPre=/bin/x"})"}},
       PatchHTTPProxyKCPFiles,
       nullptr,
       "invalid proxy variable: httpProxy holds a control character"},
      {"control character in noProxy",
       {{"proxy", R"({"noProxy":["a","b\r"],"systemWide":true})"}},
       PatchSystemWideProxyKCPCommands,
       nullptr,
       "invalid proxy variable: noProxy[1] holds a control character"},
      {"jinja markup in httpsProxy",
       {{"proxy", R"({"httpsProxy":"http://p/{{ 7*7 }}"})"}},
       PatchHTTPProxyKCPCommands,
       nullptr,
       "invalid proxy variable: httpsProxy holds jinja markup ({{, {% or {#), which cloud-init would render when "
       "the node boots"},
      {"jinja comment in noProxy",
       {{"proxy", R"({"noProxy":["a{#"]})"}},
       PatchHTTPProxyKCPFiles,
       nullptr,
       "invalid proxy variable: noProxy[0] holds jinja markup ({{, {% or {#), which cloud-init would render when "
       "the node boots"},
      {"comment character for /etc/environment",
       {{"proxy", R"({"httpProxy":"http://p:1/#x","systemWide":true})"}},
       PatchSystemWideProxyKCPCommands,
       nullptr,
       "invalid proxy variable: httpProxy holds a character that /etc/environment cannot carry (#, \\, \" or ')"},
      {"quote for /etc/environment",
       {{"proxy", R"({"noProxy":["'a'"],"systemWide":true})"}},
       PatchSystemWideProxyKCPCommands,
       nullptr,
       "invalid proxy variable: noProxy[0] holds a character that /etc/environment cannot carry (#, \\, \" or ')"},
      {"proxy CA that is not Base64",
       {{"trust", R"({"additionalTrustedCAs":[{"name":"proxy","data":"-----BEGIN CERTIFICATE-----"}]})"}},
       PatchHTTPProxyCACertKCPFiles,
       nullptr,
       "invalid trust variable: additionalTrustedCAs[0].data is not standard Base64 text"},
      {"control-plane trust does not decode",
       {{"trust", R"({"additionalTrustedCAs":{}})"}},
       PatchHTTPProxyCACertKCPCommands,
       nullptr,
       "could not load trust variable: failed to unmarshal trust variable: json: cannot unmarshal object"},
      {"worker trust does not decode",
       {{"trust", R"({"additionalTrustedCAs":{}})"}, {"builtin", std::string(kLinuxWorkerBuiltin)}},
       nullptr,
       PatchHTTPProxyCACertKubeadmConfigFiles,
       "could not load trust variable: could not load trust variable: failed to unmarshal trust variable: json: "
       "cannot unmarshal object"},
      {"worker class unreadable, CA patch",
       {{"builtin", bad_class}},
       nullptr,
       PatchHTTPProxyCACertKubeadmConfigCommands,
       "could not load trust variable: " + class_error},
      {"worker class unreadable, proxy patch",
       {{"builtin", bad_class}},
       nullptr,
       PatchHTTPProxyKubeadmConfigFiles,
       class_error},
      {"worker class unreadable, system-wide patch",
       {{"builtin", bad_class}},
       nullptr,
       PatchSystemWideProxyKubeadmConfigCommands,
       class_error},
  });
}

}  // namespace
}  // namespace orlan::patches::network::proxy
