// Compact references to objects for log lines.
#pragma once

#include <string>

namespace orlan::topologymutation {

struct LogRef {
  std::string group;
  std::string version;
  std::string kind;
  std::string namespace_;
  std::string name;

  // The non-blank members joined by "/", e.g.
  // "cluster.x-k8s.io/v1beta2/Cluster/default/my-cluster".
  std::string String() const;
  // The members by their JSON names, empty ones left out, as a JSON object text.
  std::string MarshalLog() const;
};

}  // namespace orlan::topologymutation
