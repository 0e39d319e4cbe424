#!/usr/bin/env node
// Makes the development secrets of the local stand-in and the merged build settings.
// Everything goes to .local/dev/ (ignored by git); existing secrets are kept, so running it
// again changes nothing unless config/settings.json changed.
import { createHmac, randomBytes } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync, chmodSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const devDir = join(root, ".local", "dev");
const tlsDir = join(devDir, "tls");
mkdirSync(tlsDir, { recursive: true, mode: 0o700 });

const certFile = join(tlsDir, "cert.pem");
const keyFile = join(tlsDir, "key.pem");
if (!existsSync(certFile) || !existsSync(keyFile)) {
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
    "-nodes", "-days", "3650", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
    "-keyout", keyFile, "-out", certFile,
  ], { stdio: "ignore" });
  chmodSync(keyFile, 0o600);
}

const secretsFile = join(devDir, "standin.json");
let secrets;
if (existsSync(secretsFile)) {
  secrets = JSON.parse(readFileSync(secretsFile, "utf8"));
} else {
  secrets = {
    jwtSecret: randomBytes(32).toString("base64url"),
    demoPassword: "demo-" + randomBytes(9).toString("base64url"),
  };
  writeFileSync(secretsFile, JSON.stringify(secrets, null, 2) + "\n", { mode: 0o600 });
}

const b64url = (v) => Buffer.from(typeof v === "string" ? v : JSON.stringify(v)).toString("base64url");

// The public ("anon") key has the shape of a hosted project's key: an HS256 token of 208
// characters whose payload says role "anon". The project ref is padded to reach that length.
function anonKey(secret, ref) {
  const header = b64url({ alg: "HS256", typ: "JWT" });
  for (let pad = 0; pad < 40; pad++) {
    const payload = b64url({ iss: "supabase", ref: ref + "x".repeat(pad), role: "anon", iat: 1765843200, exp: 2081203200 });
    const body = `${header}.${payload}`;
    const sig = createHmac("sha256", secret).update(body).digest("base64url");
    const token = `${body}.${sig}`;
    if (token.length === 208) return token;
    if (token.length > 208) break;
  }
  throw new Error("could not shape a 208-character anon key");
}

// The throwaway key that signs the stand-in's update releases (`make package`). A development
// build trusts it instead of the committed release key, so that a release cut on this machine
// installs on this machine and nowhere else.
const signingDir = join(devDir, "update-signing");
const signingKey = join(signingDir, "minisign.key");
const signingPub = join(signingDir, "minisign.pub");
mkdirSync(signingDir, { recursive: true, mode: 0o700 });
// The settings hold the public key text as 152 characters of base64; minisign names the key id
// without leading zeros, so about one key in 256 has a shorter text: make another.
const pubkeyFits = () => existsSync(signingPub) && readFileSync(signingPub).toString("base64").length === 152;
for (let attempt = 0; !(existsSync(signingKey) && pubkeyFits()); attempt++) {
  if (attempt === 20) throw new Error("could not make an update-signing key");
  execFileSync("minisign", ["-G", "-f", "-W", "-p", signingPub, "-s", signingKey], { stdio: ["ignore", "ignore", "inherit"] });
  chmodSync(signingKey, 0o600);
}

const base = JSON.parse(readFileSync(join(root, "config", "settings.json"), "utf8"));
const feedHost = new URL(base.update_feed_url).hostname;
const feedIsStandin = feedHost === "localhost" || feedHost === "127.0.0.1" || feedHost === "[::1]";
const ref = new URL(base.backend_project_url).hostname.split(".")[0];
const settings = {
  ...base,
  backend_public_key: base.backend_public_key || anonKey(secrets.jwtSecret, ref),
  dev_tls_cert_file: base.dev_tls_cert_file || certFile,
  update_pubkey: feedIsStandin ? readFileSync(signingPub).toString("base64") : base.update_pubkey,
};
const out = join(devDir, "settings.json");
const text = JSON.stringify(settings, null, 2) + "\n";
if (!existsSync(out) || readFileSync(out, "utf8") !== text) writeFileSync(out, text);
