// The node user of control-plane and Linux worker templates.
#include "patches/user/user.hpp"

#include "support/fixture.hpp"

namespace orlan::patches::user {
namespace {

using testing::PatchTest;

constexpr std::string_view kKcpUsers = "/spec/template/spec/kubeadmConfigSpec/users";
constexpr std::string_view kWorkerUsers = "/spec/template/spec/users";

class UserTest : public PatchTest {};

TEST_F(UserTest, ControlPlaneGetsTheOneNodeUser) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"sshAuthorizedKeys":["ssh-ed25519 AAAA one","ssh-rsa BBBB two"]})",
       R"([{"name":"caplar","sudo":"ALL=(ALL) NOPASSWD:ALL","sshAuthorizedKeys":["ssh-ed25519 AAAA one","ssh-rsa BBBB two"]}])"},
      {"{}", R"([{"name":"caplar","sudo":"ALL=(ALL) NOPASSWD:ALL"}])"},
      {R"({"sshAuthorizedKeys":[]})", R"([{"name":"caplar","sudo":"ALL=(ALL) NOPASSWD:ALL"}])"},
  };
  for (const auto& [value, want] : cases) {
    Load(testing::kKcpTemplate);
    vars_ = {{"user", value}};
    auto tpl = Kcp();
    ASSERT_TRUE(PatchKcpUser(ctx_, tpl, vars_, holder_));
    EXPECT_EQ(At(kKcpUsers), J(want)) << value;
    ExpectPatchApplies();
  }
  EXPECT_NE(log_.find(R"("Setting kcp template users...")"), std::string::npos);
  EXPECT_EQ(log_.find("AAAA"), std::string::npos);
}

TEST_F(UserTest, AbsentOrInvalid) {
  auto tpl = Kcp();
  ASSERT_TRUE(PatchKcpUser(ctx_, tpl, vars_, holder_));
  EXPECT_TRUE(Unchanged());
  vars_ = {{"user", R"(["ssh-rsa AAAA"])"}};
  EXPECT_EQ(Text(PatchKcpUser(ctx_, tpl, vars_, holder_)),
            "unmarshal user variable: json: cannot unmarshal array into Go value of type User");
  EXPECT_TRUE(Unchanged());
  // Each key is written unquoted as a YAML list item of the user data.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"sshAuthorizedKeys":["ssh-ed25519 AAAA a\nssh-rsa BBBB b"]})",
       "invalid user variable: sshAuthorizedKeys[0] holds a line break or another control character"},
      {R"({"sshAuthorizedKeys":["ssh-ed25519 AAAA a","AAAA b"]})",
       "invalid user variable: sshAuthorizedKeys[1] does not start with a key type (such as ssh-ed25519) or key "
       "options"},
      {R"({"sshAuthorizedKeys":["ssh-rsa AAAA a: b"]})",
       "invalid user variable: sshAuthorizedKeys[0] holds \": \" or \" #\", which YAML reads as a mapping or a "
       "comment"},
      {R"({"sshAuthorizedKeys":["ssh-rsa AAAA {{ x }}"]})",
       "invalid user variable: sshAuthorizedKeys[0] holds jinja markup ({{, {% or {#), which cloud-init would "
       "render when the node boots"},
  };
  for (const auto& [user, want] : refused) {
    vars_ = {{"user", user}};
    EXPECT_EQ(Text(PatchKcpUser(ctx_, tpl, vars_, holder_)), want);
    EXPECT_TRUE(Unchanged());
  }
}

TEST_F(UserTest, OnlyLinuxWorkerPoolsGetTheUser) {
  struct Case {
    std::string builtin;
    bool changed;
  };
  const Case cases[] = {
      {R"({"machineDeployment":{"class":"orlan-worker"}})", true},
      {R"({"machineDeployment":{"class":"orlan-worker-windows"}})", false},
      {R"({"machineDeployment":{"class":"gpu-worker"}})", false},
      {R"({"controlPlane":{"version":"v1.32.5"}})", false},
  };
  for (const Case& c : cases) {
    Load(testing::kWorkerTemplate);
    vars_ = {{"user", R"({"sshAuthorizedKeys":["ssh-ed25519 AAAA k"]})"}, {"builtin", c.builtin}};
    auto tpl = Worker();
    ASSERT_TRUE(PatchWorkerUser(ctx_, tpl, vars_, holder_));
    if (c.changed) {
      EXPECT_EQ(At(kWorkerUsers),
                J(R"([{"name":"caplar","sudo":"ALL=(ALL) NOPASSWD:ALL","sshAuthorizedKeys":["ssh-ed25519 AAAA k"]}])"));
      ExpectPatchApplies();
    } else {
      EXPECT_TRUE(Unchanged()) << c.builtin;
    }
  }
  EXPECT_NE(log_.find(R"("Setting KubeadmConfigTemplate template users...")"), std::string::npos);

  vars_ = {{"user", "{}"}, {"builtin", R"({"machineDeployment":{"class":1}})"}};
  auto tpl = Worker();
  EXPECT_EQ(Text(PatchWorkerUser(ctx_, tpl, vars_, holder_)),
            "could not get variable builtin.machineDeployment.class: invalid syntax");
}

}  // namespace
}  // namespace orlan::patches::user
