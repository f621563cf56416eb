// Runs one scenario of scenarios/ in a fresh Chromium that goes through the
// proxy, and prints one JSON line: {ok, result, failure, errors, screenshot,
// visited}. Exit code 0 only when the scenario finished without any page
// error, console error or dialog.
//
//   QR_PROXY_PORT=3128 QR_ARTIFACTS=/tmp/x QR_PARAMS='{...}' node run.mjs login
import { Session } from './lib.mjs';

const name = process.argv[2] || '';
if (!/^[a-z_]+$/.test(name)) {
  process.stderr.write('usage: node run.mjs SCENARIO (a file of scenarios/)\n');
  process.exit(2);
}
const params = JSON.parse(process.env.QR_PARAMS || '{}');
const { default: scenario } = await import(`./scenarios/${name}.mjs`);

const session = await Session.open({
  proxyPort: Number(process.env.QR_PROXY_PORT),
  artifacts: process.env.QR_ARTIFACTS,
});
const report = { ok: false, result: null, failure: null, errors: session.errors, screenshot: null,
  visited: session.visited };
try {
  report.result = await scenario(session, params);
  session.assertClean('after the last step');
  report.ok = true;
} catch (error) {
  report.failure = error.stack || String(error);
  report.screenshot = await session.screenshot(`${name}-failure`);
  if (report.screenshot) process.stderr.write(`screenshot: ${report.screenshot}\n`);
} finally {
  await session.close();
}
// exit once the report is written: a large one to a pipe takes more than one write
process.stdout.write(JSON.stringify(report) + '\n', () => process.exit(report.ok ? 0 : 1));
