// Checks of values that the node reads back: the cloud-config user data that
// the bootstrap provider renders from the kubeadm templates (cloud-init runs it
// through jinja and then reads it as YAML), kubelet's command line and node
// labels, Base64 file contents and /etc/environment.
//
// Every check returns the reason a value is refused, or std::nullopt when it is
// fine. The reasons never quote the value, so callers may use them for secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "api/variable_map.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::helpers {

// "{{", "{%" or "{#": cloud-init renders the user data as a jinja template,
// so such a value is evaluated at boot or makes the whole user data unreadable.
std::optional<std::string_view> JinjaMarkupProblem(std::string_view value);

// A value written unquoted as a YAML block-sequence item ("- value") must read
// back as the same single text: printable ASCII only, no leading or trailing
// blank, no leading indicator character, no ": " or " #", and nothing that
// YAML turns into a boolean, null, number or date. Also refuses jinja markup.
std::optional<std::string_view> PlainYAMLItemProblem(std::string_view value);

// An NTP server: a host name or an IPv4/IPv6 address, which also reads back
// unchanged as a plain YAML item.
std::optional<std::string_view> NTPServerProblem(std::string_view value);

// An authorized_keys line: a key type (ssh-..., ecdsa-..., sk-...) first, or
// key options followed by a key type; one line, unquoted-YAML safe.
std::optional<std::string_view> SSHAuthorizedKeyProblem(std::string_view value);

// Standard Base64 (RFC 4648 alphabet, padding to a multiple of four, no line
// breaks), not empty.
std::optional<std::string_view> Base64Problem(std::string_view value);

// The bytes of a text that Base64Problem accepts (the unused low bits of the
// last character are ignored, as decoders do); std::nullopt for any other.
std::optional<std::string> DecodeBase64(std::string_view value);

// Whether two Base64 texts stand for the same bytes: equal texts, or texts
// that both decode to the same bytes.
bool SameBase64Content(std::string_view a, std::string_view b);

// A kubelet argument name or value: kubeadm writes the arguments into one
// environment line that systemd splits at blanks, so blanks and control
// characters are refused, as is jinja markup. (Backslashes stay allowed: the
// Windows kubelet takes paths.)
std::optional<std::string_view> KubeletArgumentProblem(std::string_view value);

// A node label key that kubelet accepts in --node-labels: Kubernetes label key
// syntax, and within the kubernetes.io and k8s.io namespaces only the prefixes
// kubelet.kubernetes.io/ and node.kubernetes.io/ and kubelet's well-known keys.
std::optional<std::string_view> NodeLabelKeyProblem(std::string_view key);

// A Kubernetes label value: empty, or at most 63 characters of letters,
// digits, '-', '_' and '.', starting and ending with a letter or digit.
std::optional<std::string_view> LabelValueProblem(std::string_view value);

// A "key=value" node label text (the value may be empty: "key="); kubelet
// refuses a pair without "=".
std::optional<std::string_view> NodeLabelProblem(std::string_view label);

// A PodSecurity admission version: "latest" or "v1.N".
std::optional<std::string_view> PodSecurityVersionProblem(std::string_view version);

// A namespace name: a DNS label (at most 63 lower-case letters, digits and
// '-', starting and ending with a letter or digit).
std::optional<std::string_view> NamespaceNameProblem(std::string_view name);

// An image tag as kubelet and containerd parse an image reference:
// [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}.
std::optional<std::string_view> ImageTagProblem(std::string_view tag);

// A value that pam_env reads back unchanged from an "export NAME=value" line of
// /etc/environment: no '#' (comment), '\' (line continuation), quote or
// control character.
std::optional<std::string_view> EnvironmentFileProblem(std::string_view value);

// "invalid <variable> variable: <member> <problem>", or without the member
// when it is empty.
Error InvalidVariable(std::string_view variable, std::string_view member, std::string_view problem);

// ---- Jinja markup in a whole patched template ----

// The texts under `root` that hold jinja markup (in their template before any
// patch: markup the template's author wrote on purpose, such as
// "{{ ds.meta_data.hostname }}").
std::vector<std::string> JinjaMarkupTexts(const json::value& root);

// The path ("files[2].content") of the first text under `root` that holds
// jinja markup other than the `known` texts it may contain; std::nullopt when
// there is none. Walks iteratively.
std::optional<std::string> FindNewJinjaMarkup(const json::value& root, const std::vector<std::string>& known);

// The error for new markup at `path` below `base`: it names the first variable
// whose JSON text holds markup, which is where a patch took it from.
Error NewJinjaMarkupError(const VariableMap& variables, std::string_view base, std::string_view path);

}  // namespace orlan::helpers
