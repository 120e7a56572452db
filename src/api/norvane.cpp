/*
 * Implements the setters that write patch values into Norvane template JSON. A view holds a
 * pointer to an object in the caller's document, so the setters change that document at once
 * although the methods are const. They differ in what an empty value does: SetInteger and SetFlag
 * erase the member, while direct assignments write the value whatever it is. Records go through
 * Encode with the object's own storage, so they move into the document instead of being copied.
 * MutableFirstNetworkDevice hands out a view of a nested device for the device setters to work on.
 */
#include "api/norvane.hpp"

namespace orlan::api {
namespace {

// A plain integer member: 0 leaves it out.
void SetInteger(json::object& o, std::string_view key, int64_t v) {
  // Zero also erases a value the template already had. Erasing an absent key does nothing, and
  // Boost.JSON's erase moves the last member into the gap, so member order can change.
  if (v == 0) {
    o.erase(key);
  } else {
    o[key] = v;
  }
}

// A plain boolean member: false leaves it out.
void SetFlag(json::object& o, std::string_view key, bool v) {
  if (v) {
    o[key] = true;
  } else {
    o.erase(key);
  }
}

}  // namespace

// --- NetworkDeviceSpec ------------------------------------------------------

void NetworkDeviceSpec::SetNetworkName(std::string_view name) const { (*o_)["networkName"] = name; }

void NetworkDeviceSpec::SetNameservers(const std::vector<std::string>& nameservers) const {
  WriteStringList(*o_, "nameservers", nameservers);
}

void NetworkDeviceSpec::SetSearchDomains(const std::vector<std::string>& domains) const {
  WriteStringList(*o_, "searchDomains", domains);
}

// Assigned directly rather than through SetInteger, so an mtu of 0 is written instead of erasing
// the member.
void NetworkDeviceSpec::SetMTU(int64_t mtu) const { (*o_)["mtu"] = mtu; }

void NetworkDeviceSpec::SetDHCP4(bool on) const { SetFlag(*o_, "dhcp4", on); }

void NetworkDeviceSpec::SetDHCP6(bool on) const { SetFlag(*o_, "dhcp6", on); }

// With useDNS unset the member becomes {}, since the record itself is written and only its field
// is left out.
void NetworkDeviceSpec::SetDHCP4Overrides(const DHCPOverrides& overrides) const {
  (*o_)["dhcp4Overrides"] = Encode(overrides, o_->storage());
}

void NetworkDeviceSpec::SetDHCP6Overrides(const DHCPOverrides& overrides) const {
  (*o_)["dhcp6Overrides"] = Encode(overrides, o_->storage());
}

void NetworkDeviceSpec::AppendAddressesFromPools(const std::vector<TypedLocalObjectReference>& pools) const {
  // Leaves before EnsureArray, so that an empty input does not add an empty list to the device.
  if (pools.empty()) return;
  json::array& a = EnsureArray(*o_, "addressesFromPools");
  for (const auto& p : pools) a.push_back(Encode(p, o_->storage()));
}

// --- NorvaneMachineSpec -----------------------------------------------------

std::optional<int64_t> NorvaneMachineSpec::NumCoresPerSocket() const {
  auto it = o_->find("numCoresPerSocket");
  if (it == o_->end()) return std::nullopt;
  // A double such as 4.0 is not taken as an integer and gives std::nullopt, as null does.
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().get_uint64());
  return std::nullopt;
}

void NorvaneMachineSpec::SetNumCPUs(int32_t n) const { SetInteger(*o_, "numCPUs", n); }

void NorvaneMachineSpec::SetNumCoresPerSocket(std::optional<int32_t> n) const {
  // A set 0 is written; only std::nullopt erases.
  if (n) {
    (*o_)["numCoresPerSocket"] = *n;
  } else {
    o_->erase("numCoresPerSocket");
  }
}

void NorvaneMachineSpec::SetMemoryMiB(int64_t mib) const { SetInteger(*o_, "memoryMiB", mib); }

void NorvaneMachineSpec::SetDiskGiB(int32_t gib) const { SetInteger(*o_, "diskGiB", gib); }

void NorvaneMachineSpec::SetCloneMode(std::string_view v) const { SetText(*o_, "cloneMode", v); }
void NorvaneMachineSpec::SetDatacenter(std::string_view v) const { SetText(*o_, "datacenter", v); }
void NorvaneMachineSpec::SetDatastore(std::string_view v) const { SetText(*o_, "datastore", v); }
void NorvaneMachineSpec::SetFolder(std::string_view v) const { SetText(*o_, "folder", v); }
void NorvaneMachineSpec::SetResourcePool(std::string_view v) const { SetText(*o_, "resourcePool", v); }
void NorvaneMachineSpec::SetStoragePolicyName(std::string_view v) const { SetText(*o_, "storagePolicyName", v); }
void NorvaneMachineSpec::SetServer(std::string_view v) const { SetText(*o_, "server", v); }
// No SetText here: template is a required member, so an empty text is written too.
void NorvaneMachineSpec::SetTemplate(std::string_view v) const { (*o_)["template"] = v; }
void NorvaneMachineSpec::SetHardwareVersion(std::string_view v) const { SetText(*o_, "hardwareVersion", v); }

void NorvaneMachineSpec::AppendPCIDevices(const std::vector<PCIDeviceSpec>& devices) const {
  if (devices.empty()) return;
  json::array& a = EnsureArray(*o_, "pciDevices");
  for (const auto& d : devices) a.push_back(Encode(d, o_->storage()));
}

NetworkDeviceSpec NorvaneMachineSpec::MutableFirstNetworkDevice() const {
  json::array& devices = EnsureArray(Mutable<ObjectView>({"network"}).Json(), "devices");
  if (devices.empty()) devices.emplace_back(json::object(o_->storage()));
  // A null element reads as an empty device.
  if (!devices[0].is_object()) devices[0] = json::object(o_->storage());
  // get_object is unchecked and relies on element 0 having just been made an object. The view
  // points into the array, so adding devices later may reallocate it and leave the view dangling.
  return NetworkDeviceSpec(devices[0].get_object());
}

// --- NorvaneClusterSpec -----------------------------------------------------

void NorvaneClusterSpec::SetControlPlaneEndpoint(std::string_view host, int32_t port) const {
  json::object& endpoint = Mutable<ObjectView>({"controlPlaneEndpoint"}).Json();
  endpoint["host"] = host;
  endpoint["port"] = port;
}

void NorvaneClusterSpec::SetServer(std::string_view v) const { SetText(*o_, "server", v); }

void NorvaneClusterSpec::SetThumbprint(std::string_view v) const { SetText(*o_, "thumbprint", v); }

void NorvaneClusterSpec::SetIdentityRef(std::string_view kind, std::string_view name) const {
  json::object& ref = Mutable<ObjectView>({"identityRef"}).Json();
  ref["kind"] = kind;
  ref["name"] = name;
}

void NorvaneClusterSpec::SetFailureDomainMatchLabels(const StringMap& labels) const {
  WriteStringMap(Mutable<ObjectView>({"failureDomainSelector"}).Json(), "matchLabels", labels);
}

}  // namespace orlan::api
