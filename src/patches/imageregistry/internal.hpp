// Helpers shared by the patches of this family: the two template kinds seen
// through one interface, and the Linux worker gate.
#pragma once

#include <string>
#include <vector>

#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "helpers/variables.hpp"
#include "patches/common/variables.hpp"
#include "util/error.hpp"

namespace orlan::patches::imageregistry {

// The template's preKubeadmCommands as they are now (read without creating anything).
template <class Template>
std::vector<std::string> CurrentPreKubeadmCommands(const Template& tpl) {
  auto spec = tpl.FindSpec();
  return spec ? spec->PreKubeadmCommands() : std::vector<std::string>{};
}

// Runs `body` when a patch of this family acts on the template: always on the
// control plane, on workers only for the Linux worker class. An error of the
// class test is returned unchanged.
template <class Body>
Status OnLinuxNodes(const VariableMap& vars, bool for_worker, Body body) {
  if (!for_worker) return body();
  return common::ForLinuxWorker(vars, body);
}

}  // namespace orlan::patches::imageregistry
