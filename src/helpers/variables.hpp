// Reading cluster variables: dotted-path resolution in the variable map, the
// clean-up of raw variable JSON, the generic decode rule and the typed
// accessors that patch functions share.
//
// Conventions of every function here:
//  - the variable map is never changed; what a call parses and decodes is kept
//    in the memo of the variable it reads (see VariableValue), so that asking
//    again, in this or in another patch of the same request, gives the same
//    result, errors included, without parsing again; a memo entry is made from
//    the value and the path alone, and goes with the request's map;
//  - a function that returns a ResultRef hands out the record where that memo
//    keeps it (or a constant for absence): read it in place, valid as long as
//    the map it was read from; copy it to change or keep it;
//  - "absent" is a value, not an error: std::nullopt (or the documented empty
//    result); only GetNetworkName, GetClusterVersionFromKCP and
//    GetDOVANDataImageRepositoryHost turn absence into an error;
//  - an error that adds context wraps the cause: "context: cause".
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "api/codec.hpp"
#include "api/orlan_types.hpp"
#include "api/variable_map.hpp"
#include "util/error.hpp"

namespace orlan::helpers {

// Values of builtin.machineDeployment.class.
inline constexpr std::string_view kLinuxWorkerClass = "orlan-worker";
inline constexpr std::string_view kWindowsWorkerClass = "orlan-worker-windows";

// The reason carried by a path-resolution error when the variable or a member
// on the path does not exist. GetVariable and GetStringVariable turn it into
// std::nullopt; test it with Error::HasReason.
inline constexpr std::string_view kVariableNotFound = "variable not found";

// ---- Path resolution ----

// The JSON text of the value at a dotted path such as "builtin.cluster.name" or
// "nodePoolLabels[0].key". A one-segment path without index returns the stored
// text unchanged; a deeper one returns compact JSON. std::nullopt when the
// variable or a member on the path is missing. Errors: an invalid segment, a
// stored text that does not parse, an index on a non-array or out of range.
// The text is a view into the memo of the variable the path starts with: it
// lives as long as that value (the request's maps), and is not copied for
// each read.
Result<std::optional<std::string_view>> GetVariable(const VariableMap& variables, std::string_view path);

// Like GetVariable, but the value must be a JSON string and is returned
// unquoted. A value of any other JSON type (null included) is the error
// "invalid syntax", not absence. A view, as GetVariable's.
Result<std::optional<std::string_view>> GetStringVariable(const VariableMap& variables, std::string_view path);

// The variable a path starts with (the name of its first segment), or nullptr;
// what is computed for the path is kept in this variable's memo for the rest
// of the request.
const VariableValue* PathRoot(const VariableMap& variables, std::string_view path);

// The value at `path` in `variables`; nullptr when the path names a whole
// variable, which is then `*stored` (set whenever the variable exists). The
// errors are those GetVariable reports.
Result<const json::value*> ResolveValue(const VariableMap& variables, std::string_view path,
                                        const VariableValue** stored = nullptr);

// A memo key made of `parts` (which hold no NUL), built on the stack unless
// it is long; it lives where it is declared (not copied or moved).
class MemoKey {
 public:
  MemoKey(std::initializer_list<std::string_view> parts);  // NOLINT: built from its parts
  MemoKey(const MemoKey&) = delete;
  MemoKey& operator=(const MemoKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  char inline_[240];
  std::string long_;
  std::string_view view_;
};

// The clean-up applied to raw variable JSON before decoding: every \" becomes "
// and then every \' becomes '.
std::string Sanitize(std::string_view raw);
// Whether Sanitize would change `raw`.
inline bool NeedsSanitize(std::string_view raw) {
  return raw.find("\\\"") != std::string_view::npos || raw.find("\\'") != std::string_view::npos;
}
// Whether Sanitize would change the compact JSON text of `value`
// (json::serialize's), read from the value without writing the text.
bool SerializedNeedsSanitize(const json::value& value);
// Whether Sanitize would change the text GetVariable gives for a path whose
// value ResolveValue found as `value` (nullptr: the whole variable `root`);
// written out only where that text is not a serialization of the value.
bool PathTextNeedsSanitize(const VariableValue& root, const json::value* value);

// The decode rule: resolves `path` as GetVariable does (an error, the one
// GetVariable gives, is wrapped by `resolve_context`; the text itself is not
// written), and when present decodes its JSON, after Sanitize unless
// `sanitize` is false, into a T (a failure is wrapped by `decode_context`).
// std::nullopt when absent.
//
//   auto args = DecodeVariable<api::v1alpha1::StringMap>(vars, "apiServerExtraArgs",
//       "could not load apiServerExtraArgs variable", "unmarshal apiServerExtraArgs variable");
//
// Both functions below hand out the record where the value's memo keeps it
// (a reference valid as long as the request's maps); a caller that changes or
// keeps the record takes a copy.

// The variable at `path`, whose text GetVariable gave as `raw`, decoded into a
// T as api::DecodeJson<T>(sanitize ? Sanitize(raw) : raw) does (the error is
// the decoder's, unwrapped). Decoded once per value in a request, however many
// patches ask and however they word their errors: what is decoded is the text
// the path resolves to in `variables` (which `raw` must be), so the memo holds
// what the value and the path alone make. A value whose text the clean-up
// would not change is decoded from its parsed value (its text is not written).
template <class T>
const Result<std::optional<T>>& DecodedVariable(const VariableValue& root, const VariableMap& variables,
                                                std::string_view path, bool sanitize) {
  auto decode = [&]() -> Result<std::optional<T>> {
    Result<const json::value*> value = ResolveValue(variables, path);
    if (!value) {
      if (value.error().HasReason(kVariableNotFound)) return Fail("variable not found");
      return Fail(std::move(value.error()));
    }
    if (!sanitize || !PathTextNeedsSanitize(root, *value)) {
      // Decoded from the parsed value: no text written or parsed again.
      if (*value == nullptr) value = root.Parsed();
      if (!value) return Fail(std::move(value.error()));
      std::optional<T> out(std::in_place);
      if (auto s = api::DecodeInto(**value, *out); !s) return Fail(std::move(s.error()));
      return out;
    }
    Result<std::optional<std::string_view>> text = GetVariable(variables, path);
    if (!text) return Fail(std::move(text.error()));
    if (!text->has_value()) return Fail("variable not found");
    Result<T> decoded = api::DecodeJson<T>(Sanitize(**text));
    if (!decoded) return Fail(std::move(decoded.error()));
    return std::optional<T>(std::move(*decoded));
  };
  const MemoKey key{"decoded", typeid(T).name(), path, sanitize ? "1" : "0"};
  return root.Memo<Result<std::optional<T>>>(key.view(), decode);
}

template <class T>
ResultRef<T> DecodeVariableText(const VariableMap& variables, std::string_view path, std::string_view raw,
                                bool sanitize = true) {
  const VariableValue* root = PathRoot(variables, path);
  if (root == nullptr) {
    Result<T> decoded = sanitize ? api::DecodeJson<T>(Sanitize(raw)) : api::DecodeJson<T>(raw);
    if (!decoded) return Fail(std::move(decoded.error()));
    return ResultRef<T>::Owned(std::move(*decoded));
  }
  const Result<std::optional<T>>& kept = DecodedVariable<T>(*root, variables, path, sanitize);
  if (!kept) return Fail(kept.error());
  return **kept;
}

template <class T>
ResultRef<std::optional<T>> DecodeVariable(const VariableMap& variables, std::string_view path,
                                           std::string_view resolve_context, std::string_view decode_context,
                                           bool sanitize = true) {
  static const std::optional<T> kAbsent;  // a constant: what every absent variable reads as
  const VariableValue* root = PathRoot(variables, path);
  // The decoded record lies in the value's memo; this memo holds where it is,
  // or the error worded for these contexts.
  auto decode = [&]() -> Result<const std::optional<T>*> {
    // Present or not, or the error GetVariable would give (no text written).
    Result<const json::value*> found = ResolveValue(variables, path);
    if (!found) {
      if (found.error().HasReason(kVariableNotFound)) return &kAbsent;
      return FailWrap(resolve_context, std::move(found.error()));
    }
    const Result<std::optional<T>>& decoded = DecodedVariable<T>(*root, variables, path, sanitize);
    if (!decoded) return FailWrap(decode_context, decoded.error());
    return &*decoded;
  };
  if (root == nullptr) {
    Result<const std::optional<T>*> absent = decode();
    if (!absent) return Fail(std::move(absent.error()));
    return **absent;
  }
  const MemoKey key{typeid(T).name(), path, sanitize ? "1" : "0", resolve_context, decode_context};
  const Result<const std::optional<T>*>& kept = root->Memo<Result<const std::optional<T>*>>(key.view(), decode);
  if (!kept) return Fail(kept.error());
  return **kept;
}

// A copy of raw JSON text (a `security` variable, or any text holding it) in
// which the value of every "clientKey" member is replaced by "<redacted>". Works
// on text that is not valid JSON and on text whose quotes are backslash-escaped.
// Use it on any text showing the security record before it reaches a log line
// or an error.
std::string MaskSecurityClientKey(std::string_view raw_json);

// ---- Worker classes ----

// Whether builtin.machineDeployment.class is "orlan-worker" (Linux) or
// "orlan-worker-windows" (Windows). False while a control-plane template is
// patched (no builtin.machineDeployment). Error: "could not get variable
// builtin.machineDeployment.class: <cause>".
Result<bool> IsLinuxWorkerFromTemplateVariable(const VariableMap& variables);
Result<bool> IsWindowsWorkerFromTemplateVariable(const VariableMap& variables);

// ---- Cluster builtins ----

// builtin.cluster, decoded without Sanitize. Errors: "could not load
// builtin.cluster variable: <cause>", "failed to unmarshal builtin.cluster
// variable: <cause>".
ResultRef<std::optional<api::v1alpha1::ClusterBuiltins>> GetBuildInClusterFromTemplateVariables(
    const VariableMap& variables);

// builtin.cluster.network; std::nullopt when builtin.cluster or its network is
// missing. Every error of GetBuildInClusterFromTemplateVariables is wrapped once
// more by "could not load builtin.cluster variable".
ResultRef<std::optional<api::v1alpha1::ClusterNetworkBuiltins>> GetBuildInNetworkFromTemplateVariables(
    const VariableMap& variables);

// builtin.controlPlane.version. Errors: "error when loading
// builtin.controlPlane.version templateVariables: <cause>"; absence is the error
// "could not find builtin.controlPlane.version from templateVariables".
Result<std::string> GetClusterVersionFromKCP(const VariableMap& variables);

// ---- network ----

// The network variable. Errors: "could not get variable network: <cause>",
// "unmarshal network variable: <cause>".
ResultRef<std::optional<api::v1alpha1::Network>> GetNetworkFromTemplateVariables(const VariableMap& variables);

// network.addressesFromPools; empty when the variable or the member is absent.
// Errors of GetNetworkFromTemplateVariables, unchanged.
ResultRef<std::vector<api::v1alpha1::AddressesFromPool>> GetAddressesFromPools(const VariableMap& variables);

struct DHCPSettings {
  std::optional<bool> dhcp4;
  std::optional<bool> dhcp6;
};

// network.dhcp4 and network.dhcp6; both std::nullopt when network is absent.
// Errors of GetNetworkFromTemplateVariables, unchanged.
Result<DHCPSettings> GetDHCP(const VariableMap& variables);

// domara.network as text. Absence (of domara or of its network) is the error
// "The Domara network name (`.domara.network`) is required". Errors: "could not
// get variable domara.network: <cause>", "failed to unmarshal network name from
// domara.network: <cause>".
Result<std::string> GetNetworkName(const VariableMap& variables);

// ---- halvarAPIServerHAProvider ----

// true exactly when the raw variable text is the four characters "true" (no
// decoding: false, null, "true" as a JSON string or " true" all give false);
// std::nullopt when absent. Error: "could not get variable
// halvarAPIServerHAProvider: <cause>".
Result<std::optional<bool>> GetHALVARAPIServerHAProvider(const VariableMap& variables);

// ---- Registries, image repository, trust ----

// The additionalImageRegistries list. Errors: "could not get variable
// additionalImageRegistries: <cause>", "unmarshal additionalImageRegistries
// variable: <cause>".
ResultRef<std::optional<api::v1alpha1::AdditionalImageRegistries>> GetAdditionalImageRegistries(
    const VariableMap& variables);

struct ImageRepositorySettings {
  std::optional<std::string> host;
  std::optional<bool> tlsCertificateValidation;
  bool hostSet = false;  // host present and not empty
};

// imageRepository.host and .tlsCertificateValidation; all empty when absent.
// Errors: "could not load imageRepository variable: <cause>", "unmarshal
// imageRepository variable: <cause>".
Result<ImageRepositorySettings> GetImageRepository(const VariableMap& variables);

// imageRepository.host when set (present and not empty), else std::nullopt.
// Every error of GetImageRepository is wrapped once more by "could not load
// imageRepository variable".
Result<std::optional<std::string>> GetImageRepositoryHost(const VariableMap& variables);

// The text of `host` before its first "/" (all of it when there is none):
// "registry.example:5000/lib" gives "registry.example:5000".
std::string GetRegistryAddressFromHost(std::string_view host);

struct TrustSettings {
  std::optional<std::vector<api::v1alpha1::AdditionalTrustedCA>> additionalTrustedCAs;
  bool nonEmpty = false;  // additionalTrustedCAs present with at least one entry
};

// trust.additionalTrustedCAs; empty when absent. Errors: "could not load trust
// variable: <cause>", "failed to unmarshal trust variable: <cause>".
Result<TrustSettings> GetTrust(const VariableMap& variables);

// The release-data image repository for the Kubernetes version of the nodes
// being patched: builtin.machineDeployment.version when `for_worker`, else
// builtin.controlPlane.version, looked up in DOVAN_DATA by that exact text (no
// "v" added or removed, no build suffix cut). std::nullopt when DOVAN_DATA is
// absent or its entry has no (or an empty) kubernetesSpec.imageRepository.
// Errors: "error when loading <path> templateVariables: <cause>", "could not
// find <path> from templateVariables", "could not load DOVAN_DATA variable:
// <cause>", "unmarshal DOVAN_DATA variable: <cause>", "can not find dovan_data
// to fetch the version <version>".
Result<std::optional<std::string>> GetDOVANDataImageRepositoryHost(const VariableMap& variables, bool for_worker);

// ---- proxy, security ----

// The proxy variable (callers use value_or({}) for "empty record when absent").
// Errors: "could not load proxy variable: <cause>", "failed to unmarshal proxy
// variable: <cause>".
ResultRef<std::optional<api::v1alpha1::Proxy>> GetProxy(const VariableMap& variables);

// The security variable. Errors: "could not load security variable: <cause>",
// "unmarshal security variable: <cause>". The texts never hold the client key
// (decoder messages name types and fields, not values).
ResultRef<std::optional<api::v1alpha1::Security>> GetSecurity(const VariableMap& variables);

// ---- IP family ----

// The family of at most two CIDR blocks: "IPv4" (dotted-decimal or IPv4-mapped
// IPv6 addresses), "IPv6", or "DualStack" when both occur; std::nullopt for an
// empty list. Errors: "too many CIDRs specified", "could not parse CIDR: <why>".
Result<std::optional<api::v1alpha1::IPFamilyType>> IpFamilyForCIDRStrings(const std::vector<std::string>& cidrs);

// The family of a cluster network: IPv4 without any CIDR; the service family
// without pod CIDRs; DualStack for dual-stack pods; else the pod family, which
// must equal the service family ("pods and services IP family mismatch").
Result<std::optional<api::v1alpha1::IPFamilyType>> GetIPFamilyFromBuiltinClusterNetwork(
    const api::v1alpha1::ClusterNetworkBuiltins& network);

// The family of builtin.cluster.network; std::nullopt without builtin.cluster or
// without its network (callers treat that as IPv4). Errors of
// GetBuildInNetworkFromTemplateVariables and of the computation, unchanged.
Result<std::optional<api::v1alpha1::IPFamilyType>> GetIPFamily(const VariableMap& variables);

}  // namespace orlan::helpers
