// NTP servers on control-plane and Linux worker templates.
#include "patches/network/network.hpp"
#include "support/fixture.hpp"

namespace orlan::patches::network_test {
namespace {

using namespace orlan::testing;
using network::PatchNtpServersForKCP;
using network::PatchNtpServersForKubeadmConfig;

TEST(NtpServersTest, ControlPlaneGetsTheServersOrNothing) {
  struct Case {
    std::optional<std::string> ntp_servers;  // raw JSON; nullopt = absent
    std::string expected_ntp;                // "" = ntp left as it was
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"null", ""},
      {"[]", ""},
      // Order and duplicates kept; the earlier record (and its unknown member) is dropped.
      {R"(["a","b","a"])", R"({"servers":["a","b","a"],"enabled":true})"},
      // Backslash-escaped quotes are cleaned before decoding.
      {R"([\"time.example\"])", R"({"servers":["time.example"],"enabled":true})"},
  };
  for (const Case& c : cases) {
    const std::string before = R"({"ntp":{"servers":["old"],"enabled":false,"extra":1}})";
    json::value doc = KcpDoc(before);
    api::KubeadmControlPlaneTemplate tpl(doc.as_object());
    VariableMap vars;
    if (c.ntp_servers) vars["ntpServers"] = *c.ntp_servers;
    ASSERT_TRUE(PatchNtpServersForKCP(Context{}, tpl, vars, kHolder)) << c.ntp_servers.value_or("<absent>");
    const json::value expected = KcpDoc(c.expected_ntp.empty() ? before : R"({"ntp":)" + c.expected_ntp + "}");
    EXPECT_EQ(doc, expected) << c.ntp_servers.value_or("<absent>");
  }
}

TEST(NtpServersTest, LogsTheListAndFailsOnAText) {
  json::value doc = KcpDoc();
  api::KubeadmControlPlaneTemplate tpl(doc.as_object());
  {
    LogCapture log;
    ASSERT_TRUE(PatchNtpServersForKCP(Context{}, tpl, {{"ntpServers", R"(["a","b","a"])"}}, kHolder));
    EXPECT_TRUE(log.Has("set NTP servers: [a b a]")) << log.Text();
  }

  json::value untouched = KcpDoc();
  api::KubeadmControlPlaneTemplate tpl2(untouched.as_object());
  auto s = PatchNtpServersForKCP(Context{}, tpl2, {{"ntpServers", R"("a")"}}, kHolder);
  EXPECT_EQ(ErrorText(s),
            "unmarshal ntpServers variable: json: cannot unmarshal string into Go value of type []string");
  EXPECT_EQ(untouched, KcpDoc());

  // Each server is written unquoted as a YAML list item of the user data.
  const std::pair<std::string, std::string> refused[] = {
      {R"(["ntp1.example","ntp2.example\nruncmd:\n- touch /x"])",
       "invalid ntpServers variable: ntpServers[1] holds a line break or another control character"},
      {R"(["ntp1.example # x"])", "invalid ntpServers variable: ntpServers[0] is not a host name or an IP address"},
      {R"(["{{ 7*7 }}"])", "invalid ntpServers variable: ntpServers[0] is not a host name or an IP address"},
      {R"(["off"])",
       "invalid ntpServers variable: ntpServers[0] reads back in YAML as a boolean, null, number or date, not as text"},
  };
  for (const auto& [servers, want] : refused) {
    EXPECT_EQ(ErrorText(PatchNtpServersForKCP(Context{}, tpl2, {{"ntpServers", servers}}, kHolder)), want);
    EXPECT_EQ(untouched, KcpDoc());
  }
}

TEST(NtpServersTest, WorkerTemplatesOfTheLinuxClassOnly) {
  struct Case {
    std::optional<std::string> md_class;
    bool patched;
  };
  const Case cases[] = {{"orlan-worker", true}, {"orlan-worker-windows", false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    json::value doc = KctDoc();
    api::KubeadmConfigTemplate tpl(doc.as_object());
    const VariableMap vars = {{"ntpServers", R"(["ntp1","ntp2"])"},
                              {"builtin", Builtin{.cp_version = "v1.30.1", .md_class = c.md_class}.Json()}};
    ASSERT_TRUE(PatchNtpServersForKubeadmConfig(Context{}, tpl, vars, kHolder));
    EXPECT_EQ(doc, KctDoc(c.patched ? R"({"ntp":{"servers":["ntp1","ntp2"],"enabled":true}})" : "{}"))
        << c.md_class.value_or("<none>");
  }

  // The class must be a text; the accessor's error comes back unchanged, and a
  // wrong ntpServers on a Linux worker fails as on the control plane.
  json::value doc = KctDoc();
  api::KubeadmConfigTemplate tpl(doc.as_object());
  EXPECT_EQ(ErrorText(PatchNtpServersForKubeadmConfig(
                Context{}, tpl, {{"builtin", R"({"machineDeployment":{"class":1}})"}, {"ntpServers", "[]"}}, kHolder)),
            "could not get variable builtin.machineDeployment.class: invalid syntax");
  EXPECT_EQ(
      ErrorText(PatchNtpServersForKubeadmConfig(
          Context{}, tpl, {{"builtin", Builtin{.md_class = "orlan-worker"}.Json()}, {"ntpServers", "{}"}}, kHolder)),
      "unmarshal ntpServers variable: json: cannot unmarshal object into Go value of type []string");
  EXPECT_EQ(doc, KctDoc());
}

}  // namespace
}  // namespace orlan::patches::network_test
