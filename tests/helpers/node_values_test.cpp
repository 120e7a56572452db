// Checks of the values that the node reads back.
#include "helpers/node_values.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orlan::helpers {
namespace {

using Check = std::function<std::optional<std::string_view>(std::string_view)>;

struct Case {
  std::string value;
  bool accepted;
};

void ExpectCases(const Check& check, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto problem = check(c.value);
    EXPECT_EQ(!problem.has_value(), c.accepted) << '"' << c.value << "\": " << problem.value_or("accepted");
  }
}

TEST(NodeValuesTest, PlainYAMLItems) {
  // Each refused text would not read back from "- text" as the same string.
  ExpectCases(PlainYAMLItemProblem, {
                                        {"ntp1.corp.example", true},
                                        {"ssh-ed25519 AAAA user@host", true},
                                        {"a:b", true},
                                        {"a#b", true},
                                        {"2001:db8::1", true},
                                        {"10.0.0.1", true},
                                        {"1:2:3:4:5:6:7:8", false},  // base-60 integer
                                        {"0bad.example", true},
                                        {"", false},
                                        {"a\nruncmd:", false},
                                        {"a\tb", false},
                                        {"caf\xc3\xa9", false},
                                        {" a", false},
                                        {"a ", false},
                                        {"-a", false},
                                        {"*alias", false},
                                        {"&anchor", false},
                                        {"!tag", false},
                                        {"'q'", false},
                                        {"\"\"", false},
                                        {"%x", false},
                                        {"@x", false},
                                        {"`x", false},
                                        {"{a", false},
                                        {"a: b", false},
                                        {"a:", false},
                                        {"a #b", false},
                                        {"on", false},
                                        {"Off", false},
                                        {"YES", false},
                                        {"n", false},
                                        {"null", false},
                                        {"~", false},
                                        {"<<", false},
                                        {"123", false},
                                        {"-1_000", false},
                                        {"1.5", false},
                                        {".5", false},
                                        {"1.", false},
                                        {"1e3", false},
                                        {"1.5e+3", false},
                                        {"0x1F", false},
                                        {"0o17", false},
                                        {"1:30", false},
                                        {"1:30.5", false},
                                        {".inf", false},
                                        {".NaN", false},
                                        {"2024-01-02", false},
                                        {"2024-1-2T10:00:00", false},
                                        {"a{{ 7*7 }}", false},
                                    });
}

TEST(NodeValuesTest, NTPServers) {
  ExpectCases(NTPServerProblem, {
                                    {"ntp1.corp.example", true},
                                    {"time.example.", true},
                                    {"pool_ntp.example", true},
                                    {"10.0.0.123", true},
                                    {"2001:db8::123", true},
                                    {"fe80::1", true},
                                    {"ntp1.corp.example\nruncmd:\n- touch /x", false},
                                    {"ntp1.corp.example: x", false},
                                    {"-ntp.example", false},
                                    {"a..b", false},
                                    {"ntp.example/x", false},
                                    {"{{ 7*7 }}", false},
                                    {"on", false},   // a host name that YAML reads as a boolean
                                    {"123", false},  // and one read as a number
                                    {"::1", false},  // an address starting with a YAML indicator
                                    {"", false},
                                });
}

TEST(NodeValuesTest, SSHAuthorizedKeys) {
  ExpectCases(SSHAuthorizedKeyProblem, {
                                           {"ssh-ed25519 AAAA user@host", true},
                                           {"ssh-rsa AAAA", true},
                                           {"ecdsa-sha2-nistp256 AAAA host", true},
                                           {"sk-ssh-ed25519@openssh.com AAAA", true},
                                           {"ssh-ed25519-cert-v01@openssh.com AAAA", true},
                                           {"restrict ssh-ed25519 AAAA", true},
                                           {"no-pty,no-agent-forwarding ssh-rsa AAAA x", true},
                                           {"ssh-ed25519 AAAA a\nssh-rsa BBBB b", false},
                                           {"AAAAC3NzaC1lZDI1NTE5 user", false},
                                           {"restrict AAAA", false},
                                           {"ssh-", false},
                                           {"ssh-ed25519 AAAA #old", false},
                                           {"ssh-ed25519 AAAA {{ x }}", false},
                                           {"", false},
                                       });
}

TEST(NodeValuesTest, Base64) {
  ExpectCases(Base64Problem, {
                                 {"Q0E=", true},
                                 {"Q0E+Lw==", true},
                                 {"aGVsbG8K", true},
                                 {"", false},
                                 {"Q0E", false},
                                 {"Q0E=\n", false},
                                 {"Q0 E", false},
                                 {"Q0E-", false},  // URL-safe alphabet
                                 {"Q===", false},
                                 {"Q=E=", false},
                                 {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false},
                                 {"kind: Configuration\n", false},
                             });
}

TEST(NodeValuesTest, Base64Content) {
  EXPECT_EQ(DecodeBase64("aGVsbG8K"), "hello\n");
  EXPECT_EQ(DecodeBase64("Q0E+Lw=="), "CA>/");
  EXPECT_EQ(DecodeBase64("AP8="), std::string("\0\xff", 2));
  EXPECT_EQ(DecodeBase64("Q0E"), std::nullopt);
  EXPECT_EQ(DecodeBase64(""), std::nullopt);
  struct Row {
    std::string a, b;
    bool same;
  };
  const Row rows[] = {
      {"Q0E=", "Q0E=", true},
      {"Q0E=", "Q0F=", true},  // the unused low bits of the last character differ
      {"Q0E=", "Q0I=", false},
      {"Q0E=", "Q0E=Q0E=", false},
      {"not base64", "not base64", true},  // equal texts, whatever they hold
      {"not base64", "Q0E=", false},
  };
  for (const Row& r : rows) EXPECT_EQ(SameBase64Content(r.a, r.b), r.same) << r.a << " / " << r.b;
}

TEST(NodeValuesTest, KubeletArguments) {
  ExpectCases(KubeletArgumentProblem, {
                                          {"110", true},
                                          {"TLS_A,TLS_B", true},
                                          {"key=value,k2=v2", true},
                                          {"", true},
                                          {"110 --v=9", false},
                                          {"a\tb", false},
                                          {"a\n", false},
                                          {"C:\\var\\lib\\kubelet", true},
                                          {"{{ x }}", false},
                                      });
}

TEST(NodeValuesTest, NodeLabels) {
  ExpectCases(NodeLabelProblem, {
                                    {"env=prod", true},
                                    {"workload.orlan.example/pool=general", true},
                                    {"gpu=", true},
                                    {"gpu", false},
                                    {"node.kubernetes.io/exclude-from-external-load-balancers=", true},
                                    {"kubelet.kubernetes.io/x=y", true},
                                    {"sub.node.kubernetes.io/x=y", true},
                                    {"topology.kubernetes.io/zone=zone-a", true},
                                    {"kubernetes.io/hostname=h", true},
                                    {"node-role.kubernetes.io/worker=", false},
                                    {"kubernetes.io/role=x", false},
                                    {"example.k8s.io/x=y", false},
                                    {"k8s.io/x=y", false},
                                    {"Upper.example/x=y", false},
                                    {"a/b/c=d", false},
                                    {"-a=b", false},
                                    {"a=b c", false},
                                    {"a=b,c=d", false},
                                    {"a=-b", false},
                                    {"a={#", false},
                                    {"=v", false},
                                    {std::string(64, 'a') + "=v", false},
                                    {"a=" + std::string(64, 'v'), false},
                                });
}

TEST(NodeValuesTest, PodSecurityVersions) {
  ExpectCases(PodSecurityVersionProblem, {
                                             {"latest", true},
                                             {"v1.28", true},
                                             {"v1.0", true},
                                             {"1.28", false},
                                             {"v1.28.0", false},
                                             {"v2.1", false},
                                             {"v1.028", false},
                                             {"Latest", false},
                                             {"", false},
                                         });
}

TEST(NodeValuesTest, NamespaceNames) {
  ExpectCases(NamespaceNameProblem, {
                                        {"kube-system", true},
                                        {"a", true},
                                        {"0team-1", true},
                                        {std::string(63, 'a'), true},
                                        {std::string(64, 'a'), false},
                                        {"", false},
                                        {"~", false},
                                        {"- a", false},
                                        {"a: b", false},
                                        {"#x", false},
                                        {"'a'", false},
                                        {"a\tb", false},
                                        {"a\nb", false},
                                        {"caf\xc3\xa9", false},
                                        {"Kube-System", false},
                                        {"-a", false},
                                        {"a-", false},
                                        {"a.b", false},
                                        {"a_b", false},
                                    });
}

TEST(NodeValuesTest, ImageTags) {
  ExpectCases(ImageTagProblem, {
                                   {"v0.8.9", true},
                                   {"latest", true},
                                   {"_x", true},
                                   {"1.2.3-rc.1_build", true},
                                   {std::string(128, 'a'), true},
                                   {std::string(129, 'a'), false},
                                   {std::string(6000, 'a'), false},
                                   {"", false},
                                   {".x", false},
                                   {"-x", false},
                                   {"v1 2", false},
                                   {"v1\n", false},
                                   {"v1:2", false},
                                   {"v1#2", false},
                                   {"v1%2", false},
                                   {"\"v1\"", false},
                                   {"v1@sha256", false},
                                   {"v1/x", false},
                                   {"v\xc3\xa9", false},
                               });
}

TEST(NodeValuesTest, EnvironmentFileValues) {
  ExpectCases(EnvironmentFileProblem, {
                                          {"http://user:pa%20ss@proxy:3128/?a=b&c", true},
                                          {"*.corp.example,10.0.0.0/8", true},
                                          {"http://p/#x", false},
                                          {"http://p\\", false},
                                          {"'a'", false},
                                          {"\"a\"", false},
                                          {"a\nb", false},
                                      });
}

TEST(NodeValuesTest, NewJinjaMarkupIsFoundAndNamed) {
  const json::value before = json::parse(R"({"name":"{{ local_hostname }}",
      "cmds":["hostnamectl set-hostname {{ ds.meta_data.hostname }}"],"args":{"node-labels":"a={{ x }}"}})");
  const std::vector<std::string> known = JinjaMarkupTexts(before);
  EXPECT_EQ(known.size(), 3u);

  struct Row {
    std::string name;
    std::string after;
    std::optional<std::string> path;
  };
  const Row rows[] = {
      {"unchanged", json::serialize(before), std::nullopt},
      {"text appended to the template's own", R"({"args":{"node-labels":"a={{ x }},b=c"}})", std::nullopt},
      {"a copy of the template's own", R"({"other":["{{ local_hostname }}"]})", std::nullopt},
      {"a new expression", R"({"cmds":["ok","export P=http://p/{{ 7*7 }}"]})", "cmds[1]"},
      {"a new comment", R"({"files":[{"content":"x"},{"content":"a {# b"}]})", "files[1].content"},
      {"a statement next to the template's own", R"({"args":{"node-labels":"a={{ x }},{% if 1 %}"}})",
       "args.node-labels"},
      {"braces that are no markup", R"({"a":"{ a }","b":"${X}","c":"{}"})", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(FindNewJinjaMarkup(json::parse(r.after), known), r.path) << r.name;

  const VariableMap vars = {{"apiServerExtraArgs", R"({"a":"{{ 7*7 }}"})"}, {"proxy", R"({"httpProxy":"x"})"}};
  EXPECT_EQ(NewJinjaMarkupError(vars, "spec.x", "a").message(),
            "invalid apiServerExtraArgs variable: the value written to spec.x.a holds jinja markup ({{, {% or {#), "
            "which cloud-init would render when the node boots");
  EXPECT_EQ(NewJinjaMarkupError({}, "spec.x", "a").message(),
            "invalid value written to spec.x.a: holds jinja markup ({{, {% or {#), which cloud-init would render "
            "when the node boots");
}

}  // namespace
}  // namespace orlan::helpers
