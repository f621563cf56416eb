// Chromium doing Negotiate (Kerberos) with the proxy on loopback. The proxy
// is "localhost" (the service principal is HTTP/localhost); the ticket
// cache and the realm come from the environment. (A proxy chosen by a PAC
// script gets no Negotiate from Chromium: the proxy is set directly, and the
// daemon resolves no name but the test's, so the browser's own background
// requests end there.) Prints one JSON line {status, body, error}.
//
//   QR_PROXY_PORT=3128 QR_URL=http://origin.test:8000/ node sso/negotiate.mjs
import { chromium } from 'playwright-core';

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  env: process.env,
  args: [`--proxy-server=http://localhost:${process.env.QR_PROXY_PORT}`,
    '--auth-server-allowlist=localhost', '--disable-auth-negotiate-cname-lookup', '--disable-quic',
    '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,OptimizationHints,'
      + 'AutofillServerCommunication,MediaRouter,Translate',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-domain-reliability', '--disable-client-side-phishing-detection', '--no-pings',
    '--no-first-run'],
});
const report = { status: null, body: null, error: null };
try {
  const page = await browser.newPage();
  const response = await page.goto(process.env.QR_URL);
  report.status = response.status();
  report.body = await response.text();
} catch (error) {
  report.error = String(error);
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(report) + '\n');
