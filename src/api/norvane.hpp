// Typed views of the Norvane infrastructure templates (v1beta2): the cluster
// spec and the virtual-machine clone spec under
// spec.template.spec, with the records the patches write into them.
//
// Like the kubeadm views, they work on the caller's JSON and follow the
// encoding rules of the provider's records when a patch writes:
//  - optional texts, lists and maps are left out when empty;
//  - numCPUs, memoryMiB and diskGiB are plain integers, left out when 0;
//  - numCoresPerSocket, mtu, useDNS and the PCI ids are optional and written
//    whenever set, also when 0 or false;
//  - dhcp4 and dhcp6 are plain booleans, left out when false;
//  - required members are always written: controlPlaneEndpoint.host and
//    .port, identityRef.kind and .name, template, a device's networkName, a
//    pool reference's apiGroup, kind and name.
// Members no view knows are never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/codec.hpp"
#include "api/templates.hpp"

namespace orlan::api {

// An element of pciDevices.
struct PCIDeviceSpec {
  std::optional<int32_t> deviceId;
  std::optional<int32_t> vendorId;
  std::string vGPUProfile;
  std::string customLabel;

  static constexpr auto JsonFields() {
    return JsonRecord<PCIDeviceSpec>(
        "PCIDeviceSpec", Field("deviceId", &PCIDeviceSpec::deviceId), Field("vendorId", &PCIDeviceSpec::vendorId),
        Field("vGPUProfile", &PCIDeviceSpec::vGPUProfile), Field("customLabel", &PCIDeviceSpec::customLabel));
  }
};

// dhcp4Overrides and dhcp6Overrides of a network device (the member the
// patches set; a written record replaces the whole member).
struct DHCPOverrides {
  std::optional<bool> useDNS;

  static constexpr auto JsonFields() {
    return JsonRecord<DHCPOverrides>("DHCPOverrides", Field("useDNS", &DHCPOverrides::useDNS));
  }
};

// An element of addressesFromPools: a reference to an IP address pool.
struct TypedLocalObjectReference {
  std::optional<std::string> apiGroup;
  std::string kind;
  std::string name;

  static constexpr auto JsonFields() {
    return JsonRecord<TypedLocalObjectReference>("TypedLocalObjectReference",
                                                 Field("apiGroup", &TypedLocalObjectReference::apiGroup, kAlways),
                                                 Field("kind", &TypedLocalObjectReference::kind, kAlways),
                                                 Field("name", &TypedLocalObjectReference::name, kAlways));
  }
};

// An element of network.devices of a machine template.
class NetworkDeviceSpec : public ObjectView {
 public:
  using ObjectView::ObjectView;
  void SetNetworkName(std::string_view name) const;
  void SetNameservers(const std::vector<std::string>& nameservers) const;
  void SetSearchDomains(const std::vector<std::string>& domains) const;
  void SetMTU(int64_t mtu) const;
  void SetDHCP4(bool on) const;
  void SetDHCP6(bool on) const;
  void SetDHCP4Overrides(const DHCPOverrides& overrides) const;
  void SetDHCP6Overrides(const DHCPOverrides& overrides) const;
  // Appends after the references the device already holds.
  void AppendAddressesFromPools(const std::vector<TypedLocalObjectReference>& pools) const;
};

// spec.template.spec of a NorvaneMachineTemplate: the clone spec.
class NorvaneMachineSpec : public ObjectView {
 public:
  using ObjectView::ObjectView;

  // Sizing.
  // numCoresPerSocket as it stands; std::nullopt when absent or not an integer.
  std::optional<int64_t> NumCoresPerSocket() const;
  void SetNumCPUs(int32_t n) const;
  // std::nullopt removes the member.
  void SetNumCoresPerSocket(std::optional<int32_t> n) const;
  void SetMemoryMiB(int64_t mib) const;
  void SetDiskGiB(int32_t gib) const;

  // Placement and OS template.
  void SetCloneMode(std::string_view v) const;
  void SetDatacenter(std::string_view v) const;
  void SetDatastore(std::string_view v) const;
  void SetFolder(std::string_view v) const;
  void SetResourcePool(std::string_view v) const;
  void SetStoragePolicyName(std::string_view v) const;
  void SetServer(std::string_view v) const;
  void SetTemplate(std::string_view v) const;

  // customHYXKeys: extra configuration keys of the virtual machine.
  void SetCustomHYXKeys(const StringMap& keys) const { WriteStringMap(*o_, "customHYXKeys", keys); }

  // PCI pass-through devices, appended after the existing ones.
  void AppendPCIDevices(const std::vector<PCIDeviceSpec>& devices) const;
  void SetHardwareVersion(std::string_view v) const;

  // network.devices[0]; an empty (or absent) device list first becomes a list
  // of one empty device.
  NetworkDeviceSpec MutableFirstNetworkDevice() const;
};

// spec.template.spec of a NorvaneClusterTemplate.
class NorvaneClusterSpec : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // Host and port are always written, an empty host included.
  void SetControlPlaneEndpoint(std::string_view host, int32_t port) const;
  void SetServer(std::string_view v) const;
  void SetThumbprint(std::string_view v) const;
  void SetIdentityRef(std::string_view kind, std::string_view name) const;
  // Replaces failureDomainSelector.matchLabels (creating the selector); the
  // selector's other members, such as matchExpressions, stay.
  void SetFailureDomainMatchLabels(const StringMap& labels) const;
};

// A NorvaneClusterTemplate (infrastructure.cluster.x-k8s.io/v1beta2).
class NorvaneClusterTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // spec.template.spec
  std::optional<NorvaneClusterSpec> FindSpec() const { return Find<NorvaneClusterSpec>({"spec", "template", "spec"}); }
  NorvaneClusterSpec MutableSpec() const { return Mutable<NorvaneClusterSpec>({"spec", "template", "spec"}); }
};

// A NorvaneMachineTemplate (infrastructure.cluster.x-k8s.io/v1beta2).
class NorvaneMachineTemplate : public ObjectView {
 public:
  using ObjectView::ObjectView;
  // spec.template.spec
  std::optional<NorvaneMachineSpec> FindSpec() const { return Find<NorvaneMachineSpec>({"spec", "template", "spec"}); }
  NorvaneMachineSpec MutableSpec() const { return Mutable<NorvaneMachineSpec>({"spec", "template", "spec"}); }
};

}  // namespace orlan::api
