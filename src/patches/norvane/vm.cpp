// Machine templates: PCI pass-through devices with the virtual hardware
// version, and the extra configuration keys of the virtual machines.
#include <fmt/format.h>

#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "patches/norvane/norvane.hpp"
#include "util/gofmt.hpp"
#include "util/log_format.hpp"

namespace orlan::patches::norvane {

namespace {

// Appends "\uXXXX" (or "\UXXXXXXXX" above the basic plane).
void appendUnicodeEscape(std::string& out, uint32_t r) {
  out += r < 0x10000 ? fmt::format("\\u{:04x}", r) : fmt::format("\\U{:08x}", r);
}

// Encodes one code point as one to four bytes, the lead byte telling the length and each further
// byte carrying six bits. It does no checking of its own: the caller must rule out surrogates and
// values above 0x10FFFF, as quoteRune does. Example: 0x10DE takes the three-byte branch and
// becomes E1 83 9E.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Code points written escaped: controls, spaces other than the ASCII blank,
// format characters, line and paragraph separators, private use and
// non-characters. (Unassigned code points are written as they are.)
bool isHidden(uint32_t r) {
  // 0x20 itself falls outside both ranges, so the ASCII blank prints as it is. The part below 0x20
  // and 0x7F are handled by quoteRune before it asks here.
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return true;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return true;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;
  if (r >= 0xF0000) return true;  // supplementary private use planes
  // The mask drops the plane number and the lowest bit, so it matches the last two code points of
  // every plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return true;
  return false;
}

// A number as a single-quoted character literal; numbers that are no valid
// code point print as the replacement character.
std::string quoteRune(int32_t n) {
  uint32_t r = static_cast<uint32_t>(n);
  // This must come before any output, since appendUTF8 relies on a valid code point. An id of -1,
  // for instance, becomes 0xFFFD, which is not hidden and is therefore written as the bytes EF BF
  // BD.
  if (n < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  switch (r) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (r < 0x20 || r == 0x7F) {
        out += fmt::format("\\x{:02x}", r);
      } else if (isHidden(r)) {
        appendUnicodeEscape(out, r);
      } else {
        appendUTF8(out, r);
      }
  }
  out += '\'';
  return out;
}

// The device list as "[{'d' 'v'} ...]": each id as a character literal.
std::string quoteDevices(const std::vector<api::v1alpha1::PCIDevice>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ' ';
    // The device id comes before the vendor id. One device with ids 65 and 66 gives [{'A' 'B'}],
    // and an empty list would give [].
    out += '{' + quoteRune(devices[i].deviceId) + ' ' + quoteRune(devices[i].vendorId) + '}';
  }
  out += ']';
  return out;
}

// Log texts of one role. Both are handed to fmt::runtime, so their placeholders are not checked at
// compile time: each must fit the single argument that applyPCI passes.
struct PCITexts {
  std::string_view devices_log;           // with the quoted device list
  std::string_view hardware_version_log;  // with the quoted hardware version
};

// Appends the devices of one role and sets its hardware version; no change
// without devices.
void applyPCI(const Context& ctx, const PCITexts& texts, const api::NorvaneMachineTemplate& tpl,
              const std::optional<api::v1alpha1::MachineWithPCIDevice>& machine) {
  // Returning here also skips the hardware version, so a version given without devices has no
  // effect.
  if (!machine || !machine->devices || machine->devices->empty()) return;
  const auto& devices = *machine->devices;
  ctx.logger.Info(log::Formatted(fmt::runtime(texts.devices_log), quoteDevices(devices)));
  std::vector<api::PCIDeviceSpec> specs;
  specs.reserve(devices.size());
  // Only the two ids are filled from the variable; the other two fields of each spec stay empty.
  for (const auto& d : devices) specs.push_back({d.deviceId, d.vendorId, {}, {}});
  // The template reference is const, yet the spec obtained here is written through, so the
  // caller's template does change.
  const api::NorvaneMachineSpec spec = tpl.MutableSpec();
  spec.AppendPCIDevices(specs);
  // Without a version in the variable, the one in the template is left alone.
  if (machine->hardwareVersion) {
    ctx.logger.Info(log::Formatted(fmt::runtime(texts.hardware_version_log), gofmt::Quote(*machine->hardwareVersion)));
    spec.SetHardwareVersion(*machine->hardwareVersion);
  }
}

// Replaces customHYXKeys by the keys of the role's machine record when it holds any.
template <class Role>
Status applyVMCustomizations(const Context& ctx, std::string_view variable, std::string_view log_format,
                             api::NorvaneMachineTemplate& tpl, const VariableMap& vars) {
  // A failed lookup or decoding leaves the function here with an error, unlike an absent variable,
  // which is handled below as nothing to do. Role must match the variable's name and have a
  // machine record with customHYXKeys.
  ORLAN_ASSIGN_OR_RETURN(const auto& role, helpers::DecodeVariable<Role>(
                                               vars, variable, fmt::format("could not get variable {}", variable),
                                               fmt::format("failed to unmarshal {} variable", variable)));
  if (!role.has_value() || !role->machine) return Ok();
  const auto& keys = role->machine->customHYXKeys;
  // An empty map counts as not given, so it cannot be used to clear keys that the template already
  // has.
  if (!keys || keys->empty()) return Ok();
  ctx.logger.Info(log::Formatted(fmt::runtime(log_format), gofmt::Map(*keys)));
  // The whole map is replaced and not merged: keys that only the template had are gone afterwards.
  tpl.MutableSpec().SetCustomHYXKeys(api::StringMap(keys->begin(), keys->end()));
  return Ok();
}

}  // namespace

// Separates three outcomes: a decoding error, an absent variable (Ok holding std::nullopt) and a
// value. Callers must therefore test the inner optional even after success.
Result<std::optional<api::v1alpha1::PCI>> getPCIVar(const Context& ctx, const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(
      const auto& pci, helpers::DecodeVariable<api::v1alpha1::PCI>(vars, "pci", "could not get variable pci",
                                                            "failed to unmarshal pci variable", /*sanitize=*/false));
  if (!pci.has_value()) ctx.logger.Info("variable pci not found");
  return pci;
}

Status PatchPCIControlPlane(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                            const runtime::HolderReference&) {
  // The version only decides whether to go on; its value is not used further. Since it is looked
  // up first, a failing lookup is an error even when no pci variable was sent.
  auto version = helpers::GetStringVariable(vars, "builtin.controlPlane.version");
  if (!version) return Fail("could not load controlPlane version variable");
  // Absent and empty both mean that the version is not known, which is no error.
  if (!version->has_value() || (*version)->empty()) return Ok();

  ORLAN_ASSIGN_OR_RETURN(auto pci, getPCIVar(ctx, vars));
  if (!pci.has_value()) return Ok();
  applyPCI(ctx,
           {"[NorvaneMachine]Setting pci control plane devices: {}",
            "[NorvaneMachine]Setting pci control plane hardware version {}"},
           tpl, pci->controlPlane);
  return Ok();
}

Status PatchPCIWorker(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                      const runtime::HolderReference&) {
  // The returns inside the lambda end only the lambda; its Status is what ForLinuxWorker gets. The
  // pci variable is read inside it, so a malformed one cannot fail a pool for which the lambda is
  // not run.
  return common::ForLinuxWorker(vars, [&]() -> Status {
    ORLAN_ASSIGN_OR_RETURN(auto pci, getPCIVar(ctx, vars));
    if (!pci.has_value()) return Ok();
    applyPCI(
        ctx,
        {"[NorvaneMachine]Setting pci worker devices {}", "[NorvaneMachine]Setting pci worker hardware version {}"},
        tpl, pci->worker);
    return Ok();
  });
}

Status PatchControlPlaneVMCustomizations(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                         const runtime::HolderReference&) {
  // The type argument and the variable name belong together: the value of "controlPlane" is
  // decoded as ControlPlane. The format text takes one placeholder, for the printed keys.
  return applyVMCustomizations<api::v1alpha1::ControlPlane>(ctx, "controlPlane",
                                                            "Setting ControlPlane CustomHYXKeys to {}", tpl, vars);
}

Status PatchWorkerVMCustomizations(const Context& ctx, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                   const runtime::HolderReference&) {
  // Differs from the control-plane patch only in record type, variable name and log text, so a
  // change of behaviour belongs in applyVMCustomizations.
  return applyVMCustomizations<api::v1alpha1::Worker>(ctx, "worker", "Setting Worker CustomHYXKeys to {}", tpl, vars);
}

}  // namespace orlan::patches::norvane
