// The monitoring component: its PrometheusRule passes `promtool check rules`
// and the cases of alerts.test.yaml (`promtool test rules`), every alert has a
// case in which it fires and a runbook in docs/operations.md; every query of
// the Grafana dashboard parses (each is checked as a recording rule).
//   node --test tests/deploy/
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";
import { parse, stringify } from "yaml";
import { ROOT, render } from "./validate.mjs";

const HERE = path.join(ROOT, "tests", "deploy");
const work = mkdtempSync(path.join(os.tmpdir(), "orlan-rules-"));
after(() => rmSync(work, { recursive: true, force: true }));

const promtool = (...args) => execFileSync("promtool", args, {
  cwd: work, encoding: "utf8", timeout: 60_000, stdio: ["ignore", "pipe", "pipe"],
});

const docs = render("config/overlays/production-monitored");
const rule = docs.find((d) => d.kind === "PrometheusRule");
const alerts = rule.spec.groups.flatMap((g) => g.rules).filter((r) => r.alert);
const cases = parse(readFileSync(path.join(HERE, "alerts.test.yaml"), "utf8"));

describe("alerting rules", () => {
  test("the alerts a team needs are there", () => {
    assert.deepEqual(alerts.map((a) => a.alert).sort(), [
      "OrlanExtensionCertificateExpiringSoon", "OrlanExtensionCertificateReloadFailing",
      "OrlanExtensionConnectionsClosedByServer", "OrlanExtensionDown", "OrlanExtensionHookFailures",
      "OrlanExtensionLatencyNearTimeout", "OrlanExtensionTargetDown",
    ]);
  });

  test("promtool checks the rules and passes every case", () => {
    writeFileSync(path.join(work, "rules.yaml"), stringify({ groups: rule.spec.groups }));
    copyFileSync(path.join(HERE, "alerts.test.yaml"), path.join(work, "alerts.test.yaml"));
    assert.match(promtool("check", "rules", "rules.yaml"), /SUCCESS: 7 rules found/);
    assert.match(promtool("test", "rules", "alerts.test.yaml"), /SUCCESS/);
  });

  test("every alert fires in a case, and stays quiet in one", () => {
    const tests = cases.tests.flatMap((t) => t.alert_rule_test ?? []);
    for (const a of alerts) {
      assert.ok(tests.some((t) => t.alertname === a.alert && t.exp_alerts?.length), `${a.alert} never fires`);
      assert.ok(tests.some((t) => t.alertname === a.alert && !t.exp_alerts?.length), `${a.alert} is never quiet`);
    }
  });

  test("every alert links its runbook in docs/operations.md", () => {
    const runbooks = readFileSync(path.join(ROOT, "docs", "operations.md"), "utf8");
    for (const a of alerts) {
      assert.ok(a.labels?.severity, `${a.alert} has no severity`);
      const anchor = a.annotations.runbook_url?.split("#")[1];
      assert.equal(anchor, a.alert.toLowerCase(), `${a.alert}: runbook_url`);
      assert.match(runbooks, new RegExp(`^### ${a.alert}$`, "m"), `${a.alert} has no runbook`);
    }
  });
});

describe("dashboard", () => {
  const map = docs.find((d) => d.kind === "ConfigMap" && d.metadata.name === "orlan-extension-dashboard");
  const dashboard = JSON.parse(map.data["orlan-extension.json"]);
  const exprs = dashboard.panels.flatMap((p) => (p.targets ?? []).map((t) => ({ panel: p.title, expr: t.expr })));

  test("it is a ConfigMap for the Grafana sidecar with queries on every panel", () => {
    assert.equal(map.metadata.labels.grafana_dashboard, "1");
    assert.ok(dashboard.panels.length > 10);
    for (const p of dashboard.panels) assert.ok(p.targets?.length, `${p.title} has no query`);
  });

  test("every query parses", () => {
    // Grafana's variables become what they stand for, then each query is a
    // recording rule that promtool parses.
    const concrete = (e) => e.replaceAll("$__rate_interval", "5m").replaceAll("$__interval", "1m")
      .replaceAll('=~"$namespace"', '=~".+"');
    const rules = exprs.map(({ expr }, i) => ({ record: `dashboard:query_${i}`, expr: concrete(expr) }));
    for (const r of rules) assert.doesNotMatch(r.expr, /\$/, `a variable left in ${r.expr}`);
    writeFileSync(path.join(work, "dashboard-rules.yaml"), stringify({ groups: [{ name: "dashboard", rules }] }));
    assert.match(promtool("check", "rules", "dashboard-rules.yaml"), new RegExp(`SUCCESS: ${rules.length} rules found`));
  });

  test("a query that does not parse is caught", () => {
    writeFileSync(path.join(work, "broken.yaml"), stringify({
      groups: [{ name: "b", rules: [{ record: "dashboard:broken", expr: "sum by (hook (rate(x[5m]))" }] }],
    }));
    assert.throws(() => promtool("check", "rules", "broken.yaml"));
  });
});
