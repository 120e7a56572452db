// The package repository patches: the private repository's CA file, the
// commands, the removal of the default folder and their errors.
#include "patches/node/repository.hpp"

#include <gtest/gtest.h>

#include "support/fixture.hpp"

namespace orlan::patches::node {
namespace {

using orlan::testing::ErrorText;
using orlan::testing::J;
using orlan::testing::kBareWorkerTemplate;
using orlan::testing::kKcpWithCommandsTemplate;
using orlan::testing::kLinuxWorkerBuiltin;
using orlan::testing::kWindowsWorkerBuiltin;

// Bundles the three patches for each node kind, because the order of the resulting commands
// depends on the order in which the patches run.
class RepositoryPatchTest : public orlan::testing::PatchFixture {
 protected:
  // The control-plane patches in catalogue order: commands, then the file.
  void RunControlPlane() {
    // The removal patch goes first, so its command stands ahead of the two from the add patch. A
    // failing ASSERT returns from this helper only. The calling test goes on and its own checks
    // then run on a partly patched template.
    ASSERT_TRUE(Run(PatchRemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand));
    ASSERT_TRUE(Run(PatchAddCustomYELTRepositoryForKCPPreKubeadmCommand));
    ASSERT_TRUE(Run(PatchAddCustomYELTRepositoryForKCPFile));
  }
  // Same order as for the control plane. The worker patches also read the worker class from
  // builtin, so vars_ needs that variable before this is called.
  void RunWorker() {
    ASSERT_TRUE(Run(PatchRemoveDefaultYELTRepositoryFolderForKubeadmConfigPreKubeadmCommand));
    ASSERT_TRUE(Run(PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand));
    ASSERT_TRUE(Run(PatchAddCustomYELTRepositoryForKubeadmConfigFile));
  }
};

// The certificate text of the variable is expected unchanged as the content, since the encoding
// member already declares it as Base64. The expected value is parsed before comparing, so spacing
// in this text does not matter.
const char kCAFile[] =
    R"({"path":"/etc/ssl/certs/private-yelt-repository-ca.pem","permissions":"0444","encoding":"base64","content":"Q0EK"})";

TEST_F(RepositoryPatchTest, ControlPlaneCommandsAndFile) {
  struct Case {
    std::string name;
    VariableMap vars;
    // Only what the patches append. The command that the template already holds is put in front
    // when the expected list is built.
    std::vector<std::string> added_commands;
    bool file;
  };
  // Both the removal patch and the add patch append this command, which is why it appears twice
  // when both variables are set: once at the start and once after the rehash.
  const std::string rm = "rm -rf /etc/yum.repos.d/*";
  // The "!" turns the result of "which" around. If the script is not installed, the left side
  // succeeds and nothing more runs, so the line does not fail. If it is installed, the left side
  // fails and "||" runs it.
  const std::string rehash = "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh";
  // In the escaped case the raw string really holds backslashes before the quotes, and the
  // variable must still be read as the same record. A null flag counts as false. An empty object
  // and an empty certificate both mean no repository, with neither commands nor file, and are not
  // errors.
  const Case cases[] = {
      {"both set",
       {{"customYELTRepository", R"({"certificate":"Q0EK"})"}, {"removeDefaultYELTRepositoryFolder", "true"}},
       {rm, rehash, rm},
       true},
      {"certificate only", {{"customYELTRepository", R"({"certificate":"Q0EK"})"}}, {rehash, rm}, true},
      {"escaped quotes are cleaned up",
       {{"customYELTRepository", R"({\"certificate\":\"Q0EK\"})"}},
       {rehash, rm},
       true},
      {"remove only", {{"removeDefaultYELTRepositoryFolder", "true"}}, {rm}, false},
      {"remove false", {{"removeDefaultYELTRepositoryFolder", "false"}}, {}, false},
      {"remove null", {{"removeDefaultYELTRepositoryFolder", "null"}}, {}, false},
      {"empty object", {{"customYELTRepository", "{}"}}, {}, false},
      {"empty certificate", {{"customYELTRepository", R"({"certificate":""})"}}, {}, false},
      {"nothing", {}, {}, false},
  };
  for (const Case& c : cases) {
    // Reloaded for every case because the patches append, so commands of one case would otherwise
    // pile up in the next.
    Load(kKcpWithCommandsTemplate);
    vars_ = c.vars;
    RunControlPlane();
    // The template's own command must stay first. Whole arrays are compared, so a duplicate, a
    // missing entry or a changed order fails.
    json::array commands = {"echo first"};
    for (const auto& cmd : c.added_commands) commands.emplace_back(cmd);
    EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/preKubeadmCommands"), json::value(commands)) << c.name;
    // The template's own file stays ahead of the CA file in the same way, and it must be the only
    // entry when no certificate is given.
    json::array files = {J(R"({"path":"/etc/existing","content":"x"})")};
    if (c.file) files.push_back(J(kCAFile));
    EXPECT_EQ(At("/spec/template/spec/kubeadmConfigSpec/files"), json::value(files)) << c.name;
  }
}

// Checks the log in three states: both variables set, both absent, and a repository record that is
// present but empty.
TEST_F(RepositoryPatchTest, LogLines) {
  Load(kKcpWithCommandsTemplate);
  vars_ = {{"customYELTRepository", R"({"certificate":"Q0EK"})"}, {"removeDefaultYELTRepositoryFolder", "true"}};
  RunControlPlane();
  // The two commands are logged on one line, each in quotes and parted by a blank, in the order in
  // which they are appended.
  EXPECT_TRUE(Logged(
      R"([KCP]Setting AddCustomYELTRepository preKubeadmCommands: "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh" "rm -rf /etc/yum.repos.d/*")"));
  EXPECT_TRUE(Logged("[KCP]Setting AddCustomYELTRepository certificate file:\nQ0EK"));
  EXPECT_TRUE(
      Logged(R"([KCP]Setting RemoveDefaultYELTRepositoryFolder preKubeadmCommand: "rm -rf /etc/yum.repos.d/*")"));
  EXPECT_FALSE(Logged("variable customYELTRepository not found"));

  // Absent: each add patch logs it; an empty record logs nothing.
  log_.clear();
  Load(kKcpWithCommandsTemplate);
  vars_ = {};
  RunControlPlane();
  EXPECT_TRUE(Logged("variable customYELTRepository not found"));
  EXPECT_TRUE(Logged("variable removeDefaultYELTRepositoryFolder not found"));
  log_.clear();
  // The record is found but has no certificate, so neither the "not found" line nor a "Setting"
  // line may appear. The log was cleared just before, because the run without variables had
  // written the "not found" line.
  vars_ = {{"customYELTRepository", "{}"}};
  RunControlPlane();
  EXPECT_FALSE(Logged("variable customYELTRepository not found"));
  EXPECT_EQ(log_.find("AddCustomYELTRepository"), std::string::npos);
}

// Worker entries go directly under the template's spec, without the kubeadmConfigSpec level of the
// control plane.
TEST_F(RepositoryPatchTest, LinuxWorkerOnly) {
  Load(kBareWorkerTemplate);
  vars_ = {{"builtin", std::string(kLinuxWorkerBuiltin)},
           {"customYELTRepository", R"({"certificate":"Q0EK"})"},
           {"removeDefaultYELTRepositoryFolder", "true"}};
  RunWorker();
  EXPECT_EQ(At("/spec/template/spec/preKubeadmCommands"), J(R"(["rm -rf /etc/yum.repos.d/*",
                  "! which rehash_ca_certificates.sh 2>/dev/null || rehash_ca_certificates.sh",
                  "rm -rf /etc/yum.repos.d/*"])"));
  EXPECT_EQ(At("/spec/template/spec/files"), json::value(json::array{J(kCAFile)}));
  EXPECT_TRUE(Logged("[KubeadmConfig]Setting AddCustomYELTRepository certificate file:\nQ0EK"));
  EXPECT_TRUE(Logged(
      R"([KubeadmConfig]Setting RemoveDefaultYELTRepositoryFolder preKubeadmCommand: "rm -rf /etc/yum.repos.d/*")"));

  Load(kBareWorkerTemplate);
  // Only builtin is replaced. The certificate and the removal flag stay set, so the worker class
  // alone must keep all three patches from changing the freshly loaded template.
  vars_["builtin"] = std::string(kWindowsWorkerBuiltin);
  RunWorker();
  EXPECT_TRUE(Unchanged());
}

// Errors of the two variables and of the worker class, with the message prefix expected for each.
TEST_F(RepositoryPatchTest, Errors) {
  // Each entry names one patch to run, in the first slot for the control plane or in the second
  // for a worker, and leaves the other null. The Base64 check is made by the command patch as well
  // as by the file patch, so a bad certificate stops both. "abc" fails because padded Base64 comes
  // in groups of four characters, and a PEM text fails on its dashes.
  ExpectFailures({
      {"certificate not a text",
       {{"customYELTRepository", R"({"certificate":1})"}},
       PatchAddCustomYELTRepositoryForKCPFile,
       nullptr,
       "failed to unmarshal customYELTRepository variable: json: cannot unmarshal number"},
      {"repository not JSON",
       {{"customYELTRepository", "{"}},
       PatchAddCustomYELTRepositoryForKCPPreKubeadmCommand,
       nullptr,
       "failed to unmarshal customYELTRepository variable: "},
      {"remove flag not a boolean",
       {{"removeDefaultYELTRepositoryFolder", R"("yes")"}},
       PatchRemoveDefaultYELTRepositoryFolderForKCPPreKubeadmCommand,
       nullptr,
       "failed to unmarshal removeDefaultYELTRepositoryFolder variable: json: cannot unmarshal string"},
      {"worker class unreadable",
       {{"builtin", R"({"machineDeployment":{"class":1}})"}},
       nullptr,
       PatchAddCustomYELTRepositoryForKubeadmConfigFile,
       "could not get variable builtin.machineDeployment.class: invalid syntax"},
      {"worker certificate not a text",
       {{"builtin", std::string(kLinuxWorkerBuiltin)}, {"customYELTRepository", R"({"certificate":[]})"}},
       nullptr,
       PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand,
       "failed to unmarshal customYELTRepository variable: json: cannot unmarshal array"},
      // Written with encoding base64: cloud-init would stop at a pasted PEM.
      {"certificate pasted as PEM",
       {{"customYELTRepository",
         R"({"certificate":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"})"}},
       PatchAddCustomYELTRepositoryForKCPFile,
       nullptr,
       "invalid customYELTRepository variable: certificate is not standard Base64 text"},
      {"certificate pasted as PEM, worker commands",
       {{"builtin", std::string(kLinuxWorkerBuiltin)}, {"customYELTRepository", R"({"certificate":"abc"})"}},
       nullptr,
       PatchAddCustomYELTRepositoryForKubeadmConfigPreKubeadmCommand,
       "invalid customYELTRepository variable: certificate is not standard Base64 text"},
  });
}

}  // namespace
}  // namespace orlan::patches::node
