// The typed model of the cluster variables: OrlanVariables and the member
// records into which single variables decode (see helpers/variables.hpp).
//
// Members are named after their JSON names, so patch code reads like the
// variables (proxy.httpProxy, network->ipv6Primary). Names that are C++
// keywords or not identifiers get a trailing underscore or an underscore for
// the dash: namespace_, class_, template_, kube_vip.
//
// Optional members are std::optional (or an optional list/map/record): absent
// stays distinguishable from "", false, 0 or empty. Plain members read as
// empty, zero or false when absent and are always written when encoded.
// Records are values: copying one is a deep copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/codec.hpp"
#include "api/registry.hpp"
#include "util/string_map.hpp"

namespace orlan::api::v1alpha1 {

using orlan::StringMap;

// ---- Builtin variables supplied by Cluster API (builtin.cluster) ----

struct ClusterTopologyBuiltins {
  // Both texts are left out of the encoding when empty, as their entries in the table do not ask
  // for kAlways. A JSON null keeps the text already held.
  std::string version;
  std::string class_;

  // DecodeRecord and EncodeValue load this table into a constexpr variable, so it has to stay a
  // constant expression. A member without an entry is neither read nor written, and a JSON member
  // without an entry is skipped.
  static constexpr auto JsonFields() {
    return JsonRecord<ClusterTopologyBuiltins>("ClusterTopologyBuiltins",
                                               Field("version", &ClusterTopologyBuiltins::version),
                                               Field("class", &ClusterTopologyBuiltins::class_));
  }
};

// A list in the JSON replaces services or pods whole, and null empties it. A null inside a list is
// kept as an empty text: ["a", null] decodes to "a" and "".
struct ClusterNetworkBuiltins {
  std::optional<std::string> serviceDomain;
  std::vector<std::string> services;  // service CIDR blocks
  std::vector<std::string> pods;      // pod CIDR blocks

  static constexpr auto JsonFields() {
    return JsonRecord<ClusterNetworkBuiltins>(
        "ClusterNetworkBuiltins", Field("serviceDomain", &ClusterNetworkBuiltins::serviceDomain),
        Field("services", &ClusterNetworkBuiltins::services), Field("pods", &ClusterNetworkBuiltins::pods));
  }
};

struct ClusterBuiltins {
  std::string name;
  std::string namespace_;
  // Null resets topology and network under either Dialect, because the optional branch of
  // DecodeValue runs before the rule that spares plain records in kBuiltin.
  std::optional<ClusterTopologyBuiltins> topology;
  std::optional<ClusterNetworkBuiltins> network;

  static constexpr auto JsonFields() {
    return JsonRecord<ClusterBuiltins>(
        "ClusterBuiltins", Field("name", &ClusterBuiltins::name), Field("namespace", &ClusterBuiltins::namespace_),
        Field("topology", &ClusterBuiltins::topology), Field("network", &ClusterBuiltins::network));
  }
};

// The IP family of the cluster's pod and service networks. Accessors return
// std::optional<IPFamilyType>; no family is treated as IPv4 by callers.
enum class IPFamilyType { kIPv4, kIPv6, kDualStack };

// "IPv4", "IPv6" or "DualStack".
std::string_view ToString(IPFamilyType family);

// ---- Named scalar types (they add nothing to their underlying type) ----

using APIServerEndpointTimeout = std::string;  // a duration such as "8m0s"
using APIServerPort = int64_t;                 // 0 means unset
using EventRateLimitConf = std::string;
using TLSCipherSuites = std::string;  // comma-separated suite names
using APIServerEndpoint = std::string;
using HalvarAPIServerHAProvider = bool;
using CNI = std::string;
using ControlPlaneTaint = bool;
using KubeVipLoadBalancerProvider = bool;
using RemoveDefaultYELTRepositoryFolder = bool;
using VipNetworkInterface = std::string;
using NorvaneWindowsTemplate = std::string;
using PodSecurityStandardAudit = std::string;
using PodSecurityStandardEnforce = std::string;
using PodSecurityStandardWarn = std::string;
using SecurityMinimumTLSProtocol = std::string;
using SecuritySystemCryptoPolicy = std::string;
using APIServerExtraArgs = StringMap;
using ControlPlaneKubeletExtraArgs = StringMap;
using EtcdExtraArgs = StringMap;
using KubeControllerManagerExtraArgs = StringMap;
using KubeSchedulerExtraArgs = StringMap;
using WorkerKubeletExtraArgs = StringMap;
using ControlPlaneZoneMatchingLabels = StringMap;
using AdditionalFQDN = std::vector<std::string>;
using NtpServers = std::vector<std::string>;

// ---- Member records ----

struct AdditionalImageRegistry {
  std::optional<std::string> caCert;  // PEM certificate
  std::string host;
  // Unset and false are different states, and false is written; code that reads it has to choose
  // what unset means.
  std::optional<bool> skipTlsVerify;

  static constexpr auto JsonFields() {
    return JsonRecord<AdditionalImageRegistry>("AdditionalImageRegistry",
                                               Field("caCert", &AdditionalImageRegistry::caCert),
                                               Field("host", &AdditionalImageRegistry::host, kAlways),
                                               Field("skipTlsVerify", &AdditionalImageRegistry::skipTlsVerify));
  }
};
using AdditionalImageRegistries = std::vector<AdditionalImageRegistry>;

// Two plain texts, both written whatever they hold. A missing data or name reads as "", so the
// record cannot tell a missing member from an empty one. The content is stored as it arrives, with
// only its JSON type checked.
struct AdditionalTrustedCA {
  std::string data;  // certificate content
  std::string name;

  static constexpr auto JsonFields() {
    return JsonRecord<AdditionalTrustedCA>("AdditionalTrustedCA", Field("data", &AdditionalTrustedCA::data, kAlways),
                                           Field("name", &AdditionalTrustedCA::name, kAlways));
  }
};

// In a fresh record, null or an absent member gives nullopt, while [] gives a set but empty list
// that encodes as [] again. A filled list replaces what was held.
struct Trust {
  std::optional<std::vector<AdditionalTrustedCA>> additionalTrustedCAs;

  static constexpr auto JsonFields() {
    return JsonRecord<Trust>("Trust", Field("additionalTrustedCAs", &Trust::additionalTrustedCAs));
  }
};

// apiGroup is a plain text here, so a JSON null leaves it "" in a fresh record and it encodes as
// "". TypedLocalObjectReference holds it as an optional and writes null when it is unset, so a
// conversion has to decide which form an empty group takes.
struct AddressesFromPool {
  std::string apiGroup;
  std::string kind;
  std::string name;

  static constexpr auto JsonFields() {
    return JsonRecord<AddressesFromPool>("AddressesFromPool", Field("apiGroup", &AddressesFromPool::apiGroup, kAlways),
                                         Field("kind", &AddressesFromPool::kind, kAlways),
                                         Field("name", &AddressesFromPool::name, kAlways));
  }
};

// {} yields a record with enabled unset, while an absent auditLogging leaves the member of
// OrlanVariablesSpec itself nullopt. A reader has to test both levels before using the boolean.
struct AuditLogging {
  std::optional<bool> enabled;

  static constexpr auto JsonFields() {
    return JsonRecord<AuditLogging>("AuditLogging", Field("enabled", &AuditLogging::enabled));
  }
};

// Decoding {"enabled":false} and then {} into the same record leaves enabled at false, since an
// absent member keeps its value; {"enabled":null} resets it to unset.
struct FileIntegrityMonitoring {
  std::optional<bool> enabled;

  static constexpr auto JsonFields() {
    return JsonRecord<FileIntegrityMonitoring>("FileIntegrityMonitoring",
                                               Field("enabled", &FileIntegrityMonitoring::enabled));
  }
};

struct ControlPlaneCertificateRotation {
  std::optional<bool> activate;
  // Range-checked on decoding: 3000000000 is above the int32_t maximum of 2147483647 and fails
  // instead of wrapping to a negative value.
  std::optional<int32_t> daysBefore;

  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlaneCertificateRotation>(
        "ControlPlaneCertificateRotation", Field("activate", &ControlPlaneCertificateRotation::activate),
        Field("daysBefore", &ControlPlaneCertificateRotation::daysBefore));
  }
};

// The counts are int64_t, while SetNumCPUs, SetNumCoresPerSocket and SetDiskGiB of
// NorvaneMachineSpec take int32_t, so passing them on narrows them. Decoding checks only for an
// integer: 1.5 and "4" fail, while 0 and negative numbers are accepted.
struct ControlPlaneMachine {
  // An overlay adds or replaces single keys and keeps the others; null drops the whole map back to
  // nullopt.
  std::optional<StringMap> customHYXKeys;
  std::optional<int64_t> diskGiB;
  std::optional<int64_t> memoryMiB;
  std::optional<int64_t> numCPUs;
  std::optional<int64_t> numCoresPerSocket;

  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlaneMachine>(
        "ControlPlaneMachine", Field("customHYXKeys", &ControlPlaneMachine::customHYXKeys),
        Field("diskGiB", &ControlPlaneMachine::diskGiB), Field("memoryMiB", &ControlPlaneMachine::memoryMiB),
        Field("numCPUs", &ControlPlaneMachine::numCPUs),
        Field("numCoresPerSocket", &ControlPlaneMachine::numCoresPerSocket));
  }
};

// Has the members of ControlPlaneMachine, but decode errors carry this record's name. A text for
// diskGiB in a decoded Worker fails with "json: cannot unmarshal string into Go struct field
// WorkerMachine.machine.diskGiB of type int64".
struct WorkerMachine {
  std::optional<StringMap> customHYXKeys;
  std::optional<int64_t> diskGiB;
  std::optional<int64_t> memoryMiB;
  std::optional<int64_t> numCPUs;
  std::optional<int64_t> numCoresPerSocket;

  static constexpr auto JsonFields() {
    return JsonRecord<WorkerMachine>(
        "WorkerMachine", Field("customHYXKeys", &WorkerMachine::customHYXKeys),
        Field("diskGiB", &WorkerMachine::diskGiB), Field("memoryMiB", &WorkerMachine::memoryMiB),
        Field("numCPUs", &WorkerMachine::numCPUs), Field("numCoresPerSocket", &WorkerMachine::numCoresPerSocket));
  }
};

struct ControlPlaneNetwork {
  std::optional<int64_t> mtu;
  std::optional<std::vector<std::string>> nameservers;
  std::optional<std::vector<std::string>> searchDomains;

  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlaneNetwork>("ControlPlaneNetwork", Field("mtu", &ControlPlaneNetwork::mtu),
                                           Field("nameservers", &ControlPlaneNetwork::nameservers),
                                           Field("searchDomains", &ControlPlaneNetwork::searchDomains));
  }
};

struct WorkerNetwork {
  std::optional<int64_t> mtu;
  // The list is built aside and moved in once every element has decoded, so a wrong element such
  // as a number leaves an earlier list in place. If there was none, the failed decode leaves the
  // optional holding an empty list.
  std::optional<std::vector<std::string>> nameservers;
  std::optional<std::vector<std::string>> searchDomains;

  static constexpr auto JsonFields() {
    return JsonRecord<WorkerNetwork>("WorkerNetwork", Field("mtu", &WorkerNetwork::mtu),
                                     Field("nameservers", &WorkerNetwork::nameservers),
                                     Field("searchDomains", &WorkerNetwork::searchDomains));
  }
};

// One key and value pair; a list of these keeps its order and may repeat a key, unlike a
// string-keyed map. {"key":"a"} leaves value unset, distinct from {"key":"a","value":""}.
struct Labels {
  std::optional<std::string> key;
  std::optional<std::string> value;

  static constexpr auto JsonFields() {
    return JsonRecord<Labels>("Labels", Field("key", &Labels::key), Field("value", &Labels::value));
  }
};

// An overlay treats the members differently: machine and network are merged member by member,
// nodeLabels is replaced as a whole. "machine":{} sets the optional to a record with nothing set,
// and that is written back as {}.
struct ControlPlane {
  std::optional<ControlPlaneMachine> machine;
  std::optional<ControlPlaneNetwork> network;
  std::optional<std::vector<Labels>> nodeLabels;

  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlane>("ControlPlane", Field("machine", &ControlPlane::machine),
                                    Field("network", &ControlPlane::network),
                                    Field("nodeLabels", &ControlPlane::nodeLabels));
  }
};

// Has no nodeLabels member, so one in the JSON is skipped without an error.
struct Worker {
  std::optional<WorkerMachine> machine;
  std::optional<WorkerNetwork> network;

  static constexpr auto JsonFields() {
    return JsonRecord<Worker>("Worker", Field("machine", &Worker::machine), Field("network", &Worker::network));
  }
};

struct CustomYELTRepository {
  // Kept as the text that arrived: the codec checks that it is a string, not that it is Base64 or
  // holds a certificate, so the code that uses it has to handle bad content.
  std::optional<std::string> certificate;  // Base64 of the PEM CA certificate

  static constexpr auto JsonFields() {
    return JsonRecord<CustomYELTRepository>("CustomYELTRepository",
                                            Field("certificate", &CustomYELTRepository::certificate));
  }
};

struct IdentityRef {
  std::string kind;
  std::string name;

  static constexpr auto JsonFields() {
    return JsonRecord<IdentityRef>("IdentityRef", Field("kind", &IdentityRef::kind, kAlways),
                                   Field("name", &IdentityRef::name, kAlways));
  }
};

struct ImageRepository {
  std::optional<std::string> host;
  std::optional<bool> tlsCertificateValidation;

  static constexpr auto JsonFields() {
    return JsonRecord<ImageRepository>("ImageRepository", Field("host", &ImageRepository::host),
                                       Field("tlsCertificateValidation", &ImageRepository::tlsCertificateValidation));
  }
};

struct Image {
  std::optional<std::string> imageRepository;
  std::optional<std::string> imageTag;

  static constexpr auto JsonFields() {
    return JsonRecord<Image>("Image", Field("imageRepository", &Image::imageRepository),
                             Field("imageTag", &Image::imageTag));
  }
};

// coredns and etcd are plain records and appear as {} even with nothing set, while kube_vip and
// pause are left out when nullopt. Null resets coredns or etcd to an empty Image under kStandard
// and leaves it unchanged under kBuiltin.
struct KubernetesSpec {
  Image coredns;
  Image etcd;
  std::optional<std::string> imageRepository;
  std::optional<Image> kube_vip;  // JSON "kube-vip"
  std::optional<Image> pause;
  std::string version;

  static constexpr auto JsonFields() {
    return JsonRecord<KubernetesSpec>(
        "KubernetesSpec", Field("coredns", &KubernetesSpec::coredns, kAlways),
        Field("etcd", &KubernetesSpec::etcd, kAlways), Field("imageRepository", &KubernetesSpec::imageRepository),
        Field("kube-vip", &KubernetesSpec::kube_vip), Field("pause", &KubernetesSpec::pause),
        Field("version", &KubernetesSpec::version, kAlways));
  }
};

// The release data of one Kubernetes version.
struct DOVAN_DATA_Item {
  // Items are values of DOVAN_DATA, and the codec decodes each map value into a fresh item. A
  // second decode of the same version key therefore replaces its whole item, labels and osImageRef
  // included, instead of merging.
  std::optional<KubernetesSpec> kubernetesSpec;
  std::optional<StringMap> labels;
  std::optional<StringMap> osImageRef;  // member "template" names the node OS template

  static constexpr auto JsonFields() {
    return JsonRecord<DOVAN_DATA_Item>("DOVAN_DATA_Item", Field("kubernetesSpec", &DOVAN_DATA_Item::kubernetesSpec),
                                       Field("labels", &DOVAN_DATA_Item::labels),
                                       Field("osImageRef", &DOVAN_DATA_Item::osImageRef));
  }
};

// DOVAN_DATA: Kubernetes version text (exactly as the builtin version arrives)
// to its release data.
using DOVANData = std::map<std::string, DOVAN_DATA_Item>;

// The three booleans are optional, so a reader sees whether a flag was given.
// NetworkDeviceSpec::SetDHCP4 and SetDHCP6 take plain booleans and erase the member on false, so
// unset has to be resolved before calling them.
struct Network {
  std::optional<std::vector<AddressesFromPool>> addressesFromPools;
  std::optional<bool> ipv6Primary;
  std::optional<bool> dhcp4;
  std::optional<bool> dhcp6;

  static constexpr auto JsonFields() {
    return JsonRecord<Network>("Network", Field("addressesFromPools", &Network::addressesFromPools),
                               Field("ipv6Primary", &Network::ipv6Primary), Field("dhcp4", &Network::dhcp4),
                               Field("dhcp6", &Network::dhcp6));
  }
};

// Ids are JSON numbers, which have no hexadecimal form: 0x1234 has to be given as 4660, and the
// text "0x1234" fails as a type mismatch. A missing id reads as 0, and both ids are written even
// when 0.
struct PCIDevice {
  int32_t deviceId = 0;
  int32_t vendorId = 0;

  static constexpr auto JsonFields() {
    return JsonRecord<PCIDevice>("PCIDevice", Field("deviceId", &PCIDevice::deviceId, kAlways),
                                 Field("vendorId", &PCIDevice::vendorId, kAlways));
  }
};

struct MachineWithPCIDevice {
  std::optional<std::vector<PCIDevice>> devices;
  std::optional<std::string> hardwareVersion;

  static constexpr auto JsonFields() {
    return JsonRecord<MachineWithPCIDevice>("MachineWithPCIDevice", Field("devices", &MachineWithPCIDevice::devices),
                                            Field("hardwareVersion", &MachineWithPCIDevice::hardwareVersion));
  }
};

struct PCI {
  std::optional<MachineWithPCIDevice> controlPlane;
  std::optional<MachineWithPCIDevice> worker;

  static constexpr auto JsonFields() {
    return JsonRecord<PCI>("PCI", Field("controlPlane", &PCI::controlPlane), Field("worker", &PCI::worker));
  }
};

struct Exemptions {
  std::optional<std::vector<std::string>> namespaces;

  static constexpr auto JsonFields() {
    return JsonRecord<Exemptions>("Exemptions", Field("namespaces", &Exemptions::namespaces));
  }
};

// PodSecurityStandardAudit, PodSecurityStandardEnforce and PodSecurityStandardWarn are aliases of
// std::string, so decoding accepts any text as a level and leaves checking it to the code that
// uses it. Each level is separate from its version: one can be set while the other is unset.
struct PodSecurityStandard {
  std::optional<PodSecurityStandardAudit> audit;
  std::optional<std::string> auditVersion;
  std::optional<bool> deactivated;
  std::optional<PodSecurityStandardEnforce> enforce;
  std::optional<std::string> enforceVersion;
  std::optional<Exemptions> exemptions;
  std::optional<PodSecurityStandardWarn> warn;
  std::optional<std::string> warnVersion;

  static constexpr auto JsonFields() {
    return JsonRecord<PodSecurityStandard>(
        "PodSecurityStandard", Field("audit", &PodSecurityStandard::audit),
        Field("auditVersion", &PodSecurityStandard::auditVersion),
        Field("deactivated", &PodSecurityStandard::deactivated), Field("enforce", &PodSecurityStandard::enforce),
        Field("enforceVersion", &PodSecurityStandard::enforceVersion),
        Field("exemptions", &PodSecurityStandard::exemptions), Field("warn", &PodSecurityStandard::warn),
        Field("warnVersion", &PodSecurityStandard::warnVersion));
  }
};

// httpProxy and httpsProxy are written even when empty, so a default record encodes as
// {"httpProxy":"","httpsProxy":""}. An absent proxy and an empty one look alike here; noProxy and
// systemWide do keep that difference.
struct Proxy {
  std::string httpProxy;
  std::string httpsProxy;
  std::optional<std::vector<std::string>> noProxy;
  std::optional<bool> systemWide;

  static constexpr auto JsonFields() {
    return JsonRecord<Proxy>("Proxy", Field("httpProxy", &Proxy::httpProxy, kAlways),
                             Field("httpsProxy", &Proxy::httpsProxy, kAlways), Field("noProxy", &Proxy::noProxy),
                             Field("systemWide", &Proxy::systemWide));
  }
};

// The image policy webhook's connection. clientKey is a secret: never put it
// into a log line or an error text (see helpers::MaskSecurityClientKey).
struct WebhookSpec {
  // Whole numbers only: "30s" fails as a string and 1.5 as a number that does not fit, the latter
  // with its value in the message.
  std::optional<int64_t> allowTTL;
  std::optional<std::string> caCert;
  std::optional<std::string> clientCert;
  // Encoding writes the key in full, so EncodeJson of this record, and of a Webhook, ImagePolicy,
  // Security or spec that contains it, yields text that must be handled as a secret. A mismatch on
  // this member reports the JSON kind, not the value.
  std::optional<std::string> clientKey;
  std::optional<bool> defaultAllow;
  std::optional<int64_t> denyTTL;
  std::optional<int64_t> retryBackoff;
  std::optional<std::string> server;

  static constexpr auto JsonFields() {
    return JsonRecord<WebhookSpec>(
        "WebhookSpec", Field("allowTTL", &WebhookSpec::allowTTL), Field("caCert", &WebhookSpec::caCert),
        Field("clientCert", &WebhookSpec::clientCert), Field("clientKey", &WebhookSpec::clientKey),
        Field("defaultAllow", &WebhookSpec::defaultAllow), Field("denyTTL", &WebhookSpec::denyTTL),
        Field("retryBackoff", &WebhookSpec::retryBackoff), Field("server", &WebhookSpec::server));
  }
};

// enabled and spec are independent: spec may be filled while enabled is false or unset, so test
// enabled before using spec, and spec before reading its members.
struct Webhook {
  std::optional<bool> enabled;
  std::optional<WebhookSpec> spec;

  static constexpr auto JsonFields() {
    return JsonRecord<Webhook>("Webhook", Field("enabled", &Webhook::enabled), Field("spec", &Webhook::spec));
  }
};

struct ImagePolicy {
  std::optional<bool> pullAlways;
  std::optional<Webhook> webhook;

  static constexpr auto JsonFields() {
    return JsonRecord<ImagePolicy>("ImagePolicy", Field("pullAlways", &ImagePolicy::pullAlways),
                                   Field("webhook", &ImagePolicy::webhook));
  }
};

struct KubeletOptions {
  std::optional<int64_t> eventQPS;
  std::optional<std::string> streamConnectionIdleTimeout;

  static constexpr auto JsonFields() {
    return JsonRecord<KubeletOptions>(
        "KubeletOptions", Field("eventQPS", &KubeletOptions::eventQPS),
        Field("streamConnectionIdleTimeout", &KubeletOptions::streamConnectionIdleTimeout));
  }
};

// Messages carry the innermost record's name and then the whole path. A text for allowTTL in a
// decoded Security gives "json: cannot unmarshal string into Go struct field
// WebhookSpec.imagePolicy.webhook.spec.allowTTL of type int64".
struct Security {
  std::optional<FileIntegrityMonitoring> fileIntegrityMonitoring;
  std::optional<ImagePolicy> imagePolicy;
  std::optional<KubeletOptions> kubeletOptions;
  std::optional<SecurityMinimumTLSProtocol> minimumTLSProtocol;
  std::optional<SecuritySystemCryptoPolicy> systemCryptoPolicy;

  static constexpr auto JsonFields() {
    return JsonRecord<Security>("Security", Field("fileIntegrityMonitoring", &Security::fileIntegrityMonitoring),
                                Field("imagePolicy", &Security::imagePolicy),
                                Field("kubeletOptions", &Security::kubeletOptions),
                                Field("minimumTLSProtocol", &Security::minimumTLSProtocol),
                                Field("systemCryptoPolicy", &Security::systemCryptoPolicy));
  }
};

// Not the User of kubeadm_records.hpp, which describes an element of users: inside this namespace
// the plain name means this record, and the other needs orlan::api::User.
struct User {
  std::optional<std::vector<std::string>> sshAuthorizedKeys;

  static constexpr auto JsonFields() {
    return JsonRecord<User>("User", Field("sshAuthorizedKeys", &User::sshAuthorizedKeys));
  }
};

// Mixes two rules: datacenter, datastore, folder, resourcePool and server are written even when
// empty, the optional members only when set. A default record therefore encodes as
// {"datacenter":"","datastore":"","folder":"","resourcePool":"","server":""}.
struct Domara {
  std::optional<std::string> cloneMode;
  std::string datacenter;
  std::string datastore;
  std::string folder;
  std::optional<std::string> network;
  std::string resourcePool;
  std::string server;
  std::optional<std::string> storagePolicyID;
  std::optional<std::string> template_;  // JSON "template"
  std::optional<std::string> tlsThumbprint;

  static constexpr auto JsonFields() {
    return JsonRecord<Domara>(
        "Domara", Field("cloneMode", &Domara::cloneMode), Field("datacenter", &Domara::datacenter, kAlways),
        Field("datastore", &Domara::datastore, kAlways), Field("folder", &Domara::folder, kAlways),
        Field("network", &Domara::network), Field("resourcePool", &Domara::resourcePool, kAlways),
        Field("server", &Domara::server, kAlways), Field("storagePolicyID", &Domara::storagePolicyID),
        Field("template", &Domara::template_), Field("tlsThumbprint", &Domara::tlsThumbprint));
  }
};

// ---- The whole variable set ----

// One member per cluster variable. Optional variables are std::optional; the
// others read as empty when absent. controlPlane, cni, domara and
// vipNetworkInterface are required variables and always encoded; every other
// member is left out of the encoding when empty.
struct OrlanVariablesSpec {
  // Plain list: absent, null and [] all end as an empty list in a fresh spec, and an empty list is
  // left out when encoded.
  AdditionalImageRegistries additionalImageRegistries;
  std::optional<APIServerEndpointTimeout> apiServerEndpointTimeout;
  // Overlaying a second map adds or replaces keys but removes none; a null empties the map.
  APIServerExtraArgs apiServerExtraArgs;
  // Since 0 is left out when encoded, a given 0 does not survive decoding and encoding again. No
  // port range is checked: 70000 is accepted.
  APIServerPort apiServerPort = 0;
  std::optional<AuditLogging> auditLogging;
  // Not an optional, so code can read controlPlane.machine without testing controlPlane first. It
  // is written as {} when nothing is set, since IsEmpty returns false for a record.
  ControlPlane controlPlane;
  std::optional<ControlPlaneCertificateRotation> controlPlaneCertificateRotation;
  ControlPlaneKubeletExtraArgs controlPlaneKubeletExtraArgs;
  EtcdExtraArgs etcdExtraArgs;
  std::optional<EventRateLimitConf> eventRateLimitConf;
  std::optional<IdentityRef> identityRef;
  std::optional<ImageRepository> imageRepository;
  KubeControllerManagerExtraArgs kubeControllerManagerExtraArgs;
  KubeSchedulerExtraArgs kubeSchedulerExtraArgs;
  std::optional<Network> network;
  std::vector<Labels> nodePoolLabels;
  std::optional<PodSecurityStandard> podSecurityStandard;
  std::optional<Proxy> proxy;
  // std::map orders the keys as text, so iterating gives "v1.10.0" before "v1.9.0"; look up by
  // exact key and do not take the last entry for the newest version.
  DOVANData DOVAN_DATA;
  std::optional<TLSCipherSuites> tlsCipherSuites;
  std::optional<Trust> trust;
  std::optional<Worker> worker;
  WorkerKubeletExtraArgs workerKubeletExtraArgs;
  AdditionalFQDN additionalFQDN;
  std::optional<APIServerEndpoint> apiServerEndpoint;
  std::optional<HalvarAPIServerHAProvider> halvarAPIServerHAProvider;
  CNI cni;
  std::optional<ControlPlaneTaint> controlPlaneTaint;
  ControlPlaneZoneMatchingLabels controlPlaneZoneMatchingLabels;
  std::optional<CustomYELTRepository> customYELTRepository;
  std::optional<KubeVipLoadBalancerProvider> kubeVipLoadBalancerProvider;
  NtpServers ntpServers;
  std::optional<PCI> pci;
  std::optional<RemoveDefaultYELTRepositoryFolder> removeDefaultYELTRepositoryFolder;
  std::optional<Security> security;
  std::optional<User> user;
  Domara domara;
  VipNetworkInterface vipNetworkInterface;
  std::optional<NorvaneWindowsTemplate> NORVANE_WINDOWS_TEMPLATE;

  // Table order sets both the order of the encoded members and the order of decoding, whatever
  // order the JSON has. For {"cni":1,"apiServerPort":"x"} the error names apiServerPort, which
  // comes first in the table; members after it are not decoded, and members before it keep their
  // new values.
  static constexpr auto JsonFields() {
    using S = OrlanVariablesSpec;
    return JsonRecord<S>(
        "OrlanVariablesSpec", Field("additionalImageRegistries", &S::additionalImageRegistries),
        Field("apiServerEndpointTimeout", &S::apiServerEndpointTimeout),
        Field("apiServerExtraArgs", &S::apiServerExtraArgs), Field("apiServerPort", &S::apiServerPort),
        Field("auditLogging", &S::auditLogging), Field("controlPlane", &S::controlPlane, kAlways),
        Field("controlPlaneCertificateRotation", &S::controlPlaneCertificateRotation),
        Field("controlPlaneKubeletExtraArgs", &S::controlPlaneKubeletExtraArgs),
        Field("etcdExtraArgs", &S::etcdExtraArgs), Field("eventRateLimitConf", &S::eventRateLimitConf),
        Field("identityRef", &S::identityRef), Field("imageRepository", &S::imageRepository),
        Field("kubeControllerManagerExtraArgs", &S::kubeControllerManagerExtraArgs),
        Field("kubeSchedulerExtraArgs", &S::kubeSchedulerExtraArgs), Field("network", &S::network),
        Field("nodePoolLabels", &S::nodePoolLabels), Field("podSecurityStandard", &S::podSecurityStandard),
        Field("proxy", &S::proxy), Field("DOVAN_DATA", &S::DOVAN_DATA), Field("tlsCipherSuites", &S::tlsCipherSuites),
        Field("trust", &S::trust), Field("worker", &S::worker),
        Field("workerKubeletExtraArgs", &S::workerKubeletExtraArgs), Field("additionalFQDN", &S::additionalFQDN),
        Field("apiServerEndpoint", &S::apiServerEndpoint),
        Field("halvarAPIServerHAProvider", &S::halvarAPIServerHAProvider), Field("cni", &S::cni, kAlways),
        Field("controlPlaneTaint", &S::controlPlaneTaint),
        Field("controlPlaneZoneMatchingLabels", &S::controlPlaneZoneMatchingLabels),
        Field("customYELTRepository", &S::customYELTRepository),
        Field("kubeVipLoadBalancerProvider", &S::kubeVipLoadBalancerProvider), Field("ntpServers", &S::ntpServers),
        Field("pci", &S::pci), Field("removeDefaultYELTRepositoryFolder", &S::removeDefaultYELTRepositoryFolder),
        Field("security", &S::security), Field("user", &S::user), Field("domara", &S::domara, kAlways),
        Field("vipNetworkInterface", &S::vipNetworkInterface, kAlways),
        Field("NORVANE_WINDOWS_TEMPLATE", &S::NORVANE_WINDOWS_TEMPLATE));
  }
};

struct OrlanVariablesStatus {
  std::optional<std::string> secretRef;

  static constexpr auto JsonFields() {
    return JsonRecord<OrlanVariablesStatus>("OrlanVariablesStatus",
                                            Field("secretRef", &OrlanVariablesStatus::secretRef));
  }
};

// The object metadata members of a Kubernetes-style object that this model
// carries. Public members: read and set them directly.
struct ObjectMeta {
  // No entry in this record's table asks for kAlways, so a default ObjectMeta encodes as {} and a
  // generation of 0 is left out.
  std::string name;
  std::string generateName;
  std::string namespace_;
  std::string uid;
  std::string resourceVersion;
  int64_t generation = 0;
  // Kept as text and not parsed as a time. The null that Kubernetes objects may carry here leaves
  // a fresh record at "", which is then left out when encoded.
  std::string creationTimestamp;
  StringMap labels;
  StringMap annotations;
  std::vector<std::string> finalizers;

  static constexpr auto JsonFields() {
    return JsonRecord<ObjectMeta>(
        "ObjectMeta", Field("name", &ObjectMeta::name), Field("generateName", &ObjectMeta::generateName),
        Field("namespace", &ObjectMeta::namespace_), Field("uid", &ObjectMeta::uid),
        Field("resourceVersion", &ObjectMeta::resourceVersion), Field("generation", &ObjectMeta::generation),
        Field("creationTimestamp", &ObjectMeta::creationTimestamp), Field("labels", &ObjectMeta::labels),
        Field("annotations", &ObjectMeta::annotations), Field("finalizers", &ObjectMeta::finalizers));
  }
};

inline constexpr std::string_view kOrlanVariablesVersion = "v1alpha1";
inline constexpr std::string_view kOrlanVariablesKind = "OrlanVariables";

// The whole variable set as a Kubernetes-style object. No request reads or
// writes it whole; it documents the variable set.
struct OrlanVariables {
  std::string apiVersion;  // type metadata, inline
  std::string kind;
  ObjectMeta metadata;
  OrlanVariablesSpec spec;
  OrlanVariablesStatus status;

  // Group, version and kind from apiVersion and kind. An apiVersion with more
  // than one "/" gives an empty group and version.
  GroupVersionKind GetGroupVersionKind() const;
  // Writes apiVersion as "group/version" (the version alone when the group is
  // empty) and kind; all three empty clear both.
  void SetGroupVersionKind(const GroupVersionKind& gvk);

  // metadata, spec and status are written even when nothing is set. In a default object metadata
  // and status are {}, and spec holds just controlPlane, cni, domara and vipNetworkInterface;
  // apiVersion and kind are left out while empty.
  static constexpr auto JsonFields() {
    return JsonRecord<OrlanVariables>(
        "OrlanVariables", Field("apiVersion", &OrlanVariables::apiVersion), Field("kind", &OrlanVariables::kind),
        Field("metadata", &OrlanVariables::metadata, kAlways), Field("spec", &OrlanVariables::spec, kAlways),
        Field("status", &OrlanVariables::status, kAlways));
  }
};

}  // namespace orlan::api::v1alpha1
