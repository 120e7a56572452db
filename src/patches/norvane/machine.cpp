// Machine templates: size of the virtual machines, their placement on the
// Domara server and the OS template of the release data.
#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/norvane/norvane.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::norvane {

namespace {

// What differs between the control-plane and the worker machine patch.
struct MachineRoleTexts {
  // Has to name the variable that holds the Role record given to patchMachineTemplate, since the
  // texts and the type are passed separately.
  std::string_view variable;
  std::string_view load_error;
  std::string_view unmarshal_error;
  std::string_view domara_error;
  // Path of the builtin variable whose text becomes the lookup key in processDOVANTemplate.
  std::string_view version_path;
  // Returned without a cause, and used both when loading fails and when the version is absent.
  std::string_view version_error;
  std::string_view dovan_error;
};

// Filled by position with seven values of the same type, so two swapped entries would still
// compile. Keep the order of the struct's fields.
constexpr MachineRoleTexts kControlPlaneTexts{
    "controlPlane",
    "could not load controlPlane variable",
    "failed to unmarshal controlPlane variable",
    "failed to process domara var for cp",
    "builtin.controlPlane.version",
    "could not load controlPlane version variable",
    "failed to process DOVAN_DATA template for cp",
};

// The version is that of the machine deployment and not of the control plane, so workers can get a
// different OS template while the two versions differ.
constexpr MachineRoleTexts kWorkerTexts{
    "worker",
    "could not load worker variable",
    "failed to unmarshal worker variable",
    "failed to process domara var for worker",
    "builtin.machineDeployment.version",
    "could not load machineDeployment version variable",
    "failed to process DOVAN_DATA template for worker",
};

// Sizing from the machine record of the role's variable. Integers are cut to
// the field's width by keeping the low-order bits.
template <class Machine>
void setSizing(const Context& ctx, const api::NorvaneMachineTemplate& tpl, const Machine& machine) {
  // Presence decides here, as it does for disk and memory: an absent value leaves the template's
  // setting, while a value that is present is written whatever it is.
  if (machine.numCPUs) {
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.NumCPUs to {}", *machine.numCPUs));
    tpl.MutableSpec().SetNumCPUs(static_cast<int32_t>(*machine.numCPUs));
  }
  // Unlike the other sizes, zero and negative values are skipped, so the number already in the
  // template stays.
  if (machine.numCoresPerSocket && *machine.numCoresPerSocket > 0) {
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.NumCoresPerSocket to {}", *machine.numCoresPerSocket));
    tpl.MutableSpec().SetNumCoresPerSocket(static_cast<int32_t>(*machine.numCoresPerSocket));
  }
  if (machine.diskGiB) {
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.DiskGiB to {}", *machine.diskGiB));
    tpl.MutableSpec().SetDiskGiB(static_cast<int32_t>(*machine.diskGiB));
  }
  if (machine.memoryMiB) {
    ctx.logger.Info(log::Formatted("Setting Spec.Template.Spec.MemoryMiB to {}", *machine.memoryMiB));
    // Passed on without a cast, so memory is not cut to 32 bits here as the other sizes are.
    tpl.MutableSpec().SetMemoryMiB(*machine.memoryMiB);
  }
}

// The body of both machine patches; Role is the record of the role's variable.
template <class Role>
Status patchMachineTemplate(const Context& ctx, const MachineRoleTexts& texts, api::NorvaneMachineTemplate& tpl,
                            const VariableMap& vars) {
  // The steps run in the order sizing, Domara placement, OS template. Each writes straight into
  // tpl, so an error in a later step leaves the changes of the earlier ones in place.
  ORLAN_ASSIGN_OR_RETURN(const auto& role,
                         helpers::DecodeVariable<Role>(vars, texts.variable, texts.load_error, texts.unmarshal_error));
  // Both the role variable and its machine record may be missing; the later steps run all the
  // same, because they do not depend on the sizing.
  if (role.has_value() && role->machine) setSizing(ctx, tpl, *role->machine);

  // Zero cores per socket is no valid setting: drop it, whoever set it.
  if (auto spec = tpl.FindSpec(); spec && spec->NumCoresPerSocket() == 0) spec->SetNumCoresPerSocket(std::nullopt);

  ORLAN_RETURN_IF_ERROR(processDomaraVar(tpl, vars, ctx.logger), texts.domara_error);

  auto version = helpers::GetStringVariable(vars, texts.version_path);
  if (!version || !version->has_value()) return Fail(std::string(texts.version_error));

  // Two dereferences are needed, the first for the Result and the second for the optional inside
  // it; the check above has established both.
  if (auto s = processDOVANTemplate(**version, tpl, vars, ctx.logger); !s) {
    return FailWrap(texts.dovan_error, std::move(s.error()));
  }
  return Ok();
}

}  // namespace

Status PatchControlPlaneMachineTemplate(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                        const runtime::HolderReference&) {
  return patchMachineTemplate<api::v1alpha1::ControlPlane>(ctx, kControlPlaneTexts, tpl, vars);
}

Status PatchWorkerMachineTemplate(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                  const runtime::HolderReference&) {
  return patchMachineTemplate<api::v1alpha1::Worker>(ctx, kWorkerTexts, tpl, vars);
}

// Although tpl is const here, the function changes it: MutableSpec hands out a handle that writes
// into the template. An absent domara variable counts as success and leaves the placement as it
// is.
Status processDomaraVar(const api::NorvaneMachineTemplate& tpl, const VariableMap& vars, const log::Logger& logger) {
  ORLAN_ASSIGN_OR_RETURN(const auto& domara,
                         helpers::DecodeVariable<api::v1alpha1::Domara>(vars, "domara", "could not get variable domara",
                                                                        "failed to unmarshal domara variable",
                                                                        /*sanitize=*/false));
  if (!domara.has_value()) {
    logger.Info("domara cluster variable not found");
    return Ok();
  }
  const auto& d = *domara;
  logger.Info(log::Formatted(
      "Setting Spec.Template.Spec cloneMode: {}, datacenter: {},datastore: {}, folder: {}, resourcePool: {}, "
      "server: {}",
      d.cloneMode.value_or(""), d.datacenter, d.datastore, d.folder, d.resourcePool, d.server));

  const api::NorvaneMachineSpec spec = tpl.MutableSpec();
  // An absent clone mode is logged as empty text but not written. Datacenter, datastore, folder,
  // resource pool and server have no such test, so they replace the template's values even when
  // they are empty.
  if (d.cloneMode) spec.SetCloneMode(*d.cloneMode);
  spec.SetDatacenter(d.datacenter);
  spec.SetDatastore(d.datastore);
  spec.SetFolder(d.folder);
  spec.SetResourcePool(d.resourcePool);
  // An empty policy is treated like an absent one, so it does not overwrite the policy in the
  // template.
  if (d.storagePolicyID && !d.storagePolicyID->empty()) {
    logger.Info(log::Formatted("Setting Spec.Template.Spec.StoragePolicyName to {}", *d.storagePolicyID));
    spec.SetStoragePolicyName(*d.storagePolicyID);
  }
  spec.SetServer(d.server);
  return Ok();
}

Status processDOVANTemplate(std::string_view version, const api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                            const log::Logger& logger) {
  ORLAN_ASSIGN_OR_RETURN(const auto& data, common::DovanDataVariable(vars, "could not load DOVAN_DATA variable",
                                                              "failed to unmarshal DOVAN_DATA variable",
                                                              /*sanitize=*/false));
  // No DOVAN_DATA at all is accepted and keeps the template's OS template, whereas data that lacks
  // the wanted version is an error below.
  if (!data.has_value()) return Ok();

  // Keyed by the version text exactly as it arrives.
  auto entry = data->find(std::string(version));
  // With "v1.30.1" as the only key, the version "1.30.1" finds nothing and fails with "can not
  // find dovanData for version 1.30.1", which patchMachineTemplate wraps in the text of its role.
  if (entry == data->end()) return Fail(fmt::format("can not find dovanData for version {}", version));

  // Stays empty when the entry has no osImageRef or the reference has no "template" key; the empty
  // text is then written over the template's former value.
  std::string os_template;
  if (const auto& ref = entry->second.osImageRef) {
    if (auto it = ref->find("template"); it != ref->end()) os_template = it->second;
  }
  logger.Info(log::Formatted("Setting Spec.Template.Spec.Template to {}", os_template));
  tpl.MutableSpec().SetTemplate(os_template);
  return Ok();
}

}  // namespace orlan::patches::norvane
