// The GeneratePatchesRequest that Cluster API's topology controller would send
// for a Cluster with a managed topology, built from manifests: the Cluster, its
// ClusterClass and the templates the class references (docs/preview.md says
// how each field is derived).
#pragma once

#include <string>
#include <vector>

#include "preview/documents.hpp"
#include "util/json.hpp"

namespace orlan::preview {

struct BuildOptions {
  std::string patch;  // the class's external patch to use; empty: the one that names this extension
};

struct BuildResult {
  json::value request;              // null when errors were found
  std::vector<std::string> errors;  // field errors, all of them; none when the request was built
  std::vector<std::string> notes;   // what the preview leaves out (inline patches, machine pools, ...)
  std::string patch;                // the name of the class's external patch the settings come from
};

// The extension's handler name that an external patch must name
// ("generate-patches.<ExtensionConfig name>").
inline constexpr std::string_view kGeneratePatchesHandler = "generate-patches";

BuildResult BuildRequest(const std::vector<Document>& documents, const BuildOptions& options);

}  // namespace orlan::preview
