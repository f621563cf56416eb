// Chromium doing Negotiate (Kerberos) with the proxy on loopback. The proxy
// is "localhost" (the service principal is HTTP/localhost); the ticket
// cache and the realm come from the environment. (A proxy chosen by a PAC
// script gets no Negotiate from Chromium: the proxy is set directly, and the
// daemon resolves no name but the test's.) Prints one JSON line
// {status, body, error}.
//
// Chromium on Linux loads its GSSAPI library only once its profile has
// recorded a Negotiate challenge ("net.received_http_auth_negotiate_headers"
// in Local State); the first challenge it meets is answered without
// Negotiate. The profile is therefore one that has met Negotiate before, as
// a browser in a Kerberos network has. The browser's own background
// requests bypass the proxy and resolve nowhere, so the page is the first
// request the proxy challenges, and nothing leaves the machine.
//
//   QR_PROXY_PORT=3128 QR_URL=http://origin.test:8000/ node sso/negotiate.mjs
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const profile = mkdtempSync(join(tmpdir(), 'qr-negotiate-'));
writeFileSync(join(profile, 'Local State'),
  JSON.stringify({ net: { received_http_auth_negotiate_headers: true } }));
const report = { status: null, body: null, error: null };
try {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: process.env,
    args: [`--proxy-server=http://localhost:${process.env.QR_PROXY_PORT}`,
      '--proxy-bypass-list=*.google.com;*.googleapis.com;*.gstatic.com;*.gvt1.com',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost',
      '--auth-server-allowlist=localhost', '--disable-auth-negotiate-cname-lookup', '--disable-quic',
      '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,OptimizationHints,'
        + 'AutofillServerCommunication,MediaRouter,Translate',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--no-pings',
      '--no-first-run'],
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    const response = await page.goto(process.env.QR_URL);
    report.status = response.status();
    report.body = await response.text();
  } finally {
    await context.close();
  }
} catch (error) {
  report.error = String(error);
} finally {
  rmSync(profile, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(report) + '\n');
