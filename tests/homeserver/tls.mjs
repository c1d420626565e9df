// A throw-away certificate authority and a server certificate for 127.0.0.1, made with openssl at
// test time, plus the SPKI hash Chromium is told to trust and the CA's file for OpenSSL
// (SSL_CERT_FILE) in the program's own requests.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function openssl(args, input) {
  return execFileSync("openssl", args, { input, stdio: ["pipe", "pipe", "pipe"] });
}

export function makeTestCertificates(dir = mkdtempSync(join(tmpdir(), "zorv-hs-tls-"))) {
  const f = (name) => join(dir, name);
  openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
    "-subj", "/CN=Zorv test CA", "-keyout", f("ca.key"), "-out", f("ca.crt")]);
  openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-subj", "/CN=127.0.0.1", "-keyout", f("server.key"), "-out", f("server.csr")]);
  writeFileSync(f("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  openssl(["x509", "-req", "-in", f("server.csr"), "-CA", f("ca.crt"), "-CAkey", f("ca.key"), "-CAcreateserial",
    "-days", "2", "-extfile", f("ext.cnf"), "-out", f("server.crt")]);
  const pub = openssl(["x509", "-in", f("server.crt"), "-pubkey", "-noout"]);
  const der = openssl(["pkey", "-pubin", "-outform", "der"], pub);
  const spki = openssl(["dgst", "-sha256", "-binary"], der).toString("base64");
  return {
    dir,
    ca: readFileSync(f("ca.crt")),
    caFile: f("ca.crt"),
    cert: readFileSync(f("server.crt")),
    key: readFileSync(f("server.key")),
    spki,
  };
}
