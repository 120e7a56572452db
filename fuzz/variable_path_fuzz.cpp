// Variable path resolution and the typed accessors over one variable map.
//
// Input: the first line is a dotted/indexed path ("a.b[2].c"); the rest is a
// JSON object of variables (each member's JSON text is stored as the variable's
// raw value), or, when it is not one, the raw text of the variable named by
// the path's first segment (so broken texts are reached too).
#include "helpers/variables.hpp"
#include "support/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlan;
  std::string_view input = fuzz::AsText(data, size);
  size_t eol = input.find('\n');
  std::string_view path = input.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  VariableMap vars;
  if (auto parsed = ParseJson(rest); parsed && parsed->is_object()) {
    for (const auto& m : parsed->get_object()) vars[std::string(m.key())] = json::serialize(m.value());
  } else {
    vars[std::string(path.substr(0, path.find_first_of(".[")))] = std::string(rest);
  }

  auto found = helpers::GetVariable(vars, path);
  if (found && found->has_value()) {
    // One segment: the stored text as it is; deeper: compact JSON of the member.
    if (path.find_first_of(".[") == std::string_view::npos) {
      auto stored = vars.find(path);
      fuzz::Check(stored != vars.end() && **found == stored->second, "a one-segment path does not give the stored text",
                  path);
    } else {
      auto member = ParseJson(**found);
      fuzz::Check(member.has_value() && json::serialize(*member) == **found, "a member is not returned as compact JSON",
                  std::string(path) + " -> " + std::string(**found));
    }
  }
  auto text = helpers::GetStringVariable(vars, path);
  if (text && text->has_value()) {
    fuzz::Check(found && found->has_value(), "a text found where GetVariable finds nothing", path);
  }
  (void)helpers::Sanitize(rest);
  (void)helpers::MaskSecurityClientKey(rest);

  // The accessors patches use, each on the same map.
  (void)helpers::IsLinuxWorkerFromTemplateVariable(vars);
  (void)helpers::GetBuildInClusterFromTemplateVariables(vars);
  (void)helpers::GetClusterVersionFromKCP(vars);
  (void)helpers::GetAddressesFromPools(vars);
  (void)helpers::GetDHCP(vars);
  (void)helpers::GetNetworkName(vars);
  (void)helpers::GetHALVARAPIServerHAProvider(vars);
  (void)helpers::GetAdditionalImageRegistries(vars);
  (void)helpers::GetImageRepositoryHost(vars);
  (void)helpers::GetTrust(vars);
  (void)helpers::GetDOVANDataImageRepositoryHost(vars, true);
  (void)helpers::GetDOVANDataImageRepositoryHost(vars, false);
  (void)helpers::GetProxy(vars);
  (void)helpers::GetSecurity(vars);
  (void)helpers::GetIPFamily(vars);
  return 0;
}
