#!/usr/bin/env node
// Adds up the JUnit reports of every suite (CTest and Vitest) and prints the closing line
// "N passed, N failed" (with ", N skipped" when some were skipped). Exit status 1 when a test
// failed or no test ran at all.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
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
