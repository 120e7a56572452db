// What many patch families read from the variables: the security record, the
// release data (DOVAN_DATA) and the worker class of the template.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "api/orlan_types.hpp"
#include "api/variable_map.hpp"
#include "helpers/variables.hpp"
#include "util/error.hpp"

namespace orlan::patches::common {

// The security variable, std::nullopt when absent. A failed lookup is wrapped
// in `load_context`, a failed decoding in `decode_context`: callers word them
// differently. The record is read where the value's memo keeps it.
inline ResultRef<std::optional<api::v1alpha1::Security>> SecurityVariable(
    const VariableMap& vars, std::string_view load_context = "could not load security variable",
    std::string_view decode_context = "unmarshal security variable") {
  return helpers::DecodeVariable<api::v1alpha1::Security>(vars, "security", load_context, decode_context);
}

// As above, for callers that show the raw text in the decoding context: it is
// made by `decode_context(raw)` only when decoding fails (mask the image policy
// webhook's client key there).
template <class DecodeContext>
ResultRef<std::optional<api::v1alpha1::Security>> SecurityVariable(const VariableMap& vars,
                                                                   std::string_view load_context,
                                                                   DecodeContext&& decode_context) {
  static const std::optional<api::v1alpha1::Security> kAbsent;  // a constant
  ORLAN_ASSIGN_OR_RETURN(auto raw, helpers::GetVariable(vars, "security"), load_context);
  if (!raw.has_value()) return kAbsent;
  const VariableValue* root = helpers::PathRoot(vars, "security");
  const Result<std::optional<api::v1alpha1::Security>>& security =
      helpers::DecodedVariable<api::v1alpha1::Security>(*root, vars, "security", /*sanitize=*/true);
  if (!security) return FailWrap(decode_context(*raw), security.error());
  return *security;
}

// The release data (DOVAN_DATA), keyed by Kubernetes version; std::nullopt
// when absent. The contexts wrap errors as for SecurityVariable; `sanitize`
// cleans the text before decoding, as the variables are read everywhere else.
inline ResultRef<std::optional<api::v1alpha1::DOVANData>> DovanDataVariable(
    const VariableMap& vars, std::string_view load_context = "could not load DOVAN_DATA variable",
    std::string_view decode_context = "unmarshal DOVAN_DATA variable", bool sanitize = true) {
  return helpers::DecodeVariable<api::v1alpha1::DOVANData>(vars, "DOVAN_DATA", load_context, decode_context, sanitize);
}

// The worker classes a patch may be limited to.
enum class WorkerClass { kLinux, kWindows };

// True when the template belongs to a worker pool of the class.
inline Result<bool> IsWorkerClass(const VariableMap& vars, WorkerClass worker_class) {
  return worker_class == WorkerClass::kLinux ? helpers::IsLinuxWorkerFromTemplateVariable(vars)
                                             : helpers::IsWindowsWorkerFromTemplateVariable(vars);
}

// Runs `body` only on templates of worker pools of the class and returns what
// it returns. Other templates are left alone and get success: Ok() for a
// Status, a default value for a Result. An error of the class test is
// returned unchanged.
template <class Body>
auto ForWorkerClass(const VariableMap& vars, WorkerClass worker_class, Body&& body) -> decltype(body()) {
  ORLAN_ASSIGN_OR_RETURN(const bool matches, IsWorkerClass(vars, worker_class));
  if (!matches) return {};
  return body();
}

template <class Body>
auto ForLinuxWorker(const VariableMap& vars, Body&& body) -> decltype(body()) {
  return ForWorkerClass(vars, WorkerClass::kLinux, std::forward<Body>(body));
}

template <class Body>
auto ForWindowsWorker(const VariableMap& vars, Body&& body) -> decltype(body()) {
  return ForWorkerClass(vars, WorkerClass::kWindows, std::forward<Body>(body));
}

}  // namespace orlan::patches::common
