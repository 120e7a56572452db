// The mutation function of GeneratePatches: routes each decoded template to the
// driver of its kind, and the adapters that patch v1beta2 kubeadm templates
// through their v1beta1 form.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/semver.hpp"

namespace orlan::handlers {

// Changes `object` in place by the patches of `flavor` and `version`;
// `version_text` is the version setting as received, for the log.
Status MutateTemplate(const Context& ctx, std::string_view flavor, std::string_view version_text,
                      const semver::Version& version, api::DecodedObject& object, const VariableMap& vars,
                      const runtime::HolderReference& holder);

// True when the variables hold builtin.controlPlane.version as a JSON string.
bool IsControlPlaneMachineTemplate(const VariableMap& vars);

// v1beta2 adapters: reshape to v1beta1, run the v1beta1 driver, reshape back.
Status applyKCPPatchesV1Beta2(const Context& ctx, std::string_view flavor, const semver::Version& version,
                              json::object& tpl, const VariableMap& vars, const runtime::HolderReference& holder);
Status applyKubeadmConfigPatchesV1Beta2(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                        json::object& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder);

// The same adapters over any v1beta1 driver (tests use small drivers of their own).
using KCPDriver = std::function<Status(api::KubeadmControlPlaneTemplate&)>;
using KubeadmConfigDriver = std::function<Status(api::KubeadmConfigTemplate&)>;
Status AdaptKCPV1Beta2(const Context& ctx, json::object& tpl, const KCPDriver& driver);
Status AdaptKubeadmConfigV1Beta2(json::object& tpl, const KubeadmConfigDriver& driver);

enum class ArgsDirection { kMapToArray, kArrayToMap };

// Reshapes every extraArgs/kubeletExtraArgs member below `node` in place.
void walkExtraArgs(json::value& node, ArgsDirection direction);
Result<std::string> transformExtraArgsArrayToMap(std::string_view json_text);
Result<std::string> transformExtraArgsMapToArray(std::string_view json_text);

}  // namespace orlan::handlers
