// The kustomize manifests: every kustomization under config/ renders with
// `kubectl kustomize` and validates offline (see validate.mjs); broken
// documents are caught; yamllint accepts the sources.
//   node --test tests/deploy/
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { describe, test } from "node:test";
import { CONFIG, ROOT, kustomizations, render, validateDocuments } from "./validate.mjs";

const dirs = kustomizations();

describe("every kustomization renders and validates", () => {
  test("the base, the ExtensionConfig and every overlay are among them", () => {
    for (const dir of ["config/base", "config/extensionconfig", "config/overlays/production",
      "config/overlays/production-monitored", "config/overlays/development"]) {
      assert.ok(dirs.includes(dir), dir);
    }
  });
  for (const dir of dirs) {
    test(dir, async () => {
      const docs = render(dir);
      assert.ok(docs.length > 0);
      assert.deepEqual(await validateDocuments(docs), []);
    });
  }
});

const kinds = (docs) => docs.map((d) => d.kind).sort();

// Images of every container of every pod template in the documents.
const images = (docs) => docs.flatMap((d) => {
  const pod = d.kind === "Pod" ? d.spec : d.spec?.template?.spec ?? d.spec?.jobTemplate?.spec?.template?.spec;
  return [...(pod?.initContainers ?? []), ...(pod?.containers ?? [])].map((c) => c.image);
});

describe("images", () => {
  const development = (dir) => /(^|\/)development(\/|$)/.test(dir);
  // A registry host (a dot or a port before the first slash), a path, and a
  // tag or a digest; localhost and the :dev and :latest tags belong to
  // development only.
  const pinned = /^[a-z0-9.-]+(\.[a-z0-9-]+|:\d+)\/[a-z0-9._\/-]+(:[A-Za-z0-9_][A-Za-z0-9_.-]*|@sha256:[0-9a-f]{64})$/;
  for (const dir of dirs.filter((d) => !development(d))) {
    test(`${dir} deploys no development image`, () => {
      const found = images(render(dir));
      if (dir.startsWith("config/overlays/")) assert.ok(found.length > 0, `${dir} deploys no image`);
      for (const image of found) {
        assert.doesNotMatch(image, /^localhost(:\d+)?\//, `${dir}: ${image}`);
        assert.doesNotMatch(image, /:(dev|latest)$/, `${dir}: ${image}`);
        if (dir.startsWith("config/overlays/")) assert.match(image, pinned, `${dir}: ${image} is not pinned`);
      }
    });
  }
  test("the development overlay runs the local build, never pulled", () => {
    const docs = render("config/overlays/development");
    assert.deepEqual(images(docs), ["localhost/orlan-extension:dev"]);
    const c = docs.find((d) => d.kind === "Deployment").spec.template.spec.containers[0];
    assert.equal(c.imagePullPolicy, "Never");
  });
});

test("the production overlays hold the whole installation", () => {
  const production = ["Certificate", "Certificate", "Deployment", "ExtensionConfig", "Issuer", "Issuer", "Namespace",
    "PodDisruptionBudget", "Service", "ServiceAccount"];
  assert.deepEqual(kinds(render("config/overlays/production")), production);
  assert.deepEqual(kinds(render("config/overlays/production-monitored")),
    [...production, "ConfigMap", "HorizontalPodAutoscaler", "PrometheusRule", "Service", "ServiceMonitor"].sort());
});

const EVERYTHING = "tests/deploy/kustomize/everything";

describe("components", () => {
  test("every component at once renders and validates", async () => {
    const docs = render(EVERYTHING);
    assert.deepEqual(await validateDocuments(docs), []);
    for (const kind of ["NetworkPolicy", "PriorityClass", "PrometheusRule", "HorizontalPodAutoscaler"]) {
      assert.ok(docs.some((d) => d.kind === kind), kind);
    }
  });
  test("the ExtensionConfig is v1beta2, and v1alpha1 with its component", async () => {
    const version = (docs) => docs.find((d) => d.kind === "ExtensionConfig").apiVersion;
    assert.equal(version(render("config/overlays/production")), "runtime.cluster.x-k8s.io/v1beta2");
    const legacy = render("tests/deploy/kustomize/v1alpha1");
    assert.equal(version(legacy), "runtime.cluster.x-k8s.io/v1alpha1");
    assert.deepEqual(await validateDocuments(legacy), []);
  });
  test("the serving certificate comes from a CA issuer of our own", () => {
    const docs = render("config/overlays/production");
    const serving = docs.find((d) => d.metadata.name === "orlan-extension-serving-cert");
    const issuer = docs.find((d) => d.kind === "Issuer" && d.metadata.name === serving.spec.issuerRef.name);
    const ca = docs.find((d) => d.kind === "Certificate" && d.spec.secretName === issuer.spec.ca.secretName);
    assert.equal(ca.spec.isCA, true);
    const root = docs.find((d) => d.kind === "Issuer" && d.metadata.name === ca.spec.issuerRef.name);
    assert.deepEqual(root.spec, { selfSigned: {} });
  });
  test("the priority class and the network policy are opt-in", () => {
    for (const dir of ["config/overlays/production", "config/overlays/production-monitored"]) {
      const found = kinds(render(dir));
      assert.ok(!found.includes("PriorityClass") && !found.includes("NetworkPolicy"), dir);
    }
  });
});

describe("broken documents fail", () => {
  const fixture = render(EVERYTHING);
  const find = (docs, kind, name) => docs.find((d) => d.kind === kind && (!name || d.metadata.name === name));
  const deployment = (docs) => find(docs, "Deployment");
  const container = (docs) => deployment(docs).spec.template.spec.containers[0];
  const extension = (docs) => find(docs, "ExtensionConfig");
  const cases = [
    ["a field the Deployment does not have", (d) => { deployment(d).spec.replica = 3; },
      "Deployment/orlan-extension: unknown field /spec/replica"],
    ["a misspelt container security setting", (d) => { container(d).securityContext.readOnlyRootFS = true; },
      "unknown field /spec/template/spec/containers/0/securityContext/readOnlyRootFS"],
    ["a ServiceMonitor field that does not exist", (d) => { find(d, "ServiceMonitor").spec.endpoints[0].intervall = "5s"; },
      "ServiceMonitor/orlan-extension: unknown field /spec/endpoints/0/intervall"],
    ["a misspelt Certificate field", (d) => { find(d, "Certificate", "orlan-extension-serving-cert").spec.dnsName = ["x.svc"]; },
      "Certificate/orlan-extension-serving-cert: unknown field /spec/dnsName"],
    ["a misspelt metadata field", (d) => { find(d, "Service", "orlan-extension-webhook").metadata.label = {}; },
      "Service/orlan-extension-webhook: unknown field /metadata/label"],
    ["a port given as text", (d) => { find(d, "Service", "orlan-extension-webhook").spec.ports[0].port = "https"; },
      "Service/orlan-extension-webhook: "],
    ["a Certificate without issuer", (d) => { delete find(d, "Certificate", "orlan-extension-serving-cert").spec.issuerRef; },
      "issuerRef"],
    ["an ExtensionConfig field that does not exist", (d) => { extension(d).spec.clientConfig.service.portNumber = 443; },
      "must NOT have additional properties: portNumber"],
    ["an ExtensionConfig with a namespace", (d) => { extension(d).metadata.namespace = "orlan-extension-system"; },
      "ExtensionConfig/orlan-extension: /metadata must NOT have additional properties: namespace"],
    ["a CA injected from another secret", (d) => {
      extension(d).metadata.annotations["runtime.cluster.x-k8s.io/inject-ca-from-secret"] = "orlan-extension-system/other";
    }, "CA injected from orlan-extension-system/other"],
    ["an ExtensionConfig naming a Service that is not there", (d) => { extension(d).spec.clientConfig.service.name = "webhook"; },
      "orlan-extension-system/webhook:443 is not the webhook Service"],
    ["a readiness probe on the webhook port", (d) => { container(d).readinessProbe.httpGet.port = "webhook"; },
      "readinessProbe must GET /readyz on the health port 8081"],
    ["a rolling update that takes replicas down", (d) => { deployment(d).spec.strategy.rollingUpdate.maxUnavailable = 1; },
      "maxUnavailable 0"],
    ["a writable root file system", (d) => { container(d).securityContext.readOnlyRootFilesystem = false; },
      "the root file system is writable"],
    ["a body budget the memory limit cannot hold", (d) => {
      const args = container(d).args;
      args[args.findIndex((a) => a.startsWith("--request-body-budget="))] = "--request-body-budget=64Mi";
    }, "--request-body-budget 64Mi needs a memory limit of 64 times that, the limit is 768Mi"],
    ["the default body budget with this memory limit", (d) => {
      container(d).args = container(d).args.filter((a) => !a.startsWith("--request-body-budget="));
    }, "--request-body-budget 256Mi needs"],
    ["no shutdown delay", (d) => {
      container(d).args = container(d).args.filter((a) => !a.startsWith("--shutdown-delay="));
    }, "--shutdown-delay 0s: rollouts need a delay"],
    ["a grace period shorter than the delay and the drain", (d) => {
      deployment(d).spec.template.spec.terminationGracePeriodSeconds = 60;
    }, "terminationGracePeriodSeconds 60 does not cover --shutdown-delay"],
    ["a fixed replica count beside the autoscaler", (d) => { deployment(d).spec.replicas = 2; },
      "replicas set although an autoscaler scales it"],
    ["a certificate without the cluster.local name", (d) => { find(d, "Certificate", "orlan-extension-serving-cert").spec.dnsNames.pop(); },
      "no DNS name orlan-extension-webhook.orlan-extension-system.svc.cluster.local"],
    ["the certificate secret mounted elsewhere", (d) => { container(d).volumeMounts[0].mountPath = "/certs"; },
      "no read-only secret mounted at --webhook-cert-dir"],
    ["a serving certificate from the self-signed issuer", (d) => {
      find(d, "Certificate", "orlan-extension-serving-cert").spec.issuerRef.name = "orlan-extension-selfsigned";
    }, "issued by orlan-extension-selfsigned, which is not a CA issuer"],
    ["a CA issuer whose secret no CA certificate writes", (d) => { find(d, "Certificate", "orlan-extension-ca").spec.isCA = false; },
      "Issuer/orlan-extension-ca-issuer: no CA Certificate writes its secret orlan-extension-ca"],
    ["a disruption budget that blocks drains on pods that are not ready", (d) => {
      delete find(d, "PodDisruptionBudget").spec.unhealthyPodEvictionPolicy;
    }, "unhealthyPodEvictionPolicy AlwaysAllow"],
    ["an object without the common labels", (d) => {
      delete find(d, "HorizontalPodAutoscaler").metadata.labels["app.kubernetes.io/part-of"];
    }, "HorizontalPodAutoscaler/orlan-extension: no label app.kubernetes.io/part-of: orlan"],
    ["a network policy that lets the pods connect out", (d) => {
      find(d, "NetworkPolicy").spec.egress = [{ to: [{ ipBlock: { cidr: "0.0.0.0/0" } }] }];
    }, "the pods need no egress"],
    ["a network policy that shuts out the webhook port", (d) => {
      find(d, "NetworkPolicy").spec.ingress.shift();
    }, "no ingress to the webhook port 9443"],
    ["a network policy rule open to every source", (d) => { delete find(d, "NetworkPolicy").spec.ingress[1].from; },
      "an ingress rule open to every source"],
    ["an ExtensionConfig of a version Cluster API does not serve", (d) => {
      extension(d).apiVersion = "runtime.cluster.x-k8s.io/v1beta1";
    }, "ExtensionConfig/orlan-extension: /apiVersion must be equal to one of the allowed values"],
    ["a kind no model knows", (d) => {
      d.push({ apiVersion: "example.com/v1", kind: "Widget", metadata: { name: "w", namespace: "n" } });
    }, "Widget/w: no model for example.com/v1 Widget"],
    ["a namespaced document without namespace", (d) => { delete find(d, "PodDisruptionBudget").metadata.namespace; },
      "PodDisruptionBudget/orlan-extension: namespaced but has no namespace"],
  ];
  for (const [name, breakIt, expected] of cases) {
    test(name, async () => {
      const docs = structuredClone(fixture);
      breakIt(docs);
      const problems = await validateDocuments(docs);
      assert.ok(problems.some((p) => p.includes(expected)), `expected "${expected}" among:\n${problems.join("\n")}`);
    });
  }
});

test("yamllint accepts the manifests", () => {
  execFileSync("yamllint", ["--strict", "-c", path.join(ROOT, "tests/deploy/yamllint.yaml"), CONFIG],
    { stdio: "inherit", timeout: 60_000 });
});
