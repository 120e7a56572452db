// Kubeadm records (v1beta1) that patches build whole and write into a
// template: each record's field table is its one JSON description.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/codec.hpp"
#include "util/json.hpp"

namespace orlan::api {

// An element of `files`; only the members that are set are written.
struct File {
  // An empty path is still written as "", so the object keeps its path member; the other members
  // are left out when empty or false.
  std::string path;
  std::string owner;
  std::string permissions;  // octal text such as "0644"
  std::string encoding;     // for example "base64"
  bool append = false;
  std::string content;

  // Members come out in this table's order. A field added to the struct needs its own entry here,
  // or the codec neither reads nor writes it.
  static constexpr auto JsonFields() {
    return JsonRecord<File>("File", Field("path", &File::path, kAlways), Field("owner", &File::owner),
                            Field("permissions", &File::permissions), Field("encoding", &File::encoding),
                            Field("append", &File::append), Field("content", &File::content));
  }
  // The object is built in Boost.JSON's default storage; putting it into a document with another
  // storage copies it instead of moving it.
  json::object ToJson() const { return RecordObject(*this); }
};

// An element of `extraVolumes`.
struct HostPathMount {
  std::string name;
  std::string hostPath;
  std::string mountPath;
  // False is left out, so only a read-only mount carries this member.
  bool readOnly = false;
  std::string pathType;

  static constexpr auto JsonFields() {
    return JsonRecord<HostPathMount>(
        "HostPathMount", Field("name", &HostPathMount::name, kAlways),
        Field("hostPath", &HostPathMount::hostPath, kAlways), Field("mountPath", &HostPathMount::mountPath, kAlways),
        Field("readOnly", &HostPathMount::readOnly), Field("pathType", &HostPathMount::pathType));
  }
  json::object ToJson() const { return RecordObject(*this); }
};

// An element of `users`.
struct User {
  std::string name;
  // An optional that is set is written even when it holds "" or false, so lockPassword = false
  // appears in the JSON while nullopt leaves it out.
  std::optional<std::string> gecos;
  std::optional<std::string> groups;
  std::optional<std::string> homeDir;
  std::optional<bool> inactive;
  std::optional<std::string> shell;
  std::optional<std::string> passwd;
  std::optional<std::string> primaryGroup;
  std::optional<bool> lockPassword;
  std::optional<std::string> sudo;
  // A plain list, so an empty one is left out rather than written as [].
  std::vector<std::string> sshAuthorizedKeys;

  static constexpr auto JsonFields() {
    return JsonRecord<User>("User", Field("name", &User::name, kAlways), Field("gecos", &User::gecos),
                            Field("groups", &User::groups), Field("homeDir", &User::homeDir),
                            Field("inactive", &User::inactive), Field("shell", &User::shell),
                            Field("passwd", &User::passwd), Field("primaryGroup", &User::primaryGroup),
                            Field("lockPassword", &User::lockPassword), Field("sudo", &User::sudo),
                            Field("sshAuthorizedKeys", &User::sshAuthorizedKeys));
  }
  json::object ToJson() const { return RecordObject(*this); }
};

// An element of `nodeRegistration.taints`.
struct Taint {
  std::string key;
  // Left out when empty, while key and effect are written even as "".
  std::string value;
  std::string effect;

  static constexpr auto JsonFields() {
    return JsonRecord<Taint>("Taint", Field("key", &Taint::key, kAlways), Field("value", &Taint::value),
                             Field("effect", &Taint::effect, kAlways));
  }
  json::object ToJson() const { return RecordObject(*this); }
};

}  // namespace orlan::api
