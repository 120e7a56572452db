// The catalogue: for each kind of template, which patch functions run, under
// which names, in which order. The order is significant: entries run in table
// order on one template, so list elements appended by several patches end up
// in this order.
#include "patches/norvane/norvane.hpp"
#include "patches/patches.hpp"

namespace orlan::patches {

const std::vector<NorvaneClusterPatch>& NorvaneClusterPatchTable(std::string_view flavor) {
  static const std::vector<NorvaneClusterPatch> orlan = MakeEntries<NorvaneClusterPatchFunc>({
      {"ClusterControlPlaneEndpoint", norvane::PatchClusterControlPlaneEndpoint},
      {"NorvaneClusterTemplate", norvane::PatchNorvaneClusterTemplate},
      {"ControlPlaneZoneMatchingLabels", norvane::PatchControlPlaneZoneMatchingLabels},
  });
  static const std::vector<NorvaneClusterPatch> none;
  return flavor == kFlavorOrlan ? orlan : none;
}

}  // namespace orlan::patches
