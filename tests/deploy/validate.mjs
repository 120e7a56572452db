// Offline checks of the rendered manifests:
//   - every document against its model (kubernetes-models, the cert-manager
//     and Prometheus Operator models), the ExtensionConfig against our own
//     JSON schema (extensionconfig.schema.json);
//   - fields that the models do not define (they accept them silently);
//   - the wiring between documents (ports, names, secrets, selectors) and the
//     operational settings the deployment depends on.
// validateDocuments(docs) returns a list of problems, empty when all is well.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import Ajv from "ajv";
import { parseAllDocuments } from "yaml";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(HERE, "..", "..");
export const CONFIG = path.join(ROOT, "config");

const CLUSTER_SCOPED = new Set(["Namespace", "PriorityClass", "ExtensionConfig", "ClusterIssuer"]);
const UID = 65532;
// Peak resident memory per byte of request bodies being handled, with some
// margin: an 8 MB GeneratePatches (9700 templates) peaked at 61 times its size.
const MEMORY_PER_BODY_BYTE = 64;
const DEFAULT_BODY_BUDGET = "256Mi";

// The longest graceful drain of the process after its shutdown delay.
const SHUTDOWN_TIMEOUT_SECONDS = 60;

// Seconds of a Go duration ("5s", "1m30s", "500ms"); NaN when unknown.
export function seconds(text) {
  const unit = { h: 3600, m: 60, s: 1, ms: 1e-3, us: 1e-6, "µs": 1e-6, ns: 1e-9 };
  const parts = [...String(text).matchAll(/(\d+(?:\.\d+)?)(h|ms|m|s|us|µs|ns)/g)];
  if (String(text) === "0") return 0;
  if (!parts.length || parts.map((p) => p[0]).join("") !== String(text)) return NaN;
  return parts.reduce((sum, p) => sum + Number(p[1]) * unit[p[2]], 0);
}

// Bytes of a Kubernetes quantity ("768Mi", "1G", "1024"); NaN when unknown.
export function quantityBytes(q) {
  const m = /^(\d+)(Ki|Mi|Gi|Ti|k|M|G|T)?$/.exec(String(q));
  if (!m) return NaN;
  const unit = { Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, Ti: 2 ** 40, k: 1e3, M: 1e6, G: 1e9, T: 1e12 };
  return Number(m[1]) * (m[2] ? unit[m[2]] : 1);
}

// Directories under config/ holding a kustomization that renders by itself
// (components do not).
export function kustomizations(dir = CONFIG) {
  const found = [];
  const file = path.join(dir, "kustomization.yaml");
  if (existsSync(file) && !/^kind:\s*Component\s*$/m.test(readFileSync(file, "utf8"))) {
    found.push(path.relative(ROOT, dir));
  }
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.isDirectory()) found.push(...kustomizations(path.join(dir, entry.name)));
  }
  return found.sort();
}

export function parseDocuments(text) {
  return parseAllDocuments(text).map((d) => {
    if (d.errors.length) throw new Error(d.errors.map((e) => e.message).join("; "));
    return d.toJS();
  }).filter((d) => d !== null);
}

export function render(dir) {
  const out = execFileSync("kubectl", ["kustomize", path.resolve(ROOT, dir)], {
    encoding: "utf8", timeout: 60_000, stdio: ["ignore", "pipe", "pipe"],
  });
  return parseDocuments(out);
}

const id = (d) => `${d?.kind ?? "?"}/${d?.metadata?.name ?? "?"}`;

// ---- models and schemas ----

const ajv = new Ajv({ allErrors: true, strict: true, strictRequired: false });
const validateExtensionConfig = ajv.compile(
  JSON.parse(readFileSync(path.join(HERE, "extensionconfig.schema.json"), "utf8")));

async function modelFor(apiVersion, kind) {
  const [group, version] = apiVersion.includes("/") ? apiVersion.split("/") : ["", apiVersion];
  let module;
  if (group === "") module = `kubernetes-models/${version}`;
  else if (group === "cert-manager.io") module = `@kubernetes-models/cert-manager/${group}/${version}`;
  else if (group === "monitoring.coreos.com") module = `@kubernetes-models/prometheus-operator/${group}/${version}`;
  else module = `kubernetes-models/${group}/${version}`;
  try {
    const models = await import(module);
    if (typeof models[kind] !== "function") return null;
    // Top-level properties the model declares. The models' validators skip
    // properties named "description" (their schema generator drops them), so
    // these are taken from the type declarations.
    const dts = path.join(path.dirname(fileURLToPath(import.meta.resolve(module))), `${kind}.d.ts`);
    const declared = new Set([...readFileSync(dts, "utf8").matchAll(/^ {4}"([^"]+)"\??:/gm)].map((m) => m[1]));
    return { Model: models[kind], declared };
  } catch {
    return null;
  }
}

// Paths of the fields of `doc` that the model's validator never looks at.
// The validator runs on proxies that record each property it reads; maps
// (labels, annotations, selectors) are enumerated by it, so their keys count
// as read.
function unknownFields({ Model, declared }, doc) {
  const read = new WeakMap();
  const proxies = new WeakMap();
  const wrap = (value) => {
    if (value === null || typeof value !== "object") return value;
    if (proxies.has(value)) return proxies.get(value);
    const seen = new Set();
    read.set(value, seen);
    const proxy = new Proxy(value, {
      get(target, key) {
        if (typeof key === "string") seen.add(key);
        return wrap(target[key]);
      },
      has(target, key) {
        if (typeof key === "string") seen.add(key);
        return key in target;
      },
    });
    proxies.set(value, proxy);
    return proxy;
  };
  try {
    Model.prototype.validate.call(wrap(doc));
  } catch {
    // reported by the plain validation
  }
  const unknown = [];
  const walk = (value, where) => {
    if (value === null || typeof value !== "object") return;
    if (Array.isArray(value)) {
      value.forEach((v, i) => walk(v, `${where}/${i}`));
      return;
    }
    const seen = read.get(value) ?? new Set();
    for (const [key, child] of Object.entries(value)) {
      if (!seen.has(key) && !(value === doc && declared.has(key))) unknown.push(`${where}/${key}`);
      else walk(child, `${where}/${key}`);
    }
  };
  walk(doc, "");
  return unknown;
}

async function validateOne(doc) {
  if (typeof doc !== "object" || Array.isArray(doc)) return ["a document that is not a mapping"];
  const { apiVersion, kind } = doc;
  if (typeof apiVersion !== "string" || typeof kind !== "string") return [`${id(doc)}: no apiVersion or kind`];
  if (apiVersion.startsWith("runtime.cluster.x-k8s.io/") && kind === "ExtensionConfig") {
    if (validateExtensionConfig(doc)) return [];
    return validateExtensionConfig.errors.map((e) =>
      `${id(doc)}: ${e.instancePath || "/"} ${e.message}${e.params?.additionalProperty ? `: ${e.params.additionalProperty}` : ""}`);
  }
  const model = await modelFor(apiVersion, kind);
  if (!model) return [`${id(doc)}: no model for ${apiVersion} ${kind}`];
  const problems = [];
  try {
    new model.Model(doc).validate();
  } catch (e) {
    problems.push(`${id(doc)}: ${e.message}`);
  }
  for (const field of unknownFields(model, doc)) problems.push(`${id(doc)}: unknown field ${field}`);
  return problems;
}

// ---- wiring and operational settings ----

const selects = (selector, labels) =>
  !!selector && Object.keys(selector).length > 0 &&
  Object.entries(selector).every(([k, v]) => labels?.[k] === v);

function flags(container) {
  const out = {};
  for (const arg of container.args ?? []) {
    const m = /^--([^=]+)=(.*)$/.exec(arg);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

const portOf = (address) => Number(/:(\d+)$/.exec(address ?? "")?.[1]);

function containerPort(container, port) {
  if (typeof port === "number") return port;
  return container.ports?.find((p) => p.name === port)?.containerPort;
}

function checkDeployment(d, docs, problems) {
  const say = (msg) => problems.push(`${id(d)}: ${msg}`);
  const ns = d.metadata.namespace;
  const same = (kind) => docs.filter((x) => x.kind === kind && x.metadata?.namespace === ns);
  const pod = d.spec.template;
  const labels = pod.metadata?.labels ?? {};
  const spec = pod.spec;

  const hpa = same("HorizontalPodAutoscaler").find((h) =>
    h.spec.scaleTargetRef.kind === "Deployment" && h.spec.scaleTargetRef.name === d.metadata.name);
  if (hpa) {
    if (d.spec.replicas !== undefined) say("replicas set although an autoscaler scales it");
    if (!(hpa.spec.minReplicas >= 2)) say("the autoscaler allows fewer than 2 replicas");
  } else if (!(d.spec.replicas >= 2)) say("fewer than 2 replicas");
  if (d.spec.strategy?.type !== "RollingUpdate" || d.spec.strategy.rollingUpdate?.maxUnavailable !== 0) {
    say("a rolling update must keep every replica (maxUnavailable 0)");
  }
  const antiAffinity = spec.affinity?.podAntiAffinity;
  const terms = [
    ...(antiAffinity?.requiredDuringSchedulingIgnoredDuringExecution ?? []),
    ...(antiAffinity?.preferredDuringSchedulingIgnoredDuringExecution ?? []).map((t) => t.podAffinityTerm),
  ];
  if (!terms.some((t) => t.topologyKey === "kubernetes.io/hostname" && selects(t.labelSelector?.matchLabels, labels))) {
    say("no pod anti-affinity across nodes");
  }
  if (spec.automountServiceAccountToken !== false) say("the pod mounts a service account token");
  const account = same("ServiceAccount").find((s) => s.metadata.name === spec.serviceAccountName);
  if (!account) say(`service account ${spec.serviceAccountName} is not in the manifests`);
  else if (account.automountServiceAccountToken !== false) say("the service account mounts its token");

  const psc = spec.securityContext ?? {};
  if (psc.runAsNonRoot !== true || psc.runAsUser !== UID || psc.runAsGroup !== UID) say(`the pod must run as ${UID}:${UID}, non-root`);
  if (psc.seccompProfile?.type !== "RuntimeDefault") say("no RuntimeDefault seccomp profile");

  if (spec.containers.length !== 1) say("one container expected");
  const c = spec.containers[0];
  const sc = c.securityContext ?? {};
  if (sc.readOnlyRootFilesystem !== true) say("the root file system is writable");
  if (sc.allowPrivilegeEscalation !== false) say("privilege escalation is allowed");
  if (!(sc.capabilities?.drop ?? []).includes("ALL")) say("capabilities are not all dropped");
  if ((sc.capabilities?.add ?? []).length) say("capabilities are added");
  for (const kind of ["requests", "limits"]) {
    for (const r of ["cpu", "memory"]) if (c.resources?.[kind]?.[r] === undefined) say(`no ${r} ${kind.slice(0, -1)}`);
  }

  const f = flags(c);
  const budget = quantityBytes(f["request-body-budget"] ?? DEFAULT_BODY_BUDGET);
  const limit = quantityBytes(c.resources?.limits?.memory);
  if (!(budget * MEMORY_PER_BODY_BYTE <= limit)) {
    say(`--request-body-budget ${f["request-body-budget"] ?? DEFAULT_BODY_BUDGET} needs a memory limit of ` +
        `${MEMORY_PER_BODY_BYTE} times that, the limit is ${c.resources?.limits?.memory}`);
  }
  // SIGTERM: serving on for the shutdown delay, then up to a minute of drain,
  // all within the grace period; without a delay rollouts drop calls routed
  // here until the endpoints update.
  const delay = seconds(f["shutdown-delay"] ?? "0s");
  if (!(delay >= 1)) say(`--shutdown-delay ${f["shutdown-delay"] ?? "0s"}: rollouts need a delay of a second or more`);
  const grace = spec.terminationGracePeriodSeconds ?? 30;
  if (!(delay + SHUTDOWN_TIMEOUT_SECONDS < grace)) {
    say(`terminationGracePeriodSeconds ${grace} does not cover --shutdown-delay and the ${SHUTDOWN_TIMEOUT_SECONDS} s drain`);
  }
  const health = portOf(f["health-probe-bind-address"]);
  if (!health) say("no --health-probe-bind-address");
  for (const [probe, wanted] of [["readinessProbe", "/readyz"], ["livenessProbe", "/healthz"]]) {
    const get = c[probe]?.httpGet;
    if (!get || get.path !== wanted || containerPort(c, get.port) !== health) {
      say(`${probe} must GET ${wanted} on the health port ${health}`);
    }
  }
  const webhook = Number(f["webhook-port"]);
  const services = same("Service").filter((s) => selects(s.spec.selector, labels));
  const https = services.flatMap((s) => s.spec.ports.filter((p) => p.port === 443).map((p) => ({ s, p })));
  if (https.length !== 1) say(`${https.length} service ports 443 select the pods, 1 expected`);
  else if (containerPort(c, https[0].p.targetPort) !== webhook) {
    say(`service ${https[0].s.metadata.name} port 443 does not reach the webhook port ${webhook}`);
  }

  const certDir = (f["webhook-cert-dir"] ?? "").replace(/\/+$/, "");
  const mount = (c.volumeMounts ?? []).find((m) => m.mountPath.replace(/\/+$/, "") === certDir);
  const volume = mount && (spec.volumes ?? []).find((v) => v.name === mount.name);
  if (!mount || !mount.readOnly || !volume?.secret) say(`no read-only secret mounted at --webhook-cert-dir ${certDir}`);
  const certificates = same("Certificate");
  const cert = volume?.secret && certificates.find((x) => x.spec.secretName === volume.secret.secretName);
  if (certificates.length && !cert) say(`no Certificate writes the mounted secret ${volume?.secret?.secretName}`);
  if (cert && https.length === 1) {
    const host = `${https[0].s.metadata.name}.${ns}.svc`;
    for (const name of [host, `${host}.cluster.local`]) {
      if (!cert.spec.dnsNames?.includes(name)) problems.push(`${id(cert)}: no DNS name ${name}`);
    }
    const ref = cert.spec.issuerRef;
    const issuer = ref.kind === "ClusterIssuer"
      ? docs.find((x) => x.kind === "ClusterIssuer" && x.metadata.name === ref.name)
      : same("Issuer").find((x) => x.metadata.name === ref.name);
    if (!issuer) problems.push(`${id(cert)}: issuer ${ref.name} is not in the manifests`);
    // Signed by a CA of our own, so that a renewed leaf keeps the injected CA.
    const ca = issuer?.spec?.ca && certificates.find((x) => x.spec.secretName === issuer.spec.ca.secretName);
    if (issuer && !issuer.spec?.ca) problems.push(`${id(cert)}: issued by ${ref.name}, which is not a CA issuer`);
    else if (issuer && (!ca || ca.spec.isCA !== true)) {
      problems.push(`${id(issuer)}: no CA Certificate writes its secret ${issuer.spec.ca.secretName}`);
    }
  }

  const pdbs = same("PodDisruptionBudget").filter((p) => selects(p.spec.selector?.matchLabels, labels));
  if (pdbs.length !== 1 || pdbs[0].spec.minAvailable !== 1) say("one PodDisruptionBudget with minAvailable 1 must cover the pods");
  else if (pdbs[0].spec.unhealthyPodEvictionPolicy !== "AlwaysAllow") {
    problems.push(`${id(pdbs[0])}: pods that are not ready must stay evictable (unhealthyPodEvictionPolicy AlwaysAllow)`);
  }

  for (const policy of same("NetworkPolicy").filter((p) => selects(p.spec.podSelector?.matchLabels, labels))) {
    const sayP = (msg) => problems.push(`${id(policy)}: ${msg}`);
    if (!(policy.spec.policyTypes ?? []).includes("Egress") || (policy.spec.egress ?? []).length) {
      sayP("the pods need no egress: Egress in policyTypes and no egress rule");
    }
    const ports = (policy.spec.ingress ?? []).flatMap((r) => (r.ports ?? []).map((p) => containerPort(c, p.port)));
    if (!ports.includes(webhook)) sayP(`no ingress to the webhook port ${webhook}`);
    for (const r of policy.spec.ingress ?? []) {
      if (!(r.from ?? []).length) sayP("an ingress rule open to every source");
      for (const p of r.ports ?? []) {
        if (containerPort(c, p.port) === undefined) sayP(`ingress port ${p.port} is no port of the container`);
      }
    }
  }

  const metrics = portOf(f["metrics-bind-address"]);
  for (const monitor of same("ServiceMonitor")) {
    const target = same("Service").find((s) => selects(monitor.spec.selector?.matchLabels, s.metadata.labels));
    if (!target) {
      problems.push(`${id(monitor)}: selects no Service`);
      continue;
    }
    for (const ep of monitor.spec.endpoints ?? []) {
      const port = target.spec.ports.find((p) => p.name === ep.port);
      if (!port || !metrics || containerPort(c, port.targetPort) !== metrics) {
        problems.push(`${id(monitor)}: endpoint ${ep.port} does not reach --metrics-bind-address`);
      }
    }
  }
  return { https: https.length === 1 ? https[0] : null, secret: cert?.spec.secretName };
}

// Labels every object carries, whichever kustomization or component adds it.
export const COMMON_LABELS = {
  "app.kubernetes.io/name": "orlan-extension",
  "app.kubernetes.io/part-of": "orlan",
  "app.kubernetes.io/managed-by": "kustomize",
};

export function checkWiring(docs) {
  const problems = [];
  for (const d of docs) {
    for (const [k, v] of Object.entries(COMMON_LABELS)) {
      if (d.metadata?.labels?.[k] !== v) problems.push(`${id(d)}: no label ${k}: ${v}`);
    }
    const ns = d.metadata?.namespace;
    if (CLUSTER_SCOPED.has(d.kind) && ns) problems.push(`${id(d)}: cluster-scoped but has namespace ${ns}`);
    if (!CLUSTER_SCOPED.has(d.kind) && !ns) problems.push(`${id(d)}: namespaced but has no namespace`);
  }
  const served = [];
  for (const d of docs.filter((x) => x.kind === "Deployment")) {
    served.push({ ns: d.metadata.namespace, ...checkDeployment(d, docs, problems) });
  }
  for (const h of docs.filter((x) => x.kind === "HorizontalPodAutoscaler")) {
    const ref = h.spec.scaleTargetRef;
    if (!docs.some((x) => x.kind === ref.kind && x.metadata.name === ref.name && x.metadata.namespace === h.metadata.namespace)) {
      problems.push(`${id(h)}: scales ${ref.kind} ${ref.name}, which is not in the manifests`);
    }
  }
  for (const e of docs.filter((x) => x.kind === "ExtensionConfig")) {
    const svc = e.spec?.clientConfig?.service;
    const inject = e.metadata?.annotations?.["runtime.cluster.x-k8s.io/inject-ca-from-secret"];
    if (!svc || !inject) {
      problems.push(`${id(e)}: needs a service client and the inject-ca-from-secret annotation`);
      continue;
    }
    if (!docs.some((x) => x.kind === "Deployment")) continue; // rendered alone
    const match = served.find((s) => s.https && s.ns === svc.namespace && s.https.s.metadata.name === svc.name);
    if (!match || (svc.port ?? 443) !== 443) {
      problems.push(`${id(e)}: ${svc.namespace}/${svc.name}:${svc.port} is not the webhook Service`);
    } else if (inject !== `${match.ns}/${match.secret}`) {
      problems.push(`${id(e)}: CA injected from ${inject}, the serving certificate is ${match.ns}/${match.secret}`);
    }
  }
  return problems;
}

export async function validateDocuments(docs) {
  const problems = [];
  for (const doc of docs) problems.push(...await validateOne(doc));
  if (problems.length === 0) problems.push(...checkWiring(docs));
  return problems;
}
