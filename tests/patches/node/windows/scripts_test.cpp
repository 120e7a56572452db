// Checks of the two PowerShell scripts that Windows nodes run. No PowerShell
// runs on the build machines, so a small scanner checks what a parse would
// catch first (strings closed, brackets balanced and matched, nothing a Windows
// shell chokes on) and the steps are checked to be present in their order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/resources.hpp"

namespace orlan::patches::node::windows {
namespace {

// Scans PowerShell source: comments (# to the line end, <# ... #>), single-quoted
// strings ('' stands for one quote), double-quoted strings (backtick escapes,
// "" for one quote, $( ... ) subexpressions scanned as code) and the brackets
// ( ) { } [ ] of the code. Returns an empty text when the source is well formed,
// else what is wrong and on which line.
class ScriptScanner {
 public:
  // Keeps only a view, so the source text must outlive the scanner.
  explicit ScriptScanner(std::string_view src) : src_(src) {}

  // Good for one call per scanner, since the position, line and stack are not reset. A fault found
  // while scanning wins. Only after a scan without faults are leftover brackets reported, and then
  // the innermost one, with the line where it was opened.
  std::string Check() {
    std::string err = Code(/*until=*/'\0');
    if (err.empty() && !stack_.empty()) err = Where(stack_.back().line) + "unclosed '" + stack_.back().open + "'";
    return err;
  }

 private:
  // An opening bracket still waiting for its partner, with its line so that a message can point to
  // where it was opened.
  struct Open {
    char open;
    int line;
  };

  std::string Where(int line) const { return "line " + std::to_string(line) + ": "; }

  // A "#" starts a comment only at the start of a word, and inside a word it is an ordinary
  // character. The test for position 0 comes first because there is no character before it to look
  // at.
  bool AtWordStart() const {
    return pos_ == 0 || std::string_view(" \t\n;({[=|,").find(src_[pos_ - 1]) != std::string_view::npos;
  }

  // Scans code up to the bracket that closes the subexpression started before
  // the call (`until` is ')' for $( ... ), '\0' for the whole script).
  std::string Code(char until) {
    // Brackets up to this depth belong to the code around the subexpression. A closing bracket met
    // at this depth therefore has no partner here, and either ends the subexpression or is a
    // fault.
    const size_t depth = stack_.size();
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') ++line_;
      if (c == '<' && src_.substr(pos_, 2) == "<#") {
        // The search starts behind the opener, so the "#" of "<#" cannot also serve as the "#" of
        // "#>".
        const size_t end = src_.find("#>", pos_ + 2);
        if (end == std::string_view::npos) return Where(line_) + "unclosed block comment";
        // The jump skips the normal line counting, so the line ends inside the comment are added
        // here to keep later messages on the right line.
        for (size_t i = pos_; i < end; ++i) line_ += src_[i] == '\n';
        pos_ = end + 2;
        continue;
      }
      // Skipping stops at the line end without consuming it, so the next round of the loop counts
      // the line.
      if (c == '#' && AtWordStart()) {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        continue;
      }
      // Quotes follow other rules inside a here-string, which this scanner does not know, so it
      // refuses them instead of misreading the rest. The line end after the quote is required, so
      // an array such as @("a") is not affected.
      if (c == '@' && (src_.substr(pos_, 2) == "@\"" || src_.substr(pos_, 2) == "@'") && pos_ + 2 < src_.size() &&
          src_[pos_ + 2] == '\n') {
        return Where(line_) + "here-strings are not expected in these scripts";
      }
      if (c == '`') {
        // An escaped character, a line continuation included.
        if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') ++line_;
        // Skips the escaped character too, so an escaped quote or bracket is not taken as code. A
        // backtick at the very end moves the position past the text, which simply ends the loop.
        pos_ += 2;
        continue;
      }
      if (c == '\'') {
        // The string scan leaves the position behind the closing quote, so the loop continues
        // without stepping on.
        if (std::string err = SingleQuoted(); !err.empty()) return err;
        continue;
      }
      if (c == '"') {
        if (std::string err = DoubleQuoted(); !err.empty()) return err;
        continue;
      }
      if (c == '(' || c == '{' || c == '[') {
        stack_.push_back({c, line_});
      } else if (c == ')' || c == '}' || c == ']') {
        const char want = c == ')' ? '(' : c == '}' ? '{' : '[';
        if (stack_.size() == depth) {
          if (c == until) {
            ++pos_;
            return {};
          }
          return Where(line_) + "unexpected '" + c + "'";
        }
        // The kind must match too: in "(a]" the counts balance, but "]" wants "[" and finds "(".
        if (stack_.back().open != want) {
          return Where(line_) + "'" + c + "' closes '" + stack_.back().open + "' of line " +
                 std::to_string(stack_.back().line);
        }
        stack_.pop_back();
      }
      ++pos_;
    }
    // Reaching the end is normal for the whole script, but a subexpression must have returned at
    // its ")" by now.
    if (until != '\0') return Where(line_) + "unclosed subexpression";
    return {};
  }

  std::string SingleQuoted() {
    // Kept because the line counter moves on while scanning. An unclosed string runs to the end of
    // the script, and the line where it opened is the useful one.
    const int start = line_;
    ++pos_;
    while (pos_ < src_.size()) {
      if (src_[pos_] == '\n') ++line_;
      if (src_[pos_] == '\'') {
        // Two quotes in a row stand for one quote in the text, so 'it''s' is a single string and
        // only a lone quote ends it.
        if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '\'') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return {};
      }
      ++pos_;
    }
    return Where(start) + "unclosed single-quoted string";
  }

  // Unlike single-quoted text, this can contain code. It calls Code for "$(", and Code calls back
  // here for strings inside it, all moving the same position, line and stack.
  std::string DoubleQuoted() {
    const int start = line_;
    ++pos_;
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == '\n') ++line_;
      if (c == '`') {
        pos_ += 2;
        continue;
      }
      // In "$($a.Count) items (" the subexpression ends at its own ")", and the later "(" is plain
      // text that never reaches the stack. A "$" without a bracket needs no special care.
      if (c == '$' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '(') {
        pos_ += 2;
        if (std::string err = Code(')'); !err.empty()) return err;
        continue;
      }
      if (c == '"') {
        // A doubled quote is text. The look at the next character is guarded, since the string may
        // end with the script.
        if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '"') {
          pos_ += 2;
          continue;
        }
        ++pos_;
        return {};
      }
      ++pos_;
    }
    return Where(start) + "unclosed double-quoted string";
  }

  std::string_view src_;
  // Shared by the three scanning methods. Each leaves it on the first character that it has not
  // consumed.
  size_t pos_ = 0;
  int line_ = 1;
  // Open brackets of the code, innermost last. Nested subexpressions share it and rely on the
  // depth taken at their start.
  std::vector<Open> stack_;
};

// A new scanner for each call, so no position or bracket is carried from one script to the next.
std::string CheckScript(std::string_view src) { return ScriptScanner(src).Check(); }

// The first of `steps` that is missing from `src` after the previous one, or empty.
std::string FirstMissingStep(std::string_view src, const std::vector<std::string_view>& steps) {
  // Where the next search begins. It only moves forward, which is what turns a check for presence
  // into a check for order.
  size_t at = 0;
  for (std::string_view step : steps) {
    const size_t found = src.find(step, at);
    if (found == std::string_view::npos) return std::string(step);
    // Continues behind the whole match, so steps cannot overlap, and a text listed twice must
    // occur twice. Taking the earliest match leaves the most room for the steps that follow.
    at = found + step.size();
  }
  return {};
}

TEST(ScriptScannerTest, FindsTheFaultsOfBrokenScripts) {
  struct Case {
    const char* src;
    const char* error;  // empty: well formed
  };
  // In the second case the doubled quotes around hi and the quote after the backtick are all text,
  // so only the very last quote closes the string. In "$(foo" the quote after foo opens a nested
  // string that runs to the end. The message is therefore about a string and not about the
  // subexpression.
  const Case cases[] = {
      {"if ($a) { Write-Host \"x\" }\n", ""},
      {"Write-Host 'it''s' \"say \"\"hi\"\" `\"\"\n", ""},
      {"Write-Host \"$($a.Count) items (\"\n# a comment with ( and \"\n<# block { #>\n", ""},
      {"$x = \"a#b\" # trailing ) comment\n", ""},
      {"if ($a) {\n  Write-Host \"x\"\n", "line 1: unclosed '{'"},
      {"foo (a]\n", "line 1: ']' closes '(' of line 1"},
      {"foo\n}\n", "line 2: unexpected '}'"},
      {"Write-Host \"open\n\n", "line 1: unclosed double-quoted string"},
      {"x\nWrite-Host 'open\n", "line 2: unclosed single-quoted string"},
      {"\"$(foo\"\n", "line 1: unclosed double-quoted string"},
      {"<# never closed\n", "line 1: unclosed block comment"},
  };
  // The full message is compared, line number included, so this also guards the line counting.
  for (const auto& c : cases) EXPECT_EQ(CheckScript(c.src), c.error) << c.src;
}

// In the second check "a" does occur in the text, but before "c". The search has already passed
// it, so it counts as missing.
TEST(ScriptScannerTest, StepsMustStandInOrder) {
  EXPECT_EQ(FirstMissingStep("a b c", {"a", "c"}), "");
  EXPECT_EQ(FirstMissingStep("a b c", {"c", "a"}), "a");
  EXPECT_EQ(FirstMissingStep("a b c", {"a", "d"}), "d");
}

// Text for a Windows shell: ASCII with line-feed line ends, the last line ended too.
void ExpectPlainText(std::string_view src) {
  // An ASSERT, because calling back() on an empty view is undefined. It leaves this helper only,
  // and the calling test carries on.
  ASSERT_FALSE(src.empty());
  EXPECT_EQ(src.find('\r'), std::string_view::npos);
  EXPECT_EQ(src.back(), '\n');
  // Tabs are refused as well, as the line feed is the only control character let through. Bytes
  // from 0x80 up fail whether char is signed or not: as negative numbers they miss the lower
  // bound, otherwise the upper one.
  for (char c : src) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(c);
}

// Checks the script's text only. A step is a fragment that must occur character for character, so
// a change of quoting or spacing in the script needs the same change here.
TEST(VerdinScriptTest, IsWellFormedAndRunsItsStepsInOrder) {
  const std::string_view src = resources::Get("windows/verdin.ps1");
  ExpectPlainText(src);
  EXPECT_EQ(CheckScript(src), "");
  // The order carries real dependencies: the archive is expanded before its binaries are copied,
  // and kubeadm-flags.env is rewritten before kubelet is started near the end. The rewrite cuts
  // the last character, a closing quote, and appends the node IP and a new quote, so the addition
  // stays within the quoted value. Waiting for the token allows 399 attempts with a sleep of 5
  // seconds, about 33 minutes if each attempt sleeps once. The folder creation is listed twice and
  // so must be found at two places.
  const std::vector<std::string_view> steps = {
      // 1, 2: notice and logger
      R"(Write-Host "verdin installation: )",
      R"(function Write-BootstrapLog {)",
      R"($path = "C:/orlan-windows-bootstrap-debug-log.log")",
      R"(New-Item -ItemType Directory -Path $folder -Force)",
      R"(New-Item -ItemType File -Path $path -Force)",
      R"(Add-Content -Path $path -Value $Message)",
      R"(Write-Host "verdin installation: output logs are at $path")",
      // 3: waiting for a service-account token
      R"(function Wait-ServiceAccountToken {)",
      R"(for ($attempt = 1; $attempt -le 399; $attempt++) {)",
      R"(Start-Sleep -Seconds 5)",
      R"(Write-BootstrapLog "1 Attempting to get a SaToken from the APIServer using kubeconfig $KubeCfgFile...")",
      R"(& kubectl --kubeconfig $KubeCfgFile get secrets -n kube-system -o "jsonpath={.items[?(@.metadata.annotations['kubernetes\.io/service-account\.name']=='$ServiceAccountName')].data.token}")",
      R"(break)",
      R"(return $token)",
      // 4: folders
      R"(Write-BootstrapLog "2 Creating C:/verdin/... folders...")",
      R"(@("C:\k\verdin", "C:\var\log\verdin", "C:\k\verdin\bin", "C:\opt\cni\bin", "C:\etc\cni\net.d"))",
      R"(New-Item -ItemType Directory -Path $folder -Force)",
      // 5: virus scanner exclusions
      R"(Write-BootstrapLog "3 Adding Windows defender options...")",
      R"(Add-MpPreference -ExclusionProcess "C:\program files\containerd\ctr.exe")",
      R"(Add-MpPreference -ExclusionProcess "C:\program files\containerd\containerd.exe")",
      // 6: the archive from the OS image
      R"(Write-BootstrapLog "4 Extracting Verdin, Verdin binary should be packed into windows OVA already...")",
      R"($verdinArchive = "C:\k\verdin\verdin-windows-advanced.zip")",
      R"(if (-not (Test-Path -Path $verdinArchive)) {)",
      R"(Copy-Item -Path "C:\programdata\temp\verdin-windows-advanced.zip" -Destination $verdinArchive)",
      // 7: expand and place the plug-in binaries
      R"(Write-BootstrapLog "5 Expanding Verdin...")",
      R"(Expand-Archive -Path $verdinArchive -DestinationPath "C:\k\verdin" -Force)",
      R"(Copy-Item -Path "C:\k\verdin\bin\verdin-cni.exe" -Destination "C:\opt\cni\bin\verdin.exe" -Force)",
      R"(Copy-Item -Path "C:\k\verdin\bin\host-local.exe" -Destination "C:\opt\cni\bin\host-local.exe" -Force)",
      R"(Copy-Item -Path "C:\k\verdin\etc\verdin-cni.conflist" -Destination "C:\etc\cni\net.d\10-verdin.conflist" -Force)",
      // 8: node name and node IP
      R"(Write-BootstrapLog "7 Get HostIP and set in kubeadm-flags.env")",
      R"($env:NODE_NAME = (hostname).ToLower())",
      R"(Get-NetIPConfiguration | Where-Object { $null -ne $_.IPv4DefaultGateway -and $_.NetAdapter.Status -ne "Disconnected" })",
      R"($hostIP = @($hostConfiguration.IPv4Address)[0].IPAddress)",
      R"($kubeadmFlagsFile = "C:\var\lib\kubelet\kubeadm-flags.env")",
      R"($kubeadmFlags = Get-Content -Path $kubeadmFlagsFile -TotalCount 1)",
      R"($kubeadmFlags.Substring(0, $kubeadmFlags.Length - 1) + " --node-ip=" + $hostIP + '"')",
      R"(Set-Content -Path $kubeadmFlagsFile -Value $kubeadmFlags)",
      // 9: the agent's token
      R"(Write-BootstrapLog "8 Get HostIP and set in kubeadm-flags.env")",
      R"($kubeConfig = "C:\etc\kubernetes\kubelet.conf")",
      R"(Wait-ServiceAccountToken -KubeCfgFile $kubeConfig -ServiceAccountName "verdin-agent")",
      // 10: API server address into the agent's configuration
      R"(& kubectl --kubeconfig $kubeConfig config view -o "jsonpath={.clusters[0].cluster.server}")",
      R"($verdinAgentConfig = "C:\k\verdin\etc\verdin-agent.conf")",
      R"(.Replace('#kubeAPIServerOverride: ""', 'kubeAPIServerOverride: "' + $apiServer + '"'))",
      R"(Set-Content -Path $verdinAgentConfig -Value $verdinAgentSettings -Encoding Ascii)",
      // 11: agent and Open vSwitch
      R"(Import-Module "C:\k\verdin\helper.psm1")",
      R"(Install-VerdinAgent -KubernetesHome "C:\k" -KubeConfig "C:\etc\kubernetes\kubelet.conf" -VerdinHome "C:\k\verdin" -VerdinVersion "1.11.1")",
      R"(& "C:\k\verdin\Install-OVS.ps1" -ImportCertificate:$false -LocalFile "C:\k\verdin\ovs-win64.zip")",
      // 12: services
      R"(nssm set kubelet Start SERVICE_AUTO_START)",
      R"(nssm install verdin-agent "C:\k\verdin\bin\verdin-agent.exe" "--config=C:\k\verdin\etc\verdin-agent.conf --logtostderr=false --log_dir=C:\var\log\verdin --alsologtostderr --log_file_max_size=100 --log_file_max_num=4")",
      R"(nssm set verdin-agent DependOnService ovs-vswitchd)",
      R"(nssm set verdin-agent Start SERVICE_AUTO_START)",
      // 13: start
      R"(Start-Service kubelet)",
      R"(Start-Service verdin-agent)",
  };
  // An empty result means that all steps were found in order. On failure the message shows the
  // first step that was not found after its predecessor.
  EXPECT_EQ(FirstMissingStep(src, steps), "");
}

// Same textual check for the script that registers the cleanup script under the "Shutdown" method
// in the Group Policy registry keys.
TEST(CleanupRegistrationScriptTest, IsWellFormedAndSetsEveryKeyInOrder) {
  const std::string_view src = resources::Get("windows/register_verdin_cleanup.ps1");
  ExpectPlainText(src);
  EXPECT_EQ(CheckScript(src), "");
  // The loop over $scriptKeys is listed twice on purpose. The first pass creates each key with its
  // "\0" item, the second writes the values, and New-ItemProperty needs a key that exists. Values
  // of the key itself come before those of the item, where the cleanup script's path and its
  // "Shutdown" parameter are stored.
  const std::vector<std::string_view> steps = {
      R"($cleanupScript = "C:\k\verdin_cleanup.ps1")",
      R"(if (Test-Path -Path "C:\k\verdin\Clean-VerdinNetwork.ps1") {)",
      R"($methodName = "Shutdown")",
      R"($registryBase = "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Group Policy")",
      R"("$registryBase\Scripts\$methodName\0",)",
      R"("$registryBase\State\Machine\Scripts\$methodName\0")",
      R"($groupPolicyFolder = "$env:SystemRoot\System32\GroupPolicy\Machine")",
      R"($scriptsFolder = "$groupPolicyFolder\Scripts\$methodName")",
      R"(if (-not (Test-Path -Path $scriptsFolder)) {)",
      R"(New-Item -ItemType Directory -Path $scriptsFolder -Force)",
      R"(foreach ($scriptKey in $scriptKeys) {)",
      R"(if (-not (Test-Path -Path "$scriptKey\0")) {)",
      R"(New-Item -Path "$scriptKey\0" -Force)",
      R"(foreach ($scriptKey in $scriptKeys) {)",
      R"(New-ItemProperty -Path $scriptKey -Name "DisplayName" -Value "Local Group Policy" -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptKey -Name "FileSysPath" -Value $groupPolicyFolder -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptKey -Name "GPO-ID" -Value "LocalGPO" -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptKey -Name "GPOName" -Value "Local Group Policy" -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptKey -Name "SOM-ID" -Value "Local" -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptKey -Name "PSScriptOrder" -Value 2 -PropertyType DWord -Force)",
      R"($scriptItemKey = "$scriptKey\0")",
      R"(New-ItemProperty -Path $scriptItemKey -Name "Script" -Value $cleanupScript -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptItemKey -Name "Parameters" -Value $methodName -PropertyType String -Force)",
      R"(New-ItemProperty -Path $scriptItemKey -Name "IsPowershell" -Value 1 -PropertyType DWord -Force)",
      R"(New-ItemProperty -Path $scriptItemKey -Name "ExecTime" -Value ([byte[]]::new(16)) -PropertyType Binary -Force)",
  };
  // Because the search never goes back, a value written ahead of the loop that creates its key
  // would be reported here as missing.
  EXPECT_EQ(FirstMissingStep(src, steps), "");
}

}  // namespace
}  // namespace orlan::patches::node::windows
