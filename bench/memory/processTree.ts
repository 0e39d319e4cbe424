// The memory of a program as Linux accounts it: the proportional set size (PSS) of every process
// in its tree, read from /proc/<pid>/smaps_rollup. PSS shares each shared page among the
// processes that map it, so the sum over a tree counts a page the tree's processes share once,
// and a page shared with processes outside the tree only in part; it is the fair way to add up a
// multi-process program.
import { readdirSync, readFileSync } from "node:fs";

export interface ProcessMemory {
  pid: number;
  /** the executable's short name (/proc/<pid>/comm) */
  name: string;
  /** a few words of the command line, enough to tell a renderer from a GPU process */
  role: string;
  pssKiB: number;
}

function readText(path: string): string | null {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return null; // the process ended between listing and reading
  }
}

/** Every process's parent, from /proc/<pid>/stat (the field after the parenthesised name). */
function parents(): Map<number, number> {
  const result = new Map<number, number>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readText(`/proc/${entry}/stat`);
    if (!stat) continue;
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    result.set(Number(entry), Number(fields[1]));
  }
  return result;
}

/** `root` and all its descendants, root first. */
export function processTree(root: number): number[] {
  const parentOf = parents();
  const tree = [root];
  for (let at = 0; at < tree.length; at += 1) {
    for (const [pid, parent] of parentOf) if (parent === tree[at]) tree.push(pid);
  }
  return tree;
}

/** The children of `pid` whose short name is `name` (the program a driver launched). */
export function childrenNamed(pid: number, name: string): number[] {
  const found: number[] = [];
  for (const [child, parent] of parents()) {
    if (parent === pid && readText(`/proc/${child}/comm`)?.trim() === name) found.push(child);
  }
  return found;
}

/** Pss of one process in KiB, or null when it has ended. */
export function pssKiB(pid: number): number | null {
  const rollup = readText(`/proc/${pid}/smaps_rollup`);
  const match = rollup && /^Pss:\s+(\d+) kB/m.exec(rollup);
  return match ? Number(match[1]) : null;
}

function roleOf(pid: number): string {
  // Chromium rewrites its command line into one space-separated string, so match on the text.
  const line = (readText(`/proc/${pid}/cmdline`) ?? "").replaceAll("\0", " ");
  const type = /--type=(\S+)/.exec(line)?.[1];
  const utility = /--utility-sub-type=(\S+)/.exec(line)?.[1];
  if (type) return [type, utility?.split(".").slice(-2).join(".")].filter(Boolean).join(" ");
  return "";
}

/** The PSS of every live process in `root`'s tree. */
export function treeMemory(root: number): ProcessMemory[] {
  const result: ProcessMemory[] = [];
  for (const pid of processTree(root)) {
    const pss = pssKiB(pid);
    if (pss === null) continue;
    result.push({ pid, name: readText(`/proc/${pid}/comm`)?.trim() ?? "?", role: roleOf(pid), pssKiB: pss });
  }
  return result;
}

export const totalKiB = (memory: ProcessMemory[]) => memory.reduce((sum, process) => sum + process.pssKiB, 0);
export const mib = (kib: number) => kib / 1024;

/** One entry per process, largest first: "WebKitWebProcess 98.2 MiB". */
export function describeTree(memory: ProcessMemory[]): string[] {
  return [...memory]
    .sort((a, b) => b.pssKiB - a.pssKiB)
    .map((process) => `${process.name}${process.role ? ` (${process.role})` : ""} ${mib(process.pssKiB).toFixed(1)} MiB`);
}

/**
 * What each process of the tree gained between two readings, largest first: "halvo-counter
 * +9.7 MiB". A process is matched by its pid; one that started or ended in between counts whole.
 */
export function growthByProcess(before: ProcessMemory[], after: ProcessMemory[]): string[] {
  const label = (process: ProcessMemory) => `${process.name}${process.role ? ` (${process.role})` : ""}`;
  const earlier = new Map(before.map((process) => [process.pid, process]));
  const rows = after.map((process) => ({ label: label(process), kib: process.pssKiB - (earlier.get(process.pid)?.pssKiB ?? 0) }));
  const later = new Set(after.map((process) => process.pid));
  for (const process of before) if (!later.has(process.pid)) rows.push({ label: `${label(process)} (ended)`, kib: -process.pssKiB });
  const signed = (kib: number) => `${kib >= 0 ? "+" : "-"}${mib(Math.abs(kib)).toFixed(1)} MiB`;
  return rows.sort((a, b) => b.kib - a.kib).map((row) => `${row.label} ${signed(row.kib)}`);
}
