#!/usr/bin/env node
// Adds up the JUnit reports of every suite (CTest and Vitest) and prints the closing line
// "N passed, N failed" (with ", N skipped" when some were skipped). Exit status 1 when a test
// failed or no test ran at all. Given the phase log of scripts/phase.sh as a second argument, it
// first prints each phase's wall-clock time, from when it started after the first one.
//   node scripts/summary.mjs RESULTS_DIR [PHASE_LOG]
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const [dir, phaseLog] = process.argv.slice(2);

if (phaseLog && existsSync(phaseLog)) {
  const phases = readFileSync(phaseLog, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const [name, start, end, load] = line.split("\t");
      return { name, start: Number(start), end: Number(end), load };
    })
    .sort((a, b) => a.start - b.start);
  if (phases.length) {
    const first = phases[0].start;
    const last = Math.max(...phases.map((p) => p.end));
    const width = Math.max("all phases".length, ...phases.map((p) => p.name.length));
    const seconds = (s) => `${Math.round(s)} s`.padStart(6);
    console.log("phase times (wall clock; phases that started before the one above ended ran beside it):");
    for (const p of phases) {
      console.log(`  ${p.name.padEnd(width)} ${seconds(p.end - p.start)}   from ${seconds(p.start - first)}   load ${p.load}`);
    }
    console.log(`  ${"all phases".padEnd(width)} ${seconds(last - first)}`);
  }
}
let passed = 0, failed = 0, skipped = 0;
const failures = [];

for (const name of readdirSync(dir).filter((f) => f.endsWith(".xml")).sort()) {
  const xml = readFileSync(join(dir, name), "utf8");
  const cases = xml.match(/<testcase\b[\s\S]*?(?:\/>|<\/testcase>)/g) ?? [];
  let suitePassed = 0, suiteFailed = 0, suiteSkipped = 0;
  for (const tc of cases) {
    const head = tc.slice(0, tc.indexOf(">") + 1);
    const selfClosing = head.endsWith("/>");
    const body = selfClosing ? "" : tc;
    // CTest writes status="fail"/"notrun"/"disabled" on the testcase element itself.
    const status = /\bstatus="([^"]*)"/.exec(head)?.[1];
    const caseName = /\bname="([^"]*)"/.exec(head)?.[1] ?? "?";
    if (/<skipped\b/.test(body) || status === "notrun" || status === "disabled") suiteSkipped++;
    else if (/<(failure|error)\b/.test(body) || status === "fail") {
      suiteFailed++;
      failures.push(`${name}: ${caseName}`);
    } else suitePassed++;
  }
  console.log(`${name}: ${suitePassed} passed, ${suiteFailed} failed${suiteSkipped ? `, ${suiteSkipped} skipped` : ""}`);
  passed += suitePassed; failed += suiteFailed; skipped += suiteSkipped;
}

if (failures.length) {
  console.log("Failed:");
  for (const f of failures) console.log(`  ${f}`);
}
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped` : ""}`);
process.exit(failed > 0 || passed === 0 ? 1 : 0);
