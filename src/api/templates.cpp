/*
 * Edits a template's JSON tree in place through views that keep a root pointer and a path of keys.
 * Descend extends the path, and each later access walks it again in Resolve, which checks the
 * members remembered in found_ before reusing them. The root object must outlive its views. New
 * arrays and objects are built on the parent's storage, because Boost.JSON moves a value only
 * between equal storages and copies it otherwise.
 */
#include "api/templates.hpp"

#include <stdexcept>

namespace orlan::api {
namespace {

// The value under the keys, whatever its kind; nullptr when a step is missing.
const json::value* FindValue(const json::object& root, std::initializer_list<std::string_view> keys) {
  // A value that is not an object stops the walk only when more keys follow: in {"spec": 5} the
  // key spec yields 5, but spec then template yields nullptr.
  const json::value* v = nullptr;
  const json::object* o = &root;
  for (std::string_view key : keys) {
    if (o == nullptr || (v = o->if_contains(key)) == nullptr) return nullptr;
    o = v->if_object();
  }
  return v;
}

}  // namespace

void ObjectRef::Push(std::string_view key, json::key_value_pair* found, bool created) {
  // Checked before the writes, since keys_ and found_ have kMaxDepth slots; it also keeps the
  // shift within the 32 bits of creates_.
  if (depth_ == kMaxDepth) throw std::length_error("template section nested deeper than the views allow");
  found_[depth_] = found;
  if (created) creates_ |= std::uint32_t{1} << depth_;
  keys_[depth_++] = key;
}

namespace {

// The member `key` of `o` holding an object: created empty when missing, made
// an object when it holds anything else (EnsureObject's rule).
json::key_value_pair& EnsureObjectMember(json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(key, json::object(o.storage())).first;
  if (!it->value().is_object()) it->value().emplace_object();
  return *it;
}

}  // namespace

// Resolves this object once and walks down from it.
std::optional<ObjectRef> ObjectRef::Descend(std::initializer_list<MemberName> keys, bool create) const {
  json::object* o = &Resolve();
  // Copied after Resolve, so that r starts with the members just refreshed.
  ObjectRef r = *this;
  for (MemberName key : keys) {
    json::key_value_pair* member = nullptr;
    if (create) {
      member = &EnsureObjectMember(*o, key);
    } else if (auto it = o->find(std::string_view(key)); it != o->end() && it->value().is_object()) {
      member = &*it;
    } else {
      return std::nullopt;
    }
    o = &member->value().get_object();
    r.Push(key, member, create);
  }
  return r;
}

json::object& ObjectRef::Resolve() const {
  json::object* o = root_;
  for (std::size_t i = 0; i < depth_; ++i) {
    json::key_value_pair* member = found_[i];
    // The range test comes first because key() reads through the pointer. The name is compared as
    // well, since erase fills the gap with the last member: removing a from {a, b, c} leaves c in
    // the slot remembered for a.
    if (member == nullptr || member < o->begin() || member >= o->end() || member->key() != keys_[i] ||
        !member->value().is_object()) {
      // Two keys added by a creating Descend below one found step set bits 1 and 2, so creates_ is
      // 6: steps 1 and 2 are made again, while a missing step 0 throws.
      if ((creates_ >> i & 1) != 0) {
        member = &EnsureObjectMember(*o, keys_[i]);
      } else if (auto it = o->find(keys_[i]); it != o->end() && it->value().is_object()) {
        member = &*it;
      } else {
        throw std::logic_error("a template section was removed while a view found it");
      }
      found_[i] = member;
    }
    o = &member->value().get_object();
  }
  return *o;
}

void SetText(json::object& o, std::string_view key, std::string_view v) {
  if (v.empty()) {
    o.erase(key);
  } else {
    o[key] = v;
  }
}

// A value that is not text keeps its key but reads as empty, so writing the map back turns {"v":
// 5} into {"v": ""}.
StringMap ReadStringMap(const json::object& parent, std::string_view key) {
  StringMap m;
  if (const json::object* o = FindObject(parent, key)) {
    for (const auto& kv : *o) {
      m.emplace(std::string(kv.key()), kv.value().is_string() ? std::string(kv.value().get_string()) : std::string());
    }
  }
  return m;
}

void WriteStringMap(json::object& parent, std::string_view key, const StringMap& m) {
  if (m.empty()) {
    parent.erase(key);
    return;
  }
  json::object o(parent.storage());
  o.reserve(m.size());
  for (const auto& [k, v] : m) o[k] = v;
  parent[key] = std::move(o);
}

// Unlike SetText, an empty value is stored as such and does not remove the entry.
void SetStringMapEntry(json::object& parent, std::string_view key, std::string_view name, std::string_view value) {
  EnsureObject(parent, key)[name] = value;
}

std::vector<std::string> ReadStringList(const json::object& parent, std::string_view key) {
  std::vector<std::string> out;
  if (const json::array* a = FindArray(parent, key)) {
    out.reserve(a->size());
    // Entries that are not text become empty strings, so counts and positions match the array.
    for (const auto& v : *a) out.emplace_back(v.is_string() ? std::string_view(v.get_string()) : std::string_view());
  }
  return out;
}

void WriteStringList(json::object& parent, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) {
    parent.erase(key);
    return;
  }
  json::array a(parent.storage());
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  parent[key] = std::move(a);
}

void AppendStringList(json::object& parent, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  json::array& a = EnsureArray(parent, key);
  for (const auto& s : items) a.emplace_back(s);
}

void NodeRegistration::EraseKubeletExtraArg(std::string_view name) const {
  if (json::object* args = FindObject(*o_, "kubeletExtraArgs")) args->erase(name);
}

void NodeRegistration::SetTaints(const std::vector<Taint>& taints) const {
  // Emptiness is not tested: kubeadm gives control-plane nodes its default taint when taints is
  // absent, but not when it is [].
  json::array a(o_->storage());
  for (const auto& t : taints) a.emplace_back(RecordObject(t, a.storage()));
  (*o_)["taints"] = std::move(a);
}

void NodeRegistration::SetCRISocket(std::string_view socket) const { SetText(*o_, "criSocket", socket); }

void NodeRegistration::SetName(std::string_view name) const { SetText(*o_, "name", name); }

void APIEndpoint::SetAdvertiseAddress(std::string_view address) const { SetText(*o_, "advertiseAddress", address); }

void APIEndpoint::SetBindPort(int32_t port) const { (*o_)["bindPort"] = port; }

void ControlPlaneComponent::AppendExtraVolumes(const std::vector<HostPathMount>& volumes) const {
  if (volumes.empty()) return;
  json::array& a = EnsureArray(*o_, "extraVolumes");
  for (const auto& v : volumes) a.emplace_back(RecordObject(v, a.storage()));
}

void APIServer::SetTimeoutForControlPlane(std::string_view timeout) const {
  SetText(*o_, "timeoutForControlPlane", timeout);
}

void ImageMeta::SetImageRepository(std::string_view repository) const { SetText(*o_, "imageRepository", repository); }

void ImageMeta::SetImageTag(std::string_view tag) const { SetText(*o_, "imageTag", tag); }

bool ClusterConfiguration::UsesExternalEtcd() const {
  const json::object* etcd = FindObject(*o_, "etcd");
  return etcd != nullptr && etcd->contains("external");
}

void ClusterConfiguration::SetImageRepository(std::string_view repository) const {
  SetText(*o_, "imageRepository", repository);
}

void KubeadmConfigSpec::AppendFiles(const std::vector<File>& files) const {
  if (files.empty()) return;
  json::array& a = EnsureArray(*o_, "files");
  for (const auto& f : files) a.emplace_back(RecordObject(f, a.storage()));
}

void KubeadmConfigSpec::SetUsers(const std::vector<User>& users) const {
  if (users.empty()) {
    o_->erase("users");
    return;
  }
  json::array a(o_->storage());
  for (const auto& u : users) a.emplace_back(RecordObject(u, a.storage()));
  (*o_)["users"] = std::move(a);
}

void KubeadmConfigSpec::SetNTP(const std::vector<std::string>& servers, std::optional<bool> enabled) const {
  // The record is created in any case, so no servers and no enabled leave ntp as {}.
  json::object& ntp = EnsureObject(*o_, "ntp");
  ntp.clear();
  WriteStringList(ntp, "servers", servers);
  if (enabled) {
    ntp["enabled"] = *enabled;
  } else {
    ntp.erase("enabled");
  }
}

void KubeadmControlPlaneTemplate::SetCertificatesExpiryDays(int64_t days) const {
  // The view is a temporary, but the reference leads into the template's own tree and outlasts it.
  json::object& spec = MutableTemplateSpec().Json();
  // Erased first so that EnsureObject starts from an empty record and no older member survives.
  spec.erase("rolloutBefore");
  EnsureObject(spec, "rolloutBefore")["certificatesExpiryDays"] = days;
}

// FindSpec would not do here, as it misses a kubeadmConfigSpec that is not an object.
const json::value* FindUserData(const KubeadmControlPlaneTemplate& tpl) {
  return FindValue(tpl.Json(), {"spec", "template", "spec", "kubeadmConfigSpec"});
}

const json::value* FindUserData(const KubeadmConfigTemplate& tpl) {
  return FindValue(tpl.Json(), {"spec", "template", "spec"});
}

}  // namespace orlan::api
