// The infrastructure cluster template: endpoint, Domara connection, identity
// and zone labels.
#include "patches/norvane/norvane.hpp"
#include "support/fixture.hpp"

namespace orlan::patches::norvane {
namespace {

using testing::NorvaneTest;

// Adds nothing to NorvaneTest; it gives the endpoint tests a suite name of their own.
class ClusterControlPlaneEndpointTest : public NorvaneTest {};

// The host is written in all cases, even when the variable is absent, and the port falls back to
// 6443 unless a usable one is given.
TEST_F(ClusterControlPlaneEndpointTest, SetsHostAndPort) {
  struct Case {
    std::string name;
    VariableMap vars;
    std::string want;  // controlPlaneEndpoint
    std::vector<std::string> log;
  };
  // The large port shows the narrowing to 32 bits: 4294975739 - 4294967296 = 8443, which is above
  // 0 and so used without a warning. For 0 and -5 the warning comes before the two "Setting"
  // lines, so the port is judged before anything is written.
  const Case cases[] = {
      {"port absent gives 6443",
       {{"apiServerEndpoint", R"("10.0.0.5")"}},
       R"({"host":"10.0.0.5","port":6443})",
       {R"("Setting ControlPlaneEndpoint.Host to 10.0.0.5")", R"("Setting ControlPlaneEndpoint.Port to 6443")"}},
      {"a port above 0 is used",
       {{"apiServerEndpoint", R"("api.example")"}, {"apiServerPort", "8443"}},
       R"({"host":"api.example","port":8443})",
       {R"("Setting ControlPlaneEndpoint.Host to api.example")", R"("Setting ControlPlaneEndpoint.Port to 8443")"}},
      {"port 0 warns and gives 6443",
       {{"apiServerEndpoint", R"("10.0.0.5")"}, {"apiServerPort", "0"}},
       R"({"host":"10.0.0.5","port":6443})",
       {R"("[WARN] Can't set ControlPlaneEndpoint.Port to 0, invalid port value")",
        R"("Setting ControlPlaneEndpoint.Host to 10.0.0.5")", R"("Setting ControlPlaneEndpoint.Port to 6443")"}},
      {"a negative port warns with its value",
       {{"apiServerEndpoint", R"("10.0.0.5")"}, {"apiServerPort", "-5"}},
       R"({"host":"10.0.0.5","port":6443})",
       {R"("[WARN] Can't set ControlPlaneEndpoint.Port to -5, invalid port value")",
        R"("Setting ControlPlaneEndpoint.Host to 10.0.0.5")", R"("Setting ControlPlaneEndpoint.Port to 6443")"}},
      {"a port beyond 32 bits keeps its low-order bits",
       {{"apiServerEndpoint", R"("10.0.0.5")"}, {"apiServerPort", "4294975739"}},
       R"({"host":"10.0.0.5","port":8443})",
       {R"("Setting ControlPlaneEndpoint.Host to 10.0.0.5")", R"("Setting ControlPlaneEndpoint.Port to 8443")"}},
      {"no endpoint overwrites the host with the empty text",
       {},
       R"({"host":"","port":6443})",
       {R"("Setting ControlPlaneEndpoint.Host to ")", R"("Setting ControlPlaneEndpoint.Port to 6443")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both endpoint members start with values that no case expects, so a skipped write would show.
    // The server is there to prove that its neighbours are left alone.
    LoadCluster(R"({"server":"keep","controlPlaneEndpoint":{"host":"old.example","port":1}})");
    vars_ = c.vars;
    ASSERT_EQ(RunCluster(PatchClusterControlPlaneEndpoint), "<ok>");
    EXPECT_EQ(Spec(), J(R"({"server":"keep","controlPlaneEndpoint":)" + c.want + "}"));
    EXPECT_EQ(Lines(), c.log);
  }
}

// Starts without an endpoint object. The empty host must still appear as a member, unlike an empty
// server or thumbprint, which the cluster template tests expect to be left out.
TEST_F(ClusterControlPlaneEndpointTest, CreatesTheEndpointWithBothMembers) {
  LoadCluster("{}");
  vars_ = {{"apiServerEndpoint", R"("")"}};
  ASSERT_EQ(RunCluster(PatchClusterControlPlaneEndpoint), "<ok>");
  EXPECT_EQ(Spec(), J(R"({"controlPlaneEndpoint":{"host":"","port":6443}})"));
  ExpectPatchApplies();
}

TEST_F(ClusterControlPlaneEndpointTest, FailsBeforeChangingOnBadVariables) {
  struct Case {
    VariableMap vars;
    std::string want;
  };
  // The second case has a valid endpoint and a port given as a string. Since the old host must
  // survive, both variables have to be decoded before the first write. The third case fails on the
  // fraction, not on the missing endpoint.
  const Case cases[] = {
      {{{"apiServerEndpoint", "5"}}, "could not get variable apiServerEndpoint: "},
      {{{"apiServerEndpoint", R"("a")"}, {"apiServerPort", R"("8443")"}},
       "failed to unmarshal apiServerPort variable: json: cannot unmarshal string"},
      {{{"apiServerPort", "8443.5"}}, "failed to unmarshal apiServerPort variable: "},
  };
  for (const Case& c : cases) {
    LoadCluster(R"({"controlPlaneEndpoint":{"host":"old","port":1}})");
    vars_ = c.vars;
    EXPECT_TRUE(RunCluster(PatchClusterControlPlaneEndpoint).starts_with(c.want)) << c.want;
    EXPECT_TRUE(Unchanged());
  }
}

class NorvaneClusterTemplateTest : public NorvaneTest {};

TEST_F(NorvaneClusterTemplateTest, SetsServerThumbprintAndIdentity) {
  // Serves the fallback identity: without an identityRef variable the patch names a Secret after
  // the cluster, here c1.
  const std::string builtin = R"({"cluster":{"name":"c1","namespace":"ns"}})";
  struct Case {
    std::string name;
    std::string spec;
    VariableMap vars;
    std::string want;
    std::vector<std::string> log;
  };
  // An absent thumbprint and an empty one differ: the first keeps the template's value, the second
  // clears it, and the member vanishes from the JSON. An empty identityRef, by contrast, keeps
  // both of its members. In the last case the builtin is missing as well, which is no error and
  // leaves the old identity in place.
  const Case cases[] = {
      {"thumbprint and identity from the variables",
       R"({"controlPlaneEndpoint":{"host":"h","port":6443}})",
       {{"domara", R"({"server":"dom.example","tlsThumbprint":"AB:CD","datacenter":"dc"})"},
        {"identityRef", R"({"kind":"NorvaneClusterIdentity","name":"id1"})"},
        {"builtin", builtin}},
       R"({"controlPlaneEndpoint":{"host":"h","port":6443},"thumbprint":"AB:CD","server":"dom.example",
           "identityRef":{"kind":"NorvaneClusterIdentity","name":"id1"}})",
       {R"("Setting Spec.Template.Spec.Thumbprint to \"AB:CD\"")",
        R"("Setting Spec.Template.Spec.Server to dom.example")",
        R"("Setting Spec.Template.Spec.IdentityRef.Kind to NorvaneClusterIdentity")",
        R"("Setting Spec.Template.Spec.IdentityRef.Name to id1")"}},
      {"no thumbprint keeps the template's; the identity falls back to the cluster's Secret",
       R"({"thumbprint":"keep","identityRef":{"kind":"Other","name":"old"}})",
       {{"domara", R"({"server":"dom.example"})"}, {"builtin", builtin}},
       R"({"thumbprint":"keep","server":"dom.example","identityRef":{"kind":"Secret","name":"c1"}})",
       {R"("Setting Spec.Template.Spec.Server to dom.example")",
        R"("identityRef cluster variable not found, using builtin cluster variable")",
        R"("Setting Spec.Template.Spec.IdentityRef.Kind to Secret")",
        R"("Setting Spec.Template.Spec.IdentityRef.Name to c1")"}},
      {"an empty thumbprint and server are written as empty",
       R"({"thumbprint":"old","server":"old"})",
       {{"domara", R"({"server":"","tlsThumbprint":""})"}, {"identityRef", R"({"kind":"","name":""})"}},
       R"({"identityRef":{"kind":"","name":""}})",
       {R"("Setting Spec.Template.Spec.Thumbprint to \"\"")", R"("Setting Spec.Template.Spec.Server to ")",
        R"("Setting Spec.Template.Spec.IdentityRef.Kind to ")",
        R"("Setting Spec.Template.Spec.IdentityRef.Name to ")"}},
      {"nothing given changes nothing",
       R"({"server":"s","identityRef":{"kind":"Secret","name":"x"}})",
       {},
       R"({"server":"s","identityRef":{"kind":"Secret","name":"x"}})",
       {R"("domara cluster variable not found")",
        R"("identityRef cluster variable not found, using builtin cluster variable")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadCluster(c.spec);
    vars_ = c.vars;
    ASSERT_EQ(RunCluster(PatchNorvaneClusterTemplate), "<ok>");
    // Compares the whole spec, so members that a case does not mention, such as the endpoint in
    // the first one, are checked for survival too.
    EXPECT_EQ(Spec(), J(c.want));
    EXPECT_EQ(Lines(), c.log);
    ExpectPatchApplies();
  }
}

// Unlike the endpoint patch, this one writes as it goes, so a failure can leave an earlier change
// behind. Each case therefore states the spec it expects afterwards.
TEST_F(NorvaneClusterTemplateTest, Errors) {
  struct Case {
    VariableMap vars;
    std::string want;  // prefix of the error
    std::string spec;  // the template afterwards
  };
  // The last two cases have no identityRef and so reach the builtin fallback. A cluster of the
  // wrong type and a builtin that is not valid JSON give different inner messages behind the same
  // outer prefix.
  const Case cases[] = {
      {{{"domara", "[]"}}, "failed to unmarshal domara variable: ", "{}"},
      {{{"identityRef", R"({"kind":1})"}}, "failed to unmarshal identityRef variable: ", "{}"},
      // The server is already set when the identity fails.
      {{{"domara", R"({"server":"s"})"}, {"builtin", R"({"cluster":5})"}},
       "failed to get builtin cluster: failed to unmarshal builtin.cluster variable: ",
       R"({"server":"s"})"},
      {{{"builtin", "{"}}, "failed to get builtin cluster: could not load builtin.cluster variable: ", "{}"},
  };
  for (const Case& c : cases) {
    // Starting from an empty spec means that whatever is found afterwards was written by the
    // patch.
    LoadCluster("{}");
    vars_ = c.vars;
    const std::string err = RunCluster(PatchNorvaneClusterTemplate);
    EXPECT_TRUE(err.starts_with(c.want)) << err;
    EXPECT_EQ(Spec(), J(c.spec)) << c.want;
  }
}

class ControlPlaneZoneMatchingLabelsTest : public NorvaneTest {};

TEST_F(ControlPlaneZoneMatchingLabelsTest, ReplacesMatchLabelsAndKeepsExpressions) {
  // Holds labels and an expression together, so a case can show that one is replaced while the
  // other stays.
  constexpr std::string_view kSelector =
      R"({"failureDomainSelector":{"matchLabels":{"zone":"a"},
          "matchExpressions":[{"key":"tier","operator":"In","values":["cp"]}]}})";
  struct Case {
    std::string name;
    std::string spec;
    std::optional<std::string> labels;
    std::string want;  // empty: unchanged
    std::vector<std::string> log;
  };
  // Replacement covers the whole map: with region:r1 given, the old zone:a is gone rather than
  // merged. The last case passes zone before region, but the log prints region first, since the
  // map is printed in key order.
  const Case cases[] = {
      {"the schema default {} changes nothing", std::string(kSelector), "{}", "", {}},
      {"null changes nothing", "{}", "null", "", {}},
      {"absent changes nothing", std::string(kSelector), std::nullopt, "", {}},
      {"labels replace matchLabels; expressions stay",
       std::string(kSelector),
       R"({"region":"r1"})",
       R"({"failureDomainSelector":{"matchLabels":{"region":"r1"},
           "matchExpressions":[{"key":"tier","operator":"In","values":["cp"]}]}})",
       {R"("Setting controlPlaneZoneMatchingLabels to map[region:r1]")"}},
      {"a missing selector is created; escaped quotes are cleaned",
       R"({"server":"s"})",
       R"({\"zone\":\"z\",\"region\":\"r\"})",
       R"({"server":"s","failureDomainSelector":{"matchLabels":{"zone":"z","region":"r"}}})",
       {R"("Setting controlPlaneZoneMatchingLabels to map[region:r zone:z]")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadCluster(c.spec);
    // The variables outlive an iteration, so without this the "absent" case would still see the
    // null set by the case before it.
    vars_.clear();
    if (c.labels) vars_["controlPlaneZoneMatchingLabels"] = *c.labels;
    ASSERT_EQ(RunCluster(PatchControlPlaneZoneMatchingLabels), "<ok>");
    // An empty want cannot be parsed as JSON, so it serves as the mark for "unchanged" and must be
    // handled before J is called.
    if (c.want.empty()) {
      EXPECT_TRUE(Unchanged());
    } else {
      EXPECT_EQ(Spec(), J(c.want));
      ExpectPatchApplies();
    }
    EXPECT_EQ(Lines(), c.log);
  }
}

TEST_F(ControlPlaneZoneMatchingLabelsTest, RejectsWhatIsNoMapOfTexts) {
  // One value is not a map at all; the other is a map whose value is a number. Both must fail in
  // decoding.
  for (std::string_view bad : {"[]", R"({"a":1})"}) {
    LoadCluster("{}");
    vars_ = {{"controlPlaneZoneMatchingLabels", std::string(bad)}};
    EXPECT_TRUE(RunCluster(PatchControlPlaneZoneMatchingLabels)
                    .starts_with("failed to unmarshal controlPlaneZoneMatchingLabels variable: json: cannot unmarshal"))
        << bad;
    // The spec began empty, so this also shows that no failureDomainSelector was created before
    // the error.
    EXPECT_TRUE(Unchanged());
  }
}

}  // namespace
}  // namespace orlan::patches::norvane
