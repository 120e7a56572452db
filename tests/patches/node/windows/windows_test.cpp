/*
 * Checks the seven patches that fit a KubeadmConfigTemplate to Windows nodes, by comparing JSON
 * values, error texts and captured log lines. A test parses a template literal, builds the
 * variables with Vars and hands both to Run for one patch or to RunWindowsGroups for all seven.
 * The patches edit the parsed value in place, so the test reads its results back from that same
 * value, mostly through Spec, Strings and FilePaths. The fixture points the logger at one string
 * for the whole test, and tests that look at the log in a loop clear it before each run. Expected
 * messages go through Quoted, because Messages returns the captured ones still in quotes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "patches/node/windows/windows.hpp"
#include "patches/patches.hpp"
#include "util/gofmt.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/resources.hpp"

namespace orlan::patches::node::windows {
namespace {

// The two builtins differ only in the class, so a difference in outcome between them comes from
// the class and not from the version.
constexpr std::string_view kWindowsBuiltin =
    R"({"machineDeployment":{"class":"orlan-worker-windows","version":"v1.30.2"}})";
constexpr std::string_view kLinuxBuiltin = R"({"machineDeployment":{"class":"orlan-worker","version":"v1.30.2"}})";

// A Windows pool's template as an earlier Linux-oriented pass may leave it: a
// file, three pre-kubeadm commands, a post-kubeadm command, a user and join
// arguments meant for Linux nodes.
constexpr std::string_view kFilledTemplate = R"({
  "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmConfigTemplate",
  "metadata": {"name": "win-pool", "namespace": "default"},
  "spec": {"template": {"spec": {
    "format": "cloud-config",
    "files": [{"path": "/etc/existing.conf", "owner": "root:root", "content": "x"}],
    "preKubeadmCommands": ["hostnamectl set-hostname node", "systemctl restart containerd", "echo done"],
    "postKubeadmCommands": ["echo joined"],
    "users": [{"name": "someone", "sudo": "ALL=(ALL) ALL"}],
    "joinConfiguration": {
      "discovery": {"bootstrapToken": {"apiServerEndpoint": "10.0.0.1:6443"}},
      "nodeRegistration": {
        "criSocket": "unix:///run/containerd/containerd.sock",
        "kubeletExtraArgs": {
          "tls-cipher-suites": "TLS_AES_128_GCM_SHA256",
          "register-with-taints": "dedicated=gpu:NoExecute",
          "eviction-hard": "memory.available<500Mi"
        }
      }
    }
  }}}
})";

// The spec is present but empty, which makes the patches create the fields they need instead of
// editing existing ones.
constexpr std::string_view kEmptyTemplate = R"({
  "apiVersion": "bootstrap.cluster.x-k8s.io/v1beta1",
  "kind": "KubeadmConfigTemplate",
  "spec": {"template": {"spec": {}}}
})";

// Full expected text of the script files. The comparison is exact, so a change of a space or line
// break in the patch must be made here too.
const std::string kPreventUpdates = R"(Set-Service -Name "wuauserv" -StartupType Disabled -Status Stopped)";
const std::string kDisableFirewall =
    "# Disable firewall for SSH and OVS access\nSet-NetFirewallProfile -Profile Domain,Public,Private -Enabled False";
const std::string kVerdinCleanup =
    "stop-service verdin-agent -ErrorAction SilentlyContinue\nC:\\k\\verdin\\Clean-VerdinNetwork.ps1";

// The order matters: the tests compare the whole command list, and these two stand before the
// Verdin commands. Both scripts they start are among the files that the file patch adds under
// C:\k.
const std::vector<std::string> kHardeningCommands = {
    "powershell c:/k/prevent_windows_updates.ps1 -ExecutionPolicy Bypass",
    "powershell c:/k/disable_firewall.ps1",
};
// Only two of the three Verdin scripts are started here. verdin_cleanup.ps1 is written to the node
// as a file but has no command of its own in this list.
const std::vector<std::string> kVerdinCommands = {
    "powershell C:/Temp/verdin.ps1 -ExecutionPolicy Bypass",
    "powershell C:/k/register_verdin_cleanup.ps1 -ExecutionPolicy Bypass",
};

// A parse failure is recorded without ending the test, since the fatal ASSERT macros cannot be
// used in a function that returns a value. The caller then goes on with a default-constructed
// value.
json::value Parse(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// Each argument is raw JSON text, so a string needs its own quotes, as in R"("verdin")". Passing
// nullopt leaves the variable out altogether, which the patches treat differently from a variable
// holding "" or null.
VariableMap Vars(std::optional<std::string_view> builtin, std::optional<std::string_view> cni = std::nullopt,
                 std::optional<std::string_view> user = std::nullopt) {
  VariableMap vars;
  if (builtin) vars.emplace("builtin", *builtin);
  if (cni) vars.emplace("cni", *cni);
  if (user) vars.emplace("user", *user);
  return vars;
}

// Returns a reference into tpl, so tpl must outlive it, and it should be fetched after the patches
// have run. It is read-only; a test that prepares the spec has to walk the path itself.
const json::object& Spec(const json::value& tpl) { return tpl.at("spec").at("template").at("spec").as_object(); }

// A missing key and an empty array both give an empty list, so a test that must tell them apart
// has to compare the JSON itself.
std::vector<std::string> Strings(const json::object& spec, std::string_view key) {
  std::vector<std::string> out;
  if (const json::array* a = FindArray(spec, key)) {
    for (const auto& v : *a) out.emplace_back(v.as_string());
  }
  return out;
}

// Reads only the paths, in list order. The contents are compared separately in
// FileEntriesHoldExactContents.
std::vector<std::string> FilePaths(const json::object& spec) {
  std::vector<std::string> out;
  if (const json::array* a = FindArray(spec, "files")) {
    for (const auto& f : *a) out.emplace_back(f.at("path").as_string());
  }
  return out;
}

// The messages of the captured log lines, in order, as the logger quotes them.
std::vector<std::string> Messages(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    std::string_view line(captured.data() + start, end - start);
    // The first "] " on the line ends the logger's prefix, and the 2 steps over those two
    // characters. The message keeps its surrounding quotes. A line is expected to hold this mark
    // and to end in a newline.
    out.emplace_back(line.substr(line.find("] ") + 2));
    start = end + 1;
  }
  return out;
}

// Several messages end in a newline. Quoting turns it into an escape, so such a message still
// fills a single captured line, and the expected text has to be quoted the same way to match.
std::vector<std::string> Quoted(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(gofmt::Quote(m));
  return out;
}

class WindowsPatchesTest : public ::testing::Test {
 protected:
  // The sink is a pointer to a member of this fixture, so TearDown must reset it before the
  // fixture is destroyed, or the logger would keep writing to a dead string.
  void SetUp() override { log::SetSinkForTesting(&log_); }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  // Runs the seven patches grouped as the worker catalogue runs them (its four
  // Windows groups, in order); a failing entry ends its group. Returns the
  // entries' errors.
  std::vector<std::string> RunWindowsGroups(json::value& tpl, const VariableMap& vars) {
    using Group = std::vector<std::pair<std::string, KubeadmConfigPatchFunc>>;
    // The order of groups and entries decides the order of log lines, added files and added
    // commands that the tests expect. The Verdin patches come second in their groups, so their
    // entries land after the general Windows ones.
    const std::vector<Group> groups = {
        {{"WindowsForKubeadmConfigFile", PatchWindowsForKubeadmConfigFile},
         {"WindowsVerdinForKubeadmConfigFile", PatchWindowsVerdinForKubeadmConfigFile}},
        {{"WindowsForKubeadmConfigPreKubeadmCommand", PatchWindowsForKubeadmConfigPreKubeadmCommand}},
        {{"WindowsForKubeadmConfigPostKubeadmCommand", PatchWindowsForKubeadmConfigPostKubeadmCommand},
         {"WindowsVerdinForKubeadmConfigPostKubeadmCommand", PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand}},
        {{"WindowsForKubeadmConfigJoinConfiguration", PatchWindowsForKubeadmConfigJoinConfiguration},
         {"WindowsForKubeadmConfigUsers", PatchWindowsForKubeadmConfigUsers}},
    };
    std::vector<std::string> errors;
    for (const auto& group : groups) {
      for (const auto& [name, patch] : group) {
        if (Status s = Run(patch, tpl, vars); !s) {
          errors.push_back(name + ": " + s.error().message());
          // Leaves only the inner loop. If the Windows file patch fails, the Verdin file patch is
          // skipped, but the command, join and user groups still run and can add errors of their
          // own.
          break;
        }
      }
    }
    return errors;
  }

  Status Run(KubeadmConfigPatchFunc patch, json::value& tpl, const VariableMap& vars) {
    // The view wraps tpl's own object, so what the patch writes shows up in the caller's value.
    // as_object requires tpl to be an object, which both template literals are.
    api::KubeadmConfigTemplate view(tpl.as_object());
    return patch(ctx_, view, vars, holder_);
  }

  Context ctx_;
  runtime::HolderReference holder_{"cluster.x-k8s.io/v1beta2", "MachineDeployment", "default", "win-pool", ""};
  // Collects the output of all runs within a test until it is cleared, so a loop that checks
  // messages must clear it before each case.
  std::string log_;
};

// Linux pools, control-plane templates (no machineDeployment builtin), a
// missing builtin and a class that differs in letter case are not Windows pools.
TEST_F(WindowsPatchesTest, OtherClassesAreLeftUnchanged) {
  // The third entry differs from the Windows class only in its capitals and shows that the
  // comparison is case-sensitive. The last one leaves the builtin variable out, which must count
  // as "not Windows" and not as an error.
  const std::optional<std::string_view> builtins[] = {
      kLinuxBuiltin,
      R"({"controlPlane":{"version":"v1.30.2"}})",
      R"({"machineDeployment":{"class":"Orlan-Worker-Windows"}})",
      std::nullopt,
  };
  for (const auto& builtin : builtins) {
    for (std::string_view text : {kFilledTemplate, kEmptyTemplate}) {
      json::value tpl = Parse(text);
      // A deep copy taken before the run. The patches work on tpl in place, so without it there
      // would be nothing to compare with.
      const json::value before = tpl;
      log_.clear();
      // Both cni and user hold values that would cause changes in a Windows pool, so the class
      // alone has to keep the patches from acting.
      const auto errors =
          RunWindowsGroups(tpl, Vars(builtin, R"("verdin")", R"({"sshAuthorizedKeys":["ssh-ed25519 AAAA k"]})"));
      EXPECT_TRUE(errors.empty()) << builtin.value_or("<none>");
      EXPECT_EQ(tpl, before) << builtin.value_or("<none>");
      // An empty log shows that the class is tested before anything is reported; not even a
      // message about a variable may appear.
      EXPECT_EQ(log_, "") << builtin.value_or("<none>");
    }
  }
}

// The cni value decides the Verdin files and commands; everything else is the
// same for every Windows pool.
TEST_F(WindowsPatchesTest, WindowsPoolFilesCommandsAndLogsByCni) {
  struct Case {
    std::optional<std::string_view> cni;
    bool verdin;
  };
  // Only the exact text "verdin" switches the Verdin parts on. The capitalised form, another name,
  // an empty string and an absent variable all leave them out, and only the absent one is logged.
  const Case cases[] = {
      {R"("verdin")", true}, {R"("Verdin")", false}, {R"("calico")", false}, {R"("")", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cni.value_or("<absent>"));
    json::value tpl = Parse(kFilledTemplate);
    log_.clear();
    // The user variable is given with an empty key list so that the users patch logs its normal
    // message instead of "variable user not found".
    ASSERT_TRUE(RunWindowsGroups(tpl, Vars(kWindowsBuiltin, c.cni, R"({"sshAuthorizedKeys":[]})")).empty());
    const json::object& spec = Spec(tpl);

    // The expected lists start with what the template already held, because files and
    // postKubeadmCommands are appended to, unlike preKubeadmCommands, which is replaced.
    std::vector<std::string> paths = {"/etc/existing.conf", R"(C:\k\prevent_windows_updates.ps1)",
                                      R"(C:\k\disable_firewall.ps1)"};
    std::vector<std::string> post = {"echo joined"};
    post.insert(post.end(), kHardeningCommands.begin(), kHardeningCommands.end());
    if (c.verdin) {
      paths.insert(paths.end(),
                   {R"(C:\Temp\verdin.ps1)", R"(C:\k\verdin_cleanup.ps1)", R"(C:\k\register_verdin_cleanup.ps1)"});
      post.insert(post.end(), kVerdinCommands.begin(), kVerdinCommands.end());
    }
    EXPECT_EQ(FilePaths(spec), paths);
    EXPECT_EQ(Strings(spec, "postKubeadmCommands"), post);

    std::vector<std::string> messages = {"[KubeadmConfig]Setting Windows files\n"};
    // An empty string holds the place of a message that is not expected, so the Verdin messages
    // keep the indexes 1 and 4 in every case.
    messages.push_back(c.verdin ? "[KubeadmConfig]Setting Windows Verdin files\n" : "");
    messages.push_back("[KubeadmConfig]Setting Windows preKubeadmCommands \n");
    messages.push_back("[KubeadmConfig]Setting Windows postKubeadmCommands\n");
    messages.push_back(c.verdin ? "[KubeadmConfig]Setting Windows Verdin postKubeadmCommands\n" : "");
    messages.push_back("[KubeadmConfig]Setting Windows Join Configuration \n");
    messages.push_back("[KubeadmConfig]Setting Windows user information \n");
    // The file patch and the command patch each look up cni, so its absence is reported twice.
    // That gives 7 messages for verdin and for an absent cni, but 5 for calico, where the two
    // placeholders are erased below.
    if (!c.cni) {
      messages[1] = "variable cni not found";
      messages[4] = "variable cni not found";
    }
    std::erase(messages, "");
    EXPECT_EQ(Messages(log_), Quoted(messages));
  }
}

// Files carry only path and content; the added ones follow the existing entry
// exactly, the two scripts being the resource files.
TEST_F(WindowsPatchesTest, FileEntriesHoldExactContents) {
  json::value tpl = Parse(kFilledTemplate);
  ASSERT_TRUE(RunWindowsGroups(tpl, Vars(kWindowsBuiltin, R"("verdin")")).empty());
  json::array want;
  want.push_back(Parse(R"({"path": "/etc/existing.conf", "owner": "root:root", "content": "x"})"));
  // Builds an entry with exactly two members. An owner or permissions field added by the patch
  // would make the comparison fail, while the existing entry must keep its owner.
  auto file = [&want](std::string_view path, std::string_view content) {
    json::object f;
    f["path"] = path;
    f["content"] = content;
    want.push_back(std::move(f));
  };
  file(R"(C:\k\prevent_windows_updates.ps1)", kPreventUpdates);
  file(R"(C:\k\disable_firewall.ps1)", kDisableFirewall);
  file(R"(C:\Temp\verdin.ps1)", resources::Get("windows/verdin.ps1"));
  file(R"(C:\k\verdin_cleanup.ps1)", kVerdinCleanup);
  file(R"(C:\k\register_verdin_cleanup.ps1)", resources::Get("windows/register_verdin_cleanup.ps1"));
  EXPECT_EQ(Spec(tpl).at("files"), json::value(want));
  // The comparison above reads the same resources as the patch, so it would also hold if both
  // sides were empty. These two checks rule that out.
  EXPECT_FALSE(resources::Get("windows/verdin.ps1").empty());
  EXPECT_FALSE(resources::Get("windows/register_verdin_cleanup.ps1").empty());
}

// Whatever stood in preKubeadmCommands is dropped for the two hosts-file commands.
TEST_F(WindowsPatchesTest, PreKubeadmCommandsAreReplacedByTheHostsFile) {
  // The order is essential: the first command uses > and starts the file anew, then adds a line
  // break with "echo."; the second uses >> and appends. Swapped, the IPv4 line would be
  // overwritten. The hostname placeholder must reach the template as literal text.
  const std::vector<std::string> want = {
      R"(echo | set /p="::1         ipv6-localhost ipv6-loopback localhost6 localhost6.localdomain6" > C:\etc\hosts & echo. >> C:\etc\hosts)",
      R"(echo | set /p="127.0.0.1   {{ ds.meta_data.hostname }} localhost localhost.localdomain localhost4 localhost4.localdomain4" >> C:\etc\hosts)",
  };
  // The filled template brings three commands and the empty one none, yet both must end with the
  // same two, which shows replacement rather than appending.
  for (std::string_view text : {kFilledTemplate, kEmptyTemplate}) {
    json::value tpl = Parse(text);
    ASSERT_TRUE(Run(PatchWindowsForKubeadmConfigPreKubeadmCommand, tpl, Vars(kWindowsBuiltin)));
    EXPECT_EQ(Strings(Spec(tpl), "preKubeadmCommands"), want);
  }
}

// The patch sets criSocket, name and the register-with-taints argument and removes
// tls-cipher-suites. Members it does not own, such as discovery, the empty taints list and
// eviction-hard, must survive.
TEST_F(WindowsPatchesTest, JoinConfigurationUsesTheNamedPipeTaintAndHostName) {
  struct Case {
    const char* name;
    const char* join_before;  // nullptr: no joinConfiguration
    const char* join_after;
  };
  const Case cases[] = {
      {"created when absent", nullptr,
       R"({"nodeRegistration":{"criSocket":"npipe:////./pipe/containerd-containerd",
           "kubeletExtraArgs":{"register-with-taints":"os=windows:NoSchedule"},
           "name":"{{ ds.meta_data.hostname }}"}})"},
      {"cipher suites dropped, taint replaced, other arguments kept",
       R"({"discovery":{"bootstrapToken":{"apiServerEndpoint":"10.0.0.1:6443"}},
           "nodeRegistration":{"criSocket":"unix:///run/containerd/containerd.sock","name":"node-1",
             "taints":[],
             "kubeletExtraArgs":{"tls-cipher-suites":"TLS_AES_128_GCM_SHA256",
               "register-with-taints":"dedicated=gpu:NoExecute","eviction-hard":"memory.available<500Mi"}}})",
       R"({"discovery":{"bootstrapToken":{"apiServerEndpoint":"10.0.0.1:6443"}},
           "nodeRegistration":{"criSocket":"npipe:////./pipe/containerd-containerd","name":"{{ ds.meta_data.hostname }}",
             "taints":[],
             "kubeletExtraArgs":{"register-with-taints":"os=windows:NoSchedule",
               "eviction-hard":"memory.available<500Mi"}}})"},
      {"only the cipher suites", R"({"nodeRegistration":{"kubeletExtraArgs":{"tls-cipher-suites":"TLS_A"}}})",
       R"({"nodeRegistration":{"kubeletExtraArgs":{"register-with-taints":"os=windows:NoSchedule"},
           "criSocket":"npipe:////./pipe/containerd-containerd","name":"{{ ds.meta_data.hostname }}"}})"},
      {"empty records from a conversion", R"({"nodeRegistration":{}})",
       R"({"nodeRegistration":{"criSocket":"npipe:////./pipe/containerd-containerd",
           "kubeletExtraArgs":{"register-with-taints":"os=windows:NoSchedule"},
           "name":"{{ ds.meta_data.hostname }}"}})"},
  };
  for (const auto& c : cases) {
    json::value tpl = Parse(kEmptyTemplate);
    if (c.join_before != nullptr) {
      // Inserted before the run and only when the case has a starting value, so the first case
      // really has no joinConfiguration member for the patch to find.
      tpl.at("spec").at("template").at("spec").as_object()["joinConfiguration"] = Parse(c.join_before);
    }
    log_.clear();
    ASSERT_TRUE(Run(PatchWindowsForKubeadmConfigJoinConfiguration, tpl, Vars(kWindowsBuiltin))) << c.name;
    // Looked up afresh: writing through the view may move members of the template.
    const json::object& spec = Spec(tpl);
    EXPECT_EQ(spec.at("joinConfiguration"), Parse(c.join_after)) << c.name;
    // The spec began empty, so a size of 1 proves that the patch adds joinConfiguration and
    // nothing beside it.
    EXPECT_EQ(spec.size(), 1u) << c.name;
    EXPECT_EQ(Messages(log_), Quoted({"[KubeadmConfig]Setting Windows Join Configuration \n"})) << c.name;
  }
}

// When the variable is present the list is replaced, not extended, so the template's "someone"
// disappears. When it is absent the list stays as it was and the patch still succeeds.
TEST_F(WindowsPatchesTest, UsersAreReplacedByTheAdministrator) {
  struct Case {
    const char* name;
    std::optional<std::string_view> user;
    const char* users_after;  // the expected users list
    const char* message;
  };
  // Both {} and null decode to a record without keys. The administrator is still written then, but
  // without an sshAuthorizedKeys member instead of with an empty list.
  const Case cases[] = {
      {"absent", std::nullopt, R"([{"name":"someone","sudo":"ALL=(ALL) ALL"}])", "variable user not found"},
      {"two keys", R"({"sshAuthorizedKeys":["ssh-ed25519 AAAA one@host","ssh-rsa BBBB two@host"]})",
       R"([{"name":"caplar","groups":"Administrators","sudo":"ALL=(ALL) NOPASSWD:ALL",
            "sshAuthorizedKeys":["ssh-ed25519 AAAA one@host","ssh-rsa BBBB two@host"]}])",
       "[KubeadmConfig]Setting Windows user information \n"},
      {"escaped quotes are cleaned before decoding", R"({\"sshAuthorizedKeys\":[\"ssh-ed25519 AAAA k\"]})",
       R"([{"name":"caplar","groups":"Administrators","sudo":"ALL=(ALL) NOPASSWD:ALL",
            "sshAuthorizedKeys":["ssh-ed25519 AAAA k"]}])",
       "[KubeadmConfig]Setting Windows user information \n"},
      {"no keys", "{}", R"([{"name":"caplar","groups":"Administrators","sudo":"ALL=(ALL) NOPASSWD:ALL"}])",
       "[KubeadmConfig]Setting Windows user information \n"},
      {"null", "null", R"([{"name":"caplar","groups":"Administrators","sudo":"ALL=(ALL) NOPASSWD:ALL"}])",
       "[KubeadmConfig]Setting Windows user information \n"},
  };
  for (const auto& c : cases) {
    json::value tpl = Parse(kFilledTemplate);
    log_.clear();
    ASSERT_TRUE(Run(PatchWindowsForKubeadmConfigUsers, tpl, Vars(kWindowsBuiltin, std::nullopt, c.user))) << c.name;
    EXPECT_EQ(Spec(tpl).at("users"), Parse(c.users_after)) << c.name;
    EXPECT_EQ(Messages(log_), Quoted({c.message})) << c.name;
  }
}

// Covers two stages of failure: an unreadable builtin, which stops all seven patches, and, for a
// Windows pool, a cni or user variable of the wrong JSON type.
TEST_F(WindowsPatchesTest, ErrorsAreReturnedBeforeAnyChange) {
  struct Case {
    const char* name;
    KubeadmConfigPatchFunc patch;
    VariableMap vars;
    std::string prefix;  // the error text starts with this; the decoder's words follow
  };
  const std::string class_error = "could not get variable builtin.machineDeployment.class: ";
  // The cni and user values are well formed here, so the class lookup is the only thing that can
  // fail.
  const VariableMap broken_builtin = Vars("{not json", R"("verdin")", R"({"sshAuthorizedKeys":["k"]})");
  const std::vector<Case> cases = {
      {"files", PatchWindowsForKubeadmConfigFile, broken_builtin, class_error},
      {"verdin files", PatchWindowsVerdinForKubeadmConfigFile, broken_builtin, class_error},
      {"pre commands", PatchWindowsForKubeadmConfigPreKubeadmCommand, broken_builtin, class_error},
      {"post commands", PatchWindowsForKubeadmConfigPostKubeadmCommand, broken_builtin, class_error},
      {"verdin post commands", PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand, broken_builtin, class_error},
      {"join", PatchWindowsForKubeadmConfigJoinConfiguration, broken_builtin, class_error},
      {"users", PatchWindowsForKubeadmConfigUsers, broken_builtin, class_error},
      {"verdin files, cni a number", PatchWindowsVerdinForKubeadmConfigFile, Vars(kWindowsBuiltin, "5"),
       "failed to unmarshal cni variable: "},
      {"verdin post commands, cni a record", PatchWindowsVerdinForKubeadmConfigPostKubeadmCommand,
       Vars(kWindowsBuiltin, R"({"name":"verdin"})"), "failed to unmarshal cni variable: "},
      {"users, a list", PatchWindowsForKubeadmConfigUsers, Vars(kWindowsBuiltin, std::nullopt, R"(["ssh-rsa k"])"),
       "failed to unmarshal user variable: "},
      {"users, keys not a list", PatchWindowsForKubeadmConfigUsers,
       Vars(kWindowsBuiltin, std::nullopt, R"({"sshAuthorizedKeys":"ssh-rsa k"})"),
       "failed to unmarshal user variable: "},
  };
  for (const auto& c : cases) {
    json::value tpl = Parse(kFilledTemplate);
    const json::value before = tpl;
    log_.clear();
    Status s = Run(c.patch, tpl, c.vars);
    // Fatal on purpose, since the lines below read s.error(), which has meaning only for a failed
    // status.
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << c.name << ": " << s.error().message();
    // A message longer than the prefix shows that the decoder's own text was passed along, without
    // tying the test to its wording.
    EXPECT_GT(s.error().message().size(), c.prefix.size()) << c.name;
    EXPECT_EQ(tpl, before) << c.name;
    EXPECT_EQ(log_, "") << c.name;
  }
}

// The class test's error is passed on as it is, not wrapped again.
TEST_F(WindowsPatchesTest, ClassTestErrorIsReturnedUnchanged) {
  json::value tpl = Parse(kEmptyTemplate);
  // The builtin is valid JSON this time, but the class is a number. The full text is compared, so
  // a second prefix added by the patch would show.
  Status s = Run(PatchWindowsForKubeadmConfigUsers, tpl, Vars(R"({"machineDeployment":{"class":7}})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "could not get variable builtin.machineDeployment.class: invalid syntax");
}

}  // namespace
}  // namespace orlan::patches::node::windows
