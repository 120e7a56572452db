/*
 * Renders a patched bootstrap template as plain text that shows what a node would receive.
 * NodeRole derives the role from the template's kind and, for workers, from the request's builtin
 * variable. NodeView takes that role, locates the kubeadm settings and appends the sections in a
 * fixed order to one string, which the helpers extend in place. Missing or oddly typed parts lead
 * to empty sections, not to errors.
 */
#include "preview/node_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "preview/documents.hpp"
#include "util/base64.hpp"
#include "util/yaml.hpp"

namespace orlan::preview {
namespace {

std::string_view Text(const json::object& o, std::string_view key) { return StringOr(o, key); }

// Standard base64, line breaks and blanks between the characters allowed;
// nothing when the text is not base64.
std::optional<std::string> Base64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    // Tabs are not dropped and reach the decoder. As an example, "aGVs", a line break and "bG8="
    // decode to "hello".
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  auto decoded = base64::Decode(clean);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the comparison. With it, UTF-8 text counts as printable.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 || c == '\n' || c == '\t' || c == '\r';
  });
}

void Indented(std::string& out, std::string_view text, std::string_view prefix) {
  std::size_t start = 0;
  // A final line break starts no extra line: "a\nb\n" gives two prefixed lines, and "a\n\nb" gives
  // three, the middle one holding just the prefix. Empty text adds nothing.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += prefix;
    out += text.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
}

void Yaml(std::string& out, const json::value& v, std::string_view prefix) {
  auto text = yaml::Emit(v);
  // A value that cannot be emitted as YAML is shown as JSON instead of being left out.
  Indented(out, text ? *text : json::serialize(v), prefix);
}

void Files(std::string& out, const json::array& files) {
  // The count is that of the list entries; an entry that is not an object is counted but gets no
  // line of its own.
  out += fmt::format("Files ({}):\n", files.size());
  for (const auto& f : files) {
    if (!f.is_object()) continue;
    const json::object& o = f.get_object();
    std::vector<std::string> facts;
    for (std::string_view key : {"owner", "permissions", "encoding"}) {
      if (!Text(o, key).empty()) facts.push_back(fmt::format("{} {}", key, Text(o, key)));
    }
    // Only a boolean true counts; the text "true" does not.
    if (const json::value* append = o.if_contains("append");
        append != nullptr && append->is_bool() && append->get_bool()) {
      facts.push_back("appended");
    }
    out += fmt::format("  {}{}\n", Text(o, "path"), facts.empty() ? "" : fmt::format(" ({})", fmt::join(facts, ", ")));
    // The template holds just a reference here, so the secret's name and key are printed and the
    // content checks are skipped.
    if (const json::value* secret = At(f, {"contentFrom", "secret"}); secret != nullptr && secret->is_object()) {
      out += fmt::format("    content from secret {} key {}\n", Text(secret->get_object(), "name"),
                         Text(secret->get_object(), "key"));
      continue;
    }
    std::string content(Text(o, "content"));
    const std::string_view encoding = Text(o, "encoding");
    // Decoding comes before the checks below, because they have to see the real bytes: a
    // base64-encoded private key would not match the marker text, and binary data would look
    // printable.
    if (encoding == "base64" || encoding == "b64") {
      if (auto decoded = Base64(content)) {
        content = std::move(*decoded);
      } else {
        out += "    (content is not base64)\n";
        continue;
      }
    } else if (!encoding.empty()) {
      // For other encodings the size is that of the encoded text, as nothing was decoded.
      out += fmt::format("    ({} bytes, {} content not decoded)\n", content.size(), encoding);
      continue;
    }
    // A private key stays off the screen: its presence is what a reviewer needs.
    if (content.find("PRIVATE KEY-----") != std::string::npos) {
      // For base64 entries this is the size after decoding.
      out += fmt::format("    (a private key, {} bytes, not shown)\n", content.size());
      continue;
    }
    if (!Printable(content)) {
      out += fmt::format("    ({} bytes of binary content)\n", content.size());
      continue;
    }
    if (content.empty()) {
      out += "    (empty)\n";
      continue;
    }
    Indented(out, content, "    | ");
  }
}

void Commands(std::string& out, std::string_view title, const json::value* list) {
  const json::array* a = list != nullptr && list->is_array() ? &list->get_array() : nullptr;
  // A missing list and a value that is not a list both show as 0 commands.
  out += fmt::format("{} ({}):\n", title, a != nullptr ? a->size() : 0);
  if (a == nullptr) return;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const std::string text = (*a)[i].is_string() ? std::string((*a)[i].get_string()) : json::serialize((*a)[i]);
    // The number is right-aligned to two digits, which makes the prefix six characters wide up to
    // 99. Continuation lines are padded by its actual size, so they stay aligned from 100 on as
    // well.
    const std::string number = fmt::format("  {:>2}. ", i + 1);
    std::size_t start = 0;
    bool first = true;
    // With <= an empty command still prints its number. It also means that a command ending in a
    // line break gets one more, blank line.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      out += first ? number : std::string(number.size(), ' ');
      out += std::string_view(text).substr(start, end - start);
      out += '\n';
      first = false;
      start = end + 1;
    }
  }
}

}  // namespace

std::optional<std::string> NodeRole(const json::value& request, std::string_view uid, const json::value& object) {
  if (!object.is_object()) return std::nullopt;
  const std::string_view kind = StringOr(object.get_object(), "kind");
  // The kind alone settles this role, so the request is not consulted.
  if (kind == "KubeadmControlPlaneTemplate") return "control-plane";
  if (kind != "KubeadmConfigTemplate") return std::nullopt;
  const json::value* items = At(request, {"items"});
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (const auto& item : items->get_array()) {
    // The first item with this uid decides: if it names no topology, the result is empty and later
    // items are not tried.
    if (!item.is_object() || StringOr(item.get_object(), "uid") != uid) continue;
    const json::value* variables = At(item, {"variables"});
    if (variables == nullptr || !variables->is_array()) return std::nullopt;
    for (const auto& v : variables->get_array()) {
      if (!v.is_object() || StringOr(v.get_object(), "name") != "builtin") continue;
      // For a worker the role is the topology name of its machine deployment.
      const json::value* name = At(v, {"value", "machineDeployment", "topologyName"});
      if (name != nullptr && name->is_string()) return std::string(name->get_string());
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string NodeView(std::string_view role, const json::value& patched) {
  const bool control_plane = role == "control-plane";
  // The control-plane template nests the kubeadm settings one level deeper than the worker
  // template. A role other than "control-plane" reads the worker path.
  const json::value* spec = control_plane ? At(patched, {"spec", "template", "spec", "kubeadmConfigSpec"})
                                          : At(patched, {"spec", "template", "spec"});
  // Stands in for a missing spec, so that each fixed section still prints its heading with a zero
  // count or a placeholder. It must outlive s, which may refer to it.
  const json::object empty;
  const json::object& s = spec != nullptr && spec->is_object() ? spec->get_object() : empty;
  const json::object* meta = patched.is_object() ? FindObject(patched.get_object(), "metadata") : nullptr;
  std::string out = fmt::format("Node: {} ({} {}, after patching)\n", role,
                                patched.is_object() ? StringOr(patched.get_object(), "kind") : "",
                                meta != nullptr ? StringOr(*meta, "name") : "");
  if (!Text(s, "format").empty()) out += fmt::format("Bootstrap format: {}\n", Text(s, "format"));
  out += "\nKubeadm configuration:\n";
  bool any = false;
  for (std::string_view key : {"clusterConfiguration", "initConfiguration", "joinConfiguration"}) {
    if (const json::value* c = s.if_contains(key)) {
      out += fmt::format("  {}:\n", key);
      Yaml(out, *c, "    ");
      any = true;
    }
  }
  if (!any) out += "  (none)\n";
  out += '\n';
  static const json::array kNone;
  const json::array* files = FindArray(s, "files");
  Files(out, files != nullptr ? *files : kNone);
  out += '\n';
  Commands(out, "Commands before kubeadm", s.if_contains("preKubeadmCommands"));
  out += '\n';
  Commands(out, "Commands after kubeadm", s.if_contains("postKubeadmCommands"));
  out += '\n';
  const json::array* users = FindArray(s, "users");
  out += fmt::format("Users ({}):\n", users != nullptr ? users->size() : 0);
  if (users != nullptr) {
    for (const auto& u : *users) {
      if (!u.is_object()) continue;
      const json::object& o = u.get_object();
      out += fmt::format("  {}\n", Text(o, "name"));
      for (const auto& member : o) {
        if (member.key() == "name") continue;
        // The note depends on the member's presence alone, so it appears for an empty or null
        // value too.
        if (member.key() == "passwd") {
          out += "    passwd: (set, not shown)\n";
          continue;
        }
        const json::value& v = member.value();
        if (v.is_array()) {
          out += fmt::format("    {}:\n", std::string_view(member.key()));
          for (const auto& e : v.get_array()) {
            // Texts are printed bare; serialize would put them in quotes and escape them.
            out += fmt::format("      - {}\n", e.is_string() ? std::string(e.get_string()) : json::serialize(e));
          }
        } else {
          out += fmt::format("    {}: {}\n", std::string_view(member.key()),
                             v.is_string() ? std::string(v.get_string()) : json::serialize(v));
        }
      }
    }
  }
  out += '\n';
  out += "NTP:\n";
  if (const json::value* ntp = s.if_contains("ntp")) {
    Yaml(out, *ntp, "  ");
  } else {
    out += "  (not configured)\n";
  }
  // Whatever else the configuration holds, as it is.
  json::object rest;
  for (const auto& member : s) {
    // Must match the sections printed above. A key listed here without a section would vanish from
    // the view, and a printed key left out would appear twice.
    static constexpr std::string_view kShown[] = {
        "format", "clusterConfiguration", "initConfiguration",   "joinConfiguration",
        "files",  "preKubeadmCommands",   "postKubeadmCommands", "users",
        "ntp"};
    if (std::find(std::begin(kShown), std::end(kShown), std::string_view(member.key())) == std::end(kShown)) {
      rest.emplace(member.key(), member.value());
    }
  }
  if (!rest.empty()) {
    out += "\nOther settings:\n";
    Yaml(out, rest, "  ");
  }
  return out;
}

}  // namespace orlan::preview
