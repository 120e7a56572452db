/*
 * Describes the Kubernetes templates as trees of Shape nodes and checks JSON values against them.
 * The trees are built together on first use, through the store of one static object, and the
 * accessors hand out references to their roots. Conforms walks a value and its shape side by side
 * and reports the path of the first mismatch. The check is lenient: null fits everywhere, and
 * members that a shape does not name, or that a value lacks, are no error.
 */
#include "api/schema.hpp"

#include <cstdint>

#include "api/kubeadm_records.hpp"
#include "api/norvane.hpp"

// Tables below are laid out by hand, one row per line.
// clang-format off

namespace orlan::api {
namespace {

using T = Shape::Type;

// The roots of the two kubeadm templates for one API version.
struct Kubeadm {
  const Shape* kcp;
  const Shape* kct;
};

// Records with a field table take their shape from it; the sections written
// out here have no record (patches reach them through views) or differ between
// v1beta1 and v1beta2.
Kubeadm BuildKubeadm(ShapeStore& s, bool v1beta2) {
  // Nodes are shared freely between the trees, so a change to one shape shows up everywhere it is
  // used.
  const Shape* str = s.Leaf(T::kString);
  const Shape* boolean = s.Leaf(T::kBool);
  const Shape* integer = s.Leaf(T::kInteger);
  const Shape* strs = s.Arr(str);
  // Argument lists: a map in v1beta1, a list of {name, value} in v1beta2.
  const Shape* args = v1beta2 ? s.Arr(s.Obj({{"name", str}, {"value", str}})) : s.Leaf(T::kStringMap);
  const Shape* volumes = s.Arr(s.Record<HostPathMount>());
  const Shape* component = s.Obj({{"extraArgs", args}, {"extraVolumes", volumes}});
  // Only v1beta1 names timeoutForControlPlane here; v1beta2 has its timeouts in the init and join
  // configurations instead. In a v1beta2 template the old member would go unchecked, as unnamed
  // members do.
  const Shape* api_server =
      v1beta2 ? s.Obj({{"extraArgs", args}, {"extraVolumes", volumes}, {"certSANs", strs}})
              : s.Obj({{"extraArgs", args}, {"extraVolumes", volumes}, {"certSANs", strs},
                       {"timeoutForControlPlane", str}});
  // `external` only has to be an object; what it contains is not checked.
  const Shape* etcd = s.Obj({{"local", s.Obj({{"imageRepository", str}, {"imageTag", str}, {"dataDir", str},
                                              {"extraArgs", args}, {"serverCertSANs", strs},
                                              {"peerCertSANs", strs}})},
                                  {"external", s.Leaf(T::kObject)}});
  const Shape* cluster_config = s.Obj({
      {"etcd", etcd},
      {"networking", s.Obj({{"serviceSubnet", str}, {"podSubnet", str}, {"dnsDomain", str}})},
      {"kubernetesVersion", str},
      {"controlPlaneEndpoint", str},
      {"apiServer", api_server},
      {"controllerManager", component},
      {"scheduler", component},
      {"dns", s.Obj({{"imageRepository", str}, {"imageTag", str}})},
      {"certificatesDir", str},
      {"imageRepository", str},
      {"clusterName", str},
  });
  // timeAdded: set by the cluster, never by a patch, so the record leaves it out.
  const Shape* taint = s.Record<Taint>({{"timeAdded", str}});
  const Shape* node_registration = s.Obj({{"name", str}, {"criSocket", str}, {"taints", s.Arr(taint)},
                                          {"kubeletExtraArgs", args}, {"ignorePreflightErrors", strs}});
  // bindPort takes an integer of any size, whereas the port of the Norvane control plane endpoint
  // has to fit 32 bits.
  const Shape* endpoint = s.Obj({{"advertiseAddress", str}, {"bindPort", integer}});
  const Shape* timeouts = s.Obj({{"controlPlaneComponentHealthCheckSeconds", integer}});
  const Shape* init_config = v1beta2 ? s.Obj({{"nodeRegistration", node_registration}, {"localAPIEndpoint", endpoint},
                                              {"timeouts", timeouts}})
                                     : s.Obj({{"nodeRegistration", node_registration}, {"localAPIEndpoint", endpoint}});
  // Joining nodes carry the endpoint one level deeper:
  // joinConfiguration.controlPlane.localAPIEndpoint against initConfiguration.localAPIEndpoint.
  const Shape* join_cp = s.Obj({{"localAPIEndpoint", endpoint}});
  const Shape* join_config = v1beta2 ? s.Obj({{"nodeRegistration", node_registration}, {"controlPlane", join_cp},
                                              {"timeouts", timeouts}})
                                     : s.Obj({{"nodeRegistration", node_registration}, {"controlPlane", join_cp}});
  // contentFrom: the patches write files with their content only.
  const Shape* file = s.Record<File>({{"contentFrom", s.Obj({{"secret", s.Obj({{"name", str}, {"key", str}})}})}});
  const Shape* user = s.Record<User>();
  // Used by both templates at different depths: files sit at
  // spec.template.spec.kubeadmConfigSpec.files in the control plane template and at
  // spec.template.spec.files in the config template.
  const Shape* config_spec = s.Obj({
      {"clusterConfiguration", cluster_config},
      {"initConfiguration", init_config},
      {"joinConfiguration", join_config},
      {"files", s.Arr(file)},
      {"preKubeadmCommands", strs},
      {"postKubeadmCommands", strs},
      {"users", s.Arr(user)},
      {"ntp", s.Obj({{"servers", strs}, {"enabled", boolean}})},
      {"format", str},
  });
  const Shape* expiry = s.Obj({{"certificatesExpiryDays", integer}});
  // The versions differ in where the expiry lies: rollout.before.certificatesExpiryDays in
  // v1beta2, rolloutBefore.certificatesExpiryDays in v1beta1.
  const Shape* kcp_spec = v1beta2 ? s.Obj({{"kubeadmConfigSpec", config_spec}, {"rollout", s.Obj({{"before", expiry}})}})
                                  : s.Obj({{"kubeadmConfigSpec", config_spec}, {"rolloutBefore", expiry}});
  Kubeadm k;
  k.kcp = s.Obj({{"apiVersion", str}, {"kind", str},
                 {"spec", s.Obj({{"template", s.Obj({{"spec", kcp_spec}})}})}});
  k.kct = s.Obj({{"apiVersion", str}, {"kind", str},
                 {"spec", s.Obj({{"template", s.Obj({{"spec", config_spec}})}})}});
  return k;
}

// The Norvane infrastructure templates (v1beta2): the cluster spec and
// the virtual-machine clone spec, as far as the patches read or write. The
// specs and devices have no record (views edit them in place).
void BuildNorvane(ShapeStore& s, const Shape*& cluster, const Shape*& machine) {
  const Shape* str = s.Leaf(T::kString);
  const Shape* boolean = s.Leaf(T::kBool);
  const Shape* integer = s.Leaf(T::kInteger);
  // Not interchangeable with `integer`: 3000000000 is accepted for memoryMiB but refused for
  // numCPUs.
  const Shape* int32 = s.Leaf(T::kInt32);
  const Shape* strs = s.Arr(str);
  const Shape* string_map = s.Leaf(T::kStringMap);

  const Shape* requirement = s.Obj({{"key", str}, {"operator", str}, {"values", strs}});
  const Shape* cluster_spec = s.Obj({
      {"server", str},
      {"thumbprint", str},
      {"controlPlaneEndpoint", s.Obj({{"host", str}, {"port", int32}})},
      {"identityRef", s.Obj({{"kind", str}, {"name", str}})},
      {"failureDomainSelector", s.Obj({{"matchLabels", string_map}, {"matchExpressions", s.Arr(requirement)}})},
  });

  // One shape serves both the dhcp4 and the dhcp6 overrides.
  const Shape* overrides = s.Record<DHCPOverrides>();
  const Shape* pool = s.Record<TypedLocalObjectReference>();
  const Shape* device = s.Obj({
      {"networkName", str},
      {"dhcp4", boolean},
      {"dhcp6", boolean},
      {"mtu", integer},
      {"nameservers", strs},
      {"searchDomains", strs},
      {"addressesFromPools", s.Arr(pool)},
      {"dhcp4Overrides", overrides},
      {"dhcp6Overrides", overrides},
  });
  const Shape* pci_device = s.Record<PCIDeviceSpec>();
  const Shape* machine_spec = s.Obj({
      {"template", str},
      {"cloneMode", str},
      {"server", str},
      {"datacenter", str},
      {"folder", str},
      {"datastore", str},
      {"storagePolicyName", str},
      {"resourcePool", str},
      {"network", s.Obj({{"devices", s.Arr(device)}})},
      {"numCPUs", int32},
      {"numCoresPerSocket", int32},
      {"memoryMiB", integer},
      {"diskGiB", int32},
      {"customHYXKeys", string_map},
      {"pciDevices", s.Arr(pci_device)},
      {"hardwareVersion", str},
  });

  // Wraps a spec in the envelope both templates share, so its members end up under
  // spec.template.spec.
  auto template_of = [&](const Shape* spec) {
    return s.Obj({{"apiVersion", str}, {"kind", str},
                  {"spec", s.Obj({{"template", s.Obj({{"spec", spec}})}})}});
  };
  cluster = template_of(cluster_spec);
  machine = template_of(machine_spec);
}

// Holds the store together with the roots built from it, so they live equally long. The two
// Norvane pointers have no value until BuildNorvane assigns them through its reference parameters.
struct AllShapes {
  ShapeStore store;
  Kubeadm v1beta1;
  Kubeadm v1beta2;
  const Shape* norvane_cluster;
  const Shape* norvane_machine;

  AllShapes() {
    v1beta1 = BuildKubeadm(store, false);
    v1beta2 = BuildKubeadm(store, true);
    BuildNorvane(store, norvane_cluster, norvane_machine);
  }
};

const AllShapes& All() {
  // A function-local static is initialized once even if several threads make the first call
  // together; later calls only read it.
  static const AllShapes all;
  return all;
}

// Looks at one level only: for objects and arrays it tests the kind, and Check goes into their
// contents.
bool TypeMatches(const json::value& v, T t) {
  switch (t) {
    case T::kAny: return true;
    case T::kString: return v.is_string();
    case T::kBool: return v.is_bool();
    // A number held as a double does not match, even a whole one such as 2.0.
    case T::kInteger: return v.is_int64() || v.is_uint64();
    case T::kInt32:
      // The parsed number may be held signed or unsigned, so both forms are tested: 2147483647 and
      // -2147483648 match, 2147483648 does not.
      return (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX) ||
             (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT32_MAX));
    case T::kNumber: return v.is_number();
    case T::kStringMap:
      // A string map has no member shapes for Check to follow, so its values are tested here. A
      // bad value therefore fails the map as a whole, and the reported path ends at the map
      // without the key.
      if (!v.is_object()) return false;
      for (const auto& kv : v.get_object()) {
        if (!kv.value().is_string() && !kv.value().is_null()) return false;
      }
      return true;
    case T::kObject: return v.is_object();
    case T::kArray: return v.is_array();
  }
  // Each listed type returns above, so only a value outside them gets here.
  return false;
}

// The path is built from the inside out: the failing level adds nothing and each caller puts its
// own step in front. If the second preKubeadmCommands entry of a config template is a number,
// `where` grows from [1] to .spec.template.spec.preKubeadmCommands[1].
bool Check(const json::value& v, const Shape& shape, std::string& where) {
  // Comes before the type test so that null passes for every type, at the root as well as in
  // members and elements.
  if (v.is_null()) return true;
  if (!TypeMatches(v, shape.type)) return false;
  if (shape.type == T::kObject) {
    const auto& o = v.get_object();
    // Goes through the shape's members, not the value's, which is why unnamed members are skipped.
    // With several mismatches, the first in the shape's order is the one reported.
    for (const auto& [name, member] : shape.members) {
      auto it = o.find(name);
      if (it == o.end()) continue;
      if (!Check(it->value(), *member, where)) {
        where.insert(0, "." + std::string(name));
        return false;
      }
    }
  } else if (shape.type == T::kArray && shape.element != nullptr) {
    // Reached only when the shape describes its elements; an array shape without an element shape
    // accepts whatever contents the array has.
    const auto& a = v.get_array();
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Check(a[i], *shape.element, where)) {
        where.insert(0, "[" + std::to_string(i) + "]");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool Conforms(const json::value& v, const Shape& shape, std::string& where) {
  where.clear();
  // Check only adds to `where`, so it has to start empty. It is still empty after a success, and
  // also after a failure at the root itself, so only the result tells the two apart.
  return Check(v, shape, where);
}

// The first call to one of these accessors builds the shapes of all templates and both kubeadm
// versions. The references stay valid until the static object is destroyed at exit.
const Shape& KubeadmControlPlaneTemplateShape(bool v1beta2) { return *(v1beta2 ? All().v1beta2 : All().v1beta1).kcp; }
const Shape& KubeadmConfigTemplateShape(bool v1beta2) { return *(v1beta2 ? All().v1beta2 : All().v1beta1).kct; }
const Shape& NorvaneClusterTemplateShape() { return *All().norvane_cluster; }
const Shape& NorvaneMachineTemplateShape() { return *All().norvane_machine; }

}  // namespace orlan::api
// clang-format on
