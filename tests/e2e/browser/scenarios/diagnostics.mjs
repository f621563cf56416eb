// Every diagnostic page answers in the browser without a script error and
// shows live data. The table comes from the test: each row a target (an
// interface path, or an absolute URL carrying a URL command) and a regular
// expression the page's text must match.
import { check } from '../lib.mjs';

export default async function diagnostics(s, p) {
  await s.login(p.user, p.password);
  const shown = {};
  for (const row of p.pages) {
    if (/^https?:/.test(row.target)) {
      const response = await s.page.goto(row.target);
      check(response && response.status() === 200, `${row.target} answered ${response && response.status()}`);
    } else {
      await s.open(row.target);
    }
    const text = await s.text();
    check(new RegExp(row.wanted).test(text), `${row.target}: /${row.wanted}/ not in ${text.slice(0, 2000)}`);
    s.assertClean(row.target);
    shown[row.target] = text.length;
  }
  return shown;
}
