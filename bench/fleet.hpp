// The bodies of a fleet: the realistic request (bench/generate_patches_request.json)
// as 1,000 distinct clusters would send it. Each cluster has its own name (and
// with it the names of its control plane, machine deployments and identity, its
// API server host name and its folder), namespace, endpoint, zone label and
// node pool label; the templates are the same.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orlan_source_dir.h"

namespace orlan::bench {

// The realistic body, read from the source tree.
inline std::string RealisticBodyText() {
  std::ifstream in(std::string(ORLAN_SOURCE_DIR) + "/bench/generate_patches_request.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline constexpr int kFleetSize = 1000;

inline std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(text.substr(at, hit - at)).append(to);
  }
  out.append(text.substr(at));
  return out;
}

// The body of cluster `i` of the fleet, made from the realistic body.
inline std::string FleetBody(std::string_view base, int i) {
  std::string body = ReplaceAll(base, "prod", fmt::format("c{:04}", i));
  body = ReplaceAll(body, "orlan-clusters", fmt::format("ns-{:04}", i));
  body = ReplaceAll(body, "10.20.0.10", fmt::format("10.20.{}.{}", i / 250, i % 250 + 1));
  body = ReplaceAll(body, "zone-a", fmt::format("zone-{}", i % 9));
  return ReplaceAll(body, "\"general\"", fmt::format("\"pool-{:04}\"", i));
}

inline std::vector<std::string> FleetBodies(std::string_view base, int n = kFleetSize) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(FleetBody(base, i));
  return out;
}

}  // namespace orlan::bench
