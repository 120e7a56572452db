/*
 * Holds the API server's audit policy as YAML text and joins it from pieces on first use. The
 * first piece carries rules 1 to 12 and the opening of rule 13, which stops right after its
 * "resources:" key; the group list completes it, and a second copy completes rule 14 in the same
 * way. The pieces therefore fit together in one order only, and their indentation is part of the
 * syntax: group entries need the six blanks that place them under "resources:".
 */
#include "patches/logging/logging.hpp"

#include <string>

namespace orlan::patches::logging {
namespace {

// Rules are evaluated in order and the first match decides. Group "" is the
// core API group. Lines starting with "#!" are comments for the reader of the
// file on the node.
constexpr std::string_view kBeforeReadRule = R"(---
apiVersion: audit.k8s.io/v1
kind: Policy
rules:
  #! High-volume, low-risk requests of system components: not logged.
  - level: None
    users: ["system:serviceaccount:kube-system:kube-proxy"]
    verbs: ["watch"]
    resources:
      - group: ""
        resources: ["endpoints", "services", "services/status"]
  - level: None
    userGroups: ["system:nodes"]
    verbs: ["get"]
    resources:
      - group: ""
        resources: ["nodes", "nodes/status"]
  - level: None
    users:
      - "system:kube-controller-manager"
      - "system:kube-scheduler"
      - "system:serviceaccount:kube-system:endpoint-controller"
    verbs: ["get", "update"]
    namespaces: ["kube-system"]
    resources:
      - group: ""
        resources: ["endpoints"]
  - level: None
    users: ["system:apiserver"]
    verbs: ["get"]
    resources:
      - group: ""
        resources: ["namespaces", "namespaces/status", "namespaces/finalize"]
  #! Metrics fetching by the controller manager (autoscaling): not logged.
  - level: None
    users: ["system:kube-controller-manager"]
    verbs: ["get", "list"]
    resources:
      - group: "metrics.k8s.io"
  #! Read-only URLs: not logged.
  - level: None
    nonResourceURLs:
      - "/healthz*"
      - "/version"
      - "/swagger*"
  #! Events: not logged.
  - level: None
    resources:
      - group: ""
        resources: ["events"]
  #! Read operations of the management service and of the garbage collector:
  #! not logged.
  - level: None
    userGroups: ["system:serviceaccounts:zelmar-system-brenmor"]
    verbs: ["get", "list", "watch"]
  - level: None
    users: ["system:serviceaccount:kube-system:generic-garbage-collector"]
    verbs: ["get", "list", "watch"]
  #! Node and pod status updates from nodes are frequent and large, and
  #! namespace deletion can be large: logged without the response.
  - level: Request
    userGroups: ["system:nodes"]
    verbs: ["update", "patch"]
    resources:
      - group: ""
        resources: ["nodes/status", "pods/status"]
    omitStages:
      - "RequestReceived"
  - level: Request
    users: ["system:serviceaccount:kube-system:namespace-controller"]
    verbs: ["deletecollection"]
    omitStages:
      - "RequestReceived"
  #! Secrets, config maps and token reviews can hold sensitive or binary data:
  #! metadata only.
  - level: Metadata
    resources:
      - group: ""
        resources: ["secrets", "configmaps"]
      - group: "authentication.k8s.io"
        resources: ["tokenreviews"]
    omitStages:
      - "RequestReceived"
  #! Responses to reads can be large: the request only.
  - level: Request
    verbs: ["get", "list", "watch"]
    resources:
)";

// The API groups whose requests are logged with their bodies (rules 13 and 14).
constexpr std::string_view kKnownGroups = R"(      - group: ""
      - group: "admissionregistration.k8s.io"
      - group: "apiextensions.k8s.io"
      - group: "apiregistration.k8s.io"
      - group: "apps"
      - group: "authentication.k8s.io"
      - group: "authorization.k8s.io"
      - group: "autoscaling"
      - group: "batch"
      - group: "certificates.k8s.io"
      - group: "extensions"
      - group: "metrics.k8s.io"
      - group: "networking.k8s.io"
      - group: "policy"
      - group: "rbac.authorization.k8s.io"
      - group: "settings.k8s.io"
      - group: "storage.k8s.io"
)";

// Closes rule 13 and opens rule 14, again ending at "resources:" so that the group list can
// follow. The pair splits requests by verb: getting a pod normally stops at rule 13 and is logged
// without its response, while creating one passes on to rule 14 and is logged with both bodies.
// Getting a secret reaches neither, since rule 12 has already matched.
constexpr std::string_view kBetweenKnownGroupRules = R"(    omitStages:
      - "RequestReceived"
  #! Default level for known APIs.
  - level: RequestResponse
    resources:
)";

// Closes rule 14 and adds rule 15, which has no selector and so matches whatever is left, for
// example a custom resource in a group outside the list. It must stay last: a rule placed after it
// would never be reached.
constexpr std::string_view kAfterKnownGroupRules = R"(    omitStages:
      - "RequestReceived"
  #! Default level for all other requests.
  - level: Metadata
    omitStages:
      - "RequestReceived"
)";

}  // namespace

// The view points into a static string and stays valid until the program ends.
std::string_view AuditPolicy() {
  // Using one constant twice keeps the groups of rules 13 and 14 identical: a group added to the
  // list reaches both. Each piece ends with a line break, so the next one starts on a line of its
  // own.
  static const std::string policy = std::string(kBeforeReadRule) + std::string(kKnownGroups) +
                                    std::string(kBetweenKnownGroupRules) + std::string(kKnownGroups) +
                                    std::string(kAfterKnownGroupRules);
  return policy;
}

}  // namespace orlan::patches::logging
